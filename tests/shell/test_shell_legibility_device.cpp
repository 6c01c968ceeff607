// What a user reads while the experiments capture from the simulated
// instrument (the stand-in FTDI library beside this program), under its own
// X display (the platform's theme there puts icons on dialog buttons, as a
// desktop does), at the default window size in every theme: no label of a
// running tab or of the status bar is cut, and dialog buttons show their
// words only; the settings columns need no sideways scrolling (the Counter
// tab with its coincidence traces, the Multi correlation tab with its six
// pairs), the status lines after stream breaks and a silent relay's warning
// are whole and in view, the charts' titles are whole, no legend lies over
// a curve, and a chart's curves and statistics lines read on its ground and
// are told apart. One picture per tab and theme goes to
// QARN_LEGIBILITY_GALLERY_DIR for the run's artefacts.

#include "../controller/controller_bench.hpp"

#include "BarChartWidget.hpp"
#include "DetachableTabWidget.hpp"
#include "DeviceController.hpp"
#include "ExperimentFactory.hpp"
#include "ExperimentTab.hpp"
#include "MainWindow.hpp"
#include "Themes.hpp"
#include "layout_measures.hpp"
#include "main_window_access.hpp"
#include "pixel_measures.hpp"
#include "shell_fixture.hpp"

#include <QAction>
#include <QCheckBox>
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
            if (kinds[i] == QLatin1String("Counter"))
                for (QCheckBox* box : tab->findChildren<QCheckBox*>())
                    if (box->text() == QLatin1String("Enable coincidence traces"))
                        box->setChecked(true);
            press(tab, QStringLiteral("Play"));
            QTRY_VERIFY_WITH_TIMEOUT(tab->isRunning(), 20000);
            // Stream breaks as the capture reports them, and the warning of
            // a relay gone silent beside the instrument's flags.
            tab->noteStreamBreaks(3, 12'345'678'901'234);
            w.onRelaySilent(1234);
            QLabel* status = nullptr;
            if (kinds[i] == QLatin1String("Counter") || kinds[i] == QLatin1String("Time tags")) {
                status = tab->findChild<QLabel*>(QStringLiteral("statusLabel"));
                QVERIFY2(status, qPrintable(kinds[i]));
                QTRY_VERIFY2_WITH_TIMEOUT(status->text().contains(QLatin1String("stream breaks: 3")),
                                          qPrintable(status->text()), 30000);
            }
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
                qarn::shelltest::layout::settleLayouts();
                QVERIFY(w.grab().save(folder + QLatin1Char('/') + fileName(theme, kinds[i])));
                QList<QLabel*> labels = tab->findChildren<QLabel*>();
                labels += w.statusBar()->findChildren<QLabel*>();
                for (QLabel* label : labels)
                    if (const QString why = labelCut(label); !why.isEmpty())
                        cut << QStringLiteral("%1, %2: %3").arg(theme, kinds[i], why);
                const auto note = [&](const QString& fault) {
                    if (!fault.isEmpty())
                        cut << QStringLiteral("%1, %2: %3").arg(theme, kinds[i], fault);
                };
                for (const QString& fault : qarn::shelltest::layout::settingsColumnFaults(tab))
                    note(fault);
                if (status)
                    note(qarn::shelltest::layout::statusLineFault(status, tab));
                bool warned = false;
                for (QLabel* label : w.statusBar()->findChildren<QLabel*>())
                    if (label->isVisible() && label->text().startsWith(QLatin1String("No data from the relay for"))) {
                        warned = true;
                        if (label->width() < label->fontMetrics().horizontalAdvance(label->text()) ||
                            !w.statusBar()->rect().contains(QRect(label->mapTo(w.statusBar(), QPoint(0, 0)), label->size())))
                            note(QStringLiteral("the relay warning cut or out of view"));
                    }
                if (!warned)
                    note(QStringLiteral("no relay warning shown"));
                for (BarChartWidget* chart : tab->findChildren<BarChartWidget*>()) {
                    if (!chart->isVisible() || chart->width() < 100 || chart->height() < 100)
                        continue;
                    note(qarn::shelltest::layout::yTitleFault(chart));
                    note(qarn::shelltest::layout::legendFault(chart));
                    // Curves at 3:1 and 20 apart, statistics lines at 4.5:1,
                    // on the chart's ground.
                    const QColor ground = shot(chart).pixelColor(2, 2);
                    const QString what = QStringLiteral("chart \"%1\"").arg(chart->yAxisLabel());
                    const int n = int(chart->seriesXList().size());
                    for (int a = 0; n >= 2 && a < n; ++a) {
                        if (contrastRatio(chart->seriesColor(a), ground) < 3.0)
                            note(what + QStringLiteral(": series %1 at %2:1").arg(a + 1).arg(
                                            contrastRatio(chart->seriesColor(a), ground)));
                        for (int b = a + 1; b < n; ++b)
                            if (deltaE2000(chart->seriesColor(a), chart->seriesColor(b)) < 20.0)
                                note(what + QStringLiteral(": series %1 and %2 alike").arg(a + 1).arg(b + 1));
                    }
                    const int lines = int(chart->statLineList().size());
                    for (int a = 0; a < lines; ++a) {
                        const QColor ca = chart->statLineColor(a);
                        if (contrastRatio(ca, ground) < 4.5)
                            note(what + QStringLiteral(": statistics line \"%1\" at %2:1")
                                            .arg(chart->statLineList().at(a))
                                            .arg(contrastRatio(ca, ground), 0, 'f', 2));
                        // Lines of colours of their own (a source's, a
                        // target's) told apart; the rest are in the text's.
                        const int coloured = int(std::min(chart->statColorList().size(), qsizetype(lines)));
                        for (int b = a + 1; b < coloured; ++b) {
                            const QColor cb = chart->statLineColor(b);
                            if (deltaE2000(ca, cb) < 20.0)
                                note(what + QStringLiteral(": statistics lines %1 and %2 alike").arg(a + 1).arg(b + 1));
                        }
                    }
                }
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
