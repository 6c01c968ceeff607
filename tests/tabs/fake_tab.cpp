/*
 * Sorts incoming tags into fixed bins of tag time and turns each closed bin into four rates, which
 * go to the plot and to the log. onTagsBatch does the work and redraw shows the result;
 * resetMeasurement empties the bins, and onStart goes through it while onResume keeps them. The
 * start, stop, resume and reset calls are also noted in a list that tests can read.
 */
#include "fake_tab.hpp"

#include "BarChartWidget.hpp"

#include <QJsonObject>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace tabs_test {

namespace {
constexpr int kMaxBins = 600;
}

FakeTab::FakeTab(const Options& options, QWidget* parent) : ExperimentTab(parent), options_(options) {
    // onTagsBatch indexes these lists by input, so all four must exist before the first tag.
    for (int i = 0; i < 4; ++i) rates_.append(QList<double>());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (options_.layout != Layout::ToolbarWithoutPlot) {
        plot_ = new BarChartWidget(this);
        plot_->setAxisLabels(QStringLiteral("Tag time (s)"), QStringLiteral("Rate (1/s)"));
    }
    if (options_.layout == Layout::PlotColumn) {
        layout->addWidget(createPlotColumn(plot_));
        toolbar_ = plotColumn->findChild<QToolBar*>();
    } else {
        if (plot_) layout->addWidget(plot_, 1);
        toolbar_ = createMeasurementToolbar(this, options_.viewActions, options_.splitAction);
        layout->addWidget(toolbar_);
    }
}

void FakeTab::onStart() {
    calls << QStringLiteral("onStart");
    resetMeasurement();
    // Drops the entry resetMeasurement just added, so a start shows up as onStart alone.
    calls.removeLast();
}

void FakeTab::onStop() { calls << QStringLiteral("onStop"); }

void FakeTab::onResume() { calls << QStringLiteral("onResume"); }

void FakeTab::resetMeasurement() {
    calls << QStringLiteral("resetMeasurement");
    for (auto& r : rates_) r.clear();
    binTimes_.clear();
    std::fill(std::begin(open_), std::end(open_), 0);
    // Negative means no tag yet; the next accepted tag sets both the bin start and the zero of the
    // time axis.
    binStartPs_ = -1;
    firstPs_ = -1;
    redraw();
}

QJsonObject FakeTab::saveConfig() const { return QJsonObject{{QStringLiteral("binSeconds"), binSeconds}}; }

void FakeTab::loadConfig(const QJsonObject& config) {
    // A missing key keeps the current width; a value that is no number reads as 0 and becomes
    // 0.001.
    if (config.contains(QStringLiteral("binSeconds")))
        binSeconds = std::clamp(config.value(QStringLiteral("binSeconds")).toDouble(), 0.001, 10.0);
}

QList<QString> FakeTab::logCsvHeader() const {
    return {QStringLiteral("time_s"), QStringLiteral("ch1_hz"), QStringLiteral("ch2_hz"), QStringLiteral("ch3_hz"),
            QStringLiteral("ch4_hz")};
}

void FakeTab::onTagsBatch(const QList<UiTimeTag>& tags) {
    if (inBatch_) reentered = true;
    inBatch_ = true;
    ++batches;
    const qint64 binPs = static_cast<qint64>(binSeconds * 1e12);
    for (const UiTimeTag& tag : tags) {
        // Tested before the first-tag check, so such a tag neither opens a bin nor indexes past
        // open_.
        if (tag.channel > 3) continue;
        if (binStartPs_ < 0) {
            binStartPs_ = tag.timePs;
            firstPs_ = tag.timePs;
        }
        // Bins are cut on tag time; every bin that passes is closed, empty
        // ones included.
        while (tag.timePs >= binStartPs_ + binPs) {
            QList<QString> row{QString::number((binStartPs_ - firstPs_) * 1e-12, 'f', 9)};
            for (int i = 0; i < 4; ++i) {
                const double rate = open_[i] / binSeconds;
                rates_[i].append(rate);
                if (rates_[i].size() > kMaxBins) rates_[i].removeFirst();
                row << QString::number(rate, 'f', 3);
                open_[i] = 0;
            }
            binTimes_.append((binStartPs_ - firstPs_) * 1e-12);
            // Trimmed by the same limit as the rates, so times and rates stay paired.
            if (binTimes_.size() > kMaxBins) binTimes_.removeFirst();
            appendLogRow(row, true);
            binStartPs_ += binPs;
        }
        ++open_[tag.channel];
    }
    redraw();
    // Cleared only after logging and drawing, so a nested call from either is noticed.
    inBatch_ = false;
}

void FakeTab::redraw() {
    if (!plot_) return;
    QList<QList<double>> xs;
    // Starting at 1 keeps the axis at 0 to 1.1 when there are no rates or only zeros.
    double yMax = 1.0;
    for (int i = 0; i < 4; ++i) {
        xs.append(binTimes_);
        for (double r : rates_[i]) yMax = std::max(yMax, r);
    }
    plot_->setSeries(xs, rates_, {QStringLiteral("Ch 1"), QStringLiteral("Ch 2"), QStringLiteral("Ch 3"), QStringLiteral("Ch 4")},
                     {QColor(31, 119, 180), QColor(255, 127, 14), QColor(44, 160, 44), QColor(214, 39, 40)},
                     BarChartWidget::Lines);
    const double x0 = binTimes_.isEmpty() ? 0.0 : binTimes_.first();
    const double x1 = binTimes_.isEmpty() ? 1.0 : binTimes_.last();
    plot_->setXRange(x0, x1);
    plot_->setYRange(0.0, yMax * 1.1);
}

}  // namespace tabs_test
