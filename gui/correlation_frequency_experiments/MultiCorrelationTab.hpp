#pragma once
// The multi-correlation tab: lag histograms of up to six input pairs at once,
// the lags inside two windows A and B per pair counted per gate of tag time
// and drawn as traces, and "Auto remove offsets", which fits one software
// offset per input so that every selected peak moves to zero lag. The
// accumulation is MultiCorrelationEngine's; the tab derives its settings from
// the controls, forwards batches and lifecycle to it and draws what it holds.
// It runs no timer: gates close on tag time, plots redraw from the batch path.
//
// Sources: MultiCorrelationTab.cpp (controls, settings, lifecycle, offsets,
// configuration), MultiCorrelationTabPlots.cpp (the two plots).

#include "ExperimentTab.hpp"
#include "MultiCorrelationEngine.hpp"

#include <QColor>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTimer>

#include <array>
#include <vector>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSplitter;

namespace qarn::zandrel::gui {

class BarChartWidget;

class MultiCorrelationTab : public ExperimentTab {
    Q_OBJECT

public:
    explicit MultiCorrelationTab(QWidget* parent = nullptr);
    ~MultiCorrelationTab() override;

    QString experimentType() const override;
    void onStart() override;
    void onStop() override;
    void onResume() override;
    void resetMeasurement() override;
    BarChartWidget* plotWidget() const override;
    QJsonObject saveConfig() const override;
    void loadConfig(const QJsonObject& config) override;
    std::shared_ptr<StreamTally> streamTally() const override { return tally_; }

    static int pairIndex(int a, int b) { return MultiCorrelationEngine::pairIndex(a, b); }
    static std::pair<int, int> pairChannels(int p) { return MultiCorrelationEngine::pairChannels(p); }
    static QString pairLabel(int p) { return MultiCorrelationEngine::pairLabel(p); }
    static QColor pairColor(int p);

    QList<int> selectedPairs() const { return engine_.selectedPairs(); }
    int channelMask() const { return engine_.channelMask(); }
    bool estimateOffsetCorrections(std::array<double, 4>& correctionsNs) const {
        return engine_.estimateOffsetCorrections(correctionsNs);
    }

    // Derived state, for tests and tools.
    const MultiCorrelationEngine& engine() const { return engine_; }
    const MultiCorrelationSettings& applied() const { return engine_.settings(); }
    BarChartWidget* histogramPlot() const { return histogramChart; }
    BarChartWidget* tracePlot() const { return traceChart; }
    QSplitter* plotSplitterWidget() const { return plotSplitter; }
    QWidget* traceCellWidget() const { return traceCell; }
    bool isGateTimerActive() const { return gateTimer.isActive(); }
    // The rate and redraw clocks read this source (null: the steady clock).
    void setClock(const MultiCorrelationClock* clock) { engine_.setClock(clock); }

    void applySettings(bool resetData);
    void updatePlotLayout();
    void renderHistogram();
    void renderTrace();

public slots:
    void onTagsBatch(const QList<qarn::zandrel::gui::UiTimeTag>& batch) override;
    void onSettingsChanged();
    void onGateElapsed();
    void autoRemoveOffsets();
    void applyWindowsToAllPairs();
    // The window counts the capture counted over every tag since the last
    // take go into the traces (done on a short timer and with every batch
    // while a capture feeds the tally).
    void takeCaptureGates();

private:
    void resetAccumulators();
    void updateDataReductionBanner();

    // Controls (owned through Qt parenting).
    std::array<QCheckBox*, 6> pairChecks{};
    QDoubleSpinBox* rangeSpin = nullptr;
    QDoubleSpinBox* binSpin = nullptr;
    std::array<QDoubleSpinBox*, 2> allCenterSpins{};
    std::array<QDoubleSpinBox*, 2> allWidthSpins{};
    QPushButton* applyAllButton = nullptr;
    std::array<std::array<QDoubleSpinBox*, 2>, 6> centerSpins{};
    std::array<std::array<QDoubleSpinBox*, 2>, 6> widthSpins{};
    QCheckBox* offsetsEnabledCheck = nullptr;
    std::array<QDoubleSpinBox*, 4> offsetSpins{};
    QPushButton* autoRemoveOffsetsButton = nullptr;
    QDoubleSpinBox* gateSpin = nullptr;
    QComboBox* rateModeCombo = nullptr;
    QDoubleSpinBox* traceHistorySpin = nullptr;
    QComboBox* splitModeCombo = nullptr;

    QLabel* reductionBanner = nullptr;
    QLabel* statusLabel = nullptr;
    BarChartWidget* histogramChart = nullptr;
    BarChartWidget* traceChart = nullptr;
    QWidget* traceCell = nullptr;
    QSplitter* plotSplitter = nullptr;

    MultiCorrelationEngine engine_;
    std::vector<double> traceXs_;  // redraw scratch
    // The window counts over every tag, on the capture's side.
    std::shared_ptr<WindowCountTally> tally_ = std::make_shared<WindowCountTally>();
    std::vector<WindowCountTally::Gate> tallyGates_;
    QTimer tallyTimer_;
    // Exists for the tab's whole life and is never started: gates close on
    // tag time. Declared last, so it goes first.
    QTimer gateTimer;
};

}  // namespace qarn::zandrel::gui
