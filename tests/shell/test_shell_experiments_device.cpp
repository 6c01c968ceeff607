// Experiments on the simulated instrument behind the stand-in FTDI library
// (beside this program), under its own X display: two tabs share one
// capture and stop it together; an exit that saves brings the tabs and the
// theme back at the next start. Screenshots go to QARN_SHELL_GALLERY_DIR.

#include "../controller/controller_bench.hpp"

#include "DetachableTabWidget.hpp"
#include "DeviceController.hpp"
#include "ExperimentTab.hpp"
#include "MainWindow.hpp"
#include "TimeTagTab.hpp"
#include "main_window_access.hpp"
#include "shell_fixture.hpp"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QStackedWidget>
#include <QTemporaryDir>

using namespace qarn::zandrel::gui;
using Access = MainWindowTestAccess;

namespace {

const QString kPort = QStringLiteral("ftdi://QT000001");
const QString kUsb = QStringLiteral("external, USB / Packed delta (16 bit / 8 ps)");

QString flag(MainWindow& w)
{
    QLabel* label = Access::flags(w).at(3);
    return label->text() + QLatin1Char('|') + label->property("flagState").toString();
}

QString detail(MainWindow& w)
{
    return Access::detailLabel(w)->text();
}

// The tab's tool-bar button whose tool tip begins with `word`.
void press(ExperimentTab* tab, const QString& word)
{
    for (QAction* action : tab->findChildren<QAction*>()) {
        if (action->toolTip().startsWith(word) || action->text().startsWith(word)) {
            action->trigger();
            return;
        }
    }
    QFAIL(qPrintable("no action " + word));
}

// Answers every modal widget by its title, for as long as the test runs:
// the New experiment dialog with the type asked for, the prompt that the
// instrument has no saved calibration (which comes at its own time after
// the open) with Ignore; anything else is rejected and noted.
class Answers {
public:
    explicit Answers(qarn::shelltest::ModalDriver& driver) : driver_(driver) { arm(); }

    // Experiments > New experiment..., choosing `type`.
    ExperimentTab* newExperiment(MainWindow& w, const QString& type)
    {
        type_ = type;
        w.onAddExperiment();
        ExperimentTab* tab = w.currentExperiment();
        return tab && tab->experimentType() == type ? tab : nullptr;
    }

    QStringList unexpected;

private:
    void arm()
    {
        driver_.then([this](QWidget* widget) {
            arm();
            handle(widget);
        });
    }

    void handle(QWidget* widget)
    {
        const QString title = widget->windowTitle();
        if (title == QStringLiteral("Calibration required")) {
            qarn::shelltest::findButton(widget, QStringLiteral("Ignore"))->click();
            return;
        }
        auto* list = widget->findChild<QListWidget*>();
        const QList<QListWidgetItem*> found =
            list ? list->findItems(type_, Qt::MatchExactly) : QList<QListWidgetItem*>{};
        if (title != QStringLiteral("New experiment") || found.isEmpty()) {
            unexpected << title;
            QTest::keyClick(widget, Qt::Key_Escape);
            return;
        }
        list->setCurrentItem(found.first());
        qarn::shelltest::findButton(widget, QStringLiteral("OK"))->click();
    }

    qarn::shelltest::ModalDriver& driver_;
    QString type_;
};

// Shows the window, opens the simulated instrument, waits for the open and
// any calibration at start to end, then shows the experiments.
void openOnWorkspace(MainWindow& w)
{
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    DeviceController* c = Access::controller(w);
    QSignalSpy opened(c, &DeviceController::opened);
    w.openStartupPort(kPort);
    QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!c->calibrating.load(), 20000);
    Access::pageStack(w)->setCurrentWidget(Access::workspace(w));
}

void saveShot(QWidget& w, const QString& name)
{
    const QString dir = qEnvironmentVariable("QARN_SHELL_GALLERY_DIR");
    QVERIFY(!dir.isEmpty());
    QVERIFY(w.grab().save(dir + QLatin1Char('/') + name));
}

}  // namespace

