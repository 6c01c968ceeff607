// The coincidence tab offscreen: defaults, the silent switch to the software
// engine, the configuration, software gates and hardware samples reaching
// the table, and the trace history.

#include "BarChartWidget.hpp"
#include "CoincidenceTab.hpp"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <limits>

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

}  // namespace

class CoincidenceTabTest : public QObject {
    Q_OBJECT

private slots:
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
    }

    void longGapWithoutLogIsQuick()
    {
        CoincidenceTab tab;
        tab.loadConfig({{"acquisitionMode", "software"}, {"gateSec", 0.01}});
        tab.setRunningState(true);
        tab.onStart();
        tab.onTagsBatch({{0, 0}});
        tab.onTagsBatch({{1, 3600'000 * kMs}});  // one hour later
        tab.onTagsBatch({{2, 3600'000 * kMs + 5 * kMs}});
        QCOMPARE(tab.samples(), quint64(360'000));
        // 30 s of 0.01 s gates, give or take one for rounding of the sum.
        QVERIFY(tab.keptGates() >= 2999 && tab.keptGates() <= 3000);

        // One far-future time (near the 64-bit limit) at 0.01 s gates.
        tab.onTagsBatch({{3, std::numeric_limits<qint64>::max() - 10 * kMs}});
        tab.onTagsBatch({{0, std::numeric_limits<qint64>::max() - 1}});
        QVERIFY(tab.samples() > quint64(900'000'000));
        QVERIFY(tab.keptGates() <= std::size_t(3002));
    }
};

QTEST_MAIN(CoincidenceTabTest)
#include "test_coincidence_tab.moc"
