// What a user reads while the experiments capture from the simulated
// instrument (the stand-in FTDI library beside this program), under its own
// X display (the platform's theme there puts icons on dialog buttons, as a
// desktop does), at the default window size in every theme: no label of a
// running tab or of the status bar is cut, and dialog buttons show their
// words only. One picture per tab and theme goes to
// QARN_LEGIBILITY_GALLERY_DIR for the run's artefacts.

#include "../controller/controller_bench.hpp"

#include "BarChartWidget.hpp"
#include "DetachableTabWidget.hpp"
#include "DeviceController.hpp"
#include "ExperimentFactory.hpp"
#include "ExperimentTab.hpp"
#include "MainWindow.hpp"
#include "Themes.hpp"
#include "main_window_access.hpp"
#include "pixel_measures.hpp"
#include "shell_fixture.hpp"

#include <QAction>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QMessageBox>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>

using namespace qarn::zandrel::gui;
using namespace qarn::shelltest::pixels;
using Access = MainWindowTestAccess;

namespace {

const QString kPort = QStringLiteral("ftdi://QT000001");
constexpr QSize kDefaultSize(1220, 760);

// The tab's tool-bar button whose tool tip begins with `word`.
void press(ExperimentTab* tab, const QString& word)
{
    for (QAction* action : tab->findChildren<QAction*>()) {
        if (action->toolTip().startsWith(word)) {
            action->trigger();
            return;
        }
    }
    QFAIL(qPrintable("no action " + word));
}

QString fileName(const QString& theme, const QString& kind)
{
    QString name = QStringLiteral("capturing_%1_%2.png").arg(theme, kind).toLower();
    name.replace(QLatin1Char(' '), QLatin1Char('_'));
    return name;
}

}  // namespace

