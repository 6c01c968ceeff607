// The experiment-tab base driven through the FakeShell: toolbar and its
// actions, plot lending (both destruction orders), measurement settings with
// the dialog, the recording request, the displayed-data files, and the log as
// a tab runs it (boxes after the handler, snapshot timer, end at destruction).
// Settings live in a private HOME and XDG_CONFIG_HOME; no real dialog opens.
// Not in the ThreadSanitizer pass: the log writer's failures reach the tab
// through Qt's event loop, which TSan cannot follow; the writer thread itself
// is covered there by test_measurement_log.

#include "BarChartWidget.hpp"
#include "ExperimentTab.hpp"
#include "fake_dialogs.hpp"
#include "fake_shell.hpp"
#include "fake_tab.hpp"
#include "qarnlog_reader.hpp"
#include "split_view_standin.hpp"
#include "support/file_size_limit.hpp"
#include "tab_fixture.hpp"

#include <QDir>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <QtTest>

#include <sys/stat.h>

#include <memory>

using namespace qarn::zandrel::gui;
using namespace tabs_test;

namespace {

// A tab that never builds a toolbar.
class BareTab : public ExperimentTab {
public:
    // This override is all the class adds, so nothing in it creates play, pause, stop or record
    // actions. runningStateWithoutToolbar uses it to reach the base with those actions absent.
    QString experimentType() const override { return QStringLiteral("Bare"); }
};

// Turns an action into a word the layout rows can compare. The two type checks come before the
// text because separators and widget actions need not carry any text, and an empty string would
// not tell one from the other.
QString actionText(QAction* a) {
    if (a->isSeparator()) return QStringLiteral("|");
    if (qobject_cast<QWidgetAction*>(a)) return QStringLiteral("<spacer>");
    return a->text();
}

// Finds the action by its tooltip, so a changed wording of that tip makes this return null.
// afterSettings looks for the same string and has to be changed with it.
QAction* settingsAction(QToolBar* bar) {
    for (QAction* a : bar->actions()) {
        if (a->toolTip() == QLatin1String("Plot settings")) return a;
    }
    return nullptr;
}

// Lists what follows the settings action. The flag is raised after the append, so the settings
// action itself stays out of the result: a toolbar ending in it gives an empty list. A toolbar
// without such an action gives an empty list too; toolbarActions checks separately that it is
// there.
QStringList afterSettings(QToolBar* bar) {
    QStringList out;
    bool seen = false;
    for (QAction* a : bar->actions()) {
        if (seen) out << actionText(a);
        if (a->toolTip() == QLatin1String("Plot settings")) seen = true;
    }
    return out;
}

// Default options with only the experiment type replaced. Tests that fetch a column called kind
// hide this function behind the local variable and have to write ::kind to reach it.
FakeTab::Options kind(const QString& text) {
    FakeTab::Options o;
    o.kind = text;
    return o;
}

// Creates the file or replaces its contents. False means that the open failed or that fewer bytes
// were accepted than given; the file is closed when f goes out of scope.
bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

}  // namespace

// Qt Test runs init before and cleanup after each test, and for data-driven tests around each row,
// so no row sees the settings, files or boxes of another. A function ending in _data fills the
// table for the test of the same name, which reads its columns by name with QFETCH.
class TestExperimentTab : public QObject {
    Q_OBJECT

private:
    // These three are created in init and deleted in cleanup. Tabs get dialogs and clock as plain
    // pointers, so a tab must not outlive its test; the tabs are locals of the test functions and
    // are gone before cleanup runs.
    QTemporaryDir* tmp = nullptr;
    FakeDialogs* dialogs = nullptr;
    FakeClock* clock = nullptr;

    // The fakes are put in before the tab is handed out, so a box raised by a test lands in
    // dialogs->boxes and log file names take their time from the fake clock. Tests that build
    // several tabs share the same two fakes, and their boxes collect in one list.
    std::unique_ptr<FakeTab> makeTab(const FakeTab::Options& options = {}) {
        auto tab = std::make_unique<FakeTab>(options);
        tab->setDialogs(dialogs);
        tab->setLogClock(clock);
        return tab;
    }

    // Four series of `points` points each, as a tab would draw them.
    static void fill(BarChartWidget* plot, qsizetype points) {
        // One series named "a" is drawn, with y equal to x, so point i appears in a CSV as a,i,i.
        // snapshotTakesPlotAtCall relies on this when it looks for a,199999,199999 after filling
        // 200000 points.
        QList<double> xs(points);
        for (qsizetype i = 0; i < points; ++i) xs[i] = double(i);
        plot->setSeries({xs}, {xs}, {QStringLiteral("a")}, {}, BarChartWidget::Lines);
        // The last point lies at points - 1, so a range from 0 to points holds the whole series.
        plot->setXRange(0, double(points));
        plot->setYRange(0, double(points));
    }

private slots:
    void init() {
        // Earlier cases have written settings for the same kinds, which would pass for defaults
        // here: freshDefaults even requires that no group exists. The store cleared is the private
        // one that main sets up.
        QSettings().clear();
        // A new folder for each case lets the tests compare the complete file list of tmp with
        // what they expect to have been written.
        tmp = new QTemporaryDir;
        dialogs = new FakeDialogs;
        clock = new FakeClock;
    }
    void cleanup() {
        QCoreApplication::processEvents();  // deferred deletions and boxes of this case
        // The fakes go after the queued events have run, since a box still waiting in the queue is
        // recorded in dialogs.
        delete clock;
        delete dialogs;
        delete tmp;
    }

    // ---- actions ---------------------------------------------------------------

    void runningState_data() {
        QTest::addColumn<QList<bool>>("calls");    // setRunningState arguments in order
        QTest::addColumn<QList<bool>>("enabled");  // play, pause, stop, reset, record
        // No call at all must look like a stopped tab: play is on and pause is off. Stop and reset
        // stay enabled in all three rows.
        QTest::newRow("fresh toolbar") << QList<bool>{} << QList<bool>{true, false, true, true, true};
        // Recording is switched off as a choice during a run because it applies to the next
        // acquisition, as the tooltip of the action says.
        QTest::newRow("running") << QList<bool>{true} << QList<bool>{false, true, true, true, false};
        QTest::newRow("stopped again") << QList<bool>{true, false} << QList<bool>{true, false, true, true, true};
    }
    void runningState() {
        QFETCH(QList<bool>, calls);
        QFETCH(QList<bool>, enabled);
        auto tab = makeTab();
        for (bool on : calls) tab->setRunningState(on);
        // The order here has to match the comment on the enabled column: play, pause, stop, reset,
        // record.
        const QList<bool> got{tab->play()->isEnabled(), tab->pause()->isEnabled(), tab->stop()->isEnabled(),
                              tab->reset()->isEnabled(), tab->record()->isEnabled()};
        QCOMPARE(got, enabled);
        // The test for an empty list comes first because last() must not be called on an empty
        // QList. For the fresh toolbar the expected state is then simply false.
        QCOMPARE(tab->isRunning(), !calls.isEmpty() && calls.last());
    }

