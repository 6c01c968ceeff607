// The counter tab offscreen: configuration with its older forms, channel
// mask, statistics and markers, the three charts, status texts, and through
// the FakeShell the software gates on tag time, display-only changes,
// pause and resume, a long gap and the log rows.

#include "BarChartWidget.hpp"
#include "CounterTab.hpp"
#include "fake_shell.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>

using namespace qarn::zandrel::gui;
using tabs_test::FakeShell;

namespace {

constexpr qint64 kUs = 1'000'000;          // ps
constexpr qint64 kMs = 1'000'000'000;      // ps
constexpr qint64 kS = 1'000'000'000'000;   // ps

UiCounterSample sample(QList<quint64> counts, double gateSeconds, quint32 periodCycles = 0)
{
    UiCounterSample s;
    quint64 total = 0;
    for (quint64 c : counts)
        total += c;
    s.counts = counts;
    s.total = total;
    s.gateSeconds = gateSeconds;
    s.periodCycles = periodCycles;
    return s;
}

template <typename W>
W* child(QObject& tab, const char* name)
{
    W* w = tab.findChild<W*>(QString::fromLatin1(name));
    if (!w)
        qFatal("no widget %s", name);
    return w;
}

// The gate cutter counts a tag once no later batch can precede it (1 us
// behind the newest tag); this tag, 2 us after `t`, releases everything up
// to t and stays in the open gate.
QList<UiTimeTag> withRelease(QList<UiTimeTag> batch, quint8 channel)
{
    qint64 newest = 0;
    for (const UiTimeTag& t : batch)
        newest = std::max(newest, t.timePs);
    batch.append({channel, newest + 2 * kUs});
    return batch;
}

QList<quint64> history(const CounterTab& tab, int input)
{
    const auto& h = tab.countsOf(input);
    return QList<quint64>(h.begin(), h.end());
}

// Data rows of a CSV measurement log: the nine-column lines but the column
// names (comments and plot snapshots left out).
QStringList readLogRows(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("cannot open %1").arg(path)};
    QStringList rows;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith('#') || line.startsWith("sample,") || line.count(',') != 8)
            continue;
        rows << QString::fromUtf8(line).trimmed();
    }
    return rows;
}

}  // namespace

class CounterTabTest : public QObject {
    Q_OBJECT

private slots:
    // ---- configuration -----------------------------------------------------------------

    void configurationRoundTrip()
    {
        const QJsonObject full{
            {"channels", QJsonArray{true, false, true, false}},
            {"showHistogram", true},
            {"display", "Bins"},
            {"historyBins", 250},
            {"timeWindowSec", 42.5},
            {"rateMode", "Per second"},
            {"integrationSec", 0.25},
            {"yAxisMode", "Custom"},
            {"yMin", -12.5},
            {"yMax", 900.25},
            {"showStats", true},
            {"showMaxMarkers", true},
            {"coincidenceEnabled", true},
            {"coincidenceWindowNs", 3.5},
            {"coincidencePairWindowsNs", QJsonArray{1.5, 2.5, 3.5, 4.5, 5.5, 6.5}},
            {"coincidenceHistorySec", 30.5},
            {"coincidenceSplit", "Horizontal split"},
            {"coincidenceOffsetsEnabled", true},
            {"coincidenceOffsetsNs", QJsonArray{-1.25, 0.0, 2.5, 1000.0}},
            {"coincidencePairs", QJsonArray{false, true, false, true, false, true}},
        };
        CounterTab tab;
        tab.loadConfig(full);
        QCOMPARE(tab.saveConfig(), full);
        CounterTab second;
        FakeShell shell(&second);
        shell.loadConfiguration(FakeShell(&tab).saveConfiguration());
        QCOMPARE(second.saveConfig(), full);
    }

    void olderFormsAndClamping()
    {
        struct Case {
            const char* what;
            QJsonObject config;
            const char* key;
            QJsonValue expected;
        };
        const QList<Case> cases{
            {"plotMode Histogram", {{"plotMode", "Histogram"}}, "showHistogram", true},
            {"plotMode other", {{"showHistogram", true}, {"plotMode", "Trace"}}, "showHistogram", true},
            {"plotMode other text", {{"plotMode", "Trace"}}, "showHistogram", false},
            {"window alone", {{"coincidenceWindowNs", 5.0}}, "coincidencePairWindowsNs",
             QJsonArray{5.0, 5.0, 5.0, 5.0, 5.0, 5.0}},
            {"window alone, global", {{"coincidenceWindowNs", 5.0}}, "coincidenceWindowNs", 5.0},
            {"both windows", {{"coincidenceWindowNs", 5.0}, {"coincidencePairWindowsNs", QJsonArray{1.0, 2.0}}},
             "coincidencePairWindowsNs", QJsonArray{1.0, 2.0, 10.0, 10.0, 10.0, 10.0}},
            {"bins clamp", {{"historyBins", 5}}, "historyBins", 10},
            {"integration clamp", {{"integrationSec", 0}}, "integrationSec", 0.001},
            {"unknown combo text", {{"rateMode", "Per fortnight"}}, "rateMode", "Per interval"},
            {"not an array", {{"channels", 3}}, "channels", QJsonArray{true, true, true, true}},
            {"long array", {{"channels", QJsonArray{false, false, false, false, false}}}, "channels",
             QJsonArray{false, false, false, false}},
        };
        for (const Case& c : cases) {
            CounterTab tab;
            tab.loadConfig(c.config);
            QVERIFY2(tab.saveConfig().value(QLatin1String(c.key)) == c.expected, c.what);
        }
        CounterTab tab;
        tab.loadConfig({{"integrationSec", 0}});
        QCOMPARE(tab.gateSeconds(), 0.001);
    }

