// The frequency tab on the offscreen platform, driven as the main window
// drives it: settings panel, configuration, lifecycle, plots and log rows.

#include "BarChartWidget.hpp"
#include "FrequencyTab.hpp"
#include "fake_shell.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QJsonObject>
#include <QLabel>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace qarn::zandrel::gui;

namespace {

// Runs the frequency tab with Qt Test through a fake shell that starts, pauses, resets and stops
// it and delivers tag batches. A new tab and shell are built before each test function and
// destroyed after it. The tests change widgets found by object name or hand over made-up tags,
// then read back labels, chart contents, the engine's state, the saved settings or the log file.
// Where a chart is to show delivered tags, a test calls refreshPlots itself or waits for the
// refresh timer. As in the engine, times are picoseconds.
constexpr qint64 kMs = 1'000'000'000;  // ps

// Finds a widget by type and object name at any depth below the tab. qFatal ends the whole run on
// a missing name, so callers use the pointer unchecked; renaming a widget in the tab means
// changing the name here too.
template <typename W>
W* child(const FrequencyTab& tab, const char* name) {
    W* w = tab.findChild<W*>(QLatin1String(name));
    if (!w) qFatal("no widget %s", name);
    return w;
}

// One batch of input `channel`: a tag at `from`, then one after each period.
QList<UiTimeTag> tagsWithPeriods(qint64 from, const QList<qint64>& periods, quint8 channel = 0) {
    // The list starts with one tag, so back() is valid in the loop, and n periods give n + 1 tags.
    // The channel counts from 0 here, while the tab's own box counts from 1.
    QList<UiTimeTag> tags{UiTimeTag{channel, from}};
    for (qint64 p : periods) tags.append(UiTimeTag{channel, tags.back().timePs + p});
    return tags;
}

// Tags every `periodPs` from `from` to `to`, both included.
QList<UiTimeTag> evenTags(qint64 from, qint64 to, qint64 periodPs, quint8 channel = 0) {
    QList<UiTimeTag> tags;
    // The period must be above 0, or the loop never ends.
    for (qint64 t = from; t <= to; t += periodPs) tags.append(UiTimeTag{channel, t});
    return tags;
}

// The tolerance is absolute, so callers choose it to suit the size of their values. A NaN on
// either side gives false and fails the check.
bool near(double a, double b, double tolerance = 1e-6) {
    return std::fabs(a - b) <= tolerance;
}

}  // namespace

// Qt Test runs the private slots as tests in the order they are declared. initTestCase runs once
// before them; init and cleanup run around each one.
class FrequencyTabTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir home_;
    std::unique_ptr<FrequencyTab> tab_;
    // Declared after tab_, so it is also destroyed before it: the shell is given a plain pointer
    // to the tab.
    std::unique_ptr<tabs_test::FakeShell> shell_;

    FrequencyTab& tab() { return *tab_; }
    QCheckBox* autoBase() { return child<QCheckBox>(tab(), "autoBaseCheck"); }
    QDoubleSpinBox* baseSpin() { return child<QDoubleSpinBox>(tab(), "baseSpin"); }
    QComboBox* yMode() { return child<QComboBox>(tab(), "yAxisModeCombo"); }
    // Unticks the automatic base first, so that the engine is already on the manual base when the
    // number arrives.
    void setManualBase(double hz) {
        autoBase()->setChecked(false);
        baseSpin()->setValue(hz);
    }

