// The multi-correlation tab on the offscreen platform, driven as the main
// window drives it: a new tab, the derived settings, the window and offset
// controls, the plots, the redraw pacing, "Auto remove offsets" and the
// configuration.

#include "BarChartWidget.hpp"
#include "MultiCorrelationTab.hpp"
#include "fake_shell.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace qarn::zandrel::gui;

namespace {

// One second in picoseconds, the unit of the tag times; kS / 10 is thus one gate of the default
// 0.1 s.
constexpr qint64 kS = 1000000000000;

// Stands still; processing costs `nsPerTag` a tag of `engine`, nothing without.
class StillClock : public MultiCorrelationClock {
public:
    // Time moves only when a test changes `ms`, so whether a redraw is due depends on the test and
    // not on the speed of the machine.
    qint64 nowMs() const override { return ms; }
    // The cost is worked out from the engine's own tag counter, so it rises while a batch is being
    // processed. At 40000 ns a tag, 1000 processed tags read as 40 ms, the same on every run.
    qint64 costNowNs() const override {
        return engine ? static_cast<qint64>(engine->processedTags()) * nsPerTag : 0;
    }
    qint64 ms = 5000;
    qint64 nsPerTag = 0;
    // Not owned. init() points it at the engine of each new tab, so it may be read only while that
    // tab lives.
    const MultiCorrelationEngine* engine = nullptr;
};

// Channels count from 0 here, while the labels and the offset spin boxes count from 1: channel 0
// is "Ch1".
UiTimeTag tag(int channel, qint64 t) { return UiTimeTag(static_cast<quint8>(channel), t); }

// Inputs ticking together every 10 ns, input i `delays[i]` ps late.
QList<UiTimeTag> ticks(const std::array<qint64, 4>& delays, int count, qint64 from = 0) {
    QList<UiTimeTag> out;
    for (int k = 0; k < count; ++k)
        for (int ch = 0; ch < 4; ++ch) out.append(tag(ch, from + k * 10000 + delays[static_cast<std::size_t>(ch)]));
    // Delays can reverse the order within a tick, and the list has to come out in time order. With
    // delays {0, 96, -200, 200}, tick 1 gives 9800 (input 2), 10000, 10096 and 10200.
    std::sort(out.begin(), out.end(), [](const UiTimeTag& a, const UiTimeTag& b) { return a.timePs < b.timePs; });
    return out;
}

// Sums all bins, so a test can ask how many lags were counted without knowing which bin took them.
quint64 total(const std::vector<quint64>& h) {
    quint64 n = 0;
    for (const quint64 c : h) n += c;
    return n;
}

// Text that is not a valid JSON object yields an empty object and no error, so a typo in a literal
// shows up only as a failed comparison later.
QJsonObject parse(const char* json) { return QJsonDocument::fromJson(json).object(); }

}  // namespace

// Qt Test calls init() before and cleanup() after each slot and each data row, so every case
// starts with a new tab at its default settings. The clock object is shared: init() resets its
// cost and engine but not `ms`, so cases should rely on steps of the time and not on its value.
class MultiCorrelationTabTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir home_;
    // Declared before the tab, which is given a pointer to it: members are destroyed in reverse
    // order, so the clock outlives the tab even if cleanup() did not run.
    StillClock clock_;
    std::unique_ptr<MultiCorrelationTab> tab_;
    std::unique_ptr<tabs_test::FakeShell> shell_;

    MultiCorrelationTab& tab() { return *tab_; }
    // Looks a control up by its object name, which makes those names part of what the tests depend
    // on. A missing name or a wrong widget type aborts the whole run with the name printed,
    // instead of handing out a null pointer.
    template <typename W>
    W* child(const QString& name) {
        W* w = tab_->findChild<W*>(name);
        if (!w) qFatal("no widget %s", qPrintable(name));
        return w;
    }
    QDoubleSpinBox* spin(const QString& name) { return child<QDoubleSpinBox>(name); }
    QCheckBox* pairCheck(int p) { return child<QCheckBox>(QStringLiteral("pairCheck%1").arg(p)); }
    // `p` is the pair index 0 to 5 and `w` the window letter: centre(4, 'B') finds "centerSpin4B",
    // whose value lands in windowCenterPs[4][1].
    QDoubleSpinBox* centre(int p, char w) { return spin(QStringLiteral("centerSpin%1%2").arg(p).arg(QChar(w))); }
    QDoubleSpinBox* width(int p, char w) { return spin(QStringLiteral("widthSpin%1%2").arg(p).arg(QChar(w))); }
    // `k` runs from 1 to 4, one more than the index in the settings: offset(2) sets offsetPs[1].
    QDoubleSpinBox* offset(int k) { return spin(QStringLiteral("offsetSpin%1").arg(k)); }
    QString status() { return child<QLabel>(QStringLiteral("statusLabel"))->text(); }