    void channelMaskAndSelections()
    {
        struct Case {
            const char* what;
            QJsonObject config;
            int mask;
        };
        const QJsonArray none{false, false, false, false};
        const QJsonArray onlyFirst{true, false, false, false};
        const QList<Case> cases{
            {"no channel, traces off", {{"channels", none}}, 15},
            {"only Ch 2, traces off", {{"channels", QJsonArray{false, true, false, false}}}, 2},
            {"only Ch 1, traces on, all pairs", {{"channels", onlyFirst}, {"coincidenceEnabled", true}}, 15},
            {"only Ch 1, only C 3-4",
             {{"channels", onlyFirst},
              {"coincidenceEnabled", true},
              {"coincidencePairs", QJsonArray{false, false, false, false, false, true}}},
             13},
            {"no pair counts as C 1-2",
             {{"channels", QJsonArray{false, false, false, true}},
              {"coincidenceEnabled", true},
              {"coincidencePairs", QJsonArray{false, false, false, false, false, false}}},
             11},
            {"pairs ignored with traces off",
             {{"channels", onlyFirst}, {"coincidencePairs", QJsonArray{false, false, false, false, false, true}}},
             1},
        };
        for (const Case& c : cases) {
            CounterTab tab;
            tab.loadConfig(c.config);
            QVERIFY2(tab.channelMask() == c.mask, c.what);
        }
        CounterTab tab;
        tab.loadConfig({{"channels", none}, {"coincidencePairs", QJsonArray{false, false, false, false, false, false}}});
        QCOMPARE(tab.selectedChannels(), QList<int>{0});
        QCOMPARE(tab.selectedCoincidencePairs(), QList<int>{0});
        QCOMPARE(CounterTab::pairChannels(-1), qMakePair(0, 1));
        QCOMPARE(CounterTab::pairChannels(6), qMakePair(0, 1));
        QCOMPARE(CounterTab::pairChannels(5), qMakePair(2, 3));
        QCOMPARE(CounterTab::pairLabel(6), QString());
        QCOMPARE(CounterTab::pairLabel(3), QStringLiteral("C 2-3"));
    }

    void controlsFollowEachOther()
    {
        CounterTab tab;
        tab.show();
        auto* stats = child<QCheckBox>(tab, "statsBox");
        auto* markers = child<QCheckBox>(tab, "maxMarkersBox");
        auto* resetMax = child<QPushButton>(tab, "resetMaxButton");
        stats->setChecked(true);
        QVERIFY(resetMax->isVisible());
        markers->setChecked(true);
        stats->setChecked(false);
        QVERIFY(resetMax->isVisible());
        markers->setChecked(false);
        QVERIFY(!resetMax->isVisible());

        auto* yMin = child<QDoubleSpinBox>(tab, "yMinSpin");
        QVERIFY(!yMin->isEnabled());
        child<QComboBox>(tab, "yAxisModeCombo")->setCurrentText("Custom");
        QVERIFY(yMin->isEnabled());

        // "Apply to all" copies the global window whether or not a pair is checked.
        tab.loadConfig({{"coincidenceEnabled", true},
                        {"coincidencePairs", QJsonArray{false, true, false, false, false, false}}});
        child<QDoubleSpinBox>(tab, "globalWindowSpin")->setValue(7.25);
        child<QPushButton>(tab, "applyWindowsButton")->click();
        QCOMPARE(tab.saveConfig()["coincidencePairWindowsNs"].toArray(),
                 QJsonArray({7.25, 7.25, 7.25, 7.25, 7.25, 7.25}));
    }

    // ---- samples, statistics, markers ---------------------------------------------------

    void statisticsAndMarkers()
    {
        CounterTab tab;
        tab.loadConfig({{"showStats", true}});
        // The first line gives the unit: counts per gate, as the chart shows
        // them, or not.
        QCOMPARE(tab.statsText().split('\n').mid(0, 2), QStringList({"Counts / interval", "Ch 1   --"}));
        for (quint64 v : {1, 2, 3})
            tab.onCounterSample(sample({v, 0, 0, 0}, 0.1));
        tab.refreshDisplay();
        QCOMPARE(tab.statsText().split('\n').mid(0, 2),
                 QStringList({"Counts / interval", "Ch 1   mean 2.0   max 3   sd 0.8"}));
        QCOMPARE(tab.traceChart()->yAxisLabel(), QStringLiteral("Counts / interval"));
        tab.loadConfig({{"rateMode", "Per second"}});
        tab.refreshDisplay();
        QCOMPARE(tab.statsText().split('\n').mid(0, 2),
                 QStringList({"Counts / interval (the chart shows counts / s)", "Ch 1   mean 2.0   max 3   sd 0.8"}));
        QCOMPARE(tab.traceChart()->yAxisLabel(), QStringLiteral("Counts / s"));

        // Markers go by position in the selection: Ch 2 and Ch 4 take the first
        // two palette colours; Ch 3 never counted and gets none, Ch 4 keeps its
        // position's colour.
        CounterTab marked;
        marked.loadConfig({{"channels", QJsonArray{false, true, true, true}},
                           {"showMaxMarkers", true},
                           {"rateMode", "Per second"}});
        marked.onCounterSample(sample({9, 5, 0, 2}, 0.1));
        marked.refreshDisplay();
        BarChartWidget* trace = marked.traceChart();
        QCOMPARE(trace->markerValueList(), QList<double>({50.0, 20.0}));
        QCOMPARE(trace->markerLabelList(), QList<QString>({"Ch 2 max", "Ch 4 max"}));
        QCOMPARE(trace->markerColorList(), QList<QColor>({CounterTab::channelColor(0), CounterTab::channelColor(2)}));
        QCOMPARE(trace->seriesColorList(),
                 QList<QColor>({CounterTab::channelColor(0), CounterTab::channelColor(1), CounterTab::channelColor(2)}));
        QCOMPARE(CounterTab::channelColor(0), QColor(215, 186, 125));

        // "Reset max" clears maxima and markers; mean and sd stay.
        marked.loadConfig({{"showStats", true}});
        marked.resetMax();
        QVERIFY(trace->markerValueList().isEmpty());
        QCOMPARE(marked.statsText().split('\n').at(1), QStringLiteral("Ch 2   mean 5.0   max 0   sd 0.0"));
    }