private slots:
    // Has to happen before the first tab exists, because a tab may look up its paths while it is
    // built. Settings and data then go below the temporary directory and not into the home of
    // whoever runs the tests.
    void initTestCase() {
        QVERIFY(home_.isValid());
        qputenv("HOME", home_.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home_.path() + "/config").toUtf8());
        qputenv("XDG_DATA_HOME", (home_.path() + "/data").toUtf8());
        QStandardPaths::setTestModeEnabled(true);
    }

    void init() {
        tab_ = std::make_unique<FrequencyTab>();
        shell_ = std::make_unique<tabs_test::FakeShell>(tab_.get());
        tab_->resize(1000, 700);
    }

    // The shell goes first because it points at the tab. loadConfig also calls this by hand; the
    // later automatic call then works on whatever tab is current.
    void cleanup() {
        shell_.reset();
        tab_.reset();
    }

    void newTab() {
        QCOMPARE(tab().experimentType(), QStringLiteral("Frequency"));
        QCOMPARE(tab().plotWidget(), tab().frequencyTraceChart());
        QCOMPARE(child<QLabel>(tab(), "baseStatusLabel")->text(), QStringLiteral("Base: detecting at start"));
        // The box is locked while the base is automatic, but it already holds the 1000 Hz used
        // after unticking.
        QVERIFY(!baseSpin()->isEnabled());
        QCOMPARE(baseSpin()->value(), 1000.0);
        // isHidden reports whether a panel itself was hidden, which works even when its window is
        // not on the screen; isVisible would depend on the window too.
        QVERIFY(!tab().frequencyTraceChart()->parentWidget()->isHidden());
        QVERIFY(tab().driftTraceChart()->parentWidget()->isHidden());
        QVERIFY(tab().periodHistogramChart()->parentWidget()->isHidden());
        QVERIFY(!child<QDoubleSpinBox>(tab(), "yMinSpin")->isEnabled());
        QVERIFY(!child<QDoubleSpinBox>(tab(), "yMaxSpin")->isEnabled());
        // Bit 0 stands for channel 1.
        QCOMPARE(tab().channelMask(), quint8{1});
        QCOMPARE(tab().logCsvHeader().size(), 10);
        QVERIFY(tab().supportsLogging());
        QVERIFY(!tab().isRefreshTimerActive());
    }

    // Follows the label through its three texts: manual, detecting and detected. Ticking the box
    // has two effects: while stopped it only arms the detection, while running it also clears the
    // measurement.
    void baseStatusLine() {
        QLabel* label = child<QLabel>(tab(), "baseStatusLabel");
        autoBase()->setChecked(false);
        QVERIFY(baseSpin()->isEnabled());
        QCOMPARE(label->text(), QStringLiteral("Manual: 1.000000 kHz"));
        QCOMPARE(tab().engine().baseHz(), 1000.0);

        // Ticking again while stopped re-arms detection without clearing.
        shell_->start();
        // 201 tags, of which those at 100 ms and 200 ms close a bin; hence the two history entries
        // checked next.
        shell_->deliverTags(evenTags(0, 200 * kMs, kMs));
        shell_->stop();
        QCOMPARE(tab().engine().historyTimes().size(), std::size_t{2});
        autoBase()->setChecked(true);
        QCOMPARE(label->text(), QStringLiteral("Base: detecting at start"));
        QCOMPARE(tab().engine().historyTimes().size(), std::size_t{2});

        // The first bin of the next run is the base, written into the box.
        shell_->start();
        // Tags 2 ms apart give 500 Hz, which cannot be mistaken for the 1000 Hz the box held
        // before.
        shell_->deliverTags(evenTags(0, 200 * kMs, 2 * kMs));
        QCOMPARE(label->text(), QStringLiteral("Detected: 500.000000 Hz"));
        QVERIFY(near(baseSpin()->value(), 500.0));
        // The detected value is written into the box, yet the box stays locked.
        QVERIFY(!baseSpin()->isEnabled());

        // Ticking while running starts a new measurement.
        autoBase()->setChecked(false);
        shell_->deliverTags(evenTags(201 * kMs, 400 * kMs, kMs));
        // Makes sure there is something to clear; otherwise the check after the tick would pass
        // without proving anything.
        QVERIFY(!tab().engine().historyTimes().empty());
        autoBase()->setChecked(true);
        QVERIFY(tab().engine().historyTimes().empty());
        QVERIFY(tab().engine().awaitingAutoBase());
        QCOMPARE(label->text(), QStringLiteral("Base: detecting at start"));
    }

    // The status line names the bins and what a stream break lost.
    void statusLineShowsTheLostTime() {
        shell_->start();
        QList<UiTimeTag> tags = evenTags(0, 29 * kMs, kMs);
        QList<UiTimeTag> after = evenTags(60 * kMs, 250 * kMs, kMs);
        // The break lies between 29 ms and 60 ms, so 31 ms are lost.
        after.front().streamBreakBefore = true;
        shell_->deliverTags(tags + after);
        // The 29 ms passed here differ from the 31 ms expected in the label: the text takes the
        // time the engine measured between tags, not this figure.
        tab().noteStreamBreaks(1, 29 * kMs);
        tab().refreshPlots();
        QCOMPARE(child<QLabel>(tab(), "statusLabel")->text().split(QLatin1Char('\n')).mid(0, 2),
                 (QStringList{"2 bin(s)", "lost in 1 stream break(s): 31.000 ms, left out of the time"}));
        // The first bin spans the break and must still read 1000 Hz, since the lost time is not
        // counted.
        QVERIFY(near(tab().engine().historyFrequencies().front(), 1000.0));
    }

    void settingsPanel() {
        // The last ticked "Plots" box cannot be unticked; the box that was
        // unticked stays so unless it is "Frequency offset" itself.
        auto* offset = child<QCheckBox>(tab(), "showOffsetCheck");
        auto* drift = child<QCheckBox>(tab(), "showDriftCheck");
        auto* histogram = child<QCheckBox>(tab(), "showHistogramCheck");
        // The offset plot is the only one ticked, so the box ticks itself again.
        offset->setChecked(false);
        QVERIFY(offset->isChecked());
        drift->setChecked(true);
        offset->setChecked(false);
        QVERIFY(!offset->isChecked());
        // With the offset already off, drift is now the last plot shown. Its box does go off, and
        // the offset comes back in its place so that one plot remains.
        drift->setChecked(false);
        QVERIFY(offset->isChecked());
        QVERIFY(!drift->isChecked());
        QVERIFY(!histogram->isChecked());
        QVERIFY(!tab().frequencyTraceChart()->parentWidget()->isHidden());

        // "Custom" alone enables Min and Max.
        const struct {
            const char* mode;
            bool enabled;
        } modes[] = {{"Custom", true}, {"Zero minimum", false}, {"Custom", true}, {"Auto", false}};
        // "Custom" comes twice so that the boxes are enabled again after having been disabled.
        for (const auto& m : modes) {
            yMode()->setCurrentText(QString::fromLatin1(m.mode));
            QCOMPARE(child<QDoubleSpinBox>(tab(), "yMinSpin")->isEnabled(), m.enabled);
            QCOMPARE(child<QDoubleSpinBox>(tab(), "yMaxSpin")->isEnabled(), m.enabled);
        }
    }

    // A restart is requested only when the channel changes during a run. The mask is 1 shifted
    // left by channel - 1: channel 2 gives 2 and channel 3 gives 4, and it is up to date whether
    // or not the tab runs.
    void channelChangeRestarts() {
        QSignalSpy restarts(&tab(), &ExperimentTab::restartRequested);
        auto* channel = child<QSpinBox>(tab(), "channelSpin");
        channel->setValue(2);
        QCOMPARE(restarts.count(), 0);
        QCOMPARE(tab().channelMask(), quint8{2});
        shell_->start();
        channel->setValue(3);
        QCOMPARE(restarts.count(), 1);
        QCOMPARE(tab().channelMask(), quint8{4});
        // Other settings while running restart nothing.
        baseSpin()->setValue(2000);
        QCOMPARE(restarts.count(), 1);
    }

    // The unit goes by the absolute value, so -2,500,000 is shown in MHz. The steps lie at exactly
    // 1000 of the smaller unit: 999 stays in Hz, 1000 turns to kHz, and 999,999.9 is still kHz.
    void formatFrequencyTable() {
        const struct {
            double hz;
            const char* text;
        } cases[] = {{999, "999.000000 Hz"},        {1000, "1.000000 kHz"},
                     {-2'500'000, "-2.500000 MHz"}, {1e9, "1.000000 GHz"},
                     {12345.5, "12.345500 kHz"},    {0, "0.000000 Hz"},
                     {-999.5, "-999.500000 Hz"},    {999'999.9, "999.999900 kHz"}};
        for (const auto& c : cases) QCOMPARE(formatFrequency(c.hz), QString::fromLatin1(c.text));
    }

    void savedDefaults() {
        const QJsonObject o = tab().saveConfig();
        const QJsonObject expected{{"channel", 1},           {"autoBaseFrequency", true},
                                   {"baseHz", 1000.0},       {"binSeconds", 0.1},
                                   {"historyBins", 300},     {"histRangeNs", 5.0},
                                   {"histBinPs", 10.0},      {"showOffsetPlot", true},
                                   {"showDriftPlot", false}, {"showHistogramPlot", false},
                                   {"yAxisMode", "Auto"},    {"yMin", -1.0},
                                   {"yMax", 1.0}};
        // Compares the whole object, so a key that is added, dropped or renamed fails here as well
        // as a changed default.
        QCOMPARE(o, expected);
    }

    void loadConfig() {
        // Read from an untouched tab, before any case is loaded, as the base for the expected
        // objects.
        const QJsonObject defaults = tab().saveConfig();
        struct LoadCase {
            const char* name;
            QJsonObject in;
            QJsonObject changes;  // keys of the saved object that differ from the defaults
        };
        const LoadCase cases[] = {
            {"only the Y mode", {{"yAxisMode", "Custom"}}, {{"yAxisMode", "Custom"}}},
            {"history below its minimum", {{"historyBins", 5}}, {{"historyBins", 10}}},
            {"an unknown Y mode keeps the mode", {{"yAxisMode", "Sideways"}}, {}},
            {"values of another JSON type take the defaults",
             {{"channel", "three"}, {"baseHz", true}, {"showOffsetPlot", 1}, {"showDriftPlot", "yes"}},
             {{"baseHz", 0.0}}},
            {"values clamp to the boxes",
             {{"channel", 9}, {"binSeconds", 1e-9}, {"histBinPs", 12.34}, {"yMin", -2e12}},
             {{"channel", 4}, {"binSeconds", 0.000001}, {"histBinPs", 12.3}, {"yMin", -1e12}}},
            {"everything",
             {{"channel", 2},           {"autoBaseFrequency", false}, {"baseHz", 10e6},
              {"binSeconds", 0.5},      {"historyBins", 50},          {"histRangeNs", 2.0},
              {"histBinPs", 4.0},       {"showOffsetPlot", false},    {"showDriftPlot", true},
              {"showHistogramPlot", true}, {"yAxisMode", "Zero minimum"}, {"yMin", -3.0},
              {"yMax", 3.0}},
             {{"channel", 2},           {"autoBaseFrequency", false}, {"baseHz", 10e6},
              {"binSeconds", 0.5},      {"historyBins", 50},          {"histRangeNs", 2.0},
              {"histBinPs", 4.0},       {"showOffsetPlot", true},     {"showDriftPlot", true},
              {"showHistogramPlot", true}, {"yAxisMode", "Zero minimum"}, {"yMin", -3.0},
              {"yMax", 3.0}}},
            // Keys apply one by one: with both other plots still off, the
            // unticked offset plot is ticked again at once.
            {"the offset plot off after the other two",
             {{"showOffsetPlot", false}, {"showDriftPlot", true}},
             {{"showDriftPlot", true}}},
        };
        // Qt Test calls init and cleanup only around the whole function, so each case rebuilds the
        // tab itself; otherwise settings of the previous case would remain. The expected object is
        // the defaults with the listed changes laid over them, which also proves that keys absent
        // from the input stay as they were.
        for (const LoadCase& c : cases) {
            cleanup();
            init();
            tab().loadConfig(c.in);
            QJsonObject expected = defaults;
            for (auto it = c.changes.begin(); it != c.changes.end(); ++it) expected[it.key()] = it.value();
            QVERIFY2(tab().saveConfig() == expected, c.name);
            // Loading the mode must have the same effect as choosing it by hand: the limits become
            // editable.
            if (c.in.value("yAxisMode") == QStringLiteral("Custom")) {
                QVERIFY(child<QDoubleSpinBox>(tab(), "yMinSpin")->isEnabled());
                QVERIFY(child<QDoubleSpinBox>(tab(), "yMaxSpin")->isEnabled());
            }
        }
        // The tab still has both plots on from the last case. With drift already shown, the same
        // key that had no lasting effect there now hides the offset plot.
        tab().loadConfig({{"showOffsetPlot", false}});
        QVERIFY(tab().frequencyTraceChart()->parentWidget()->isHidden());
        QVERIFY(!tab().driftTraceChart()->parentWidget()->isHidden());
        // A whole object reaches the engine and the widgets.
        tab().loadConfig(cases[std::size(cases) - 2].in);
        // These are the values of the "everything" case, picked by its place as the last but one
        // in the table, so a case added at the end would shift the choice. The settings arrive
        // converted: channel 2 becomes input 1, 0.5 s becomes 500 ms and 2 ns becomes 2000 ps.
        QCOMPARE(tab().engine().sourceChannel(), 1);
        QCOMPARE(tab().engine().baseHz(), 10e6);
        QCOMPARE(tab().engine().binDurationPs(), 500 * kMs);
        QCOMPARE(tab().engine().historyBins(), 50);
        QCOMPARE(tab().engine().halfRangePs(), qint64{2000});
        QCOMPARE(tab().engine().histBinPs(), qint64{4});
        QVERIFY(!tab().periodHistogramChart()->parentWidget()->isHidden());
        QCOMPARE(child<QLabel>(tab(), "baseStatusLabel")->text(), QStringLiteral("Manual: 10.000000 MHz"));
        QVERIFY(!child<QDoubleSpinBox>(tab(), "yMinSpin")->isEnabled());
    }

    // Walks through start, pause, resume, reset and stop with one closed bin and one left open at
    // 100 ms. Pausing keeps the open bin as it is, and it is the resume that drops it, so the
    // sample count stays at 1 throughout.
    void lifecycle() {
        setManualBase(1000);
        shell_->start();
        QVERIFY(tab().isRefreshTimerActive());
        shell_->deliverTags(evenTags(0, 150 * kMs, kMs));
        shell_->pause();
        QVERIFY(!tab().isRefreshTimerActive());
        QVERIFY(tab().engine().binOpen());  // no final bin is closed
        QCOMPARE(tab().engine().sampleCount(), quint64{1});
        shell_->start();  // resumes
        QVERIFY(tab().isRefreshTimerActive());
        QVERIFY(!tab().engine().binOpen());
        QCOMPARE(tab().engine().sampleCount(), quint64{1});
        shell_->reset();
        QCOMPARE(tab().engine().sampleCount(), quint64{0});
        // A reset during a run clears the data but the run goes on, so the timer must keep
        // ticking.
        QVERIFY(tab().isRefreshTimerActive());
        // The charts are read without a refresh in between: the reset itself has to empty them.
        QVERIFY(tab().frequencyTraceChart()->statLineList().isEmpty());
        QVERIFY(tab().frequencyTraceChart()->seriesXList().isEmpty());
        shell_->stop();
        // A refresh draws what the engine holds.
        shell_->start();
        shell_->deliverTags(evenTags(0, 300 * kMs, kMs));
        // refreshPlots is not called here. QTRY_COMPARE keeps the event loop going until the
        // refresh timer has drawn the three bins, or fails after its timeout.
        QTRY_COMPARE(tab().frequencyTraceChart()->seriesXList().value(0).size(), 3);
    }

    void traceYRanges() {
        // Bins of 999.5 Hz and 1001.5 Hz against a manual base of 1000 Hz:
        // offsets -0.5 and +1.5.
        setManualBase(1000);
        QList<UiTimeTag> tags;
        qint64 t = 0;
        // Each turn lays 100 tags into one 100 ms stretch, with the times rounded from k * period
        // so that errors do not add up. At 999.5 Hz the last tag lies near 99.05 ms, still inside
        // its bin.
        for (double f : {999.5, 1001.5, 999.5}) {
            const double period = 1e12 / f;
            for (int k = 0; k < 100; ++k) tags.append(UiTimeTag{0, t + std::llround(k * period)});
            t += 100 * kMs;
        }
        // Closes the third bin; without it only two would be in the trace.
        tags.append(UiTimeTag{0, t});
        shell_->start();
        shell_->deliverTags(tags);
        // With offsets from -0.5 to 1.5, "Auto" adds a tenth of the span of 2 on either side: -0.7
        // to 1.7. "Zero minimum" starts at 0 and adds a tenth to the top: 1.5 * 1.1 = 1.65. A
        // custom minimum that is not below the maximum gives a range of 1 above the minimum: 3 and
        // 2 become 3 to 4.
        const struct {
            const char* mode;
            double yMin, yMax, lo, hi;
        } cases[] = {{"Auto", -1, 1, -0.7, 1.7},
                     {"Zero minimum", -1, 1, 0.0, 1.65},
                     {"Custom", 3, 2, 3.0, 4.0},
                     {"Custom", -5, 5, -5.0, 5.0}};
        for (const auto& c : cases) {
            child<QDoubleSpinBox>(tab(), "yMinSpin")->setValue(c.yMin);
            child<QDoubleSpinBox>(tab(), "yMaxSpin")->setValue(c.yMax);
            yMode()->setCurrentText(QString::fromLatin1(c.mode));
            tab().refreshPlots();
            const BarChartWidget::Range r = tab().frequencyTraceChart()->dataRange();
            QVERIFY2(near(r.yMin, c.lo, 1e-4) && near(r.yMax, c.hi, 1e-4),
                     qPrintable(QStringLiteral("%1: %2..%3").arg(c.mode).arg(r.yMin).arg(r.yMax)));
        }
        const QList<QString> lines = tab().frequencyTraceChart()->statLineList();
        QCOMPARE(lines.size(), 3);
        // The line shows the newest bin, which is why the third rate repeats the first.
        QCOMPARE(lines[0], QStringLiteral("Ch 1 frequency: 999.500000 Hz"));
        QCOMPARE(lines[2], QStringLiteral("Base: 1.000000 kHz"));
    }

    // The capture left tags out: the bin reads its frequency from the runs
    // on either side of the hole, and a fourth line counts what is missing.
    void holeInTheStream() {
        setManualBase(1000);
        QList<UiTimeTag> tags = evenTags(0, 100 * kMs, kMs);
        QList<UiTimeTag> after = evenTags(150 * kMs, 200 * kMs, kMs);
        // The mark goes on the first tag after the hole and counts the 49 tags missing before it.
        after.front().tagsLeftOutBefore = 49;  // 101 ms .. 149 ms
        tags += after;
        shell_->start();
        shell_->deliverTags(tags);
        tab().refreshPlots();
        const QList<QString> lines = tab().frequencyTraceChart()->statLineList();
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], QStringLiteral("Ch 1 frequency: 1.000000 kHz"));  // not 505 Hz
        QCOMPARE(lines[3], QStringLiteral("Tags left out: 49"));
        // 101 tags before the hole and 51 after it give 100 + 50 periods.
        QCOMPARE(tab().engine().periodErrors().size(), std::size_t(150));  // none across a hole
        // A hole marked on a tag of another input breaks the run too.
        shell_->deliverTags({UiTimeTag{2, 230 * kMs, 7}, UiTimeTag{0, 260 * kMs}});
        tab().refreshPlots();
        QCOMPARE(tab().frequencyTraceChart()->statLineList().value(3), QStringLiteral("Tags left out: 56"));
        QCOMPARE(tab().engine().periodErrors().size(), std::size_t(150));  // none across a hole
    }

    // Without data both automatic modes fall back to -1 to 1, so "Zero minimum" does not start at
    // 0 here. The changes to mode, tick box and base are followed by no refresh call, so they have
    // to redraw the charts themselves.
    void emptyTraces() {
        for (const char* mode : {"Auto", "Zero minimum"}) {
            yMode()->setCurrentText(QString::fromLatin1(mode));
            for (BarChartWidget* chart : {tab().frequencyTraceChart(), tab().driftTraceChart()}) {
                QCOMPARE(chart->dataRange().yMin, -1.0);
                QCOMPARE(chart->dataRange().yMax, 1.0);
            }
        }
        const QList<QString> lines = tab().frequencyTraceChart()->statLineList();
        QCOMPARE(lines, (QList<QString>{"Ch 1 frequency: 0.000000 Hz", "Offset: pending",
                                        "Base: detecting at start"}));
        QCOMPARE(tab().frequencyTraceChart()->yAxisLabel(), QStringLiteral("Frequency offset (Hz)"));
        QCOMPARE(tab().driftTraceChart()->statLineList(), QList<QString>{"Base: detecting at start"});
        autoBase()->setChecked(false);
        baseSpin()->setValue(0);
        // With a base of 0 there is no offset to plot, so the axis turns to the frequency itself.
        QCOMPARE(tab().frequencyTraceChart()->yAxisLabel(), QStringLiteral("Frequency (Hz)"));
        // Neither offset nor base is known: said once.
        QCOMPARE(tab().frequencyTraceChart()->statLineList().mid(1), QList<QString>{"Set Base to show offset"});
        QCOMPARE(tab().driftTraceChart()->statLineList(), QList<QString>{"Set Base to show ppm drift"});
        QCOMPARE(tab().periodHistogramChart()->xAxisLabel(), QStringLiteral("Period (ns)"));
        // A base of 0 from the start: no period errors, no bars above zero.
        shell_->start();
        shell_->deliverTags(evenTags(0, 300 * kMs, kMs));
        tab().refreshPlots();
        QCOMPARE(tab().periodHistogramChart()->statLineList().value(0), QStringLiteral("Periods: 0"));
        // The bars still exist but have no height, because no period can be compared with a base
        // of 0.
        for (double h : tab().periodHistogramChart()->barsYList()) QCOMPARE(h, 0.0);
    }

    void rollingWindow() {
        // 300 bins of 0.1 s: a 30 s window; after 45 s the newest point is at
        // X = 30 and the oldest kept one (ending at 15.1 s) at X = 0.1.
        setManualBase(1000);
        shell_->start();
        // The tags close 450 bins, and the default history keeps the last 300, numbers 151 to 450.
        shell_->deliverTags(evenTags(0, 45'000 * kMs, kMs));
        tab().refreshPlots();
        for (BarChartWidget* chart : {tab().frequencyTraceChart(), tab().driftTraceChart()}) {
            const QList<double> x = chart->seriesXList().value(0);
            // Both charts must show the same 300 points on the same window, with the newest at the
            // right edge.
            QCOMPARE(x.size(), 300);
            QVERIFY(near(x.front(), 0.1, 1e-9));
            QVERIFY(near(x.back(), 30.0, 1e-9));
            QCOMPARE(chart->dataRange().xMin, 0.0);
            QVERIFY(near(chart->dataRange().xMax, 30.0, 1e-12));
        }
    }

    void periodHistogram() {
        setManualBase(1000);  // nominal period 1 ms
        shell_->start();
        // Six periods around the nominal 1 ms: two just inside the outer edges, two just outside
        // them, and two for the middle bin.
        shell_->deliverTags(tagsWithPeriods(0, {kMs + 5004, kMs + 5005, kMs - 5005, kMs - 5006, kMs, kMs - 5}));
        tab().refreshPlots();
        BarChartWidget* chart = tab().periodHistogramChart();
        QList<double> x = chart->barsXList();
        QList<double> y = chart->barsYList();
        QCOMPARE(x.size(), 1001);
        QVERIFY(near(x.front(), -5.0, 1e-12) && near(x.back(), 5.0, 1e-12));
        // A bar fills 92 percent of its bin: 10 ps are 0.01 ns, so 0.0092 ns, leaving a small gap
        // between neighbours.
        QVERIFY(near(chart->barWidthValue(), 0.0092, 1e-15));
        QCOMPARE(y.back(), 1.0);    // +5004 ps
        QCOMPARE(y.front(), 1.0);   // -5005 ps
        QCOMPARE(y[500], 2.0);      // 0 and -5 ps
        double total = 0;
        for (double h : y) total += h;
        QCOMPARE(total, 4.0);       // +5005 and -5006 ps in no bin
        // "Periods" counts the recorded errors, including the two that fall outside the range, so
        // it says 6 where the bars add up to 4.
        QCOMPARE(chart->statLineList(), (QList<QString>{"Periods: 6", "Bin: 10 ps"}));
        QCOMPARE(chart->xAxisLabel(), QStringLiteral("Period error vs base (ns)"));
        // The axis ends a fifth above the highest bar: 2 * 1.2 = 2.4.
        QVERIFY(near(chart->dataRange().yMax, 2.4, 1e-12));

        // A 1 us half-range of 1 ps bins: 10,001 bins widened to 200 ps.
        child<QDoubleSpinBox>(tab(), "histRangeSpin")->setValue(1000.0);
        child<QDoubleSpinBox>(tab(), "histBinSpin")->setValue(1.0);
        // No new tags and no refresh since the last look: the change of range and width alone
        // counts the stored errors again.
        x = chart->barsXList();
        y = chart->barsYList();
        QCOMPARE(x.size(), 10001);
        QVERIFY(near(x.front(), -1000.0, 1e-9) && near(x.back(), 1000.0, 1e-9));
        QCOMPARE(chart->dataRange().xMin, -1000.0);
        QCOMPARE(chart->dataRange().xMax, 1000.0);
        QCOMPARE(chart->statLineList().value(1), QStringLiteral("Bin: 200 ps"));
        QCOMPARE(y[5000], 2.0);  // 0 and -5 ps
        total = 0;
        for (double h : y) total += h;
        // The two errors just beyond 5 ns lie well inside 1000 ns, so now all six are counted.
        // This works because errors outside the range stay in the ring.
        QCOMPARE(total, 6.0);
    }

    void logRows() {
        QTemporaryDir logs;
        QVERIFY(logs.isValid());
        setManualBase(1000);
        // The log is started before the run, so that the row of the very first bin is in the file.
        QVERIFY(tab().startLogInDirectory(logs.path()));
        shell_->start();
        shell_->deliverTags(evenTags(0, 300 * kMs, kMs));
        tab().refreshPlots();
        // Taken while the log is still running, for use after it has been stopped.
        const QString path = tab().logFilePath();
        tab().stopLog();
        // stopLog alone does not mean the text is on disk; the file may be read only after the
        // writer has finished.
        tab().measurementLog().waitForWriter();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QList<QString> rows;
        // Header and rows have ten fields; plot snapshots have fewer.
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.startsWith('#') && line.count(',') == 9) rows.append(QString::fromUtf8(line));
        // value(0) gives an empty string when no line matched, so an empty log fails the
        // comparison and does not index past the end.
        QCOMPARE(rows.value(0), QStringLiteral("sample,time_s,channel,tags_in_bin,tag_span_s,frequency_hz,"
                                              "base_hz,drift_ppm,first_timestamp_ps,last_timestamp_ps"));
        // The header and the three bins closed at 100, 200 and 300 ms. Checking the size first
        // keeps the indexing below in range, since QCOMPARE leaves the function on failure.
        QCOMPARE(rows.size(), 4);
        // The middle of 0 to 99 ms is 0.0495 s, and the last timestamp is that of the tag at 99
        // ms, not of the closing tag at 100 ms.
        QCOMPARE(rows[1], QStringLiteral("1,0.049500000,1,100,0.099000000000,1000.000000000,1000.000000000,"
                                         "0.000000000,0,99000000000"));
        // The third bin runs from 200 to 299 ms, so its middle is 0.2495 s.
        QVERIFY(rows[3].startsWith(QStringLiteral("3,0.249500000,1,100,")));
    }
};

// Supplies main and the application object that widgets need. The moc file is included after it
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(FrequencyTabTest)
#include "test_frequency_tab.moc"