private slots:
    // Runs once, ahead of the first init(), so the home and configuration paths already lead to
    // the temporary directory when the first tab is built. Real user settings then neither
    // influence the tests nor get changed by them.
    void initTestCase() {
        QVERIFY(home_.isValid());
        qputenv("HOME", home_.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (home_.path() + "/config").toUtf8());
        QStandardPaths::setTestModeEnabled(true);
    }

    void init() {
        tab_ = std::make_unique<MultiCorrelationTab>();
        clock_.nsPerTag = 0;
        // The engine belongs to the tab, so this pointer has to be renewed after each make_unique
        // and before the clock is handed over.
        clock_.engine = &tab_->engine();
        tab_->setClock(&clock_);
        tab_->resize(1000, 700);
        shell_ = std::make_unique<tabs_test::FakeShell>(tab_.get());
    }

    // The shell was given a raw pointer to the tab, so it has to go first.
    void cleanup() {
        shell_.reset();
        tab_.reset();
    }

    void newTab() {
        QCOMPARE(tab().experimentType(), QStringLiteral("Multi correlation"));
        QCOMPARE(tab().plotWidget(), tab().histogramPlot());
        const MultiCorrelationSettings& s = tab().applied();
        QCOMPARE(s.rangePs, 500);
        QCOMPARE(s.binPs, 8);
        // Bins = 2 x range / width in whole numbers, plus one: 1000 / 8 = 125, and 126 with the
        // extra bin that starts at +500 ps.
        QCOMPARE(s.binCount, 126);
        for (int p = 0; p < 6; ++p) {
            QVERIFY(pairCheck(p)->isChecked());
            QCOMPARE(s.windowCenterPs[p][0], 0);
            QCOMPARE(s.windowCenterPs[p][1], 1000);
            // The controls and the configuration hold full widths, the applied settings half
            // widths: 0.5 ns becomes 250 ps either side of the centre.
            QCOMPARE(s.windowHalfWidthPs[p][0], 250);
            QCOMPARE(s.windowHalfWidthPs[p][1], 250);
        }
        QVERIFY(!child<QCheckBox>(QStringLiteral("offsetsEnabledCheck"))->isChecked());
        for (int k = 1; k <= 4; ++k) QVERIFY(!offset(k)->isEnabled());
        QCOMPARE(s.offsetPs, (std::array<qint64, 4>{0, 0, 0, 0}));
        // isHidden() reads the widget's own hidden flag, so the check means something even when
        // the tab itself is not on screen; isVisible() would be false then in any case.
        QVERIFY(child<QLabel>(QStringLiteral("reductionBanner"))->isHidden());
        QCOMPARE(status(), QStringLiteral("idle"));
        QVERIFY(!tab().isGateTimerActive());
        // One bit per input needed by the selected pairs; six pairs use all four inputs, 1 + 2 + 4
        // + 8 = 15.
        QCOMPARE(tab().channelMask(), 15);
        QCOMPARE(tab().engine().histogram(5).size(), std::size_t(126));

        // Six histogram series of 126 lower bin edges from -0.5 ns.
        const BarChartWidget* h = tab().histogramPlot();
        QCOMPARE(h->seriesYList().size(), 6);
        QCOMPARE(h->seriesXList().at(0).size(), 126);
        QCOMPARE(h->seriesXList().at(0).front(), -0.5);
        // The last lower edge is -0.5 + 125 x 0.008 = 0.5 ns and the second -0.5 + 0.008 = -0.492
        // ns. The tolerance takes up the rounding of such decimal steps.
        QVERIFY(qAbs(h->seriesXList().at(0).back() - 0.5) < 1e-12);
        QVERIFY(qAbs(h->seriesXList().at(0).at(1) + 0.492) < 1e-12);
        QCOMPARE(h->dataRange().xMin, -0.5);
        QCOMPARE(h->dataRange().xMax, 0.5);
        QCOMPARE(h->mainSeriesMode(), BarChartWidget::Lines);

        const QJsonObject window0 = parse(R"({"centerNs":0,"widthNs":0.5})");
        const QJsonObject window1 = parse(R"({"centerNs":1,"widthNs":0.5})");
        QJsonArray pairWindows;
        for (int p = 0; p < 6; ++p) pairWindows.append(QJsonArray{window0, window1});
        // The whole object is compared, so a key that is added, dropped or renamed fails here.
        // "windows" holds the two windows of the controls for all pairs, "pairWindows" the two of
        // each pair.
        QJsonObject want{{"pairs", QJsonArray{true, true, true, true, true, true}},
                         {"rangeNs", 0.5},
                         {"binNs", 0.008},
                         {"gateSec", 0.1},
                         {"traceHistorySec", 10.0},
                         {"rateMode", "Per interval"},
                         {"splitMode", "Vertical split"},
                         {"windows", QJsonArray{window0, window1}},
                         {"pairWindows", pairWindows},
                         {"offsetsEnabled", false},
                         {"offsetsNs", QJsonArray{0.0, 0.0, 0.0, 0.0}}};
        QCOMPARE(tab().saveConfig(), want);
    }

    // Every expected bin count is 2 x range / width, rounded down, plus one: for 0.75 ns, 1500 / 8
    // = 187 and so 188. The capped rows ask for 4 ps bins that would exceed 4001 bins (9 ns would
    // need 4501) and expect a wider bin instead.
    void derivedSettings_data() {
        QTest::addColumn<double>("rangeNs");
        QTest::addColumn<double>("binNs");
        QTest::addColumn<qint64>("rangePs");
        QTest::addColumn<qint64>("binPs");
        QTest::addColumn<int>("bins");
        QTest::newRow("default") << 0.5 << 0.008 << qint64(500) << qint64(8) << 126;
        QTest::newRow("0.75 ns") << 0.75 << 0.008 << qint64(750) << qint64(8) << 188;
        QTest::newRow("1000 ns, 0.5 ns bins") << 1000.0 << 0.5 << qint64(1000000) << qint64(500) << 4001;
        // 500 ps bins would give exactly 4001 here, yet 504 is expected: the widths in the capped
        // rows are multiples of 8 ps. 2000000 / 504 is 3968 in whole numbers, hence 3969 bins.
        QTest::newRow("1000 ns capped") << 1000.0 << 0.004 << qint64(1000000) << qint64(504) << 3969;
        QTest::newRow("9 ns capped") << 9.0 << 0.004 << qint64(9000) << qint64(8) << 2251;
        QTest::newRow("12 ns capped") << 12.0 << 0.004 << qint64(12000) << qint64(8) << 3001;
        // 16000 / 4 + 1 = 4001 bins, the largest count in the table, so the requested 4 ps stay as
        // they are.
        QTest::newRow("8 ns fits") << 8.0 << 0.004 << qint64(8000) << qint64(4) << 4001;
        // Zeros end at the lower limits of 10 ps and 4 ps: 20 / 4 + 1 = 6 bins.
        QTest::newRow("smallest") << 0.0 << 0.0 << qint64(10) << qint64(4) << 6;
    }

    void derivedSettings() {
        QFETCH(double, rangeNs);
        QFETCH(double, binNs);
        // The settings take effect inside setValue(), without an event loop. The range is
        // therefore applied with the old bin width for a moment, and only the state after both
        // calls is compared.
        spin(QStringLiteral("rangeSpin"))->setValue(rangeNs);
        spin(QStringLiteral("binSpin"))->setValue(binNs);
        QTEST(tab().applied().rangePs, "rangePs");
        QTEST(tab().applied().binPs, "binPs");
        QTEST(tab().applied().binCount, "bins");
        // The engine's histograms and the plot's X values must be resized together with the
        // settings, even though no acquisition is running.
        QCOMPARE(tab().engine().histogram(3).size(), std::size_t(tab().applied().binCount));
        QCOMPARE(tab().histogramPlot()->seriesXList().at(0).size(), tab().applied().binCount);
        QCOMPARE(tab().histogramPlot()->dataRange().xMax, static_cast<double>(tab().applied().rangePs) / 1000.0);
    }

    void windowWidthsAndOffsets() {
        width(2, 'A')->setValue(0.001);
        width(4, 'B')->setValue(0.003);
        centre(4, 'B')->setValue(-2.5);
        // Half of an odd width rounds up: 1 ps gives 1 and 3 ps gives 2. A 1 ps window therefore
        // does not shrink to a half width of zero.
        QCOMPARE(tab().applied().windowHalfWidthPs[2][0], 1);
        QCOMPARE(tab().applied().windowHalfWidthPs[4][1], 2);
        QCOMPARE(tab().applied().windowCenterPs[4][1], -2500);

        offset(2)->setValue(1.25);
        offset(4)->setValue(-0.5);
        // Offsets typed in while the check box is off must not reach the applied settings; ticking
        // it brings them in, and unticking sets the applied ones back to zero while the spin box
        // keeps 1.25.
        QCOMPARE(tab().applied().offsetPs, (std::array<qint64, 4>{0, 0, 0, 0}));
        auto* enabled = child<QCheckBox>(QStringLiteral("offsetsEnabledCheck"));
        enabled->setChecked(true);
        for (int k = 1; k <= 4; ++k) QVERIFY(offset(k)->isEnabled());
        QCOMPARE(tab().applied().offsetPs, (std::array<qint64, 4>{0, 1250, 0, -500}));
        enabled->setChecked(false);
        QCOMPARE(tab().applied().offsetPs, (std::array<qint64, 4>{0, 0, 0, 0}));
        QCOMPARE(offset(2)->value(), 1.25);
        QVERIFY(!offset(2)->isEnabled());
    }

    void applyWindowsToAllPairs() {
        spin(QStringLiteral("allCenterSpinA"))->setValue(2.0);
        spin(QStringLiteral("allWidthSpinB"))->setValue(0.1);
        // The controls for all pairs are only a template: until the button is pressed, no pair may
        // change.
        for (int p = 0; p < 6; ++p) {
            QCOMPARE(centre(p, 'A')->value(), 0.0);
            QCOMPARE(tab().applied().windowCenterPs[p][0], 0);
        }
        child<QPushButton>(QStringLiteral("applyAllButton"))->click();
        for (int p = 0; p < 6; ++p) {
            QCOMPARE(centre(p, 'A')->value(), 2.0);
            QCOMPARE(width(p, 'B')->value(), 0.1);
            // The button copies all four template values, including the two not touched here; the
            // template centre of window B still stands at its default of 1 ns.
            QCOMPARE(centre(p, 'B')->value(), 1.0);
            QCOMPARE(tab().applied().windowCenterPs[p][0], 2000);
            QCOMPARE(tab().applied().windowHalfWidthPs[p][1], 50);
        }
    }

    void splitOrientation() {
        auto* split = child<QComboBox>(QStringLiteral("splitModeCombo"));
        QCOMPARE(tab().plotSplitterWidget()->orientation(), Qt::Vertical);
        split->setCurrentIndex(1);
        QCOMPARE(tab().plotSplitterWidget()->orientation(), Qt::Horizontal);
        // Turning the splitter must not reorder its cells: the trace stays second.
        QCOMPARE(tab().plotSplitterWidget()->indexOf(tab().traceCellWidget()), 1);
        split->setCurrentIndex(0);
        QCOMPARE(tab().plotSplitterWidget()->orientation(), Qt::Vertical);
    }

    void plotsOfTheSelection() {
        for (int p = 0; p < 6; ++p) pairCheck(p)->setChecked(false);
        // With nothing ticked, the selection falls back to pair 0, so the plots keep a series and
        // the mask keeps bits 1 + 2 = 3 for inputs 0 and 1.
        QCOMPARE(tab().selectedPairs(), QList<int>{0});
        QCOMPARE(tab().channelMask(), 3);
        const BarChartWidget* h = tab().histogramPlot();
        QCOMPARE(h->seriesNameList(), QList<QString>{QStringLiteral("C 1-2")});
        QCOMPARE(h->seriesColorList().at(0), QColor(QStringLiteral("#409cff")));
        // The top of the Y axis is the highest value times 1.15, and an empty plot is scaled as if
        // that value were 1. The later cases follow the same rule: 2 gives 2.3 and 10 gives 11.5.
        QCOMPARE(h->dataRange().yMax, 1.15);
        const BarChartWidget* t = tab().tracePlot();
        QCOMPARE(t->seriesNameList(), (QList<QString>{QStringLiteral("C 1-2 A"), QStringLiteral("C 1-2 B")}));
        QCOMPARE(t->seriesColorList().at(1), QColor(QStringLiteral("#409cff")).lighter(140));
        QCOMPARE(t->dataRange().yMax, 1.15);

        // With no pair ticked nothing is counted.
        shell_->start();
        // These two tags have lag 0 and would count in pair 0. The fallback to that pair serves
        // the display only, so its histogram has to stay empty.
        shell_->deliverTags({tag(0, 0), tag(1, 0)});
        for (int p = 0; p < 6; ++p) QCOMPARE(total(tab().engine().histogram(p)), quint64(0));
        shell_->stop();

        pairCheck(0)->setChecked(true);
        pairCheck(5)->setChecked(true);
        QCOMPARE(t->seriesNameList(), (QList<QString>{QStringLiteral("C 1-2 A"), QStringLiteral("C 1-2 B"),
                                                      QStringLiteral("C 3-4 A"), QStringLiteral("C 3-4 B")}));
        // Series run pair by pair, window A before window B, so index 2 is the first series of the
        // second selected pair.
        QCOMPARE(t->seriesColorList().at(2), QColor(QStringLiteral("#e6d264")));
        QCOMPARE(h->seriesNameList(), (QList<QString>{QStringLiteral("C 1-2"), QStringLiteral("C 3-4")}));
    }

    // Three seconds of samples in a 10 s trace window: X runs 0..10 s, the
    // samples sit at the running sum of their gate lengths; the Y title
    // follows the Y value setting.
    void traceAxes() {
        child<QComboBox>(QStringLiteral("rateModeCombo"))->setCurrentIndex(1);
        QCOMPARE(tab().tracePlot()->yAxisLabel(), QStringLiteral("Window events / s"));
        shell_->start();
        // A gate closes when a tag at or beyond its end arrives. The 31 deliveries, 0.1 s apart,
        // therefore close 30 gates and leave the last one open: 30 samples from 62 tags.
        for (int g = 0; g <= 30; ++g) shell_->deliverTags({tag(0, g * kS / 10), tag(1, g * kS / 10)});
        shell_->stop();  // redraws
        const BarChartWidget* t = tab().tracePlot();
        QCOMPARE(t->seriesXList().at(0).size(), 30);
        QVERIFY(qAbs(t->seriesXList().at(0).back() - 3.0) < 1e-9);
        // Each pair of tags has lag 0, which lies in window A (0 +- 250 ps) and not in window B
        // around 1 ns.
        QCOMPARE(t->seriesYList().at(0).front(), 10.0);  // one lag per 0.1 s gate, per second
        QCOMPARE(t->dataRange().xMin, 0.0);
        QCOMPARE(t->dataRange().xMax, 10.0);
        QCOMPARE(t->dataRange().yMax, 11.5);
        child<QComboBox>(QStringLiteral("rateModeCombo"))->setCurrentIndex(0);
        QCOMPARE(t->yAxisLabel(), QStringLiteral("Window events / interval"));
        QCOMPARE(t->seriesYList().at(0).front(), 10.0);  // recorded samples keep their unit
        QCOMPARE(status(), QStringLiteral("stopped after 30 trace sample(s), 62 tag(s)"));
    }

    // Plots redraw at most every 100 ms of the redraw clock, however many
    // gates the batches close; the status follows every batch.
    void redrawPacing() {
        spin(QStringLiteral("gateSpin"))->setValue(0.001);
        shell_->start();
        QCOMPARE(status(), QStringLiteral("acquiring multi-channel correlations..."));
        shell_->deliverTags({tag(0, 0), tag(1, 0)});
        // One batch has to close all 600 s / 1 ms = 600000 gates, the silent ones included.
        shell_->deliverTags({tag(0, 600 * kS), tag(1, 600 * kS)});  // ten silent minutes
        QCOMPARE(tab().engine().gateCount(), quint64(600000));
        QCOMPARE(status(), QStringLiteral("sample 600000   gate 0.001 s   processed 4 tag(s)"));
        // The clock has not moved since the start, so the trace plot is still empty although the
        // engine already holds samples.
        QVERIFY(tab().tracePlot()->seriesYList().at(0).isEmpty());
        QCOMPARE(total(tab().engine().histogram(0)), quint64(2));
        QCOMPARE(tab().histogramPlot()->dataRange().yMax, 1.15);  // not redrawn yet

        // Moving the clock draws nothing by itself; the next batch finds the redraw due. Its lone
        // tag on input 2 leaves pair 0 with two counts at lag 0, so the axis ends at 2 x 1.15 =
        // 2.3.
        clock_.ms += 100;
        shell_->deliverTags({tag(2, 600 * kS + 5)});
        const BarChartWidget* t = tab().tracePlot();
        QVERIFY(!t->seriesYList().at(0).isEmpty());
        QVERIFY(t->seriesYList().at(0).size() <= 4 * 4096);
        // The 10 s history holds 10 s / 1 ms = 10000 of the 600000 samples.
        QCOMPARE(tab().engine().traceIntervals().size(), std::size_t(10000));
        QCOMPARE(tab().histogramPlot()->dataRange().yMax, 2.3);
        shell_->stop();
    }

    // A change while running empties the histograms and tag buffers, drops
    // the window counts of the gate in progress and keeps the traces.
    void changeWhileRunning() {
        shell_->start();
        shell_->deliverTags({tag(0, 0), tag(1, 0)});
        // A tag exactly at 0.1 s belongs to the next gate: it closes the first one and its lag is
        // counted in the second. So one gate is finished and one count is pending when the bin
        // width changes.
        shell_->deliverTags({tag(0, kS / 10), tag(1, kS / 10)});
        QCOMPARE(tab().engine().gateCount(), quint64(1));
        QCOMPARE(tab().engine().windowCount(0, 0), quint64(1));
        spin(QStringLiteral("binSpin"))->setValue(0.016);
        QCOMPARE(total(tab().engine().histogram(0)), quint64(0));
        QCOMPARE(tab().engine().channelTags(0).size(), std::size_t(0));
        QCOMPARE(tab().engine().windowCount(0, 0), quint64(0));
        QVERIFY(!tab().engine().gateOpen());
        // The finished gate's sample survives the change; only the pending count is lost.
        QCOMPARE(tab().engine().windowTrace(0, 0).size(), std::size_t(1));
        shell_->stop();
    }

    void pauseResumeAndReset() {
        shell_->start();
        shell_->deliverTags({tag(0, 0), tag(1, 0)});
        shell_->pause();
        // The histogram outlives the pause, but the open gate and its window counts do not.
        shell_->start();  // resumes
        QVERIFY(!tab().engine().gateOpen());
        QCOMPARE(tab().engine().windowCount(0, 0), quint64(0));
        QCOMPARE(total(tab().engine().histogram(0)), quint64(1));
        // Its lag to the tag at 0 would be 100 ps, well inside the +-500 ps range, so an unchanged
        // total shows that the buffers were emptied. The tag itself is still processed, as the
        // third.
        shell_->deliverTags({tag(1, 100)});  // its partner of before the pause is gone
        QCOMPARE(total(tab().engine().histogram(0)), quint64(1));
        QCOMPARE(tab().engine().processedTags(), quint64(3));
        shell_->reset();
        QCOMPARE(status(), QStringLiteral("cleared"));
        QCOMPARE(tab().engine().processedTags(), quint64(0));
        QCOMPARE(total(tab().engine().histogram(0)), quint64(0));
        shell_->stop();
    }

    // Thinned counts say they are estimates: the banner and both plots' y labels.
    void bannerShowsThinning() {
        shell_->start();
        QList<UiTimeTag> big;
        // The four inputs take turns, one tag every 1000 ps, so neighbours up to 500 ps apart do
        // not occur and the batch spans 24 us.
        for (int i = 0; i < 24001; ++i) big.append(tag(i % 4, qint64(i) * 1000));
        shell_->deliverTags(big);
        auto* banner = child<QLabel>(QStringLiteral("reductionBanner"));
        QVERIFY(banner->isHidden());  // free to pair: nothing thinned
        QVERIFY(!tab().histogramPlot()->yAxisLabel().contains(QStringLiteral("estimated")));

        // At this price the 24001 tags would cost 960 ms, while 40 ms pay for only 1000 of them,
        // so the engine has to thin the batch.
        clock_.nsPerTag = 40000;  // 40 us a tag: a batch gets 40 ms' worth
        // Moves the batch on by 100 us, past the 24 us of the first one, so that time keeps
        // running forward between the deliveries.
        for (UiTimeTag& t : big) t.timePs += 100000000;
        shell_->deliverTags(big);
        QVERIFY(!banner->isHidden());
        QVERIFY(banner->text().startsWith(QStringLiteral("Data reduction active: using a bounded tag sample")));
        QVERIFY(banner->text().contains(QStringLiteral(" of the tag time")));
        const QString note = tab().engine().estimateNote();
        QVERIFY(note.startsWith(QStringLiteral("estimated from 1/")));
        QVERIFY(banner->text().endsWith(QStringLiteral(" Counts are %1.").arg(note)));
        // The clock stands still, so no redraw is due; the plots are rendered by hand to pick up
        // the new labels.
        tab().renderHistogram();
        tab().renderTrace();
        QCOMPARE(tab().histogramPlot()->yAxisLabel(), QStringLiteral("Pairs / bin, ") + note);
        QCOMPARE(tab().tracePlot()->yAxisLabel(), QStringLiteral("Window events / interval, ") + note);
        shell_->reset();
        QVERIFY(banner->isHidden());
        shell_->stop();
    }

    // Inputs at fixed delays (multiples of the 8 ps quantum): one press moves
    // every selected peak to within half a bin of zero lag (each peak is taken
    // at the centre of its bin).
    void autoRemoveOffsets() {
        auto* button = child<QPushButton>(QStringLiteral("autoRemoveOffsetsButton"));
        // Without data the press may only report; it must not switch the offsets on.
        button->click();
        QCOMPARE(status(), QStringLiteral("run correlation data before auto offset removal"));
        QVERIFY(!child<QCheckBox>(QStringLiteral("offsetsEnabledCheck"))->isChecked());

        // Stale values in the disabled spin boxes: offsets are off, so the
        // histograms were taken without them.
        offset(2)->setValue(5.0);
        offset(3)->setValue(-7.0);
        // The ticks are 10 ns apart and the delays differ by at most 400 ps, so within the +-500
        // ps range only tags of the same tick pair up, and every pair of inputs has a single lag.
        const std::array<qint64, 4> delays{0, 96, -200, 200};
        shell_->start();
        shell_->deliverTags(ticks(delays, 200));
        button->click();
        QVERIFY(child<QCheckBox>(QStringLiteral("offsetsEnabledCheck"))->isChecked());
        // Lag 96 falls into bin 74, [92, 100) ps, whose centre is 96, so input 1 gets -96. Input 0
        // is the reference and stays at 0, and the stale 5 and -7 ns leave no trace.
        QCOMPARE(tab().applied().offsetPs, (std::array<qint64, 4>{0, -96, 200, -200}));
        QCOMPARE(status(), QStringLiteral("applied offsets: Ch1 0.000 ns, Ch2 -0.096 ns, Ch3 0.200 ns, Ch4 -0.200 ns"));
        for (int p = 0; p < 6; ++p) QCOMPARE(total(tab().engine().histogram(p)), quint64(0));

        // Starts one second later, so the new tags follow those already delivered.
        shell_->deliverTags(ticks(delays, 200, kS));
        for (int p = 0; p < 6; ++p) {
            const auto [a, b] = MultiCorrelationTab::pairChannels(p);
            // A lag is the second input's time minus the first's, each with its offset added. For
            // inputs 1 and 2 it is (-200 + 200) - (96 - 96) = 0.
            const qint64 lag = delays[b] + tab().applied().offsetPs[b] - delays[a] - tab().applied().offsetPs[a];
            QVERIFY2(lag >= -4 && lag < 4, qPrintable(QString::number(lag)));
            const std::vector<quint64>& h = tab().engine().histogram(p);
            QCOMPARE(h[62] + h[63], quint64(200));  // the bins [-4, 4) and [4, 12) ps
        }
        // Applying clears the histograms: a second press without new data
        // finds nothing to fit.
        button->click();
        QVERIFY(status().startsWith(QStringLiteral("applied offsets: ")));
        button->click();
        QCOMPARE(status(), QStringLiteral("run correlation data before auto offset removal"));
        shell_->stop();
    }

    // A selected pair whose lags spread over the range has no clear peak:
    // it is left out of the fit, its input keeps its offset, and the status
    // names it.
    void autoRemoveNamesPairsWithoutPeak() {
        // Leaves pairs 0 and 1 selected, which link inputs 1 and 2 to input 0 independently of
        // each other.
        for (int p = 2; p < 6; ++p) pairCheck(p)->setChecked(false);
        shell_->start();
        QList<UiTimeTag> tags;
        for (int k = 0; k < 200; ++k) {
            const qint64 t = k * 10000;
            // 7919 and 800 share no factor, so the 200 lags of input 2 are all different and
            // spread over -400 to 399 ps; k = 1 gives 719 - 400 = 319. Input 1 keeps a sharp peak
            // at 96 ps.
            tags << tag(0, t) << tag(1, t + 96) << tag(2, t + (k * 7919) % 800 - 400);
        }
        std::sort(tags.begin(), tags.end(), [](const UiTimeTag& a, const UiTimeTag& b) { return a.timePs < b.timePs; });
        shell_->deliverTags(tags);
        child<QPushButton>(QStringLiteral("autoRemoveOffsetsButton"))->click();
        QCOMPARE(status(), QStringLiteral("applied offsets: Ch1 0.000 ns, Ch2 -0.096 ns, Ch3 0.000 ns, Ch4 0.000 ns "
                                          "(no clear peak in C 1-3, left out)"));
        QCOMPARE(tab().applied().offsetPs, (std::array<qint64, 4>{0, -96, 0, 0}));
        shell_->stop();
    }

    // A corrected offset adds to the one in force: with offsets on, the spin
    // value.
    void autoRemoveAddsToOffsetsInForce() {
        child<QCheckBox>(QStringLiteral("offsetsEnabledCheck"))->setChecked(true);
        offset(2)->setValue(1.0);
        // Only pair 0 stays selected, so the correction of input 1 depends on a single peak.
        pairCheck(1)->setChecked(false);
        pairCheck(2)->setChecked(false);
        for (int p = 3; p < 6; ++p) pairCheck(p)->setChecked(false);
        shell_->start();
        // Input 1 tags 1 ns late get the 1 ns offset: they sit 104 ps after input 0.
        shell_->deliverTags(ticks({0, 104 - 1000, 0, 0}, 100));
        child<QPushButton>(QStringLiteral("autoRemoveOffsetsButton"))->click();
        // The raw lag of -896 ps becomes 104 with the 1000 ps offset, the centre of bin [100,
        // 108). The correction of -104 is added to the offset in force: 1000 - 104 = 896 ps.
        QCOMPARE(offset(2)->value(), 0.896);
        QCOMPARE(tab().applied().offsetPs[1], 896);
        shell_->stop();
    }

    void configurationRoundTrip() {
        // Each value set below differs from its default, so a key that is not saved or not loaded
        // leaves a visible difference.
        pairCheck(2)->setChecked(false);
        spin(QStringLiteral("rangeSpin"))->setValue(3.5);
        spin(QStringLiteral("binSpin"))->setValue(0.024);
        spin(QStringLiteral("gateSpin"))->setValue(0.25);
        spin(QStringLiteral("traceHistorySpin"))->setValue(42.5);
        child<QComboBox>(QStringLiteral("rateModeCombo"))->setCurrentIndex(1);
        child<QComboBox>(QStringLiteral("splitModeCombo"))->setCurrentIndex(1);
        spin(QStringLiteral("allCenterSpinB"))->setValue(-3.0);
        centre(3, 'A')->setValue(0.75);
        width(5, 'B')->setValue(2.125);
        child<QCheckBox>(QStringLiteral("offsetsEnabledCheck"))->setChecked(true);
        offset(4)->setValue(-12.5);
        const QJsonObject saved = tab().saveConfig();

        MultiCorrelationTab other;
        other.loadConfig(saved);
        QCOMPARE(other.saveConfig(), saved);
        QCOMPARE(other.applied().rangePs, 3500);
        QCOMPARE(other.applied().windowCenterPs[3][0], 750);
        // The template centre of -3 ns was set without pressing the button. Loading must restore
        // it as a template only and leave window B of this pair at 1 ns.
        QCOMPARE(other.applied().windowCenterPs[3][1], 1000);
        QCOMPARE(other.applied().offsetPs[3], -12500);
        QCOMPARE(other.plotSplitterWidget()->orientation(), Qt::Horizontal);
    }

    void malformedConfiguration() {
        MultiCorrelationTab t;
        const QJsonObject before = t.saveConfig();
        // Keys that are absent leave their settings alone, so an empty object changes nothing.
        t.loadConfig({});
        QCOMPARE(t.saveConfig(), before);

        t.loadConfig(parse(R"({"rangeNs":"wide","binNs":0.002,"gateSec":120,"traceHistorySec":12.34,
                               "pairs":[false,false,false],"rateMode":"Per minute","splitMode":"Horizontal split",
                               "windows":[{"centerNs":2,"widthNs":1}],"offsetsEnabled":true,"offsetsNs":[0.5],
                               "pairWindows":"none","unknown":1})"));
        const QJsonObject after = t.saveConfig();
        // Text in place of a number does not count as absent: the range ends at its lower limit of
        // 0.01 ns and not at the default 0.5. Numbers out of range go to the nearest limit, as
        // 0.002 to 0.004 and 120 to 60.
        QCOMPARE(after["rangeNs"].toDouble(), 0.01);
        QCOMPARE(after["binNs"].toDouble(), 0.004);
        QCOMPARE(after["gateSec"].toDouble(), 60.0);
        // The history keeps one decimal, so 12.34 is stored as 12.3.
        QCOMPARE(after["traceHistorySec"].toDouble(), 12.3);
        // A short list sets only the entries it has; pairs 3 to 5 stay ticked.
        QCOMPARE(after["pairs"].toArray(), (QJsonArray{false, false, false, true, true, true}));
        QCOMPARE(after["rateMode"].toString(), QStringLiteral("Per interval"));
        QCOMPARE(t.plotSplitterWidget()->orientation(), Qt::Horizontal);
        for (int p = 0; p < 6; ++p) {
            const QJsonArray w = after["pairWindows"].toArray().at(p).toArray();
            // "pairWindows" is not a list here, so "windows" supplies every pair. It describes
            // window A only, and window B keeps 1 ns and 0.5 ns.
            QCOMPARE(w.at(0).toObject(), parse(R"({"centerNs":2,"widthNs":1})"));
            QCOMPARE(w.at(1).toObject(), parse(R"({"centerNs":1,"widthNs":0.5})"));
        }
        QCOMPARE(after["windows"].toArray().at(0).toObject(), parse(R"({"centerNs":2,"widthNs":1})"));
        QCOMPARE(after["offsetsEnabled"].toBool(), true);
        QCOMPARE(after["offsetsNs"].toArray(), (QJsonArray{0.5, 0.0, 0.0, 0.0}));
        QCOMPARE(t.applied().offsetPs[0], 500);

        // "windows" then "pairWindows": each pair ends with the values of
        // "pairWindows" for the windows it lists.
        t.loadConfig(parse(R"({"windows":[{"centerNs":4},{"widthNs":3}],
                               "pairWindows":[[{"centerNs":-1}],[],[{"widthNs":0.25},{"centerNs":7}]],
                               "pairs":[1,"yes"]})"));
        const QJsonArray pw = t.saveConfig()["pairWindows"].toArray();
        // This load builds on the one before: the centre comes from "pairWindows", while the width
        // of 1 is left from the first load, as neither list gives window A a width for this pair.
        QCOMPARE(pw.at(0).toArray().at(0).toObject(), parse(R"({"centerNs":-1,"widthNs":1})"));
        QCOMPARE(pw.at(1).toArray().at(0).toObject(), parse(R"({"centerNs":4,"widthNs":1})"));
        QCOMPARE(pw.at(2).toArray().at(0).toObject(), parse(R"({"centerNs":4,"widthNs":0.25})"));
        // Merging goes field by field: the centre 7 comes from this pair's own entry and the width
        // 3 from "windows". Pair 5, which is not listed, takes over "windows" alone.
        QCOMPARE(pw.at(2).toArray().at(1).toObject(), parse(R"({"centerNs":7,"widthNs":3})"));
        QCOMPARE(pw.at(5).toArray().at(1).toObject(), parse(R"({"centerNs":1,"widthNs":3})"));
        QCOMPARE(t.saveConfig()["pairs"].toArray().at(0).toBool(), false);  // 1 is no boolean
    }
};

// Supplies main() and the application object that widgets need. The .moc file has to be included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(MultiCorrelationTabTest)
#include "test_multicorrelation_tab.moc"