    void historyLengthFollowsDisplay()
    {
        CounterTab tab;
        QCOMPARE(tab.historyLimit(), 100);
        for (int i = 0; i < 50; ++i)
            tab.onCounterSample(sample({quint64(i), 0, 0, 0}, 0.1));
        tab.loadConfig({{"display", "Bins"}, {"historyBins", 10}});
        QCOMPARE(tab.keptSamples(), std::size_t(10));
        QCOMPARE(history(tab, 0).first(), quint64(40));
        QCOMPARE(tab.samples(), quint64(50));
        tab.loadConfig({{"display", "Time (s)"}, {"timeWindowSec", 3600.0}, {"integrationSec", 0.001}});
        QCOMPARE(tab.historyLimit(), 3'600'000);
        QCOMPARE(tab.samples(), quint64(0));  // a changed integration time clears the counters
    }

    // ---- charts -----------------------------------------------------------------------------

    void countTrace()
    {
        CounterTab tab;
        BarChartWidget* trace = tab.traceChart();
        // Before any sample: time mode gives named empty series, Y 0 .. 1.1.
        QCOMPARE(trace->seriesNameList(), QList<QString>({"Ch 1", "Ch 2", "Ch 3", "Ch 4"}));
        QVERIFY(trace->seriesXList().first().isEmpty());
        QCOMPARE(trace->dataRange().yMax, 1.1);

        for (quint64 v : {100, 150, 200, 120, 180})
            tab.onCounterSample(sample({v, 0, 0, 0}, 0.1));
        tab.refreshDisplay();
        const QList<double> x = trace->seriesXList().first();
        QCOMPARE(x.size(), 5);
        for (int i = 0; i < 5; ++i)
            QVERIFY(qFuzzyCompare(x[i], 0.1 * (i + 1)));
        QCOMPARE(trace->dataRange().xMin, 0.0);
        QCOMPARE(trace->dataRange().xMax, 10.0);
        QCOMPARE(trace->xAxisLabel(), QStringLiteral("Time (s)"));
        QCOMPARE(trace->yAxisLabel(), QStringLiteral("Counts / interval"));

        struct YCase {
            const char* mode;
            QJsonObject extra;
            double lo;
            double hi;
        };
        // Ch 1 only, counts 100 .. 200 (the other inputs read 0).
        const QList<YCase> ycases{
            {"Auto", {}, 92.0, 208.0},
            {"Zero minimum", {}, 0.0, 220.0},
            {"Custom", {{"yMin", 10.0}, {"yMax", 5.0}}, 10.0, 11.0},
        };
        for (const YCase& c : ycases) {
            QJsonObject config = c.extra;
            config["channels"] = QJsonArray{true, false, false, false};
            config["yAxisMode"] = c.mode;
            config["showHistogram"] = true;
            tab.loadConfig(config);
            QVERIFY2(qFuzzyCompare(trace->dataRange().yMin + 1.0, c.lo + 1.0), c.mode);
            QVERIFY2(qFuzzyCompare(trace->dataRange().yMax, c.hi), c.mode);
        }
        QCOMPARE(tab.histogramChart()->dataRange().yMin, 10.0);  // Custom applies to both charts
        QCOMPARE(tab.histogramChart()->dataRange().yMax, 11.0);

        // Rate mode in time mode divides by each sample's own gate.
        CounterTab rates;
        rates.loadConfig({{"rateMode", "Per second"}, {"channels", QJsonArray{true, false, false, false}}});
        rates.onCounterSample(sample({10, 0, 0, 0}, 0.1));
        rates.onCounterSample(sample({10, 0, 0, 0}, 0.5));
        rates.refreshDisplay();
        QCOMPARE(rates.traceChart()->seriesYList().first(), QList<double>({100.0, 20.0}));
        QCOMPARE(rates.traceChart()->yAxisLabel(), QStringLiteral("Counts / s"));

        // Bins mode: L points, zeros on the left, newest at L - 1; rate by the
        // integration time.
        CounterTab bins;
        bins.loadConfig({{"display", "Bins"}, {"yAxisMode", "Zero minimum"}});
        QCOMPARE(bins.traceChart()->seriesYList().first(), QList<double>(100, 0.0));
        QCOMPARE(bins.traceChart()->dataRange().yMax, 1.0);
        for (quint64 v : {4, 5, 6})
            bins.onCounterSample(sample({v, 0, 0, 0}, 0.5));
        bins.loadConfig({{"rateMode", "Per second"}});
        const QList<double> y = bins.traceChart()->seriesYList().first();
        QCOMPARE(y.size(), 100);
        QCOMPARE(y.mid(0, 97), QList<double>(97, 0.0));
        QCOMPARE(y.mid(97), QList<double>({40.0, 50.0, 60.0}));
        QCOMPARE(bins.traceChart()->dataRange().xMax, 99.0);
        QCOMPARE(bins.traceChart()->xAxisLabel(), QStringLiteral("Bins"));
    }