class TestShellLegibilityDevice : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "runs under its own X display");
        QApplication::setStyle(programStyle());
        bench.setUp(1);
    }
    void cleanupTestCase() { bench.tearDown(); }
    void init()
    {
        qarn::shelltest::clearSettings();
        bench.initCase();
    }
    void cleanup() { bench.cleanupCase(); }

    // Fusion's icons on "Close" and "Cancel" were dark pictures lost on the
    // dark grounds: whatever a dialog button shows is its text, at 4.5:1.
    void dialogButtonsShowTheirWords()
    {
        for (const QString& theme : themeNames()) {
            MainWindow w;
            w.applyTheme(theme);
            QWidget host;
            auto* layout = new QVBoxLayout(&host);
            auto* box = new QDialogButtonBox(
                QDialogButtonBox::Close | QDialogButtonBox::Cancel | QDialogButtonBox::Ok, &host);
            layout->addWidget(box);
            host.show();
            QVERIFY(QTest::qWaitForWindowExposed(&host));
            for (QAbstractButton* button : box->buttons()) {
                const QImage image = shot(button);
                const QRect inside = image.rect().adjusted(3, 3, -3, -3);
                const QColor ground = groundOf(image, inside);
                const QRect drawn = inkBox(image, inside, ground, 1.5);
                const int textWidth = button->fontMetrics().horizontalAdvance(button->text().remove('&'));
                QVERIFY2(drawn.width() <= textWidth + 2,
                         qPrintable(QStringLiteral("%1, %2: %3 px drawn for %4 px of text")
                                        .arg(theme, button->text())
                                        .arg(drawn.width())
                                        .arg(textWidth)));
                const double c = inkContrast(image, inside, ground);
                QVERIFY2(c >= 4.5, qPrintable(QStringLiteral("%1, %2: %3").arg(theme, button->text()).arg(c)));
            }
        }
    }

    // Each kind of tab captures in turn; while it does, every theme is
    // applied, pictured and its labels measured.
    void everyTabWhileCapturing()
    {
        qarn::shelltest::ModalDriver driver;
        QStringList unexpected;
        const std::function<void(QWidget*)> answer = [&](QWidget* widget) {
            driver.then(answer);
            if (widget->windowTitle() == QStringLiteral("Calibration required")) {
                qarn::shelltest::findButton(widget, QStringLiteral("Ignore"))->click();
                return;
            }
            const auto* box = qobject_cast<QMessageBox*>(widget);
            const QString text = box ? box->text() : QString();
            // This test measures what the window shows, not the instrument:
            // a measurement the simulated instrument answered too late on a
            // busy machine (the sanitizer build beside other tests) is
            // noted, and the tab's labels are still measured.
            if (widget->windowTitle() == QStringLiteral("Capture error") && text.contains(QStringLiteral(": timeout"))) {
                qWarning("the simulated instrument answered late: %s", qPrintable(text));
                QTest::keyClick(widget, Qt::Key_Escape);
                return;
            }
            unexpected << (box ? QStringLiteral("%1: %2").arg(widget->windowTitle(), text) : widget->windowTitle());
            QTest::keyClick(widget, Qt::Key_Escape);
        };
        driver.then(answer);

        MainWindow w;
        w.resize(kDefaultSize);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        DeviceController* c = Access::controller(w);
        QSignalSpy opened(c, &DeviceController::opened);
        w.openStartupPort(kPort);
        QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!c->calibrating.load(), 20000);
        const QStringList kinds = knownExperimentTypes();
        QList<ExperimentTab*> tabs;
        for (const QString& kind : kinds) {
            tabs << w.createExperiment(kind);
            QVERIFY(tabs.back());
            w.addExperimentTab(tabs.back());
        }
        Access::pageStack(w)->setCurrentWidget(Access::workspace(w));
        w.resize(kDefaultSize);

        const QString folder = qEnvironmentVariable("QARN_LEGIBILITY_GALLERY_DIR");
        QVERIFY(!folder.isEmpty());
        QVERIFY(QDir().mkpath(folder));
        QStringList cut;
        for (int i = 0; i < kinds.size(); ++i) {
            ExperimentTab* tab = tabs[i];
            Access::experimentTabs(w)->setCurrentWidget(tab);
            QCOMPARE(w.currentExperiment(), tab);
            press(tab, QStringLiteral("Play"));
            QTRY_VERIFY_WITH_TIMEOUT(tab->isRunning(), 20000);
            // Data on a chart (and in the status lines), however busy the
            // machine.
            const auto plotted = [tab] {
                for (BarChartWidget* chart : tab->findChildren<BarChartWidget*>()) {
                    for (const QList<double>& ys : chart->seriesYList())
                        if (std::any_of(ys.cbegin(), ys.cend(), [](double y) { return y > 0.0; }))
                            return true;
                    const QList<double>& bars = chart->barsYList();
                    if (std::any_of(bars.cbegin(), bars.cend(), [](double y) { return y > 0.0; }))
                        return true;
                }
                return false;
            };
            QTRY_VERIFY2_WITH_TIMEOUT(plotted(), qPrintable(kinds[i]), 30000);
            for (const QString& theme : themeNames()) {
                w.applyTheme(theme);
                QTest::qWait(300);
                QVERIFY(w.grab().save(folder + QLatin1Char('/') + fileName(theme, kinds[i])));
                QList<QLabel*> labels = tab->findChildren<QLabel*>();
                labels += w.statusBar()->findChildren<QLabel*>();
                for (QLabel* label : labels)
                    if (const QString why = labelCut(label); !why.isEmpty())
                        cut << QStringLiteral("%1, %2: %3").arg(theme, kinds[i], why);
            }
            press(tab, QStringLiteral("Stop"));
            QTRY_COMPARE_WITH_TIMEOUT(Access::detailLabel(w)->text(), QStringLiteral("idle"), 30000);
            QVERIFY(!c->capturing.load());
        }
        for (const QString& line : cut)
            qWarning("%s", qPrintable(line));
        QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("%1 labels cut (listed above)").arg(cut.size())));
        QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QStringLiteral("; "))));
    }

private:
    controller_test::Bench bench;
};

QARN_SHELL_TEST_MAIN(TestShellLegibilityDevice)
#include "test_shell_legibility_device.moc"