    void runningStateWithoutToolbar() {
        // Built directly rather than through makeTab, which makes a FakeTab with a toolbar. The
        // state must be kept even though there are no actions to enable or disable.
        BareTab tab;
        tab.setRunningState(true);
        QVERIFY(tab.isRunning());
        tab.setRunningState(false);
        QVERIFY(!tab.isRunning());
    }

    void toolbarLayout_data() {
        QTest::addColumn<int>("layout");
        QTest::addColumn<bool>("view");
        QTest::addColumn<bool>("split");
        QTest::addColumn<QStringList>("tail");
        // The layouts travel through the table as plain ints, so the enum needs no registration
        // with Qt's meta-type system; toolbarLayout casts them back.
        const int column = int(FakeTab::Layout::PlotColumn);
        const int bar = int(FakeTab::Layout::Toolbar);
        const int bare = int(FakeTab::Layout::ToolbarWithoutPlot);
        QTest::newRow("both off") << bar << false << false << QStringList{};
        // Both options are asked for, yet nothing is added: without a plot there is nothing to
        // zoom, reset or split.
        QTest::newRow("no plot") << bare << true << true << QStringList{};
        QTest::newRow("view actions") << bar << true << false
                                      << QStringList{"<spacer>", "|", "Drag zoom", "Reset view", "Axis..."};
        QTest::newRow("split only") << bar << false << true << QStringList{"<spacer>", "|", "Split"};
        // Here both options are off and the full tail still appears, so in this layout the view
        // actions and Split do not depend on them. In the Toolbar layout each option adds its own
        // part, behind a shared spacer and separator.
        QTest::newRow("plot column") << column << false << false
                                     << QStringList{"<spacer>", "|", "Drag zoom", "Reset view", "Axis...", "Split"};
    }
    void toolbarLayout() {
        QFETCH(int, layout);
        QFETCH(bool, view);
        QFETCH(bool, split);
        QFETCH(QStringList, tail);
        FakeTab::Options o;
        o.layout = FakeTab::Layout(layout);
        o.viewActions = view;
        o.splitAction = split;
        auto tab = makeTab(o);
        QToolBar* bar = tab->toolbar();
        QVERIFY(bar);
        QCOMPARE(bar->objectName(), "MeasurementToolBar");
        QCOMPARE(bar->iconSize(), QSize(18, 18));
        QVERIFY(!bar->isMovable() && !bar->isFloatable());
        // Only the part after the settings action differs between the rows; the fixed part before
        // it is compared in toolbarActions.
        QCOMPARE(afterSettings(bar), tail);
    }

    // The fixed part of the toolbar, its signals, and the settings icon.
    void toolbarActions() {
        auto tab = makeTab();
        FakeShell shell(tab.get());
        QToolBar* bar = tab->toolbar();
        QStringList tips;
        for (QAction* a : bar->actions()) tips << (a->isSeparator() ? "|" : a->toolTip());
        // The first twelve entries are the fixed part: four run controls, a separator, three file
        // actions, record, log, settings, and last the spacer with its empty tip. What follows the
        // spacer depends on the layout and is left to toolbarLayout.
        QCOMPARE(tips.mid(0, 12),
                 (QStringList{"Play (resumes after Pause, starts fresh after Stop)", "Pause (keeps data; Play resumes)",
                              "Stop (Play starts a fresh acquisition)",
                              "Reset measurement (clear displayed accumulators without stopping the stream)", "|",
                              "Save plot image", "Save displayed plot data", "Load saved plot data",
                              "Complete time-tag recording disabled for the next acquisition",
                              "Start writing a continuous .csv log for this measurement", "Plot settings", ""}));
        QCOMPARE(tab->log()->text(), "Start log");
        // Play carries no text, so its tooltip is what tells the user what it does.
        QVERIFY(tab->play()->text().isEmpty());
        QAction* settings = settingsAction(bar);
        QVERIFY(!settings->icon().isNull());
        QVERIFY(!settings->icon().pixmap(18, 18).isNull());  // the SVG icon plug-in draws it

        // The first Play goes through the shell as a start request. After Pause, a second Play
        // must continue the run, which shows as onResume instead of another onStart; Pause itself
        // reaches the tab as onStop.
        tab->play()->trigger();
        QCOMPARE(shell.startRequests, 1);
        QVERIFY(tab->isRunning());
        tab->pause()->trigger();
        tab->play()->trigger();
        QCOMPARE(tab->calls, (QStringList{"onStart", "onStop", "onResume"}));
        // Reset clears the measurement without ending the run, so the tab must still count as
        // running afterwards. Stop is what goes to the shell as a cancel request and ends it.
        tab->reset()->trigger();
        QCOMPARE(tab->calls.last(), "resetMeasurement");
        QVERIFY(tab->isRunning());
        tab->stop()->trigger();
        QCOMPARE(shell.cancelRequests, 1);
        QVERIFY(!tab->isRunning());
    }

    void logActionText_data() {
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("ext");
        QTest::newRow("csv") << 0 << "csv";
        QTest::newRow("binary") << 1 << "qarnlog";
    }
    void logActionText() {
        QFETCH(int, format);
        QFETCH(QString, ext);
        auto tab = makeTab();
        // The setting accessors return references, and assigning through them does not touch the
        // toolbar. That is why updateLogAction is called before the text and the tooltip are
        // compared.
        tab->dataLogFormatSetting() = format;
        // The log action is triggered further down and starts a real log file, so the folder must
        // be the temporary one.
        tab->dataLogDirectorySetting() = tmp->path();
        tab->updateLogAction();
        QCOMPARE(tab->log()->text(), "Start log");
        QCOMPARE(tab->log()->toolTip(), "Start writing a continuous ." + ext + " log for this measurement");
        tab->log()->trigger();
        QVERIFY(tab->isLogging());
        QCOMPARE(tab->log()->text(), "Stop log");
        QCOMPARE(tab->log()->toolTip(), "Stop writing the current ." + ext + " log");
        // The tooltip and the file must agree on the format: with 1 the tip names .qarnlog and the
        // path ends in .qarnlog.
        QVERIFY(tab->logFilePath().endsWith("." + ext));
        tab->log()->trigger();
        QVERIFY(!tab->isLogging());
        QCOMPARE(tab->log()->text(), "Start log");
    }

    void tabWithoutLogging() {
        FakeTab::Options o;
        o.logging = false;
        auto tab = makeTab(o);
        QVERIFY(!tab->log());
        // The log action is null in this tab, so the update has to cope with having nothing to
        // update.
        tab->updateLogAction();
        for (QAction* a : tab->toolbar()->actions()) QVERIFY(a->text() != QLatin1String("Start log"));
    }

