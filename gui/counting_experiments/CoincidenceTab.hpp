#pragma once
// The coincidence tab: singles and pair, triple and fourfold coincidences per
// gate, from the instrument's engine (one sample per gate) or counted from
// the tag stream. Gates are published as they close; the table, bars and
// trace are redrawn at most every kRedrawMs, so a long stretch of elapsed
// gates costs no more than their sums.

#include "CoincidenceTabEngine.hpp"
#include "GateTally.hpp"
#include "ExperimentTab.hpp"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <utility>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSplitter;
class QTableWidget;

namespace qarn::zandrel::gui {

class BarChartWidget;
class StatusLine;

class CoincidenceTab : public ExperimentTab {
    Q_OBJECT

public:
    static constexpr int kRedrawMs = 40;
    // Most points per pair series the trace is handed (an envelope beyond).
    static constexpr std::size_t kMaxTracePoints = 4000;

    explicit CoincidenceTab(QWidget* parent = nullptr);
    ~CoincidenceTab() override;

    QString experimentType() const override;
    void onStart() override;
    void onStop() override;
    void onResume() override;
    void resetMeasurement() override;
    BarChartWidget* plotWidget() const override;
    QJsonObject saveConfig() const override;
    void loadConfig(const QJsonObject& config) override;
    QList<QString> logCsvHeader() const override;

    double gateSeconds() const;
    qint64 gateDurationPs() const;
    QList<qint64> pairWindowPs() const;
    QList<qint64> offsetPs() const;
    bool hardwareModeSelected() const;
    bool hardwareSettingsSupported() const;
    bool requiresTagStreaming() const;

    void setAcquisitionSettingsEnabled(bool enabled);
    void applySettingsToCounter();
    void updateTraceVisibility();
    void updateEngineNote();
    // Gives the gate box the longest gate of the engine chosen: the
    // instrument's for Hardware. `asked` above it is cut, and said.
    void limitGateToEngine(double asked);
    static QString rowLabel(int row);

    // Draws the table, bars and trace now (otherwise done on a timer).
    void refreshDisplay();

    quint64 samples() const { return sampleCount; }
    double elapsed() const { return elapsedSeconds; }
    std::size_t keptGates() const { return gateSecondsHistory.size(); }
    QString tableText(int row, int column) const;
    QString statusText() const;
    BarChartWidget* traceChart() const { return tracePlot; }
    const CoincidenceGateCutter& gates() const { return cutter; }
    // The wall clock (monotonic, ms) that bounds how far tag time may run
    // ahead before a step counts as a time jump (see CoincidenceGateCutter);
    // empty: no bound. Tests and benchmarks that feed tag time faster than
    // it passes set their own.
    void setWallClock(std::function<qint64()> ms);
    std::shared_ptr<StreamTally> streamTally() const override { return tally; }
    // The software gates the capture counted over every tag since the last
    // take go into the table, traces and log (done on a short timer and with
    // every batch while a capture feeds the tally).
    void takeCaptureGates();

    bool hardwareAcquisition = false;

public slots:
    void onTagsBatch(const QList<qarn::zandrel::gui::UiTimeTag>& batch) override;
    void onCoincidenceSample(const qarn::zandrel::gui::UiCoincidenceSample& sample);
    void onSettingsChanged();

private:
    void resetCounters();
    // lostTags: the capture left tags out within the gate (marked in the log).
    void publishGate(const CoincidenceCounter::Counts& values, double gateSeconds, bool lostTags = false);
    void publishEmptyGates(quint64 count, double gateSeconds, bool lostTags);
    void trimTraceHistory();
    void updateTracePlot();
    void setTableValue(int row, int column, const QString& text);
    void scheduleRedraw();
    void flushPendingLogRows();
    void readWindows(qint64 (&windows)[6]) const;
    void readOffsets(qint64 (&offsets)[4]) const;
    QString streamNotes() const;
    bool captureCounts() const { return tally->attached(); }
    // Sets the status line's text (a fixed-size line; see StatusLine).
    void setStatusText(const QString& text);

    QDoubleSpinBox* gateSpin = nullptr;
    QComboBox* engineCombo = nullptr;
    // Why the hardware engine is not used, while it cannot express the
    // settings.
    QLabel* engineNote = nullptr;
    // The gate asked for above the hardware engine's longest (s), from a
    // configuration or the Software engine's setting; 0 when none was cut.
    double gateLimitedFrom = 0.0;
    bool loadingConfig = false;  // loadConfig runs: the gate is cut at its end
    QDoubleSpinBox* windowSpin = nullptr;
    QPushButton* applyWindowsButton = nullptr;
    QDoubleSpinBox* pairWindowSpins[6] = {};
    QCheckBox* offsetsEnableBox = nullptr;
    QCheckBox* showTraceBox = nullptr;
    QComboBox* splitCombo = nullptr;
    QDoubleSpinBox* traceHistorySpin = nullptr;
    QDoubleSpinBox* offsetSpins[4] = {};
    QTableWidget* countTable = nullptr;
    StatusLine* statusLabel = nullptr;
    BarChartWidget* histogramPlot = nullptr;
    BarChartWidget* tracePlot = nullptr;
    QWidget* histogramCell = nullptr;
    QWidget* traceCell = nullptr;
    QSplitter* plotSplitter = nullptr;
    CoincidenceGateCutter cutter;
    // The same gates counted by the capture over every tag (used instead of
    // `cutter` while a capture feeds it), polled by tallyTimer.
    std::shared_ptr<GateTally> tally = std::make_shared<GateTally>();
    std::function<qint64()> wallClock = &CoincidenceGateCutter::steadyClockMs;
    QTimer tallyTimer;
    std::vector<GateTally::Gate> tallyGates;
    quint64 accumulatedCounts[15] = {};
    quint64 sampleCount = 0;
    double elapsedSeconds = 0.0;
    std::deque<double> pairRateHistory[6];
    std::deque<double> gateSecondsHistory;
    double keptSeconds = 0.0;  // sum of gateSecondsHistory

    // The last published gate, drawn by the next redraw.
    CoincidenceCounter::Counts lastValues;
    double lastGateSeconds = 0.0;
    bool haveLast = false;
    QTimer redrawTimer;
    QList<QList<QString>> pendingLogRows;
    bool inBatch = false;
};

}  // namespace qarn::zandrel::gui
