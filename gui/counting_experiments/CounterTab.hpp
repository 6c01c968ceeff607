#pragma once
// The counter tab: counts per input and gate, from the instrument's counter
// gates or from software gates cut on tag time (counted on the capture's
// side over every tag while a capture feeds the tab's tally; the display
// share only draws), as a live trace, an optional
// count histogram, running statistics and maximum markers, one log row per
// gate, and with coincidence traces the pair coincidence rates per gate.
//
// Taking a sample costs the same whatever the kept history; the charts,
// statistics and status line are redrawn on a short timer (about 25 per
// second, further apart when a redraw itself is slow), so a stream of 1 ms
// gates does not redraw a thousand times a second. GUI thread only.
//
// Sources: CounterTab.cpp (controls, settings, configuration, life),
// CounterTabSamples.cpp (samples, statistics, tag gates),
// CounterTabRender.cpp (trace, histogram, coincidence trace).

#include "CoincidenceTabEngine.hpp"
#include "CounterTabModel.hpp"
#include "ExperimentTab.hpp"
#include "GateTally.hpp"
#include "LostStretches.hpp"

#include <QColor>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <utility>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QSplitter;

namespace qarn::zandrel::gui {

class BarChartWidget;
class StatusLine;

class CounterTab : public ExperimentTab {
    Q_OBJECT

public:
    static constexpr int kRedrawMs = 40;
    // Longer series are reduced to their envelope for drawing.
    static constexpr qsizetype kMaxDrawnPoints = 4096;
    // Log rows of one batch are handed to the log in pieces of this many.
    static constexpr qsizetype kPendingRowsLimit = 4096;

    explicit CounterTab(QWidget* parent = nullptr);
    ~CounterTab() override;

    QString experimentType() const override;
    void onStart() override;
    void onStop() override;
    void onResume() override;
    void resetMeasurement() override;
    BarChartWidget* plotWidget() const override;
    QJsonObject saveConfig() const override;
    void loadConfig(const QJsonObject& config) override;
    QList<QString> logCsvHeader() const override;
    std::shared_ptr<StreamTally> streamTally() const override { return tally; }

    double gateSeconds() const;
    quint8 channelMask() const;
    QList<int> selectedChannels() const;
    bool coincidenceEnabled() const;
    qint64 tagGateDurationPs() const;
    QList<int> selectedCoincidencePairs() const;
    static QString pairLabel(int pair);
    static QPair<int, int> pairChannels(int pair);
    static QColor channelColor(int position);
    static QColor pairColor(int pair);

    int historyLimit() const;
    int coincidenceHistoryLimit() const;

    void updateYAxisControls();
    void updateHistogramUi();
    void updateTracePlot();
    void renderCountTrace();
    void renderCountHistogram();
    void updateStats();
    void updateMaxMarkers();
    void resizeHistories();
    void resetMax();
    void resetCounters();
    void applyCoincidenceSettings();
    void resetCoincidenceCounters();
    void updateCoincidenceUi();
    void trimCoincidenceHistory();
    void updateCoincidenceTracePlot();

    // Draws everything now (otherwise done on the redraw timer).
    void refreshDisplay();

    // Read access for tests and tools.
    quint64 samples() const { return sampleCount; }
    double elapsed() const { return elapsedSeconds; }
    std::size_t keptSamples() const { return gateHistory.size(); }
    std::size_t keptCoincidenceGates() const { return coincidenceGateHistory.size(); }
    const std::deque<quint64>& countsOf(int input) const { return countHistory[input]; }
    const std::deque<double>& coincidenceRatesOf(int pair) const { return coincidenceRateHistory[pair]; }
    quint64 maxCountOf(int input) const { return maxCount[input]; }
    const CounterRunningStats& statistics() const { return stats; }
    const CoincidenceGateCutter& tagGates() const { return gates; }
    // The wall clock (monotonic, ms) that bounds how far tag time may run
    // ahead before a step counts as a time jump (see CoincidenceGateCutter);
    // empty: no bound. Tests and benchmarks that feed tag time faster than
    // it passes set their own.
    void setWallClock(std::function<qint64()> ms);
    // The gates the capture counted over every tag since the last take go
    // into the samples (done on a short timer and with every batch while a
    // capture feeds the tally).
    void takeCaptureGates();
    QString statusText() const;
    QString statsText() const;
    bool redrawPending() const { return redrawTimer.isActive(); }
    BarChartWidget* traceChart() const { return tracePlot; }
    BarChartWidget* histogramChart() const { return histogramPlot; }
    BarChartWidget* coincidenceChart() const { return coincidencePlot; }

public slots:
    void onCounterSample(const qarn::zandrel::gui::UiCounterSample& sample);
    void onTagsBatch(const QList<qarn::zandrel::gui::UiTimeTag>& tags) override;
    void onSettingsChanged();
    void onCoincidenceEnableChanged(bool enabled);

private:
    struct LastSample {
        bool valid = false;
        bool fromTagGate = false;
        double gateSeconds = 0.0;
        quint64 total = 0;
        double liveSumHz = 0.0;
        quint64 coincidences = 0;
    };

