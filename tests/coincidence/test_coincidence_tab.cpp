// The coincidence tab offscreen: defaults, the silent switch to the software
// engine, the configuration, software gates and hardware samples reaching
// the table, and the trace history.

#include "BarChartWidget.hpp"
#include "CoincidenceTab.hpp"
#include "fake_shell.hpp"
#include "paint_counter.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

using namespace qarn::zandrel::gui;

namespace {

constexpr qint64 kMs = 1'000'000'000;  // ps

UiCoincidenceSample sample(quint64 pair0, double gateSeconds)
{
    UiCoincidenceSample s;
    s.singles = {1, 2, 3, 4};
    s.pairs = {pair0, 5, 6};
    s.total = pair0 + 11;
    s.gateSeconds = gateSeconds;
    return s;
}

template <typename W>
W* child(const CoincidenceTab& tab, const char* name)
{
    W* w = tab.findChild<W*>(QLatin1String(name));
    if (!w)
        qFatal("no widget %s", name);
    return w;
}

// The data rows of a coincidence log (19 fields; plot snapshots and
// comments have other shapes), header first.
QList<QByteArray> logRows(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> rows;
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.startsWith('#') && line.count(',') == 18)
            rows.append(line);
    return rows;
}

}  // namespace

class CoincidenceTabTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir home_;

