#pragma once
// The time-tag tab: tags (or decoded data) per input per bin of tag time, per
// second or integrated over the run, while complete time tags stream and are
// recorded. The binning is TimeTagBins'; the tab wires its settings to it and
// draws the closed bins every 200 ms while running. It keeps no measurement
// log: its files are the recording's, named from "time_tags". A line below
// the status says whether a recording runs, its file, its size and the
// free space on the file's disk.

#include "ExperimentTab.hpp"
#include "TimeTagBins.hpp"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTimer>

class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QSpinBox;

namespace qarn::zandrel::gui {

class BarChartWidget;

class TimeTagTab : public ExperimentTab {
    Q_OBJECT

public:
    explicit TimeTagTab(QWidget* parent = nullptr);
    ~TimeTagTab() override;

    QString experimentType() const override;
    void onStart() override;
    void onStop() override;
    void onResume() override;
    void resetMeasurement() override;
    BarChartWidget* plotWidget() const override;
    QJsonObject saveConfig() const override;
    void loadConfig(const QJsonObject& config) override;
    bool supportsLogging() const override;
    QString logFileStem() const override;

    const TimeTagBins& bins() const { return bins_; }
    bool isRefreshTimerActive() const { return refreshTimer.isActive(); }
    QString yAxisLabel() const;
    // Stream tags the capture left out before the shown ones since the start.
    quint64 tagsLeftOut() const { return tagsLeftOut_; }
    // Where this tab's recording stands (the main window routes the
    // controller's reports here).
    void showRecordingStatus(const qarn::zandrel::gui::UiRecordingStatus& status);
    QString recordingText() const;

public slots:
    void onTagsBatch(const QList<qarn::zandrel::gui::UiTimeTag>& tags) override;
    void onSettingsChanged();
    void refreshPlot();

private:
    void resetAll();
    void applySettings();
    QString runningStatus();
    QString leftOutNote() const;
    // Per bin (or integrated) values of input `input`, scaled for display.
    QList<double> seriesForChannel(int input) const;
    QList<double> totalSeries() const;
    QList<double> xValues() const;
    // Tags in a bin of `binSeconds` as shown: megabytes for "Data", divided
    // by the bin's own length for "Per second".
    double scaleValue(double v, double binSeconds) const;

    QDoubleSpinBox* binSpin = nullptr;
    QSpinBox* maxBinsSpin = nullptr;
    QComboBox* quantityCombo = nullptr;
    QComboBox* channelGroupCombo = nullptr;
    QComboBox* scalingCombo = nullptr;
    QLabel* statusLabel = nullptr;
    QLabel* recordingLabel = nullptr;
    BarChartWidget* plot = nullptr;
    // No status of this run's recording has arrived yet.
    bool recordingAwaited_ = false;

    QTimer refreshTimer;
    TimeTagBins bins_;
    quint64 tagsLeftOut_ = 0;
    quint64 unbinnedLeftOut_ = 0;  // marks of tags not binned, for the next binned one
};

}  // namespace qarn::zandrel::gui
