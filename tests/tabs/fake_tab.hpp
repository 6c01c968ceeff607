// A minimal experiment tab for the framework's tests and the sandbox: it bins
// the tags of each input per 100 ms of tag time, draws the four rates as
// curves and logs one row per closed bin. Its layout (plot column, toolbar
// with or without view and split actions, or no plot) is chosen at creation.
#pragma once

#include "ExperimentTab.hpp"

#include <QList>
#include <QString>

class QToolBar;

namespace tabs_test {

using qarn::zandrel::gui::BarChartWidget;
using qarn::zandrel::gui::ExperimentTab;
using qarn::zandrel::gui::UiTimeTag;

class FakeTab : public ExperimentTab {
    Q_OBJECT

public:
    enum class Layout { PlotColumn, Toolbar, ToolbarWithoutPlot };
    struct Options {
        QString kind = QStringLiteral("Fake");
        Layout layout = Layout::PlotColumn;
        bool viewActions = false;  // Toolbar layouts only
        bool splitAction = false;  // Toolbar layouts only
        bool logging = true;
    };

    explicit FakeTab(const Options& options, QWidget* parent = nullptr);
    FakeTab() : FakeTab(Options{}) {}

    QString experimentType() const override { return options_.kind; }
    void onStart() override;
    void onStop() override;
    void onResume() override;
    void resetMeasurement() override;
    BarChartWidget* plotWidget() const override { return plot_; }
    QJsonObject saveConfig() const override;
    void loadConfig(const QJsonObject& config) override;
    void onTagsBatch(const QList<UiTimeTag>& tags) override;
    bool supportsLogging() const override { return options_.logging; }
    QList<QString> logCsvHeader() const override;

    // What the tests look at.
    QToolBar* toolbar() const { return toolbar_; }
    QWidget* column() const { return plotColumn; }
    QAction* play() const { return playAction; }
    QAction* pause() const { return pauseAction; }
    QAction* stop() const { return stopAction; }
    QAction* reset() const { return resetAction; }
    QAction* log() const { return logAction; }
    QAction* record() const { return recordTimeTagsAction; }
    QLabel* placeholder() const { return splitPlaceholder; }
    QTimer* snapshots() const { return snapshotTimer; }
    int& dataLogFormatSetting() { return dataLogFormat; }
    int& dataLogRotateSetting() { return dataLogRotateSeconds; }
    int& dataLogMaximumSetting() { return dataLogMaximumDurationSeconds; }
    QString& dataLogDirectorySetting() { return dataLogDirectory; }
    bool timeTagsSetting() const { return timeTagsEnabled; }
    void setTimeTagsSetting(bool on) { timeTagsEnabled = on; updateTimeTagRecordAction(); }
    void redraw();

    QStringList calls;          // onStart, onStop, onResume, resetMeasurement
    bool reentered = false;     // onTagsBatch ran inside another onTagsBatch
    int batches = 0;
    double binSeconds = 0.1;

private:
    Options options_;
    BarChartWidget* plot_ = nullptr;
    QToolBar* toolbar_ = nullptr;
    bool inBatch_ = false;
    // Bins of tag time: counts per input; the open bin is the last.
    qint64 binStartPs_ = -1;
    QList<QList<double>> rates_;  // per input, one value per closed bin
    QList<double> binTimes_;      // seconds since the first tag
    quint64 open_[4] = {0, 0, 0, 0};
    qint64 firstPs_ = -1;
};

}  // namespace tabs_test