class TestShellExperimentsDevice : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(QGuiApplication::platformName() == QStringLiteral("xcb"), "runs under its own X display");
        bench.setUp(1);
    }
    void cleanupTestCase() { bench.tearDown(); }
    void init()
    {
        qarn::shelltest::clearSettings();
        bench.initCase();
    }
    void cleanup() { bench.cleanupCase(); }

    // Correlation, then Frequency joining its capture; Stop on both.
    void twoTabsShareOneCapture()
    {
        qarn::shelltest::ModalDriver driver;
        Answers answers(driver);
        MainWindow w;
        openOnWorkspace(w);
        if (QTest::currentTestFailed())
            return;
        DeviceController* c = Access::controller(w);

        QSignalSpy batches(c, &DeviceController::tagsBatch);
        ExperimentTab* correlation = answers.newExperiment(w, QStringLiteral("Correlation"));
        QVERIFY(correlation);
        press(correlation, QStringLiteral("Play"));
        QCOMPARE(flag(w), QStringLiteral("Acquisition: tag stream|active"));
        QCOMPARE(detail(w), "correlation (" + kUsb + ")");
        QVERIFY(correlation->isRunning());

        ExperimentTab* frequency = answers.newExperiment(w, QStringLiteral("Frequency"));
        QVERIFY(frequency);
        press(frequency, QStringLiteral("Play"));
        QCOMPARE(detail(w), "shared stream (" + kUsb + ")");
        QCOMPARE(w.runningConsumerCount(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(batches.count() >= 2, 30000);
        QTest::qWait(300);  // a few redraws for the picture
        saveShot(w, QStringLiteral("experiments_shared_stream.png"));

        press(frequency, QStringLiteral("Stop"));
        QCOMPARE(detail(w), "shared stream (" + kUsb + ")");
        QVERIFY(!frequency->isRunning());
        QVERIFY(c->capturing.load());
        press(correlation, QStringLiteral("Stop"));
        QTRY_COMPARE_WITH_TIMEOUT(detail(w), QStringLiteral("idle"), 30000);
        QCOMPARE(flag(w), QStringLiteral("Acquisition: idle|muted"));
        QVERIFY(!c->capturing.load());
        QVERIFY(!correlation->isRunning());
        QVERIFY2(answers.unexpected.isEmpty(), qPrintable(answers.unexpected.join("; ")));
    }

    // Three Time tags tabs on one capture: the first starts it recording,
    // the second joins with record on and records the shared stream into a
    // file of its own, the third joins with record off. Each line says so;
    // a recording's shows its file, a size that grows and the free space.
    void timeTagTabsJoiningARecordingCaptureRecord()
    {
        qarn::shelltest::ModalDriver driver;
        Answers answers(driver);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        MainWindow w;
        openOnWorkspace(w);
        if (QTest::currentTestFailed())
            return;
        DeviceController* c = Access::controller(w);

        TimeTagTab* tabs[3] = {};
        for (int i = 0; i < 3; ++i) {
            tabs[i] = qobject_cast<TimeTagTab*>(answers.newExperiment(w, QStringLiteral("Time tags")));
            QVERIFY(tabs[i]);
            tabs[i]->loadSharedConfig(
                {{"timeTagRecording", QJsonObject{{"enabled", i < 2}, {"directory", folder.path()}}}});
            QCOMPARE(tabs[i]->recordingText(), QStringLiteral("Not recording"));
            // It names files and folders: shown as they are, never as markup.
            QCOMPARE(tabs[i]->findChild<QLabel*>(QStringLiteral("recordingLabel"))->textFormat(), Qt::PlainText);
        }
        // "Recording: <file>\nFolder: <folder>\n<size> written, <free> free on disk".
        const QRegularExpression running("^Recording: (\\S+_time_tags\\S*\\.qntime)\nFolder: " +
                                         QRegularExpression::escape(folder.path()) +
                                         "\n([0-9.]+ \\S+) written, [0-9.]+ \\S+ free on disk$");
        const auto fileOf = [&](TimeTagTab* tab) { return running.match(tab->recordingText()).captured(1); };
        const auto sizeOf = [&](TimeTagTab* tab) { return running.match(tab->recordingText()).captured(2); };

        press(tabs[0], QStringLiteral("Play"));
        QTRY_VERIFY2_WITH_TIMEOUT(running.match(tabs[0]->recordingText()).hasMatch(),
                                  qPrintable(tabs[0]->recordingText()), 20000);
        press(tabs[1], QStringLiteral("Play"));
        press(tabs[2], QStringLiteral("Play"));
        QCOMPARE(w.runningConsumerCount(), 3);
        QTRY_VERIFY2_WITH_TIMEOUT(running.match(tabs[1]->recordingText()).hasMatch(),
                                  qPrintable(tabs[1]->recordingText()), 20000);
        QCOMPARE(tabs[2]->recordingText(), QStringLiteral("Not recording (record is off)"));
        const QString first = fileOf(tabs[0]);
        const QString joined = fileOf(tabs[1]);
        QVERIFY2(first != joined, qPrintable(joined));
        // The joined recording's size grows while it runs.
        const QString size = sizeOf(tabs[1]);
        QTRY_VERIFY2_WITH_TIMEOUT(!sizeOf(tabs[1]).isEmpty() && sizeOf(tabs[1]) != size,
                                  qPrintable(size + " | " + tabs[1]->recordingText()), 20000);
        Access::experimentTabs(w)->setCurrentWidget(tabs[1]);
        QTest::qWait(300);  // a few redraws for the picture
        saveShot(w, QStringLiteral("experiments_joined_recording.png"));

        // The joined tab stops: its recording ends, the stream goes on.
        press(tabs[1], QStringLiteral("Stop"));
        QTRY_VERIFY_WITH_TIMEOUT(tabs[1]->recordingText().startsWith("Not recording; the last recording ended: " +
                                                                     joined + "\n"),
                                 20000);
        QVERIFY(c->capturing.load());
        QVERIFY(running.match(tabs[0]->recordingText()).hasMatch());
        press(tabs[2], QStringLiteral("Stop"));
        press(tabs[0], QStringLiteral("Stop"));
        QTRY_COMPARE_WITH_TIMEOUT(detail(w), QStringLiteral("idle"), 30000);
        QVERIFY(tabs[0]->recordingText().startsWith("Not recording; the last recording ended: " + first + "\n"));
        for (const QString& file : {first, joined})
            QVERIFY2(QFileInfo(folder.filePath(file)).size() > 4096, qPrintable(file));
        QCOMPARE(QDir(folder.path()).entryList({"*.qntime"}, QDir::Files).size(), 2);
        QVERIFY2(answers.unexpected.isEmpty(), qPrintable(answers.unexpected.join("; ")));
    }

    // Exit with Yes, then the next start with the same configuration folder.
    void exitAndRestart()
    {
        qarn::shelltest::ModalDriver driver;
        {
            MainWindow w;
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            for (const char* type : {"Correlation", "Frequency"})
                w.addExperimentTab(w.createExperiment(QString::fromLatin1(type)));
            Access::experimentTabs(w)->setCurrentIndex(0);
            w.applyTheme(QStringLiteral("Dark"));
            driver.pressButton(QStringLiteral("Yes"));
            QVERIFY(w.close());
            QVERIFY(driver.allStepsDone());
        }
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        Access::pageStack(w)->setCurrentWidget(Access::workspace(w));
        DetachableTabWidget* tabs = Access::experimentTabs(w);
        QCOMPARE(tabs->count(), 2);
        QCOMPARE(tabs->tabText(0), QStringLiteral("Correlation 1"));
        QCOMPARE(tabs->tabText(1), QStringLiteral("Frequency 2"));
        QCOMPARE(tabs->currentIndex(), 0);
        QCOMPARE(Access::themeName(w), QStringLiteral("Dark"));
        QTest::qWait(100);
        const QImage shot = w.grab().toImage();
        saveShot(w, QStringLiteral("experiments_restart_dark.png"));
        // A dark window: the mean lightness of the picture is low.
        qint64 sum = 0;
        for (int y = 0; y < shot.height(); y += 4)
            for (int x = 0; x < shot.width(); x += 4)
                sum += QColor(shot.pixel(x, y)).lightness();
        const qint64 samples = qint64((shot.height() + 3) / 4) * ((shot.width() + 3) / 4);
        QVERIFY2(sum / samples < 80, qPrintable(QString::number(sum / samples)));
        QVERIFY2(driver.failures().isEmpty(), qPrintable(driver.failures().join("; ")));
    }

private:
    controller_test::Bench bench;
};

QARN_SHELL_TEST_MAIN(TestShellExperimentsDevice)
#include "test_shell_experiments_device.moc"