    // The toggle writes the setting at once; a change from outside re-checks
    // the action without running the toggle.
    void recordToggle() {
        // A Counter tab starts with recording off, while a "Time tags" tab would start with it on
        // (see freshDefaults); the first check depends on that.
        auto tab = makeTab(kind("Counter"));
        QVERIFY(!tab->record()->isChecked());
        tab->record()->trigger();
        QVERIFY(tab->timeTagsSetting());
        QCOMPARE(QSettings().value("measurement/counter/timeTagsEnabled").toBool(), true);
        QCOMPARE(tab->record()->toolTip(), "Complete time-tag recording enabled for the next acquisition");
        // Qt emits triggered when an action is activated, but not when setChecked changes it, so a
        // count of 0 shows that the box was changed from code.
        QSignalSpy toggled(tab->record(), &QAction::triggered);
        tab->setTimeTagsSetting(false);
        QVERIFY(!tab->record()->isChecked());
        QCOMPARE(toggled.count(), 0);
        // The stored value is still true although the tab now holds false. Had the toggle run, it
        // would have written false here at once.
        QCOMPARE(QSettings().value("measurement/counter/timeTagsEnabled").toBool(), true);
    }

    // ---- lending ----------------------------------------------------------------

    void lendAndReturn() {
        auto tab = makeTab();
        QWidget* column = tab->column();
        auto* layout = qobject_cast<QVBoxLayout*>(column->layout());
        BarChartWidget* plot = tab->plotWidget();
        QCOMPARE(tab->borrowPlot(), plot);
        // A plot can be lent once at a time; a second request gets null until returnPlot has been
        // called.
        QVERIFY(!tab->borrowPlot());
        QCOMPARE(column->findChildren<QLabel*>().size(), 2);  // the placeholder and the stop note
        QCOMPARE(tab->placeholder()->text(), "Plot shown in split view");
        QCOMPARE(tab->placeholder()->objectName(), "Muted");
        // The placeholder takes the plot's own position in the layout, so the toolbar and the stop
        // note do not move and the plot can go back to index 0.
        QCOMPARE(layout->itemAt(0)->widget(), tab->placeholder());
        tab->returnPlot();
        QVERIFY(!tab->placeholder());
        QCOMPARE(layout->itemAt(0)->widget(), plot);
        QCOMPARE(layout->itemAt(1)->widget(), tab->toolbar());
        QCOMPARE(plot->parentWidget(), column);
        QCOMPARE(layout->itemAt(2)->widget()->objectName(), "stopNote");
        tab->returnPlot();  // nothing lent: no effect
        // Plot, toolbar and stop note make three. A second return that inserted the plot again or
        // left the placeholder behind would change the count.
        QCOMPARE(layout->count(), 3);
    }

    void toolbarTabLendsNothing() {
        FakeTab::Options o;
        o.layout = FakeTab::Layout::Toolbar;
        o.splitAction = true;
        auto tab = makeTab(o);
        // The Split action is present, yet this layout has no plot column to lend from. Both calls
        // must leave the plot as a child of the tab.
        QVERIFY(!tab->borrowPlot());
        tab->returnPlot();
        QCOMPARE(tab->plotWidget()->parentWidget(), tab.get());
    }

    // Under AddressSanitizer these show use after free in either order.
    void tabDestroyedWhileLent() {
        // The view is declared before the tab and outlives it here. The plot sits in the view's
        // pane when the tab goes, so the tab has to take it out again, which the pane count of 0
        // confirms.
        SplitViewStandIn view;
        auto tab = makeTab();
        FakeShell shell(tab.get(), &view);
        tab->toolbar()->actions().last()->trigger();  // "Split"
        QCOMPARE(shell.splitRequests, 1);
        QCOMPARE(view.paneCount(), 1);
        tab.reset();
        QCOMPARE(view.paneCount(), 0);
        // Queued events run while the view still stands, so anything that kept a pointer to the
        // dead tab or its plot is exercised before the test ends.
        QApplication::processEvents();
    }

    void viewDestroyedWhileHoldingPlot() {
        auto tab = makeTab();
        auto view = std::make_unique<SplitViewStandIn>();
        FakeShell shell(tab.get(), view.get());
        QVERIFY(shell.lendPlot());
        shell.start();
        // The batch arrives while the plot is in the view, so the tab counts and draws into a
        // widget that it does not hold at that moment.
        shell.deliverTags({{0, 0}, {1, 50'000'000'000}, {0, 300'000'000'000}});
        view.reset();
        QApplication::processEvents();
        // Destroying the view must have handed the plot back: the placeholder is gone and the
        // column is the parent again. Redrawing, grabbing and saving then use the widget in
        // earnest, since a comparison of pointers alone would not show that it is alive.
        QVERIFY(!tab->placeholder());
        QCOMPARE(tab->plotWidget()->parentWidget(), tab->column());
        tab->redraw();
        QVERIFY(!tab->plotWidget()->grab().isNull());
        QVERIFY(tab->saveImageTo(tmp->filePath("after.png")));
        tab.reset();
    }

    // ---- settings -----------------------------------------------------------------