    // One sample taken into histories, statistics, maxima and the log.
    // lostTags: the capture left tags out within the gate (not counted in
    // the statistics, marked in the log).
    void takeSample(const quint64 (&counts)[4], quint64 total, quint32 periodCycles, double gateSeconds,
                    bool lostTags = false);
    // A tag gate starting at startPs; lostTags: the capture left tags of it
    // out of what was counted. lostPs: the gate's time stream breaks lost,
    // as the capture's tally measured it; negative: taken from the breaks
    // the display batches marked.
    void publishTagGate(const CoincidenceCounter::Counts& values, double gateSeconds, qint64 startPs,
                        bool lostTags, qint64 lostPs = -1);
    void publishEmptyTagGates(quint64 count, double gateSeconds, qint64 startPs, bool lostTags);
    void recordCoincidenceGate(const CoincidenceCounter::Counts& values, double gateSeconds);
    void pushSample(double gateSeconds, const quint64 (&counts)[4]);
    void popOldestSample();
    void clearSampleHistories();
    void pushCoincidenceGate(double gateSeconds, const CoincidenceCounter::Counts& values);
    void popOldestCoincidenceGate();
    void clearCoincidenceHistories();
    void scheduleRedraw();
    void flushPendingLogRows();
    void readWindows(qint64 (&windows)[6]) const;
    void readOffsets(qint64 (&offsets)[4]) const;
    void restartSoftwareCounting();
    void setStatusForLastSample();
    QString streamNotes() const;
    // A gate of g seconds starting at startPs, less what stream breaks lost
    // inside it: the time its rates divide by.
    double measuredGateSeconds(double g, qint64 startPs);
    // The tally takes the counting steps the local gates take.
    bool captureCounts() const { return tally->attached(); }
    void startTallyPolling();
    bool binsMode() const;
    bool rateMode() const;

    // ---- controls ----------------------------------------------------------------
    QCheckBox* channelBoxes[4] = {};
    QDoubleSpinBox* integrationSpin = nullptr;
    QComboBox* rateModeCombo = nullptr;
    QCheckBox* coincidenceEnableBox = nullptr;
    QGroupBox* coincidenceGroup = nullptr;
    QDoubleSpinBox* globalWindowSpin = nullptr;
    QPushButton* applyWindowsButton = nullptr;
    QDoubleSpinBox* pairWindowSpins[6] = {};
    QCheckBox* offsetsEnableBox = nullptr;
    QDoubleSpinBox* offsetSpins[4] = {};
    QCheckBox* pairBoxes[6] = {};
    QComboBox* plotSplitCombo = nullptr;
    QDoubleSpinBox* coincidenceHistorySpin = nullptr;
    QCheckBox* showHistogramBox = nullptr;
    QComboBox* historyModeCombo = nullptr;
    QSpinBox* historyBinsSpin = nullptr;
    QDoubleSpinBox* timeWindowSpin = nullptr;
    QComboBox* yAxisModeCombo = nullptr;
    QDoubleSpinBox* yMinSpin = nullptr;
    QDoubleSpinBox* yMaxSpin = nullptr;
    StatusLine* statusLabel = nullptr;
    QCheckBox* statsBox = nullptr;
    StatusLine* statsLabel = nullptr;
    QCheckBox* maxMarkersBox = nullptr;
    QPushButton* resetMaxButton = nullptr;
    BarChartWidget* tracePlot = nullptr;
    BarChartWidget* histogramPlot = nullptr;
    BarChartWidget* coincidencePlot = nullptr;
    QWidget* histogramPanel = nullptr;
    QWidget* coincidencePanel = nullptr;
    QSplitter* plotSplitter = nullptr;

    // ---- state -------------------------------------------------------------------
    std::deque<quint64> countHistory[4];
    std::deque<double> gateHistory;
    quint64 sampleCount = 0;
    double elapsedSeconds = 0.0;
    double appliedGateSeconds = 0.1;
    CounterRunningStats stats;  // in place of sums and sums of squares
    quint64 maxCount[4] = {0, 0, 0, 0};
    double maxRate[4] = {0, 0, 0, 0};
    // The software gates: ordering across batches, the coincidence counter,
    // the snapshot at the last closed gate and the open gate's bounds.
    CoincidenceGateCutter gates;
    // The same gates counted by the capture over every tag (used instead of
    // `gates` while a capture feeds it), polled by tallyTimer.
    std::shared_ptr<GateTally> tally = std::make_shared<GateTally>();
    std::function<qint64()> wallClock = &CoincidenceGateCutter::steadyClockMs;
    QTimer tallyTimer;
    std::vector<GateTally::Gate> tallyGates;
    // Stream breaks in the tags (marked streamBreakBefore): the stretches
    // of tag time they lost that no published gate has passed yet, from
    // the newest tag before each to the marked one; their count and total.
    LostStretches lostTime;
    qint64 newestTagPs = 0;
    bool haveNewestTag = false;
    quint64 streamBreaksSeen = 0;
    std::deque<double> coincidenceGateHistory;
    std::deque<double> coincidenceRateHistory[6];

    // The coincidence settings the counting runs with (ps), to tell a change
    // that restarts counting from one that only redraws.
    qint64 appliedWindowsPs[6] = {0, 0, 0, 0, 0, 0};
    qint64 appliedOffsetsPs[4] = {0, 0, 0, 0};
    // Summaries of the kept histories for drawing long ones: per input the
    // counts and the rates (count / gate), the gate widths, the values'
    // distribution for the histogram; and the same for the coincidence trace.
    BlockEnvelope countEnvelope[4];
    BlockEnvelope rateEnvelope[4];
    BlockEnvelope widthEnvelope;
    ValueCounts countValues[4];
    ValueCounts gateValues;
    BlockEnvelope coincidenceRateEnvelope[6];
    BlockEnvelope coincidenceWidthEnvelope;

    // Inputs the software gates take (bit n = input n): all four with
    // coincidence traces, else the selected ones.
    quint8 gateInputMask = 15;
    LastSample last;
    QTimer redrawTimer;
    int redrawIntervalMs = kRedrawMs;
    QList<QList<QString>> pendingLogRows;
    bool inBatch = false;
    bool loading = false;
    bool constructed = false;
};

}  // namespace qarn::zandrel::gui
