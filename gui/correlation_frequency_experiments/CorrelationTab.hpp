#pragma once
// The correlation tab: the lag histogram between two inputs (target time -
// source time), accumulated over the run and over the last moment, as counts
// or as g2, with peak and decay fits and one analysis value traced over time.
// The accumulation is CorrelationEngine's; the tab wires its controls to it,
// draws on a 100 ms timer while running and logs one row per refresh.
//
// Sources: CorrelationTab.cpp (controls, handlers, configuration),
// CorrelationTabRender.cpp (refresh, the two histogram views, the trace).

#include "CorrelationEngine.hpp"
#include "CorrelationFits.hpp"
#include "ExperimentTab.hpp"
#include "TraceHistory.hpp"

#include <QColor>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTimer>

#include <array>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace qarn::zandrel::gui {

class BarChartWidget;
struct HistogramBars;

class CorrelationTab : public ExperimentTab {
    Q_OBJECT

public:
    explicit CorrelationTab(QWidget* parent = nullptr);
    ~CorrelationTab() override;

    QString experimentType() const override;
    void onStart() override;
    void onStop() override;
    void onResume() override;
    void resetMeasurement() override;
    BarChartWidget* plotWidget() const override;
    QJsonObject saveConfig() const override;
    void loadConfig(const QJsonObject& config) override;
    QList<QString> logCsvHeader() const override;

    // Read-only accessors (controls only).
    bool showIntegrated() const;
    bool showInstant() const;
    bool showParameters() const;
    bool peakAnalysisMode() const;
    bool antibunchingMode() const;
    bool lifetimeMode() const;
    bool offsetCorrectionEnabled() const;
    bool normalizeG2() const;
    bool peakFitEnabled() const;
    BarChartWidget* primaryPlot() const;
    quint8 channelMask() const { return 15; }
    double selectedParameterValue() const;
    QString selectedParameterLabel() const;

    // Derived settings and state, for the main window's tests and tools.
    const CorrelationEngine& engine() const { return engine_; }
    // Where the engine measures what its work costs (tests fix the costs).
    void setCostClock(const CorrelationCostClock* clock) { engine_.setCostClock(clock); }
    int sourceIndexValue() const { return sourceIndex; }
    int targetIndexValue() const { return targetIndex; }
    qint64 rangePsValue() const { return rangePs; }
    qint64 binPsValue() const { return binPs; }
    qint64 effectiveBinPsValue() const { return effectiveBinPs; }
    bool binsAreCoarsened() const { return binsCoarsened; }
    qint64 manualOffsetPsValue() const { return manualOffsetPs; }
    qint64 offsetSearchPsValue() const { return offsetSearchPs; }
    qint64 instantWindowPsValue() const { return instantWindowPs; }
    double countTraceWindowSeconds() const { return countTraceWindowS; }
    quint64 logSamples() const { return logSampleCounter; }
    BarChartWidget* integratedChart() const { return integratedPlot; }
    BarChartWidget* instantChart() const { return instantPlot; }
    BarChartWidget* parameterChart() const { return parameterPlot; }
    // The status line: the measured time g2 divides by and what the stream lost.
    QString statusText() const;
    const TraceHistory& trace() const { return parameterTrace; }
    bool isRefreshTimerActive() const { return refreshTimer.isActive(); }

public slots:
    void onTagsBatch(const QList<UiTimeTag>& batch) override;
    void refreshPlot();
    void onSettingsChanged();
    void onViewsChanged();
    void onMeasureOffset();

private:
    void updateEffectiveBins();
    void rebuildPlotVisibility();
    void resetAll();
    void renderIntegrated();
    void renderInstant();
    void renderParameterTrace();
    void resetParameterTrace();
    void onFitToggled();
    CorrelationSettings engineSettings() const;
    // Draws bars, fit and ranges of one view; returns the fit overlay.
    PeakFitOverlay drawHistogram(BarChartWidget* plot, const QList<double>& xs, const QList<double>& ys,
                                 double maxY, qint64 barSpanPs, bool normalise, int colourIndex,
                                 const QString& rawYLabel);
    QStringList modeLines(const PeakFitOverlay& fit, const QString& offsetText, const QString& peakLine) const;
    QString reductionLine() const;
    // "Peak: ..." of the plotted bars, and the note that a sampled histogram
    // is drawn as g2.
    QString peakLine(const HistogramBars& bars, bool normalised) const;
    QString sampledAsG2Line() const;
    void updateStatusLine();

protected:
    void streamBreaksChanged() override { updateStatusLine(); }

private:
    // Controls (owned through Qt parenting).
    QSpinBox* sourceSpin = nullptr;
    QSpinBox* targetSpin = nullptr;
    QDoubleSpinBox* rangeSpin = nullptr;
    QDoubleSpinBox* binSpin = nullptr;
    QComboBox* analysisCombo = nullptr;
    QCheckBox* fitCheck = nullptr;
    QComboBox* fitModelCombo = nullptr;
    QSpinBox* fitTermsSpin = nullptr;
    QComboBox* styleCombo = nullptr;
    QComboBox* yAxisCombo = nullptr;
    QCheckBox* integratedCheck = nullptr;
    QCheckBox* instantCheck = nullptr;
    QDoubleSpinBox* instantWindowSpin = nullptr;
    QCheckBox* parameterTraceCheck = nullptr;
    QComboBox* parameterCombo = nullptr;
    QDoubleSpinBox* parameterHistorySpin = nullptr;
    QGroupBox* offsetGroup = nullptr;
    QComboBox* offsetModeCombo = nullptr;
    QDoubleSpinBox* manualOffsetSpin = nullptr;
    QDoubleSpinBox* offsetSearchSpin = nullptr;
    QPushButton* measureOffsetButton = nullptr;
    QLabel* appliedOffsetLabel = nullptr;
    QLabel* statusLabel = nullptr;
    BarChartWidget* integratedPlot = nullptr;
    BarChartWidget* instantPlot = nullptr;
    BarChartWidget* parameterPlot = nullptr;
    QWidget* integratedCell = nullptr;
    QWidget* instantCell = nullptr;
    QWidget* parameterCell = nullptr;

    // Derived settings (onSettingsChanged).
    QTimer refreshTimer;
    int sourceIndex = 0;
    int targetIndex = 1;
    qint64 rangePs = 1000;
    qint64 binPs = 8;
    qint64 effectiveBinPs = 8;
    qint64 manualOffsetPs = 0;
    qint64 offsetSearchPs = 100000;
    qint64 instantWindowPs = 100000000000;
    bool binsCoarsened = false;
    double countTraceWindowS = 10.0;

    CorrelationEngine engine_;
    quint64 logSampleCounter = 0;
    TraceHistory parameterTrace;
    qint64 lastTracedStampPs = 0;
    qint64 parameterStampPs = 0;
    double parameterTimeSeconds = 0.0;
    std::array<double, 7> parameterValues{};
    bool parameterValuesValid = false;
};

}  // namespace qarn::zandrel::gui
