// The two plots of the multi-correlation tab: the pair histograms and the
// window-count traces, rebuilt from the engine's state at every redraw.
#include "BarChartWidget.hpp"
#include "MultiCorrelationTab.hpp"

#include <QComboBox>
#include <QDoubleSpinBox>

#include <algorithm>

namespace qarn::zandrel::gui {

// Bins are drawn as one line per selected pair. The x list is built once and shared, so every y
// list must hold exactly binCount values in the same bin order.
void MultiCorrelationTab::renderHistogram() {
    const MultiCorrelationSettings& s = engine_.settings();
    // Bin k stands at (k * binPs - rangePs) / 1000 ns: with bins of 100 ps and a range of 1000 ps,
    // bin 0 lies at -1 ns and bin 10 at 0.
    QList<double> xs;
    xs.reserve(s.binCount);
    for (int k = 0; k < s.binCount; ++k)
        xs.append(static_cast<double>(static_cast<qint64>(k) * s.binPs - s.rangePs) / 1000.0);

    QList<QList<double>> seriesX, seriesY;
    QList<QString> names;
    QList<QColor> colours;
    // Starting at 1 keeps the y range usable when the histograms are empty.
    double peak = 1.0;
    for (const int p : engine_.selectedPairs()) {
        const std::vector<quint64>& h = engine_.histogram(p);
        QList<double> ys;
        ys.reserve(s.binCount);
        for (int k = 0; k < s.binCount; ++k) {
            // A histogram shorter than the settings' bin count reads as zero past its end, so it
            // is neither overrun nor drawn with fewer points than xs has.
            const double v = static_cast<std::size_t>(k) < h.size() ? static_cast<double>(h[static_cast<std::size_t>(k)]) : 0.0;
            ys.append(v);
            peak = std::max(peak, v);
        }
        seriesX.append(xs);
        seriesY.append(ys);
        names.append(pairLabel(p));
        colours.append(pairColor(p));
    }
    histogramChart->setSeries(seriesX, seriesY, names, colours, BarChartWidget::Lines);
    // Thinned counts are estimates of the stream's, and say so.
    const QString note = engine_.estimateNote();
    histogramChart->setAxisLabels(tr("Lag (ns), second input - first input"),
                                  note.isEmpty() ? tr("Pairs / bin") : tr("Pairs / bin, %1").arg(note));
    const double half = static_cast<double>(s.rangePs) / 1000.0;
    histogramChart->setXRange(-half, half);
    histogramChart->setYRange(0.0, 1.15 * peak);
}

void MultiCorrelationTab::renderTrace() {
    // One x per kept sample: the running sum of the gate lengths.
    const std::deque<double>& intervals = engine_.traceIntervals();
    traceXs_.clear();
    traceXs_.reserve(intervals.size());
    double x = 0.0;
    for (const double d : intervals) {
        // The floor keeps a zero or negative gate length from stalling the time axis or turning it
        // back.
        x += std::max(d, 1e-9);
        traceXs_.push_back(x);
    }
    const double history = traceHistorySpin->value();
    // The axis spans at least the chosen history and grows when the kept samples last longer. The
    // 1.0 stands in for back(), which an empty vector does not have.
    const double xMax = std::max(traceXs_.empty() ? 1.0 : traceXs_.back(), history);

    // A long history holds far more samples than the chart has pixel
    // columns; it gets a few points per column.
    const int columns = std::clamp(static_cast<int>(traceChart->plotRect().width()), 256, 4096);
    // The runs depend on the shared times and the chart width, not on a trace, so one list serves
    // both windows of every pair.
    const std::vector<std::size_t> runs = traceColumnRuns(traceXs_, columns, xMax);
    QList<QList<double>> seriesX, seriesY;
    QList<QString> names;
    QList<QColor> colours;
    double peak = 1.0;
    for (const int p : engine_.selectedPairs()) {
        for (int w = 0; w < 2; ++w) {
            QList<double> outX, outY;
            reduceTrace(traceXs_, engine_.windowTrace(p, w), runs, outX, outY);
            // The y scale follows the reduced points that are drawn, not the raw samples.
            for (const double v : outY) peak = std::max(peak, v);
            seriesX.append(outX);
            seriesY.append(outY);
            names.append(QStringLiteral("%1 %2").arg(pairLabel(p), w == 0 ? QStringLiteral("A") : QStringLiteral("B")));
            // Both windows of a pair keep its hue; window B is the brighter one.
            colours.append(w == 0 ? pairColor(p) : pairColor(p).lighter(140));
        }
    }
    traceChart->setSeries(seriesX, seriesY, names, colours, BarChartWidget::Lines);
    QString yLabel = rateModeCombo->currentIndex() == 1 ? tr("Window events / s") : tr("Window events / interval");
    if (const QString note = engine_.traceEstimateNote(); !note.isEmpty()) yLabel += QStringLiteral(", ") + note;
    traceChart->setAxisLabels(tr("Time (s)"), yLabel);
    traceChart->setXRange(0.0, xMax);
    traceChart->setYRange(0.0, 1.15 * peak);
}

}  // namespace qarn::zandrel::gui
