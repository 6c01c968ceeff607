#pragma once
// The frequency tab: the frequency of one input per bin, its drift against a
// base, and the spread of its tag-to-tag periods, with one log row per bin.
// The measuring is FrequencyEngine's; the tab wires its settings to it, draws
// its results every 200 ms while running, and logs its bins.

#include "ExperimentTab.hpp"
#include "FrequencyEngine.hpp"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTimer>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QSpinBox;
class QSplitter;

namespace qarn::zandrel::gui {

class BarChartWidget;

// A frequency with a unit by its magnitude (Hz, kHz, MHz, GHz) and six
// decimals: 12,345.5 Hz reads "12.345500 kHz".
QString formatFrequency(double hz);

class FrequencyTab : public ExperimentTab {
    Q_OBJECT

public:
    explicit FrequencyTab(QWidget* parent = nullptr);
    ~FrequencyTab() override;

    QString experimentType() const override;
    void onStart() override;
    void onStop() override;
    void onResume() override;
    void resetMeasurement() override;
    BarChartWidget* plotWidget() const override;
    QJsonObject saveConfig() const override;
    void loadConfig(const QJsonObject& config) override;
    QList<QString> logCsvHeader() const override;

    // Only the selected input's bit.
    quint8 channelMask() const;

    const FrequencyEngine& engine() const { return engine_; }
    BarChartWidget* frequencyTraceChart() const { return frequencyChart; }
    BarChartWidget* driftTraceChart() const { return driftChart; }
    BarChartWidget* periodHistogramChart() const { return periodChart; }
    bool isRefreshTimerActive() const { return refreshTimer.isActive(); }
    // The status line: bins, tags left out and what stream breaks lost.
    QString statusText() const;

public slots:
    void onTagsBatch(const QList<UiTimeTag>& tags) override;
    void onSettingsChanged();
    void refreshPlots();

protected:
    void streamBreaksChanged() override { updateStatusLine(); }

private:
    void updateStatusLine();
    void onAutoBaseToggled(bool ticked);
    void updateBaseStatusLabel();
    void updatePlotVisibility();
    void resetAll();
    void logBin(const FrequencyBinRecord& record);
    void flushLogRows();
    void appendCsvLines();
    void baseDetected(double hz);

    // Plots.
    void createPlotCells(QSplitter* splitter);
    double plotWindowSeconds() const;
    QList<double> rollingXValues() const;
    void applyTraceYRange(BarChartWidget* chart, const QList<double>& values, double fallbackMin,
                          double fallbackMax);
    void renderFrequencyTrace();
    void renderDriftTrace();
    void renderPeriodHistogram();

    // Widgets (owned through Qt parenting).
    QSpinBox* channelSpin = nullptr;
    QCheckBox* autoBaseCheck = nullptr;
    QDoubleSpinBox* baseSpin = nullptr;
    QLabel* baseStatusLabel = nullptr;
    QLabel* statusLabel = nullptr;
    QDoubleSpinBox* binSecondsSpin = nullptr;
    QSpinBox* historySpin = nullptr;
    QDoubleSpinBox* histRangeSpin = nullptr;
    QDoubleSpinBox* histBinSpin = nullptr;
    QCheckBox* showOffsetCheck = nullptr;
    QCheckBox* showDriftCheck = nullptr;
    QCheckBox* showHistogramCheck = nullptr;
    QComboBox* yAxisModeCombo = nullptr;
    QDoubleSpinBox* yMinSpin = nullptr;
    QDoubleSpinBox* yMaxSpin = nullptr;
    BarChartWidget* frequencyChart = nullptr;
    BarChartWidget* driftChart = nullptr;
    BarChartWidget* periodChart = nullptr;
    QWidget* frequencyCell = nullptr;
    QWidget* driftCell = nullptr;
    QWidget* periodCell = nullptr;
    QTimer refreshTimer;

    FrequencyEngine engine_;
    // Log rows of the batch being processed, and whether rows were appended
    // since the last flush of the log.
    static constexpr qsizetype kCsvPieceBytes = 64 * 1024;
    QByteArray batchCsv_;
    QList<QList<QString>> batchRows_;
    bool logRowsPending_ = false;
};

}  // namespace qarn::zandrel::gui