    void settingsKey_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("key");
        QTest::newRow("Counter") << "Counter" << "counter";
        QTest::newRow("Time tags") << "Time tags" << "time_tags";
        QTest::newRow("Multi correlation") << "Multi correlation" << "multi_correlation";
        // Shows the whole rule in one name: letters become lower case, each run of other
        // characters becomes a single underscore, and runs at either end vanish. " -A--b 2!" thus
        // gives a_b_2.
        QTest::newRow("runs and ends") << " -A--b 2!" << "a_b_2";
        // Nothing is left of this name once the punctuation is dropped, and an empty key would
        // leave the settings group without a name, so a fixed word takes its place.
        QTest::newRow("punctuation only") << "?!/ --" << "measurement";
    }
    void settingsKey() {
        QFETCH(QString, kind);
        QFETCH(QString, key);
        // The fetched column kind hides the helper of that name, hence the leading colons.
        FakeTab::Options o = ::kind(kind);
        o.layout = FakeTab::Layout::ToolbarWithoutPlot;
        FakeTab tab(o);
        QCOMPARE(tab.settingsKey(), key);
    }

    void freshDefaults_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("records");
        // "Time tags" is the one kind in this table that records from the start; the others need
        // the user to switch it on.
        QTest::newRow("Time tags") << "Time tags" << true;
        QTest::newRow("Counter") << "Counter" << false;
        QTest::newRow("Correlation") << "Correlation" << false;
    }
    void freshDefaults() {
        QFETCH(QString, kind);
        QFETCH(bool, records);
        auto tab = makeTab(::kind(kind));
        QCOMPARE(tab->timeTagRecordingEnabled(), records);
        const QJsonObject shared = tab->sharedConfig();
        const QString folder = tab->defaultLogDirectory();
        QCOMPARE(shared["dataLog"]["directory"].toString(), folder);
        QCOMPARE(shared["dataLog"]["format"].toString(), "csv");
        // The fallback of -1 tells a missing key from a stored 0; with the usual fallback of 0
        // both would pass.
        QCOMPARE(shared["dataLog"]["rotateSeconds"].toInt(-1), 0);
        QCOMPARE(shared["dataLog"]["maximumDurationSeconds"].toInt(-1), 0);
        QCOMPARE(shared["timeTagRecording"]["directory"].toString(), folder);
        QCOMPARE(shared["timeTagRecording"]["rotateSeconds"].toInt(-1), 0);
        QCOMPARE(shared["timeTagRecording"]["maximumDurationSeconds"].toInt(-1), 0);
        QVERIFY(QSettings().childGroups().isEmpty());  // defaults are not written by themselves
    }

    void storedValues_data() {
        QTest::addColumn<QString>("format");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("expectedFormat");
        QTest::addColumn<int>("expectedNumber");
        // The format word is matched with its case, so "Binary" is not recognised and reads as
        // csv. The number beside it is still taken: one bad value does not discard the rest.
        QTest::newRow("Binary with capital B") << "Binary" << 5 << "csv" << 5;
        QTest::newRow("binary") << "binary" << 0 << "binary" << 0;
        // Durations below zero are read as 0, the same value a fresh tab has.
        QTest::newRow("negative numbers") << "csv" << -7 << "csv" << 0;
    }
    void storedValues() {
        QFETCH(QString, format);
        QFETCH(int, number);
        QFETCH(QString, expectedFormat);
        QFETCH(int, expectedNumber);
        {
            QSettings s;
            s.beginGroup("measurement/counter");
            s.setValue("dataLogFormat", format);
            // All four durations get the same number, so the loop over the two groups below checks
            // each key that is read.
            for (const char* key : {"dataLogRotateSeconds", "dataLogMaximumDurationSeconds", "timeTagsRotateSeconds",
                                    "timeTagsMaximumDurationSeconds"})
                s.setValue(key, number);
        }
        auto tab = makeTab(kind("Counter"));
        const QJsonObject shared = tab->sharedConfig();
        QCOMPARE(shared["dataLog"]["format"].toString(), expectedFormat);
        for (const char* group : {"dataLog", "timeTagRecording"}) {
            QCOMPARE(shared[group]["rotateSeconds"].toInt(), expectedNumber);
            QCOMPARE(shared[group]["maximumDurationSeconds"].toInt(), expectedNumber);
        }
    }

    void timeTagsFolderFallsBackToOlderKey() {
        // The older key lies outside the measurement groups. A "Time tags" tab without a folder of
        // its own takes it over, while a Counter tab ignores it and uses the default log folder.
        QSettings().setValue("timeTags/outputFolder", "/old/place");
        auto tab = makeTab(kind("Time tags"));
        QCOMPARE(tab->timeTagRecordingDirectory(), "/old/place");
        auto other = makeTab(kind("Counter"));
        QCOMPARE(other->timeTagRecordingDirectory(), other->defaultLogDirectory());
    }

    void sharedConfigRoundTrip() {
        // The values are chosen to differ from the defaults. The folder " /a b " must come back
        // with its spaces, as loading does not trim it, and the negative duration must come back
        // as 0.
        const QJsonObject config{
            {"dataLog", QJsonObject{{"directory", " /a b "}, {"format", "binary"}, {"rotateSeconds", 60},
                                    {"maximumDurationSeconds", -3}}},
            {"timeTagRecording",
             QJsonObject{{"enabled", true}, {"directory", "/t"}, {"rotateSeconds", 5}, {"maximumDurationSeconds", 9}}}};
        auto a = makeTab(kind("Counter"));
        FakeShell shellA(a.get());
        shellA.loadConfiguration(QJsonObject{{"config", QJsonObject{{"binSeconds", 0.5}}}, {"sharedConfig", config}});
        // The shell passes "config" to the tab's own loader and "sharedConfig" to the base, so
        // both parts are checked, together with the two actions that show the loaded state.
        QCOMPARE(a->binSeconds, 0.5);
        QVERIFY(a->record()->isChecked());
        QCOMPARE(a->log()->toolTip(), "Start writing a continuous .qarnlog log for this measurement");
        const QJsonObject saved = shellA.saveConfiguration();
        QCOMPARE(saved["type"].toString(), "Counter");
        QJsonObject expected = config;
        // toObject returns a copy, so the inner object is changed on its own and then put back;
        // the sole difference expected is -3 turned into 0.
        QJsonObject dataLog = expected["dataLog"].toObject();
        dataLog["maximumDurationSeconds"] = 0;
        expected["dataLog"] = dataLog;
        QCOMPARE(saved["sharedConfig"].toObject(), expected);
        // Written through: a new tab of the kind reads the same.
        auto b = makeTab(kind("Counter"));
        QCOMPARE(b->sharedConfig(), expected);
    }

    void emptyDataLogObjectStillSaves() {
        auto tab = makeTab(kind("Counter"));
        const QJsonObject before = tab->sharedConfig();
        // The group is there but has no keys. Missing keys keep their present values, yet the
        // group still counts as loaded and is written, so the defaults now stand in QSettings,
        // where freshDefaults finds none.
        tab->loadSharedConfig(QJsonObject{{"dataLog", QJsonObject{}}});
        QCOMPARE(tab->sharedConfig(), before);
        QSettings s;
        QCOMPARE(s.value("measurement/counter/dataLogFormat").toString(), "csv");
        QCOMPARE(s.value("measurement/counter/dataLogDirectory").toString(), before["dataLog"]["directory"].toString());
    }

    // ---- the settings dialog --------------------------------------------------------

    void dialogApplies() {
        auto tab = makeTab(kind("Counter"));
        // The name the fake folder chooser hands back when Browse is clicked further down.
        dialogs->directoryName = tmp->filePath("picked");
        // Runs where the dialog would wait for the user. It finds the fields by object name, so
        // renaming one in the dialog makes findChild return null here. The return value stands for
        // the button pressed.
        dialogs->onExec = [&](QDialog& d) {
            d.findChild<QComboBox*>("colorScheme")->setCurrentText("Classic");
            d.findChild<QSpinBox*>("fontSize")->setValue(14);
            d.findChild<QDoubleSpinBox*>("lineThickness")->setValue(2.5);
            d.findChild<QComboBox*>("lineStyle")->setCurrentIndex(2);
            QTest::mouseClick(d.findChild<QPushButton*>("dataLogBrowse"), Qt::LeftButton);
            d.findChild<QComboBox*>("dataLogFormat")->setCurrentIndex(1);
            d.findChild<QSpinBox*>("dataLogRotate")->setValue(30);
            d.findChild<QSpinBox*>("dataLogMaximum")->setValue(50);  // box unchecked: stores 0
            // The counterpart of the log limit above: here the box is checked, so the 70 set next
            // is stored as it is.
            d.findChild<QCheckBox*>("timeTagsLimit")->setChecked(true);
            d.findChild<QSpinBox*>("timeTagsMaximum")->setValue(70);
            return int(QDialog::Accepted);
        };
        tab->showPlotSettings();
        QCOMPARE(dialogs->lastCaption, "Select data-log folder");
        BarChartWidget* plot = tab->plotWidget();
        QCOMPARE(plot->colorScheme(), "Classic");
        QCOMPARE(plot->plotFontSize(), 14);
        QCOMPARE(plot->plotLineThickness(), 2.5);
        // Follows from index 2 in the line style list, so the order of that list is part of what
        // is tested.
        QCOMPARE(plot->plotPenStyle(), Qt::DotLine);
        QSettings s;
        s.beginGroup("measurement/counter");
        QCOMPARE(s.value("dataLogDirectory").toString(), tmp->filePath("picked"));
        QCOMPARE(s.value("dataLogFormat").toString(), "binary");
        QCOMPARE(s.value("dataLogRotateSeconds").toInt(), 30);
        // The fallback of -1 shows that a 0 was really written for the unchecked limit and not
        // merely assumed for a missing key.
        QCOMPARE(s.value("dataLogMaximumDurationSeconds", -1).toInt(), 0);
        QCOMPARE(s.value("timeTagsMaximumDurationSeconds").toInt(), 70);
        QCOMPARE(tab->log()->toolTip(), "Start writing a continuous .qarnlog log for this measurement");
    }

    void dialogRefusesEmptyFolders_data() {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("text");
        QTest::newRow("log folder") << "dataLogFolder" << "Select a log folder first.";
        QTest::newRow("time-tag folder") << "timeTagsFolder" << "Select a time-tag output folder first.";
    }
    void dialogRefusesEmptyFolders() {
        QFETCH(QString, edit);
        QFETCH(QString, text);
        auto tab = makeTab(kind("Counter"));
        const QJsonObject before = tab->sharedConfig();
        dialogs->onExec = [&](QDialog& d) {
            // Two valid edits are made next to the bad one. If the dialog applied its fields one
            // by one, the scheme or the rotation would already have changed when the empty folder
            // is found; the checks after it require that neither has.
            d.findChild<QComboBox*>("colorScheme")->setCurrentText("Dark");
            d.findChild<QSpinBox*>("dataLogRotate")->setValue(30);
            // Spaces alone count as no folder, so the text must be trimmed before it is tested.
            d.findChild<QLineEdit*>(edit)->setText("   ");
            return int(QDialog::Accepted);
        };
        tab->showPlotSettings();
        QCOMPARE(dialogs->boxes.size(), 1);
        QCOMPARE(dialogs->boxes[0].title, "Save settings");
        QCOMPARE(dialogs->boxes[0].text, text);
        QCOMPARE(tab->plotWidget()->colorScheme(), "Default");
        QCOMPARE(tab->sharedConfig(), before);
    }

    // The dialog shows the scheme in force, also the ones the themes give
    // ("Qarn", "Dark Modern"), and OK keeps it unless another was picked. A
    // name no scheme has shows as "Default", which it draws like.
    void dialogKeepsSchemeInForce_data() {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("picked");  // empty: left as shown
        QTest::addColumn<QString>("after");
        QTest::newRow("theme scheme kept") << "Qarn" << "Qarn" << "" << "Qarn";
        QTest::newRow("other theme scheme kept") << "Dark Modern" << "Dark Modern" << "" << "Dark Modern";
        // The dialog can show only names from its list, so "Nope" appears as "Default". Pressing
        // OK without a choice must not write the shown name back over the real one.
        QTest::newRow("unknown kept") << "Nope" << "Default" << "" << "Nope";
        QTest::newRow("picked") << "Qarn" << "Qarn" << "Classic" << "Classic";
        // An unknown scheme does give way once the user picks another entry, here "Bright".
        QTest::newRow("Default picked") << "Nope" << "Default" << "Bright" << "Bright";
    }
    void dialogKeepsSchemeInForce() {
        QFETCH(QString, scheme);
        QFETCH(QString, shown);
        QFETCH(QString, picked);
        QFETCH(QString, after);
        auto tab = makeTab();
        // Sets the scheme directly on the plot, as a theme would, so the dialog has to read the
        // scheme from the plot in front of it.
        tab->plotWidget()->setPlotOptions(scheme, 10, 1.8, Qt::SolidLine);
        QString seen;
        QStringList items;
        dialogs->onExec = [&](QDialog& d) {
            auto* combo = d.findChild<QComboBox*>("colorScheme");
            seen = combo->currentText();
            for (int i = 0; i < combo->count(); ++i) items << combo->itemText(i);
            // An empty picked column leaves the combo box untouched, which stands for a user who
            // changes something else and presses OK.
            if (!picked.isEmpty()) combo->setCurrentText(picked);
            // A second change in the same dialog proves that OK was carried out; without it the
            // rows that keep their scheme would also pass if nothing had been applied.
            d.findChild<QComboBox*>("dataLogFormat")->setCurrentIndex(1);
            return int(QDialog::Accepted);
        };
        tab->showPlotSettings();
        QCOMPARE(seen, shown);
        QCOMPARE(items, QStringList({"Default", "Dark", "Bright", "High contrast", "Classic", "Dark Modern", "Qarn"}));
        QCOMPARE(tab->plotWidget()->colorScheme(), after);
        QCOMPARE(tab->log()->toolTip(), "Start writing a continuous .qarnlog log for this measurement");
    }

    // ---- recording request --------------------------------------------------------

    void recordingPath_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("useDefault");
        QTest::newRow("folder set") << "rec" << false;
        QTest::newRow("blank folder falls back") << "  " << true;
    }
    void recordingPath() {
        QFETCH(QString, folder);
        QFETCH(bool, useDefault);
        auto tab = makeTab(kind("Counter"));
        FakeShell shell(tab.get());
        // The second value ends up in the file name, with its case kept and other characters
        // replaced: "AB 12/3" becomes AB_12_3. The slash must go, since it would otherwise split
        // the name into a folder and a file.
        shell.setLogContext("dev", "AB 12/3", "src", "USB");
        tab->loadSharedConfig(QJsonObject{
            {"timeTagRecording", QJsonObject{{"enabled", true},
                                             {"directory", folder.trimmed().isEmpty() ? folder : tmp->filePath(folder)},
                                             {"rotateSeconds", 2},
                                             {"maximumDurationSeconds", 3}}}});
        shell.start();
        const QString dir = useDefault ? tab->defaultLogDirectory() : tmp->filePath(folder);
        // The name is made of the fake clock's time, the settings key and the cleaned second
        // context value, joined by underscores and placed in the chosen folder, or in the default
        // log folder when the set one is blank.
        QCOMPARE(shell.lastRecording.path, dir + "/20260304_050607_counter_AB_12_3.qntime");
        QCOMPARE(shell.lastRecording.rotateSeconds, 2);
        QCOMPARE(shell.lastRecording.maximumDurationSeconds, 3);
        tab->record()->setEnabled(true);
        // Only "enabled" is given. With recording off the request must come back empty, with a
        // rotation of 0, although 2 was loaded for it above.
        tab->loadSharedConfig(QJsonObject{{"timeTagRecording", QJsonObject{{"enabled", false}}}});
        const UiTimeTagRecordingConfig off = tab->timeTagRecordingConfig();
        QVERIFY(off.path.isEmpty());
        QCOMPARE(off.rotateSeconds, 0);
    }

    void setRecordingDirectory() {
        auto tab = makeTab(kind("Time tags"));
        tab->setTimeTagRecordingDirectory("  ");
        const QString before = tab->timeTagRecordingDirectory();
        // Here, unlike in a loaded configuration, spaces around the folder are removed, and the
        // result is stored under the key of this kind at once.
        tab->setTimeTagRecordingDirectory(" /x/y ");
        QCOMPARE(tab->timeTagRecordingDirectory(), "/x/y");
        QVERIFY(before != "/x/y");
        QCOMPARE(QSettings().value("measurement/time_tags/timeTagsDirectory").toString(), "/x/y");
    }

    // ---- displayed data -------------------------------------------------------------

    // The format follows the setting whatever the suffix; a plot data file is
    // known by its magic or by its suffix in any case.
    void saveAndLoad_data() {
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("starts");
        // The name says CSV but the setting says binary. Loading has to recognise the contents by
        // their first bytes, since the suffix would send it to the wrong reader.
        QTest::newRow("binary under .csv") << 1 << "plot.csv" << QByteArray("QARNPLT");
        QTest::newRow("csv under .dat") << 0 << "plot.dat" << QByteArray("series,x,y\n");
        QTest::newRow("binary under .QrnPlot") << 1 << "plot.QrnPlot" << QByteArray("QARNPLT");
    }
    void saveAndLoad() {
        QFETCH(int, format);
        QFETCH(QString, name);
        QFETCH(QByteArray, starts);
        auto tab = makeTab();
        tab->dataLogFormatSetting() = format;
        fill(tab->plotWidget(), 10);
        const QString path = tmp->filePath(name);
        QVERIFY(tab->saveDisplayedDataTo(path));
        QVERIFY(readAll(path).startsWith(starts));
        auto other = makeTab();
        QVERIFY(other->loadDisplayedDataFrom(path));
        // The values are compared after a round trip through another tab, so the writer and the
        // reader are tested against each other and not only the first bytes.
        QCOMPARE(other->plotWidget()->seriesYList(), tab->plotWidget()->seriesYList());
        QVERIFY(dialogs->boxes.isEmpty());
    }

    void qrnplotSuffixReadsAsPlotData() {
        auto tab = makeTab();
        const QString path = tmp->filePath("text.QRNPLOT");
        // The text would be a valid CSV, but the suffix, matched without regard to case, claims
        // plot data. The file is refused with a message and not tried as CSV.
        QVERIFY(writeFile(path, "series,x,y\na,1,2\n"));
        QVERIFY(!tab->loadDisplayedDataFrom(path));
        QCOMPARE(dialogs->boxes.size(), 1);
        QCOMPARE(dialogs->boxes[0].title, "Load failed");
        QCOMPARE(dialogs->boxes[0].text, "The selected file is not QARN plot data.");
    }

    void saveSlotAddsSuffix_data() {
        QTest::addColumn<int>("format");
        QTest::addColumn<QString>("suffix");
        QTest::addColumn<QString>("filter");
        QTest::newRow("csv") << 0 << ".csv" << "CSV file (*.csv)";
        QTest::newRow("binary") << 1 << ".qrnplot" << "QARN plot data (*.qrnplot)";
    }
    void saveSlotAddsSuffix() {
        QFETCH(int, format);
        QFETCH(QString, suffix);
        QFETCH(QString, filter);
        auto tab = makeTab();
        // The settings are loaded before one of them is replaced, so that the format set by hand
        // is the one the save uses.
        tab->ensureSettingsLoaded();
        tab->dataLogFormatSetting() = format;
        // The name comes back from the save dialog without a suffix. The format setting decides
        // both the filter that the dialog offers and the suffix that is added.
        dialogs->saveName = tmp->filePath("plot");
        tab->saveDisplayedDataCsv();
        QCOMPARE(dialogs->lastCaption, "Save Displayed Data");
        QCOMPARE(dialogs->lastFilter, filter);
        QVERIFY(QFile::exists(tmp->filePath("plot" + suffix)));
    }

    // A plot image named without a suffix takes the chosen format's; a name
    // whose suffix names no image format is refused with the path and why.
    void saveImageSuffix_data() {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("written");  // empty: refused
        QTest::addColumn<QByteArray>("magic");
        // The escape in "\x89PNG" ends by itself because P is not a hexadecimal digit. A magic
        // whose next character lies between A and F would need the literal to be split.
        QTest::newRow("png chosen") << "PNG image (*.png)" << "plot" << "plot.png" << QByteArray("\x89PNG");
        QTest::newRow("jpeg chosen") << "JPEG image (*.jpg *.jpeg)" << "plot" << "plot.jpg" << QByteArray("\xff\xd8");
        // When no filter is reported, PNG is the fallback.
        QTest::newRow("none reported") << "" << "plot" << "plot.png" << QByteArray("\x89PNG");
        // A suffix typed by the user wins over the chosen filter: the file is written as JPEG and
        // the name keeps its capitals.
        QTest::newRow("suffix kept") << "PNG image (*.png)" << "plot.JPEG" << "plot.JPEG" << QByteArray("\xff\xd8");
        // ".v2" counts as a suffix, so .png is not appended and the save is refused.
        QTest::newRow("unknown suffix") << "PNG image (*.png)" << "plot.v2" << "" << QByteArray();
    }
    void saveImageSuffix() {
        QFETCH(QString, chosen);
        QFETCH(QString, name);
        QFETCH(QString, written);
        QFETCH(QByteArray, magic);
        auto tab = makeTab();
        tab->resize(400, 300);
        fill(tab->plotWidget(), 100);
        dialogs->saveName = tmp->filePath(name);
        dialogs->saveFilter = chosen;
        tab->saveImage();
        QCOMPARE(dialogs->lastCaption, "Save Plot Image");
        if (written.isEmpty()) {
            // A refused name must leave nothing behind, neither an empty file nor one under a
            // changed name.
            QCOMPARE(filesIn(tmp->path()), QStringList{});
            QCOMPARE(dialogs->boxes.size(), 1);
            QCOMPARE(dialogs->boxes[0].title, "Save failed");
            QCOMPARE(dialogs->boxes[0].text, QStringLiteral("Could not write image file %1: no image format is known "
                                                            "for the suffix \".v2\".")
                                                 .arg(QDir::toNativeSeparators(tmp->filePath(name))));
            return;
        }
        QCOMPARE(dialogs->boxes.size(), 0);
        QCOMPARE(filesIn(tmp->path()), QStringList{written});
        QVERIFY(readAll(tmp->filePath(written)).startsWith(magic));
    }

    void sizeCap_data() {
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("text");
        // 256 * 1024 * 1024 is 268435456, and the limit includes that size. The file holds nothing
        // but zeros, so once it is read it fails on its contents; one byte more fails on its size.
        // The two messages show which check stopped it.
        QTest::newRow("exactly 256 MiB is read") << qint64(268435456) << "The selected file is not QARN plot data.";
        QTest::newRow("one byte more is refused") << qint64(268435457) << "The selected plot file is too large.";
    }
    void sizeCap() {
        QFETCH(qint64, size);
        QFETCH(QString, text);
        const QString path = tmp->filePath("big.qrnplot");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(size));  // sparse
        }
        auto tab = makeTab();
        QVERIFY(!tab->loadDisplayedDataFrom(path));
        QCOMPARE(dialogs->boxes.size(), 1);
        QCOMPARE(dialogs->boxes[0].text, text);
    }

    // The open dialog offers "All files": devices and named pipes report no
    // size and never end (a pipe blocks the open itself); they are refused
    // before anything is read.
    void onlyRegularFilesLoad() {
        const QString fifo = tmp->filePath("pipe.qrnplot");
        // Opening a pipe for reading waits for a writer, and none exists here. If the check came
        // after the open, this test would hang and not just fail.
        QCOMPARE(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
        // The link has an ordinary name and a CSV suffix, so the check must look at the target and
        // not at the link.
        const QString link = tmp->filePath("zero.csv");
        QVERIFY(QFile::link("/dev/zero", link));
        for (const QString& path : {QStringLiteral("/dev/zero"), QStringLiteral("/dev/urandom"), fifo, link}) {
            auto tab = makeTab();
            // All four tabs share one fake, so the boxes of the previous path are dropped before
            // the count is compared.
            dialogs->boxes.clear();
            QVERIFY2(!tab->loadDisplayedDataFrom(path), qPrintable(path));
            QCOMPARE(dialogs->boxes.size(), 1);
            QCOMPARE(dialogs->boxes[0].text, "The selected file is not a regular file.");
        }
    }

    // A full device: the save fails with its message, the earlier file stays.
    void saveToFullDevice_data() {
        QTest::addColumn<int>("format");
        QTest::addColumn<bool>("image");
        QTest::addColumn<QString>("text");
        QTest::newRow("csv") << 0 << false << "Could not write plot data.";
        QTest::newRow("binary") << 1 << false << "Could not write plot data.";
        // The path replaces %1, and the text ends in a colon because the cause follows it. That
        // cause depends on the system, so the test compares the beginning and asks for some text
        // after it.
        QTest::newRow("image") << 0 << true << "Could not write image file %1: ";
    }
    void saveToFullDevice() {
        QFETCH(int, format);
        QFETCH(bool, image);
        QFETCH(QString, text);
        auto tab = makeTab();
        tab->resize(400, 300);
        tab->ensureSettingsLoaded();
        tab->dataLogFormatSetting() = format;
        // 20000 points take far more than the 64 bytes allowed below, so the write cannot succeed
        // by being small.
        fill(tab->plotWidget(), 20000);
        const QString path = tmp->filePath(image ? "old.png" : "old.data");
        QVERIFY(writeFile(path, "the earlier file"));
        bool ok;
        {
            // A limit on the size of files stands in for the full disk. It covers only the save:
            // the block ends it before the checks and before later tests write files of their own.
            qarn_test::FileSizeLimit limit(64);
            ok = image ? tab->saveImageTo(path) : tab->saveDisplayedDataTo(path);
        }
        QVERIFY(!ok);
        QCOMPARE(readAll(path), QByteArray("the earlier file"));
        QCOMPARE(dialogs->boxes.size(), 1);
        QCOMPARE(dialogs->boxes[0].title, "Save failed");
        if (image)  // the path, then the cause the file reported
            QVERIFY2(dialogs->boxes[0].text.startsWith(text.arg(QDir::toNativeSeparators(path))) &&
                         dialogs->boxes[0].text.size() > text.arg(path).size() + 2,
                     qPrintable(dialogs->boxes[0].text));
        else
            QCOMPARE(dialogs->boxes[0].text, text);
        // The earlier file must be the only one in the folder, so a failed save leaves no partial
        // or temporary file beside it.
        QCOMPARE(filesIn(tmp->path()), QStringList{QFileInfo(path).fileName()});
    }

    // Saved whole, with a note; the file is then refused with the cap text.
    void plotOverPointCap() {
        auto tab = makeTab();
        tab->ensureSettingsLoaded();
        tab->dataLogFormatSetting() = 1;
        // One point over the cap is the smallest plot that can be saved but not loaded again, so
        // the boundary itself is tested.
        fill(tab->plotWidget(), BarChartWidget::kMaxLoadPoints + 1);
        const QString path = tmp->filePath("huge.qrnplot");
        QVERIFY(tab->saveDisplayedDataTo(path));
        QCOMPARE(dialogs->boxes.size(), 1);
        // The save succeeded, so this is a note and not an error box, and the return value above
        // is true.
        QCOMPARE(dialogs->boxes[0].kind, "information");
        QCOMPARE(dialogs->boxes[0].parent, tab.get());
        QCOMPARE(dialogs->boxes[0].text,
                 "Plot data saved. It holds more than 5,000,000 points, so this program cannot load it back.");
        auto other = makeTab();
        QVERIFY(!other->loadDisplayedDataFrom(path));
        // Both tabs report to the same fake, so the refusal is the second box in the list.
        QCOMPARE(dialogs->boxes.size(), 2);
        QVERIFY2(dialogs->boxes[1].text.contains("5,000,000"), qPrintable(dialogs->boxes[1].text));
    }

    // ---- the log in a running tab ------------------------------------------------------

    // A rotation that fails inside a batch ends the log at once; the box comes
    // after the handler returned, so queued batches do not run inside it.
    void failureBoxAfterHandler() {
        auto tab = makeTab();
        FakeShell shell(tab.get());
        tab->ensureSettingsLoaded();
        // With a rotation of 1 second, advancing the clock by 1000 makes the next row due for a
        // new file.
        tab->dataLogRotateSetting() = 1;
        QVERIFY(tab->startLogInDirectory(tmp->path()));
        QCOMPARE(tab->snapshots()->interval(), 1000);
        QVERIFY(tab->snapshots()->isActive());
        QVERIFY(writeFile(tmp->filePath("blocker"), "x"));
        // The log is already open in tmp. Only the folder for the next file is changed, to a path
        // that is a plain file, so the start succeeds and the rotation is what fails.
        tab->dataLogDirectorySetting() = tmp->filePath("blocker");
        clock->advance(1000);
        shell.start();
        // The queued call captures this list by reference, so it has to stay alive until the event
        // loop has run that call.
        const QList<UiTimeTag> next{{0, 400'000'000'000}};
        // This batch waits in the event queue. A box opened inside the handler would run an event
        // loop of its own and deliver it while the first batch is still being handled, which
        // reentered would record.
        QMetaObject::invokeMethod(tab.get(), [&] { shell.deliverTags(next); }, Qt::QueuedConnection);
        shell.deliverTags({{0, 0}, {1, 150'000'000'000}});  // closes a bin: a row, a failed rotation
        QVERIFY(!tab->isLogging());
        QCOMPARE(tab->log()->text(), "Start log");
        QVERIFY(!tab->snapshots()->isActive());
        // The log has already ended and the actions are reset, but the box is still outstanding.
        // QTRY_COMPARE then runs the event loop, which delivers both the box and the queued batch,
        // so batches reaches 2.
        QVERIFY(dialogs->boxes.isEmpty());
        QTRY_COMPARE(dialogs->boxes.size(), 1);
        QCOMPARE(dialogs->boxes[0].title, "Log failed");
        QVERIFY(dialogs->boxes[0].text.startsWith("Could not open log file:\n"));
        QCOMPARE(tab->batches, 2);
        QVERIFY(!tab->reentered);
    }

    void writeFailureReported() {
        auto tab = makeTab();
        FakeShell shell(tab.get());
        QVERIFY(tab->startLogInDirectory(tmp->path()));
        const QString path = tab->logFilePath();
        // What the start wrote has to be on disk first, as the size of the file is used for the
        // limit below.
        tab->measurementLog().waitForWriter();
        {
            // Ten bytes are left and the row is 100 characters long, so it cannot be written
            // whole.
            qarn_test::FileSizeLimit limit(static_cast<rlim_t>(QFileInfo(path).size() + 10));
            tab->appendLogRow({QString(100, QLatin1Char('x'))}, true);
            // The writer works in its own thread, so the test waits while the limit is still in
            // force; otherwise the row could be written after the limit had ended.
            tab->measurementLog().waitForWriter();
        }
        QTRY_COMPARE(dialogs->boxes.size(), 1);
        QVERIFY(!tab->isLogging());
        QCOMPARE(tab->log()->text(), "Start log");
        QCOMPARE(dialogs->boxes[0].title, "Log failed");
        QVERIFY(dialogs->boxes[0].text.startsWith("Could not write log file:\n" + path + "\n"));
    }

    void startFailures() {
        auto tab = makeTab();
        // A blank folder is refused without a box, while a folder that cannot be created gets one
        // with its path.
        QVERIFY(!tab->startLogInDirectory("   "));
        QVERIFY(dialogs->boxes.isEmpty());
        QVERIFY(writeFile(tmp->filePath("file"), "x"));
        // A folder cannot be made below a plain file, so this fails whatever rights the user has.
        QVERIFY(!tab->startLogInDirectory(tmp->filePath("file/sub")));
        QCOMPARE(dialogs->boxes.size(), 1);
        QCOMPARE(dialogs->boxes[0].text, "Could not create log folder:\n" + tmp->filePath("file/sub"));
        QVERIFY(!tab->isLogging());
    }

    // A snapshot holds the plot as it was when taken, though the writer
    // serialises it later while the tab goes on drawing.
    void snapshotTakesPlotAtCall() {
        auto tab = makeTab();
        QVERIFY(tab->startLogInDirectory(tmp->path()));
        // With the timer stopped, the snapshot taken by hand below is the last one in the file,
        // which the search from the end relies on.
        tab->snapshots()->stop();
        tab->measurementLog().waitForWriter();  // the start's snapshot is written
        const QString path = tab->logFilePath();
        fill(tab->plotWidget(), 200000);
        tab->appendPlotSnapshot();
        // Replaces the plot at once, while the large snapshot may still be waiting for the writer.
        // If the writer read the widget itself, the file would end with three points, the last
        // being a,2,2.
        fill(tab->plotWidget(), 3);
        tab->stopLog();
        tab->measurementLog().waitForWriter();
        const QByteArray text = readAll(path);
        const qsizetype at = text.lastIndexOf("# Plot snapshot: ");
        QVERIFY(at > 0);
        // The last of the 200000 points must stand after the last snapshot heading, so the
        // snapshot is both the right one and complete.
        QVERIFY(text.indexOf("a,199999,199999\n", at) > at);
    }

    // Logs a snapshot at once and then each second; the tab's destruction
    // ends the file with its marker.
    void snapshotsAndDestruction() {
        auto tab = makeTab(kind("Counter"));
        FakeShell shell(tab.get());
        shell.setLogContext("", "AB 12/3", "", "");
        tab->ensureSettingsLoaded();
        tab->dataLogFormatSetting() = 1;
        QVERIFY(tab->startLogInDirectory(tmp->path()));
        tab->snapshots()->stop();  // snapshots are taken by hand below
        // Taken now because the tab is gone by the time the file is read.
        const QString path = tab->logFilePath();
        QCOMPARE(QFileInfo(path).fileName(), "20260304_050607_counter_AB_12_3.qarnlog");
        // Starting a log in a folder also makes it the stored folder of this kind.
        QCOMPARE(QSettings().value("measurement/counter/dataLogDirectory").toString(), tmp->path());
        shell.start();
        // The second tag closes the two bins before it, which gives the two rows expected between
        // the snapshots; with binSeconds at 0.1 a single bin would give one row.
        shell.deliverTags({{0, 0}, {2, 250'000'000'000}});
        tab->measurementLog().waitForWriter();
        clock->advance(1000);
        tab->appendPlotSnapshot();
        // There is no stopLog and no wait before this: the destructor alone must finish the file,
        // as it is read on the next line.
        tab.reset();
        const QarnLog f = readQarnLog(readAll(path));
        QVERIFY2(f.ok, qPrintable(f.error));
        QVERIFY(f.ended);
        QCOMPARE(f.experiment, "Counter");
        QCOMPARE(f.settings, QByteArray("{\"binSeconds\":0.1}"));
        QCOMPARE(f.header.size(), 5);
        QCOMPARE(f.device, "");
        QCOMPARE(f.records.size(), 4);  // snapshot, two rows, snapshot
        // In the records that the reader returns, a snapshot has -1 for n and its data in plot,
        // while a row has its values in fields.
        QCOMPARE(f.records[0].n, -1);
        QVERIFY(f.records[0].plot.startsWith("QARNPLT"));
        QCOMPARE(f.records[1].fields.value(0), "0.000000000");
        // One second after the fake clock's start at 05:06:07.089, matching the advance by 1000
        // above and the 050607 in the file name.
        QCOMPARE(f.records[3].time, "2026-03-04T05:06:08.089");
    }
};

int main(int argc, char** argv) {
    // A private home and settings folder for the whole run.
    QTemporaryDir home;
    // The variables are set before QApplication exists and before any QSettings is used, because
    // Qt derives its folders from them. Otherwise the clear in init would wipe the settings of the
    // user who runs the tests.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    QApplication app(argc, argv);
    // A QSettings object made without arguments takes its place in the store from these two names,
    // so they are set before the first test.
    QCoreApplication::setOrganizationName(QStringLiteral("QarnTabsTest"));
    QCoreApplication::setApplicationName(QStringLiteral("test_experiment_tab"));
    TestExperimentTab test;
    // qExec returns 0 when all tests pass, so its result serves as the exit code. The folder in
    // home was declared first and is removed last, after the test object and the application.
    return QTest::qExec(&test, argc, argv);
}

#include "test_experiment_tab.moc"