private slots:
    void initTestCase()
    {
        QVERIFY(home_.isValid());
        qputenv("HOME", home_.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home_.path() + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (home_.path() + "/data").toUtf8());
        QStandardPaths::setTestModeEnabled(true);
    }

    // "Apply to all" copies the window to the six pairs; windows the
    // instrument cannot take switch the engine to Software, which stays when
    // they become expressible again; Hardware chosen by hand stays only
    // while the settings allow it, and nothing switches while running.
    void applyToAllAndTheEngineChoice()
    {
        CoincidenceTab tab;
        tabs_test::FakeShell shell(&tab);
        auto* window = child<QDoubleSpinBox>(tab, "windowSpin");
        auto* apply = child<QPushButton>(tab, "applyWindowsButton");
        auto* engine = child<QComboBox>(tab, "engineCombo");
        window->setValue(5.0);
        QVERIFY(tab.hardwareModeSelected());  // the pairs still hold 3.333 ns
        QCOMPARE(tab.pairWindowPs(), QList<qint64>(6, 3333));
        QTest::mouseClick(apply, Qt::LeftButton);
        QCOMPARE(tab.pairWindowPs(), QList<qint64>(6, 5000));
        QVERIFY(!tab.hardwareModeSelected());
        window->setValue(6.667);
        QTest::mouseClick(apply, Qt::LeftButton);
        QCOMPARE(tab.pairWindowPs(), QList<qint64>(6, 6667));
        QVERIFY(!tab.hardwareModeSelected());  // no switch back on its own
        QVERIFY(tab.requiresTagStreaming());
        engine->setCurrentIndex(0);  // by hand
        QVERIFY(tab.hardwareModeSelected());
        QVERIFY(!tab.requiresTagStreaming());
        child<QDoubleSpinBox>(tab, "pairWindowSpin4")->setValue(4.0);
        QVERIFY(!tab.hardwareModeSelected());
        engine->setCurrentIndex(0);
        QVERIFY(!tab.hardwareModeSelected());  // unequal windows: back to Software at once
        // While running the choice stays as it is.
        child<QDoubleSpinBox>(tab, "pairWindowSpin4")->setValue(6.667);
        engine->setCurrentIndex(0);
        shell.start();
        child<QDoubleSpinBox>(tab, "pairWindowSpin4")->setValue(4.0);
        QVERIFY(tab.hardwareModeSelected());
        shell.stop();
    }

    // Settings the instrument cannot count with leave Software selected:
    // the tab and the engine's tool tip say why, and say nothing once
    // Hardware can count again.
    void whyTheEngineIsSoftware()
    {
        const struct {
            const char* name;
            double windowNs;     // all six pairs
            double pair4Ns;      // then pair 2-3 (0: as the others)
            double offset1Ns;    // input 1's offset, enabled when not 0
            QStringList why;     // what the note says; empty: no note
        } rows[] = {
            {"3 ns", 3.0, 0, 0, {"the instrument counts coincidences in steps of 3.333 ns", "3.000 ns"}},
            {"one pair differs", 6.667, 5.0, 0,
             {"the instrument has one window for all pairs", "steps of 3.333 ns", "5.000 ns"}},
            {"offset of 1 ns", 6.667, 0, 1.0, {"shifts inputs by whole steps of 3.333 ns", "input 1 is 1.000 ns"}},
            {"6.667 ns", 6.667, 0, 0, {}},
            {"offset of 3.333 ns", 3.333, 0, 3.333, {}},
        };
        for (const auto& row : rows) {
            CoincidenceTab tab;
            auto* engine = child<QComboBox>(tab, "engineCombo");
            auto* note = child<QLabel>(tab, "engineNote");
            child<QDoubleSpinBox>(tab, "windowSpin")->setValue(row.windowNs);
            QTest::mouseClick(child<QPushButton>(tab, "applyWindowsButton"), Qt::LeftButton);
            if (row.pair4Ns > 0)
                child<QDoubleSpinBox>(tab, "pairWindowSpin4")->setValue(row.pair4Ns);
            if (row.offset1Ns != 0) {
                child<QCheckBox>(tab, "offsetsEnableBox")->setChecked(true);
                child<QDoubleSpinBox>(tab, "offsetSpin1")->setValue(row.offset1Ns);
            }
            engine->setCurrentIndex(0);  // Hardware, by hand
            QCOMPARE(tab.hardwareModeSelected(), row.why.isEmpty());
            QCOMPARE(note->isHidden(), row.why.isEmpty());
            const QString tip = engine->toolTip();
            QVERIFY2(tip.startsWith("Hardware uses the device coincidence engine. Software uses decoded time tags."),
                     row.name);
            if (row.why.isEmpty()) {
                QVERIFY2(!tip.contains('\n'), qPrintable(tip));
                continue;
            }
            QVERIFY2(note->text().startsWith("Software: "), qPrintable(note->text()));
            for (const QString& part : row.why) {
                QVERIFY2(note->text().contains(part), qPrintable(note->text()));
                QVERIFY2(tip.contains(part), qPrintable(tip));
            }
        }
    }

    // The Hardware engine offers only gates the instrument can count
    // (4294967295 clock cycles: 14.316 s), Software up to 60 s; a longer
    // gate from a configuration or from Software is cut, and the tab says so.
    void hardwareGatesAreTheInstrumentsOwn()
    {
        CoincidenceTab tab;
        auto* gate = child<QDoubleSpinBox>(tab, "gateSpin");
        auto* engine = child<QComboBox>(tab, "engineCombo");
        auto* note = child<QLabel>(tab, "engineNote");
        QVERIFY(tab.hardwareModeSelected());
        QCOMPARE(gate->maximum(), 14.316);
        QVERIFY2(gate->toolTip().contains("at most 14.316 s (4294967295 clock cycles)"), qPrintable(gate->toolTip()));
        gate->setValue(30.0);
        QCOMPARE(gate->value(), 14.316);
        QVERIFY(note->isHidden());  // typed: the box stops at the limit

        engine->setCurrentIndex(1);
        QCOMPARE(gate->maximum(), 60.0);
        QVERIFY(gate->toolTip().isEmpty());
        gate->setValue(30.0);
        engine->setCurrentIndex(0);
        QCOMPARE(gate->value(), 14.316);
        QVERIFY(!note->isHidden());
        QCOMPARE(note->text(), QStringLiteral("Hardware: the instrument's gate lasts at most 14.316 s; the gate of "
                                              "30.000 s was set to 14.316 s."));
        QVERIFY(tab.saveConfig()["gateSec"].toDouble() * 300e6 <= 4294967295.0);
        gate->setValue(2.0);
        QVERIFY(note->isHidden());

        // From a configuration: cut for Hardware, kept for Software.
        CoincidenceTab hardware;
        hardware.loadConfig({{"acquisitionMode", "hardware"}, {"gateSec", 60.0}});
        QVERIFY(hardware.hardwareModeSelected());
        QCOMPARE(hardware.gateSeconds(), 14.316);
        QVERIFY(!child<QLabel>(hardware, "engineNote")->isHidden());
        CoincidenceTab software;
        software.loadConfig({{"acquisitionMode", "software"}, {"gateSec", 60.0}});
        QCOMPARE(software.gateSeconds(), 60.0);
        QVERIFY(child<QLabel>(software, "engineNote")->isHidden());
    }

    // Stop then Play starts afresh; Pause then Play resumes: the sums go on
    // and the unfinished gate is dropped. (A tag 2 us after the others lets
    // them be counted: the newest microsecond waits for the next batch.)
    void stopThenPlayAndPauseThenResume()
    {
        CoincidenceTab tab;
        tabs_test::FakeShell shell(&tab);
        tab.loadConfig({{"acquisitionMode", "software"}});
        shell.start();
        shell.deliverTags({{0, 0}, {1, 500}, {0, 1000 * kMs}, {1, 1000 * kMs + 500}, {2, 2000 * kMs},
                           {3, 2000 * kMs + 2'000'000}});
        QCOMPARE(tab.samples(), quint64(2));
        shell.stop();
        QCOMPARE(tab.statusText(), QStringLiteral("stopped after 2 sample(s)"));
        shell.deliverTags({{0, 3000 * kMs}, {0, 4000 * kMs}});  // not routed while stopped
        QCOMPARE(tab.samples(), quint64(2));

        shell.start();  // a fresh run on a restarted time base
        QCOMPARE(tab.samples(), quint64(0));
        QCOMPARE(tab.tableText(4, 2), QStringLiteral("0"));
        shell.deliverTags({{0, 7 * kMs}, {1, 7 * kMs + 100}, {3, 1007 * kMs}, {2, 1007 * kMs + 2'000'000}});
        QCOMPARE(tab.samples(), quint64(1));  // the first gate began at its first tag
        tab.refreshDisplay();
        QCOMPARE(tab.tableText(4, 2), QStringLiteral("1"));

        shell.pause();
        shell.start();  // resume: the open gate (from 1007 ms) is dropped
        QVERIFY(shell.paused == false);
        shell.deliverTags({{0, 5000 * kMs}, {1, 5000 * kMs}, {2, 6000 * kMs}, {2, 6000 * kMs + 2'000'000}});
        QCOMPARE(tab.samples(), quint64(2));
        tab.refreshDisplay();
        QCOMPARE(tab.tableText(4, 2), QStringLiteral("2"));  // accumulated on
        QCOMPARE(tab.tableText(3, 2), QStringLiteral("0"));  // input 4's tag went with the dropped gate
        shell.stop();
    }

    // With a log open, every gate has its row, a dark hour at 0.01 s gates
    // (an hour on the wall clock too) included, numbered on from the rows
    // before it.
    void logRowsWithALogOpen()
    {
        QTemporaryDir logs;
        QVERIFY(logs.isValid());
        CoincidenceTab tab;
        tabs_test::FakeShell shell(&tab);
        qint64 wallMs = 0;
        tab.setWallClock([&wallMs] { return wallMs; });
        tab.loadConfig({{"acquisitionMode", "software"}, {"gateSec", 0.01}, {"windowNs", 1.0},
                        {"pairWindowsNs", QJsonArray{1.0, 1.0, 1.0, 1.0, 1.0, 1.0}}});
        QVERIFY(tab.startLogInDirectory(logs.path()));
        shell.start();
        QList<UiTimeTag> first;
        for (int g = 0; g < 3; ++g)
            first << UiTimeTag{0, g * 10 * kMs} << UiTimeTag{1, g * 10 * kMs + 800};
        shell.deliverTags(first);
        wallMs = 3600 * 1000;
        shell.deliverTags({{2, 3600'000 * kMs + 30 * kMs}});  // an hour later
        shell.deliverTags({{3, 3600'000 * kMs + 45 * kMs}});
        const QString path = tab.logFilePath();
        shell.stop();
        tab.stopLog();
        tab.measurementLog().waitForWriter();
        const QList<QByteArray> rows = logRows(path);
        QCOMPARE(rows.value(0), coincidenceLogHeader().join(',').toUtf8());
        QCOMPARE(qsizetype(tab.samples()), rows.size() - 1);
        QCOMPARE(tab.samples(), quint64(360'003));
        QCOMPARE(rows[1], QByteArray("1,0.010000000,0.010000000,1.000000,1,1,0,0,1,0,0,0,0,0,0,0,0,0,0"));
        for (qsizetype i = 1; i < rows.size(); ++i) {
            const QByteArray number = rows[i].left(rows[i].indexOf(','));
            if (number.toLongLong() != i)
                QFAIL(qPrintable(QStringLiteral("row %1 is numbered %2").arg(i).arg(QString::fromUtf8(number))));
        }
        QVERIFY(rows[4].startsWith("4,0.040000000,0.010000000,1.000000,0,0,0,0,"));  // the first empty gate
    }

    // A jump of the stream's time far ahead (a damaged stream) arrives within
    // seconds of wall time: no empty gates, with or without a log, and the
    // status says so; the gates before and after it count as usual. 1 s
    // gates, 10 days: 864,000 rows if it were taken as a dark spell.
    void farJumpInTagTime()
    {
        constexpr qint64 kS = 1000 * kMs;
        constexpr qint64 kJump = 10 * 86'400 * kS;
        constexpr qint64 kUs = 1'000'000;  // a tag 2 us on lets the earlier ones be counted
        QTemporaryDir logs;
        QVERIFY(logs.isValid());
        for (bool logging : {true, false}) {
            const QByteArray what = logging ? "log open" : "no log";
            CoincidenceTab tab;
            tabs_test::FakeShell shell(&tab);
            qint64 wallMs = 0;
            tab.setWallClock([&wallMs] { return wallMs; });
            tab.loadConfig({{"acquisitionMode", "software"}, {"gateSec", 1.0}});
            if (logging)
                QVERIFY(tab.startLogInDirectory(logs.path()));
            shell.start();
            const QString path = tab.logFilePath();
            shell.deliverTags({{0, 0}, {1, 500}, {3, 2 * kUs}});
            wallMs = 2000;
            shell.deliverTags({{0, 1500 * kMs}, {3, 1500 * kMs + 2 * kUs}});
            wallMs = 2500;
            shell.deliverTags({{0, kJump}, {1, kJump + 500}, {3, kJump + 2 * kUs}});
            wallMs = 3500;
            shell.deliverTags({{2, kJump + 1200 * kMs}, {3, kJump + 1200 * kMs + 2 * kUs}});
            QVERIFY2(tab.samples() == 3, what);
            QVERIFY2(tab.elapsed() == 3.0, what);
            QCOMPARE(tab.gates().timeJumpsSkipped(), quint64(1));
            tab.refreshDisplay();
            QCOMPARE(tab.tableText(0, 2), QStringLiteral("3"));  // input 1 summed over the gates
            QCOMPARE(tab.tableText(4, 2), QStringLiteral("2"));  // C 1-2 before and after the jump
            QCOMPARE(tab.tableText(4, 1), QStringLiteral("1"));  // the gate after it
            QVERIFY2(tab.statusText().endsWith(QStringLiteral("   time jumps skipped: 1")),
                     qPrintable(tab.statusText()));
            shell.stop();
            QCOMPARE(tab.statusText(), QStringLiteral("stopped after 3 sample(s)   time jumps skipped: 1"));
            if (logging) {
                tab.stopLog();
                tab.measurementLog().waitForWriter();
                const QList<QByteArray> rows = logRows(path);
                QCOMPARE(rows.size(), 4);  // the header and three gates
                QVERIFY2(rows[3].startsWith("3,3.000000000,1.000000000,3.333000,1,1,0,1,1,"), rows[3].constData());
            }
        }
    }

    void freshTab()
    {
        CoincidenceTab tab;
        QCOMPARE(tab.experimentType(), QStringLiteral("Coincidence"));
        QVERIFY(tab.hardwareModeSelected());
        QVERIFY(tab.hardwareSettingsSupported());
        QVERIFY(!tab.requiresTagStreaming());
        QCOMPARE(tab.pairWindowPs(), QList<qint64>(6, 3333));
        QCOMPARE(tab.offsetPs(), QList<qint64>(4, 0));
        QCOMPARE(tab.gateDurationPs(), 1'000'000'000'000);
        QCOMPARE(tab.logCsvHeader().size(), 19);
        QCOMPARE(tab.statusText(), QStringLiteral("idle"));
    }

    void configurationAndSilentSwitch()
    {
        CoincidenceTab tab;
        // Unequal windows with "hardware" asked for end in software.
        tab.loadConfig({{"acquisitionMode", "hardware"},
                        {"windowNs", 3.333},
                        {"pairWindowsNs", QJsonArray{5.0, 3.333, 3.333, 3.333, 3.333, 3.333}}});
        QVERIFY(!tab.hardwareModeSelected());
        QVERIFY(tab.requiresTagStreaming());

        // The older key: three cycles give 10.000 ns on every pair.
        CoincidenceTab old;
        old.loadConfig({{"windowCycles", 3}});
        QCOMPARE(old.saveConfig()["windowNs"].toDouble(), 10.0);
        QCOMPARE(old.pairWindowPs(), QList<qint64>(6, 10000));
        QVERIFY(old.hardwareModeSelected());  // no mode: hardware, since it can express 3 cycles

        // Offsets of 1 ns cannot be expressed: the missing mode falls back.
        CoincidenceTab offs;
        offs.loadConfig({{"offsetsEnabled", true}, {"offsetNs2", 1.0}});
        QVERIFY(!offs.hardwareModeSelected());
        QCOMPARE(offs.offsetPs(), (QList<qint64>{0, 1000, 0, 0}));

        // Round trip of every control.
        const QJsonObject saved = QJsonObject{{"gateSec", 0.25},
                                              {"acquisitionMode", "software"},
                                              {"windowNs", 6.667},
                                              {"pairWindowsNs", QJsonArray{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}},
                                              {"offsetsEnabled", true},
                                              {"showTrace", true},
                                              {"splitMode", "Side-by-side plots"},
                                              {"traceHistorySec", 12.0},
                                              {"offsetNs1", -1.5},
                                              {"offsetNs2", 0.0},
                                              {"offsetNs3", 2.5},
                                              {"offsetNs4", 7.0}};
        CoincidenceTab round;
        round.loadConfig(saved);
        QCOMPARE(round.saveConfig(), saved);
    }

    void softwareGatesReachTheTable()
    {
        CoincidenceTab tab;
        tab.loadConfig({{"acquisitionMode", "software"}});
        tab.setRunningState(true);
        tab.onStart();
        QCOMPARE(tab.statusText(), QStringLiteral("acquiring coincidences from the tag stream..."));
        tab.onTagsBatch({{0, 5200 * kMs}, {1, 5200 * kMs + 1000}});
        tab.onTagsBatch({{2, 6200 * kMs}});
        tab.onTagsBatch({{3, 7000 * kMs}, {9, 7000 * kMs}});
        QCOMPARE(tab.samples(), quint64(1));
        tab.refreshDisplay();
        QCOMPARE(tab.tableText(4, 1), QStringLiteral("1"));  // C 1-2
        QCOMPARE(tab.tableText(0, 3), QStringLiteral("1.0"));
        QVERIFY(tab.statusText().startsWith(QStringLiteral("sample 1   gate 1.000 s   window 3.333 ns   total 1")));
        tab.onStop();
        QCOMPARE(tab.statusText(), QStringLiteral("stopped after 1 sample(s)"));
    }

    void hardwareSamplesAndTraceTrimming()
    {
        CoincidenceTab tab;
        tab.loadConfig({{"traceHistorySec", 10.0}});
        tab.hardwareAcquisition = true;
        tab.setRunningState(true);
        tab.onStart();
        tab.onCoincidenceSample(sample(99996, 100.0));  // 999.96 Hz
        tab.refreshDisplay();
        QCOMPARE(tab.tableText(4, 3), QStringLiteral("1000.0"));
        QCOMPARE(tab.tableText(7, 1), QStringLiteral("0"));  // pairs beyond the sample's three
        QVERIFY(tab.statusText().endsWith(QStringLiteral("total 100007")));
        tab.onCoincidenceSample(sample(1000, 1.0));
        tab.refreshDisplay();
        QCOMPARE(tab.tableText(4, 3), QStringLiteral("1000"));

        tab.resetMeasurement();
        for (int i = 0; i < 20; ++i)
            tab.onCoincidenceSample(sample(1, 1.0));
        QCOMPARE(tab.keptGates(), std::size_t(10));
        tab.resetMeasurement();
        for (int i = 0; i < 5; ++i)
            tab.onCoincidenceSample(sample(1, 30.0));
        QCOMPARE(tab.keptGates(), std::size_t(2));

        // A sample without a gate length takes the gate control's.
        tab.resetMeasurement();
        tab.onCoincidenceSample(sample(4, 0.0));
        QCOMPARE(tab.elapsed(), 1.0);
        // A stop or close ends the instrument's gate under way without its
        // counts: the tab says so.
        tab.onStop();
        QCOMPARE(tab.statusText(), QStringLiteral("stopped after 1 sample(s)   the gate under way was discarded"));
    }

    // 100,000 kept gates reach the trace as their envelope: a few thousand
    // points per pair, the one high gate still among them, the time axis
    // to the end of the last gate.
    void longTraceIsDrawnFromItsEnvelope()
    {
        CoincidenceTab tab;
        tab.loadConfig({{"showTrace", true}, {"traceHistorySec", 3600.0}});
        tab.hardwareAcquisition = true;
        tab.setRunningState(true);
        tab.onStart();
        for (int i = 0; i < 100'000; ++i)
            tab.onCoincidenceSample(sample(i == 54'321 ? 900 : 3, 0.01));
        tab.refreshDisplay();
        QCOMPARE(tab.keptGates(), std::size_t(100'000));
        const QList<double> x = tab.traceChart()->seriesXList().value(0);
        const QList<double> y = tab.traceChart()->seriesYList().value(0);
        QVERIFY2(y.size() <= qsizetype(CoincidenceTab::kMaxTracePoints) && y.size() >= 1000,
                 qPrintable(QString::number(y.size())));
        QCOMPARE(x.size(), y.size());
        QCOMPARE(*std::max_element(y.begin(), y.end()), 90'000.0);
        QCOMPARE(*std::min_element(y.begin(), y.end()), 300.0);
        QVERIFY(std::is_sorted(x.begin(), x.end()));
        QVERIFY(std::abs(x.back() - 1000.0) < 1e-6);
        QVERIFY(tab.traceChart()->seriesYList().value(1).size() <= y.size());
    }

    // While counting, the status line changes with every redraw; that must
    // repaint the status line only. Each new text used to lay the whole tab
    // out again, and the tab widget around it then repainted every widget of
    // the tab (59 repaints of each settings widget here): under the program's
    // style sheet each repaint of a styled settings widget enters fresh
    // pixmaps into Qt's pixmap cache, which grew to its limit within minutes.
    void statusChangesRepaintTheStatusOnly()
    {
        auto* tab = new CoincidenceTab;
        QTabWidget tabs;
        tabs.addTab(tab, QStringLiteral("Coincidence"));
        tabs_test::FakeShell shell(tab);
        tab->loadConfig({{"acquisitionMode", "software"}, {"gateSec", 0.01}});
        tabs.resize(1600, 900);
        tabs.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tabs));

        tabs_test::PaintCounter paints;
        const QList<QWidget*> settings = {child<QComboBox>(*tab, "engineCombo"), child<QComboBox>(*tab, "splitCombo"),
                                          child<QDoubleSpinBox>(*tab, "gateSpin"),
                                          child<QPushButton>(*tab, "applyWindowsButton")};
        QLabel* status = child<QLabel>(*tab, "coincidenceStatus");
        for (QWidget* w : settings)
            w->installEventFilter(&paints);
        status->installEventFilter(&paints);

        shell.start();
        // The longest text first: 15 gates and a billion tags left out.
        QList<UiTimeTag> first;
        for (int g = 0; g < 15; ++g)
            first << UiTimeTag{quint8(g % 4), g * 10 * kMs, g == 0 ? 1'000'000'000u : 0u};
        shell.deliverTags(first);
        tab->refreshDisplay();
        // Whatever the first text and the showing still owe is painted now.
        QCoreApplication::sendPostedEvents();
        tabs.repaint();
        paints.count.clear();
        // Then 10 ms gates with 1 to 1,000 tags and a few more tags left
        // out: the status text changes with every redraw.
        qint64 t = 150 * kMs;
        for (int k = 0; k < 60; ++k) {
            QList<UiTimeTag> batch;
            const int n = 1 + (k * 997) % 1000;
            for (int i = 0; i < n; ++i) {
                batch << UiTimeTag{quint8(i % 4), t, i == 0 ? quint32(k % 3) : 0u};
                t += 10 * kMs / n;
            }
            shell.deliverTags(batch);
            tab->refreshDisplay();
            QTest::qWait(1);
        }
        QTest::qWait(20);
        QVERIFY(tab->samples() > 70);
        QVERIFY2(paints.count.value(status) > 30, qPrintable(QString::number(paints.count.value(status))));
        QVERIFY(status->text().contains(QStringLiteral("tags left out: 10000000")));
        QVERIFY(status->width() >= status->sizeHint().width());  // the whole text shows
        // Stray repaints (the window system) may come; one per redraw was the fault.
        for (QWidget* w : settings)
            QVERIFY2(paints.count.value(w) <= 6,
                     qPrintable(w->objectName() + QStringLiteral(" painted %1 times").arg(paints.count.value(w))));
    }

    void longGapWithoutLogIsQuick()
    {
        CoincidenceTab tab;
        qint64 wallMs = 0;
        tab.setWallClock([&wallMs] { return wallMs; });
        tab.loadConfig({{"acquisitionMode", "software"}, {"gateSec", 0.01}});
        tab.setRunningState(true);
        tab.onStart();
        tab.onTagsBatch({{0, 0}});
        wallMs = 3600 * 1000;
        tab.onTagsBatch({{1, 3600'000 * kMs}});  // one hour later
        tab.onTagsBatch({{2, 3600'000 * kMs + 5 * kMs}});
        QCOMPARE(tab.samples(), quint64(360'000));
        // 30 s of 0.01 s gates, give or take one for rounding of the sum.
        QVERIFY(tab.keptGates() >= 2999 && tab.keptGates() <= 3000);

        // One far-future time (near the 64-bit limit) at 0.01 s gates, taken
        // as a dark spell (no wall clock, no bound on jumps): the arithmetic
        // stays inside 64 bits.
        tab.setWallClock({});
        tab.onTagsBatch({{3, std::numeric_limits<qint64>::max() - 10 * kMs}});
        tab.onTagsBatch({{0, std::numeric_limits<qint64>::max() - 1}});
        QVERIFY(tab.samples() > quint64(900'000'000));
        QVERIFY(tab.keptGates() <= std::size_t(3002));
    }
};

QTEST_MAIN(CoincidenceTabTest)
#include "test_coincidence_tab.moc"