    // A history longer than the chart draws is drawn from block summaries:
    // its spikes, dips and range stay those of the kept samples, and samples
    // already dropped leave no trace.
    void longHistoryEnvelope()
    {
        CounterTab tab;
        tab.loadConfig({{"integrationSec", 0.001},
                        {"timeWindowSec", 20.0},
                        {"yAxisMode", "Auto"},
                        {"showHistogram", true},
                        {"channels", QJsonArray{true, false, false, false}}});
        QCOMPARE(tab.historyLimit(), 20'000);
        for (int i = 0; i < 25'000; ++i) {
            quint64 v = 1000 + quint64(i % 7);
            if (i == 100)
                v = 90'000;  // dropped again before the end
            if (i == 5'100)
                v = 3;  // in the first kept block, which lost its front
            if (i == 17'777)
                v = 5'000;
            tab.onCounterSample(sample({v, 0, 0, 0}, i % 2 ? 0.001 : 0.002));
        }
        tab.refreshDisplay();
        BarChartWidget* trace = tab.traceChart();
        const QList<double> y = trace->seriesYList().first();
        QVERIFY(y.size() <= CounterTab::kMaxDrawnPoints);
        QVERIFY(y.contains(3.0));
        QVERIFY(y.contains(5000.0));
        QVERIFY(!y.contains(90'000.0));
        const double pad = (5000.0 - 3.0) * 0.08;
        QVERIFY(qFuzzyCompare(trace->dataRange().yMax, 5000.0 + pad));
        QVERIFY(qFuzzyCompare(trace->dataRange().yMin + 1e6, 3.0 - pad + 1e6));
        const QList<double> x = trace->seriesXList().first();
        for (qsizetype i = 1; i < x.size(); ++i)
            QVERIFY(x[i] > x[i - 1]);
        // 20,000 kept gates of 1 and 2 ms end at 30 s.
        QVERIFY(std::fabs(trace->dataRange().xMax - 30.0) < 1e-6);
        QVERIFY(x.last() <= 30.0 + 1e-6 && x.last() > 28.0);

        // The histogram counts every kept sample, in count mode and in rate
        // mode with gates of two lengths.
        for (const char* mode : {"Per interval", "Per second"}) {
            tab.loadConfig({{"rateMode", mode}});
            double total = 0;
            for (double v : tab.histogramChart()->seriesYList().first())
                total += v;
            QCOMPARE(total, 20'000.0);
        }
    }

    void countHistogram()
    {
        // 100 values 3 .. 41 in count mode: 12 bins 4 wide centred at 2 .. 46.
        CounterTab tab;
        tab.loadConfig({{"showHistogram", true}, {"channels", QJsonArray{true, false, false, false}},
                        {"yAxisMode", "Auto"}});
        BarChartWidget* histogram = tab.histogramChart();
        QVERIFY(histogram->seriesXList().isEmpty());
        QCOMPARE(histogram->dataRange().xMax, 1.0);
        QCOMPARE(histogram->dataRange().yMax, 1.0);
        QCOMPARE(histogram->xAxisLabel(), QStringLiteral("Counts / interval"));
        for (int i = 0; i < 100; ++i)
            tab.onCounterSample(sample({quint64(3 + (i * 38) / 99), 0, 0, 0}, 0.1));
        tab.refreshDisplay();
        const QList<double> centres = histogram->seriesXList().first();
        QCOMPARE(centres.size(), 12);
        QCOMPARE(centres.first(), 2.0);
        QCOMPARE(centres.last(), 46.0);
        QCOMPARE(histogram->dataRange().xMin, 0.0);
        QCOMPARE(histogram->dataRange().xMax, 48.0);
        double total = 0;
        for (double v : histogram->seriesYList().first())
            total += v;
        QCOMPARE(total, 100.0);

        // A single count 7 falls into the bin centred at 7.5.
        CounterTab single;
        single.loadConfig({{"showHistogram", true}, {"channels", QJsonArray{true, false, false, false}}});
        single.onCounterSample(sample({7, 0, 0, 0}, 0.1));
        single.refreshDisplay();
        const QList<double> x = single.histogramChart()->seriesXList().first();
        const QList<double> y = single.histogramChart()->seriesYList().first();
        QCOMPARE(x, QList<double>({6.5, 7.5, 8.5}));
        QCOMPARE(y, QList<double>({0.0, 1.0, 0.0}));
        QCOMPARE(single.histogramChart()->dataRange().yMax, 1.1);
    }

    void coincidenceTrace()
    {
        CounterTab tab;
        FakeShell shell(&tab);
        tab.loadConfig({{"coincidenceEnabled", true},
                        {"coincidencePairs", QJsonArray{false, false, false, true, false, false}}});
        QCOMPARE(tab.coincidenceHistoryLimit(), 100);
        shell.start();
        // Pair C 2-3 (inputs 1, 2) coincides 20 times in each of three gates.
        QList<UiTimeTag> tags;
        for (int gate = 0; gate < 3; ++gate)
            for (int k = 0; k < 20; ++k) {
                const qint64 t = gate * 100 * kMs + k * kMs;
                tags << UiTimeTag{1, t} << UiTimeTag{2, t + 1000};
            }
        tags << UiTimeTag{3, 300 * kMs};
        shell.deliverTags(withRelease(tags, 3));
        QCOMPARE(tab.keptCoincidenceGates(), std::size_t(3));
        tab.refreshDisplay();
        BarChartWidget* chart = tab.coincidenceChart();
        QCOMPARE(chart->seriesNameList(), QList<QString>{"C 2-3"});
        QCOMPARE(chart->seriesColorList(), QList<QColor>{QColor(128, 196, 255)});
        const QList<double> x = chart->seriesXList().first();
        QCOMPARE(x.size(), 3);
        QVERIFY(qFuzzyCompare(x[2], 0.3));
        QCOMPARE(chart->seriesYList().first(), QList<double>({200.0, 200.0, 200.0}));
        QCOMPARE(chart->dataRange().xMax, 10.0);
        QCOMPARE(chart->dataRange().yMax, 230.0);
        QCOMPARE(tab.statusText(), QStringLiteral("sample 3   gate 0.100 s   tags 40   coincidences 20"));

        tab.loadConfig({{"display", "Bins"}, {"coincidencePairs", QJsonArray{false, false, false, false, false, false}}});
        QCOMPARE(chart->seriesNameList(), QList<QString>{"C 1-2"});
        QCOMPARE(chart->seriesColorList(), QList<QColor>{QColor(255, 196, 87)});
        QCOMPARE(chart->seriesYList().first(), QList<double>(100, 0.0));
        QCOMPARE(chart->dataRange().xMax, 99.0);
        QCOMPARE(chart->dataRange().yMax, 1.15);

        // Unchecking the traces while idle clears the chart; the rates stay.
        shell.stop();
        tab.loadConfig({{"coincidenceEnabled", false}});
        QVERIFY(chart->seriesXList().isEmpty());
        QCOMPARE(chart->dataRange().yMax, 1.0);
        QCOMPARE(tab.keptCoincidenceGates(), std::size_t(3));
    }

    void statusTexts()
    {
        CounterTab tab;
        FakeShell shell(&tab);
        QCOMPARE(tab.statusText(), QStringLiteral("idle"));
        shell.start();
        QCOMPARE(tab.statusText(), QStringLiteral("acquiring tag-count trace..."));
        QVERIFY(shell.deliverCounterSample(sample({10, 0, 0, 0}, 0.1)));
        tab.refreshDisplay();
        QCOMPARE(tab.statusText(), QStringLiteral("sample 1   gate 0.100 s   last total 10   live sum 100.0 Hz"));
        QVERIFY(shell.deliverCounterSample(sample({400, 600, 0, 0}, 0.1)));
        tab.refreshDisplay();
        QCOMPARE(tab.statusText(), QStringLiteral("sample 2   gate 0.100 s   last total 1000   live sum 10000 Hz"));
        child<QComboBox>(tab, "yAxisModeCombo")->setCurrentText("Auto");
        QCOMPARE(tab.statusText(), QStringLiteral("display updated; integration changes apply on the next start"));
        shell.stop();
        QCOMPARE(tab.statusText(), QStringLiteral("stopped after 2 sample(s)"));
        child<QDoubleSpinBox>(tab, "integrationSpin")->setValue(0.2);
        QCOMPARE(tab.statusText(), QStringLiteral("integration 0.200 s"));
        QCOMPARE(tab.samples(), quint64(0));
        tab.resetMeasurement();
        QCOMPARE(tab.statusText(), QStringLiteral("cleared"));
        tab.loadConfig({{"coincidenceEnabled", true}});
        shell.start();
        QCOMPARE(tab.statusText(), QStringLiteral("acquiring counter + coincidence trace..."));
    }

    // ---- software gates through the FakeShell -------------------------------------------

    void tagGates()
    {
        const qint64 t0 = 5 * kS;
        struct Case {
            const char* what;
            QJsonObject config;
            QList<UiTimeTag> tags;
            quint8 releaseChannel;
            QList<QList<quint64>> expected;  // per gate, inputs 0..3
        };
        const QList<Case> cases{
            {"a tag at t0 + 0.35 s closes three gates", {}, {{0, t0}, {0, t0 + 350 * kMs}}, 0,
             {{1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
            {"a tag exactly at a gate end belongs to the next gate", {},
             {{0, t0}, {0, t0 + 100 * kMs}, {0, t0 + 200 * kMs}}, 0, {{1, 0, 0, 0}, {1, 0, 0, 0}}},
            {"only Ch 2 counted, offsets ignored",
             {{"channels", QJsonArray{false, true, false, false}},
              {"coincidenceOffsetsEnabled", true},
              {"coincidenceOffsetsNs", QJsonArray{0.0, 50'000'000.0, 0.0, 0.0}}},
             {{0, t0}, {1, t0}, {3, t0}, {1, t0 + 95 * kMs}, {0, t0 + 120 * kMs}, {1, t0 + 150 * kMs}}, 1,
             {{0, 2, 0, 0}}},
            {"batch order does not matter", {}, {{3, t0 + 150 * kMs}, {2, t0 + 10 * kMs}, {1, t0}}, 3,
             {{0, 1, 1, 0}}},
        };
        for (const Case& c : cases) {
            CounterTab tab;
            FakeShell shell(&tab);
            tab.loadConfig(c.config);
            shell.start();
            shell.deliverTags(withRelease(c.tags, c.releaseChannel));
            QVERIFY2(tab.samples() == quint64(c.expected.size()), c.what);
            for (int n = 0; n < 4; ++n) {
                QList<quint64> want;
                for (const auto& gate : c.expected)
                    want << gate[n];
                QVERIFY2(history(tab, n) == want, c.what);
            }
        }
    }

    // A stream break lost (20, 25) ms of the gate [20, 30) ms: its rate divides
    // by the 5 ms measured and reads about the 10 kHz of the other gates,
    // not half of it; the status line says what was lost.
    void streamBreakLeftOutOfTheRates()
    {
        CounterTab tab;
        FakeShell shell(&tab);
        tab.loadConfig({{"integrationSec", 0.01},
                        {"rateMode", "Per second"},
                        {"channels", QJsonArray{false, true, false, false}}});
        shell.start();
        QList<UiTimeTag> tags;
        for (qint64 t = 0; t < 60 * kMs; t += 100 * kUs) {
            if (t > 20 * kMs && t < 25 * kMs)
                continue;
            UiTimeTag tag{1, t};
            tag.streamBreakBefore = t == 25 * kMs;
            tags << tag;
        }
        shell.deliverTags(withRelease(tags, 1));
        QCOMPARE(tab.samples(), quint64(5));
        QCOMPARE(history(tab, 1), QList<quint64>({100, 100, 51, 100, 100}));
        QVERIFY(qFuzzyCompare(tab.elapsed(), 0.045));
        tab.refreshDisplay();
        const QList<double> rates = tab.traceChart()->seriesYList().first();
        QCOMPARE(rates.size(), 5);
        for (int i = 0; i < 5; ++i)
            QVERIFY2(qFuzzyCompare(rates[i], i == 2 ? 10200.0 : 10000.0), qPrintable(QString::number(rates[i])));
        shell.stop();
        QVERIFY2(tab.statusText().contains(QStringLiteral("   lost in 1 stream break(s): 5.000 ms, left out of the time")),
                 qPrintable(tab.statusText()));
    }

    // With coincidence traces: equal times counted input 0 first, and an
    // offset that brings two tags together pairs them even at a window of 0.
    void tagGateCoincidences()
    {
        const qint64 t = 7 * kS;
        struct Case {
            const char* what;
            QJsonObject config;
            QList<UiTimeTag> tags;
            double pairRate;  // C 1-2 in the first gate, Hz
        };
        const QJsonArray zeroWindows{0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        const QList<Case> cases{
            {"equal times by input", {{"coincidencePairWindowsNs", zeroWindows}},
             {{0, t}, {1, t}, {0, t}}, 10.0},
            {"equal times by input, other batch order", {{"coincidencePairWindowsNs", zeroWindows}},
             {{1, t}, {0, t}, {0, t}}, 10.0},
            {"offset +2 ns pairs at window 0",
             {{"coincidencePairWindowsNs", zeroWindows},
              {"coincidenceOffsetsEnabled", true},
              {"coincidenceOffsetsNs", QJsonArray{0.0, 2.0, 0.0, 0.0}}},
             {{1, t}, {0, t + 2000}}, 10.0},
            {"without the offset switch they do not pair",
             {{"coincidencePairWindowsNs", zeroWindows},
              {"coincidenceOffsetsNs", QJsonArray{0.0, 2.0, 0.0, 0.0}}},
             {{1, t}, {0, t + 2000}}, 0.0},
        };
        for (const Case& c : cases) {
            CounterTab tab;
            FakeShell shell(&tab);
            QJsonObject config = c.config;
            config["coincidenceEnabled"] = true;
            tab.loadConfig(config);
            shell.start();
            QList<UiTimeTag> tags = c.tags;
            tags << UiTimeTag{3, t + 150 * kMs};
            shell.deliverTags(withRelease(tags, 3));
            QVERIFY2(tab.samples() == 1, c.what);
            QVERIFY2(tab.coincidenceRatesOf(0).front() == c.pairRate, c.what);
        }
    }

    // Controls that only change the display keep the open gate, its tags and
    // its coincidences; a pair window change restarts the counting.
    void displayOnlyChangesKeepCounts()
    {
        const qint64 t = 3 * kS;
        CounterTab tab;
        FakeShell shell(&tab);
        tab.loadConfig({{"coincidenceEnabled", true}});
        shell.start();
        shell.deliverTags(withRelease({{0, t}, {1, t + 1000}}, 2));
        child<QComboBox>(tab, "yAxisModeCombo")->setCurrentText("Auto");
        child<QSpinBox>(tab, "historyBinsSpin")->setValue(300);
        child<QCheckBox>(tab, "showHistogramBox")->setChecked(true);
        child<QCheckBox>(tab, "channelBox1")->setChecked(false);
        child<QCheckBox>(tab, "pairBox0")->setChecked(false);
        child<QDoubleSpinBox>(tab, "timeWindowSpin")->setValue(20.0);
        child<QDoubleSpinBox>(tab, "globalWindowSpin")->setValue(2.0);  // reaches pairs only through "Apply"
        shell.deliverTags(withRelease({{3, t + 150 * kMs}}, 3));
        QCOMPARE(tab.samples(), quint64(1));
        QCOMPARE(history(tab, 0), QList<quint64>{1});
        QCOMPARE(history(tab, 1), QList<quint64>{1});
        QCOMPARE(history(tab, 2), QList<quint64>{1});
        QCOMPARE(tab.coincidenceRatesOf(0).back(), 10.0);
        QCOMPARE(shell.restartRequests, 0);

        // A pair window change drops the open gate with its tags; the next tag
        // opens a gate, and the trace continues.
        shell.deliverTags(withRelease({{0, t + 160 * kMs}, {1, t + 160 * kMs}}, 2));
        child<QDoubleSpinBox>(tab, "pairWindowSpin0")->setValue(1.0);
        shell.deliverTags(withRelease({{3, t + 260 * kMs}, {3, t + 370 * kMs}}, 3));
        QCOMPARE(tab.samples(), quint64(2));
        QCOMPARE(history(tab, 0), QList<quint64>({1, 0}));
        QCOMPARE(history(tab, 3), QList<quint64>({0, 1}));
        QCOMPARE(tab.coincidenceRatesOf(0).back(), 0.0);
        QCOMPARE(tab.keptCoincidenceGates(), std::size_t(2));

        // Toggling the traces while running only asks for a restart.
        child<QCheckBox>(tab, "coincidenceEnableBox")->setChecked(false);
        QCOMPARE(shell.restartRequests, 1);
        QCOMPARE(tab.samples(), quint64(0));  // the shell's answer: reset while running
    }

    // Pause and Play. With coincidence traces a new time segment starts: the
    // open gate is dropped and nothing is published for the paused time.
    // Without them the open gate stays: on a clock that went on it closes
    // with its tags (the one held back at the pause included) and every gate
    // of the pause closes as a zero sample; on a clock that restarted (a tag
    // before the open gate) a new segment starts as with traces.
    void pauseAndResume()
    {
        for (bool traces : {false, true}) {
            for (qint64 resumedAt : {5 * kS, 10 * kMs}) {
                const bool wentOn = !traces && resumedAt > kS;
                const QByteArray what = QByteArray(traces ? "traces on, " : "traces off, ")
                    + (resumedAt > kS ? "time continues" : "time restarted");
                CounterTab tab;
                FakeShell shell(&tab);
                tab.loadConfig({{"coincidenceEnabled", traces}});
                shell.start();
                shell.deliverTags(withRelease({{0, 0}, {1, 0}, {0, 120 * kMs}, {1, 120 * kMs}}, 2));
                QVERIFY2(tab.samples() == 1, what);
                shell.pause();
                shell.start();
                QVERIFY2(!shell.paused && shell.running, what);
                const qint64 s = resumedAt;
                shell.deliverTags(withRelease({{3, s}, {3, s + 50 * kMs}, {3, s + 120 * kMs}}, 3));
                if (wentOn) {
                    // [0.1, 0.2) s, then 48 empty gates up to 5 s, then [5.0, 5.1) s.
                    QList<quint64> zeros(49, 0);
                    QVERIFY2(tab.samples() == 51, what);
                    QVERIFY2(history(tab, 0) == QList<quint64>({1, 1}) + zeros, what);
                    QVERIFY2(history(tab, 2) == QList<quint64>({0, 1}) + zeros, what);
                    QVERIFY2(history(tab, 3) == QList<quint64>({0, 0}) + zeros.mid(1) + QList<quint64>{2}, what);
                    continue;
                }
                QVERIFY2(tab.samples() == 2, what);
                QVERIFY2(history(tab, 0) == QList<quint64>({1, 0}), what);
                QVERIFY2(history(tab, 3) == QList<quint64>({0, 2}), what);
                if (traces) {
                    QVERIFY2(tab.coincidenceRatesOf(0).back() == 0.0, what);
                    QVERIFY2(tab.coincidenceRatesOf(0).front() == 10.0, what);
                }
            }
        }
    }

    // An hour without tags at 1 ms gates with coincidence traces: 3.6 million
    // samples, but the histories keep their limit and no gate is handled one
    // by one (no log is open). The hour passes on the wall clock too.
    void hourGapAtMillisecondGates()
    {
        CounterTab tab;
        FakeShell shell(&tab);
        qint64 wallMs = 0;
        tab.setWallClock([&wallMs] { return wallMs; });
        tab.loadConfig({{"coincidenceEnabled", true}, {"integrationSec", 0.001}, {"showStats", true}});
        shell.start();
        shell.deliverTags({{0, 0}, {1, 0}});
        wallMs = 3600 * 1000;
        shell.deliverTags(withRelease({{0, 3600 * kS}}, 2));
        QCOMPARE(tab.samples(), quint64(3'600'000));
        QCOMPARE(tab.keptSamples(), std::size_t(10'000));
        QCOMPARE(tab.keptCoincidenceGates(), std::size_t(10'000));
        QCOMPARE(tab.statistics().samples(), quint64(3'600'000));
        QVERIFY(std::fabs(tab.statistics().mean(0) * 3.6e6 - 1.0) < 1e-9);
        QVERIFY(qFuzzyCompare(tab.elapsed(), 3600.0));
        QCOMPARE(tab.countsOf(0).back(), quint64(0));
        QCOMPARE(tab.maxCountOf(0), quint64(1));
        tab.refreshDisplay();
        QCOMPARE(tab.statusText(), QStringLiteral("sample 3600000   gate 0.001 s   tags 0   coincidences 0"));
    }

    // A jump of the stream's time far ahead (a damaged stream: bytes lost, a
    // decoder locked again on a wrong time) arrives within seconds of wall
    // time: no empty gates are made for it, with or without a log, and the
    // status says so; the gate open before it and the gates after it count
    // as usual. 1 s gates and a jump of 10 days: 864,000 gates and rows if
    // the jump were taken as a dark spell.
    void farJumpInTagTime()
    {
        constexpr qint64 kJump = 10 * 86'400 * kS;
        QTemporaryDir dir;
        for (bool logging : {true, false}) {
            const QByteArray what = logging ? "log open" : "no log";
            CounterTab tab;
            FakeShell shell(&tab);
            qint64 wallMs = 0;
            tab.setWallClock([&wallMs] { return wallMs; });
            tab.loadConfig({{"integrationSec", 1.0}, {"coincidenceEnabled", true}});
            shell.start();
            if (logging)
                QVERIFY(tab.startLogInDirectory(dir.path()));
            const QString path = tab.logFilePath();
            shell.deliverTags(withRelease({{0, 0}, {1, 500}}, 3));
            wallMs = 2000;
            shell.deliverTags(withRelease({{0, 1500 * kMs}}, 3));
            wallMs = 2500;
            shell.deliverTags(withRelease({{0, kJump}, {1, kJump + 500}}, 3));
            wallMs = 3500;
            shell.deliverTags(withRelease({{2, kJump + 1200 * kMs}}, 3));
            QVERIFY2(tab.samples() == 3, what);
            QVERIFY2(tab.elapsed() == 3.0, what);
            QVERIFY2(tab.statistics().samples() == 3, what);
            QVERIFY2(history(tab, 0) == QList<quint64>({1, 1, 1}), what);
            QVERIFY2(history(tab, 1) == QList<quint64>({1, 0, 1}), what);
            const auto& pairRates = tab.coincidenceRatesOf(0);
            QVERIFY2(QList<double>(pairRates.begin(), pairRates.end()) == QList<double>({1.0, 0.0, 1.0}), what);
            QCOMPARE(tab.tagGates().timeJumpsSkipped(), quint64(1));
            tab.refreshDisplay();
            QCOMPARE(tab.statusText(),
                     QStringLiteral("sample 3   gate 1.000 s   tags 3   coincidences 1   time jumps skipped: 1"));
            shell.stop();
            QCOMPARE(tab.statusText(), QStringLiteral("stopped after 3 sample(s)   time jumps skipped: 1"));
            if (logging) {
                tab.stopLog();
                tab.measurementLog().waitForWriter();
                QCOMPARE(readLogRows(path), QStringList({"1,1.000000000,1.000000000,1,1,0,1,3,300000000",
                                                         "2,2.000000000,1.000000000,1,0,0,1,2,300000000",
                                                         "3,3.000000000,1.000000000,1,1,0,1,3,300000000"}));
            }
        }
    }

    // ---- log rows -------------------------------------------------------------------------

    void logRows()
    {
        QTemporaryDir dir;
        {
            CounterTab tab;
            FakeShell shell(&tab);
            shell.start();
            QVERIFY(tab.startLogInDirectory(dir.path()));
            const QString path = tab.logFilePath();
            QVERIFY(shell.deliverCounterSample(sample({10, 0, 0, 0}, 0.1, 30'000'000)));
            UiCounterSample empty;  // no counts, no gate: zeros and the integration time
            QVERIFY(shell.deliverCounterSample(empty));
            tab.stopLog();
            tab.measurementLog().waitForWriter();
            QCOMPARE(readLogRows(path), QStringList({"1,0.100000000,0.100000000,10,0,0,0,10,30000000",
                                                 "2,0.200000000,0.100000000,0,0,0,0,0,0"}));
        }
        // Tag gates: one row per gate, empty gates included, with the gate
        // length in cycles, or 0 when it does not fit 32 bits.
        struct Case {
            double integration;
            const char* cycles;
        };
        for (const Case& c : {Case{0.1, "30000000"}, Case{0.001, "300000"}, Case{20.0, "0"}}) {
            CounterTab tab;
            FakeShell shell(&tab);
            tab.setWallClock({});  // gates of 20 s in one batch
            tab.loadConfig({{"integrationSec", c.integration}});
            shell.start();
            QVERIFY(tab.startLogInDirectory(dir.path()));
            const QString path = tab.logFilePath();
            const qint64 gate = qint64(c.integration * 1e12);
            shell.deliverTags(withRelease({{2, 0}, {2, gate / 2}, {2, gate * 7 / 2}}, 2));
            tab.stopLog();
            tab.measurementLog().waitForWriter();
            const QString g = QString::number(c.integration, 'f', 9);
            const QStringList rows = readLogRows(path);
            QCOMPARE(rows.size(), 3);
            QCOMPARE(rows[0], QStringLiteral("1,%1,%1,0,0,2,0,2,%2").arg(g, c.cycles));
            QCOMPARE(rows[2], QStringLiteral("3,%1,%2,0,0,0,0,0,%3")
                                  .arg(QString::number(3 * c.integration, 'f', 9), g, c.cycles));
        }
        // A gap of 10,000 gates inside one batch, with the log open: one row
        // per gate, numbered on.
        CounterTab tab;
        FakeShell shell(&tab);
        tab.setWallClock({});  // 10 s of tag time in one batch
        tab.loadConfig({{"integrationSec", 0.001}});
        shell.start();
        QVERIFY(tab.startLogInDirectory(dir.path()));
        const QString path = tab.logFilePath();
        shell.deliverTags(withRelease({{1, 0}, {1, 10 * kS + kMs / 2}}, 1));
        tab.stopLog();
        tab.measurementLog().waitForWriter();
        const QStringList rows = readLogRows(path);
        QCOMPARE(rows.size(), 10'000);
        QCOMPARE(rows.first(), QStringLiteral("1,0.001000000,0.001000000,0,1,0,0,1,300000"));
        QVERIFY(rows.last().startsWith(QStringLiteral("10000,10.000000000,0.001000000,0,0,0,0,0,300000")));
    }
};

int main(int argc, char** argv)
{
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("QarnTabsTest"));
    QCoreApplication::setApplicationName(QStringLiteral("test_counter_tab"));
    CounterTabTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_counter_tab.moc"
