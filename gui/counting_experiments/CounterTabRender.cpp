// The counter tab's charts: count trace, count histogram, coincidence trace.
// Series longer than kMaxDrawnPoints are reduced to their envelope (lowest
// and highest point of each run), which is what a chart a few thousand
// pixels wide can show anyway; ranges come from every point.

#include "CounterTab.hpp"

#include "BarChartWidget.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QSpinBox>

#include <algorithm>
#include <cmath>

namespace qarn::zandrel::gui {

namespace {

// Y range rule of the count trace for "Custom", "Auto" and "Zero minimum".
void applyTraceYRange(BarChartWidget* chart, const QString& mode, double yMin, double yMax, bool seen, double lo,
                      double hi)
{
    if (mode == QLatin1String("Custom")) {
        chart->setYRange(yMin, yMax > yMin ? yMax : yMin + 1.0);
    } else if (mode == QLatin1String("Auto")) {
        if (!seen || hi <= lo) {
            chart->setYRange(0.0, 1.0);
        } else {
            // Room of 8% of the span on both sides: 100 to 200 is drawn as 92 to 208.
            const double pad = (hi - lo) * 0.08;
            chart->setYRange(lo - pad, hi + pad);
        }
    } else {
        // Any other mode starts at zero with 10% headroom; the floor of 1 keeps an all-zero trace
        // from getting an axis without height.
        chart->setYRange(0.0, std::max((seen ? hi : 1.0) * 1.1, 1.0));
    }
}

// A long series from its block summaries: each block gives its lowest and
// highest value in their order, placed within the block's share of the
// X axis (`widths` has the same blocks and sums the X steps).
void addBlockPoints(SeriesReducer& out, const std::vector<BlockEnvelope::Block>& values,
                    const std::vector<BlockEnvelope::Block>& widths)
{
    double x = 0.0;
    // Blocks are paired by index, which holds only if both envelopes saw the same pushes and
    // drops, so that their boundaries coincide.
    for (std::size_t b = 0; b < values.size() && b < widths.size(); ++b) {
        const BlockEnvelope::Block& v = values[b];
        const double span = widths[b].sum;
        // A point sits at the end of its gate, hence pos + 1, as in the point-by-point path. Gates
        // inside a block are taken as equally long: position 511 in a full block of 1024 spanning
        // 102.4 s lands 51.2 s after the block's start.
        const auto at = [&](int pos) { return x + span * double(pos + 1) / double(std::max(v.count, 1)); };
        if (v.minPos == v.maxPos) {
            out.add(at(v.minPos), v.min);
        } else if (v.minPos < v.maxPos) {
            out.add(at(v.minPos), v.min);
            out.add(at(v.maxPos), v.max);
        } else {
            out.add(at(v.maxPos), v.max);
            out.add(at(v.minPos), v.min);
        }
        x += span;
    }
}

}  // namespace

// Each selected input takes one of three paths: fixed slots in bins mode, block summaries for a
// long history in time mode, or a walk over every gate. All go through a SeriesReducer, and their
// ranges are merged into lo and hi for the Y axis.
void CounterTab::renderCountTrace()
{
    const int limit = historyLimit();
    const bool bins = binsMode();
    const bool perSecond = rateMode();
    const double integration = std::max(integrationSpin->value(), 0.001);
    const qsizetype n = qsizetype(gateHistory.size());

    tracePlot->setAxisLabels(bins ? tr("Bins") : tr("Time (s)"),
                             perSecond ? tr("Counts / s") : tr("Counts / interval"));
    // Long histories in time mode are drawn from their block summaries.
    const bool fromBlocks = !bins && n > kMaxDrawnPoints;
    std::vector<BlockEnvelope::Block> widthBlocks;
    // The reader must apply the same 1e-6 floor as pushSample, because a partly dropped first
    // block is summed again from these values while the other blocks keep the stored sums.
    if (fromBlocks)
        widthBlocks = widthEnvelope.blocks([this](qsizetype i) { return std::max(gateHistory[std::size_t(i)], 1e-6); });
    if (bins) {
        tracePlot->setXRange(0.0, double(limit - 1));
    } else {
        double lastP = 0.0;
        if (fromBlocks) {
            for (const auto& b : widthBlocks)
                lastP += b.sum;
        } else {
            for (double w : gateHistory)
                lastP += std::max(w, 1e-6);
        }
        // The axis spans at least the chosen time window and grows when the kept gates last
        // longer.
        tracePlot->setXRange(0.0, std::max(n > 0 ? lastP : 1.0, timeWindowSpin->value()));
    }

    QList<QList<double>> xs;
    QList<QList<double>> ys;
    QList<QString> names;
    QList<QColor> colors;
    bool seen = false;
    double lo = 0.0;
    double hi = 0.0;
    const QList<int> selected = selectedChannels();
    for (int i = 0; i < selected.size(); ++i) {
        const int c = selected[i];
        const auto& counts = countHistory[c];
        const qsizetype have = qsizetype(counts.size());
        if (bins) {
            SeriesReducer series(limit, kMaxDrawnPoints);
            // Samples are aligned to the right edge: with a limit of 100 and 30 samples, slots 0
            // to 69 are zero and the newest sample is in slot 99. The padding zeros also count
            // towards the Y range.
            const qsizetype start = std::max<qsizetype>(limit - have, 0);
            // Bins mode divides by the integration setting, whereas time mode divides each count
            // by its own gate's length.
            const double width = std::max(integration, 1e-6);
            auto it = counts.begin();
            for (qsizetype slot = 0; slot < limit; ++slot) {
                double v = 0.0;
                if (slot >= start && it != counts.end()) {
                    v = double(*it++);
                    if (perSecond)
                        v /= width;
                }
                series.add(double(slot), v);
            }
            series.finish();
            xs << series.xs;
            ys << series.ys;
            if (series.seen) {
                lo = seen ? std::min(lo, series.lo) : series.lo;
                hi = seen ? std::max(hi, series.hi) : series.hi;
                seen = true;
            }
        } else if (fromBlocks && have == n) {
            // This path needs one count per gate, otherwise value blocks and width blocks would
            // not describe the same gates. The callbacks repeat what pushSample stored, so a first
            // block summarised again agrees with the rest.
            const auto valueBlocks = perSecond
                ? rateEnvelope[c].blocks([&](qsizetype k) {
                      return double(counts[std::size_t(k)]) / std::max(gateHistory[std::size_t(k)], 1e-6);
                  })
                : countEnvelope[c].blocks([&](qsizetype k) { return double(counts[std::size_t(k)]); });
            // A block gives at most two points, so this is an upper bound: 100,000 samples pushed
            // into an empty envelope fill 98 blocks and give at most 196 points.
            SeriesReducer series(2 * qsizetype(valueBlocks.size()), kMaxDrawnPoints);
            addBlockPoints(series, valueBlocks, widthBlocks);
            series.finish();
            xs << series.xs;
            ys << series.ys;
            if (series.seen) {
                lo = seen ? std::min(lo, series.lo) : series.lo;
                hi = seen ? std::max(hi, series.hi) : series.hi;
                seen = true;
            }
        } else {
            const qsizetype m = std::min(n, have);
            SeriesReducer series(m, kMaxDrawnPoints);
            double p = 0.0;
            auto w = gateHistory.begin();
            // When the lengths differ, the newest entries are paired and surplus old counts are
            // skipped.
            auto v = counts.begin() + (have - m);
            for (qsizetype k = 0; k < n; ++k, ++w) {
                const double width = std::max(*w, 1e-6);
                // The position advances even for gates without a count, so the later points keep
                // their place in time.
                p += width;
                if (k < n - m)
                    continue;
                double y = double(*v++);
                if (perSecond)
                    y /= width;
                series.add(p, y);
            }
            series.finish();
            xs << series.xs;
            ys << series.ys;
            if (series.seen) {
                lo = seen ? std::min(lo, series.lo) : series.lo;
                hi = seen ? std::max(hi, series.hi) : series.hi;
                seen = true;
            }
        }
        names << QStringLiteral("Ch %1").arg(c + 1);
        // The colour follows the place in the selection, not the input number; the histogram and
        // the maximum markers do the same, so the colours agree.
        colors << channelColor(i);
    }
    tracePlot->setSeries(xs, ys, names, colors, BarChartWidget::Lines);

    // A maximum outlives its sample in the history, so it can lie above everything drawn. Merging
    // it into the range keeps its marker visible in the modes that derive the axis from the data.
    if (maxMarkersBox->isChecked()) {
        for (int c : selected) {
            const double v = perSecond ? maxRate[c] : double(maxCount[c]);
            if (v > 0.0) {
                lo = seen ? std::min(lo, v) : v;
                hi = seen ? std::max(hi, v) : v;
                seen = true;
            }
        }
    }
    applyTraceYRange(tracePlot, yAxisModeCombo->currentText(), yMinSpin->value(), yMaxSpin->value(), seen, lo, hi);
}

void CounterTab::renderCountHistogram()
{
    if (!histogramPlot)
        return;
    const bool perSecond = rateMode();
    const QList<int> selected = selectedChannels();
    const qsizetype gatesKept = qsizetype(gateHistory.size());

    // One pass for the range, one for the bins; no value lists are kept.
    // The kept values are read through their distribution (each distinct
    // value once, with how often it occurs) when every value follows from
    // its count alone: in count mode, or in rate mode with one gate length.
    const bool fromDistribution = !perSecond || gateValues.distinct() == 1;
    // With a single distinct gate length the lowest value is that length. In count mode the width
    // is not used.
    const double commonWidth = gateValues.empty() ? 1.0 : std::max(gateValues.lowest(), 1e-6);
    // Hands each value of an input to take together with its weight and returns the number of
    // samples covered, not the number of calls. Both passes go through it, so the bins are laid
    // out over the same values that are later sorted into them.
    const auto forEachValue = [&](int c, auto&& take) {
        const auto& counts = countHistory[c];
        const qsizetype m = std::min(gatesKept, qsizetype(counts.size()));
        // The distribution describes the whole count history, so it can stand in only when every
        // kept count is to be included.
        if (fromDistribution && m == qsizetype(counts.size())) {
            for (const auto& [value, times] : countValues[c].values())
                take(perSecond ? value / commonWidth : value, double(times));
            return m;
        }
        // Counts and gates are matched from their newest ends.
        auto v = counts.end() - m;
        auto w = gateHistory.end() - m;
        for (qsizetype j = 0; j < m; ++j, ++v, ++w) {
            double x = double(*v);
            if (perSecond)
                x /= std::max(*w, 1e-6);
            take(x, 1.0);
        }
        return m;
    };
    bool seen = false;
    double lo = 0.0;
    double hi = 0.0;
    qsizetype total = 0;
    for (int c : selected)
        total += forEachValue(c, [&](double x, double) {
            lo = seen ? std::min(lo, x) : x;
            hi = seen ? std::max(hi, x) : x;
            seen = true;
        });

    histogramPlot->setAxisLabels(perSecond ? tr("Counts / s") : tr("Counts / interval"), tr("Samples / bin"));
    if (total == 0) {
        histogramPlot->clearSeries();
        histogramPlot->setXRange(0.0, 1.0);
        histogramPlot->setYRange(0.0, 1.0);
        histogramPlot->setStatLines({}, {});
        return;
    }
    // A single distinct value has no width to divide, so it gets one unit around it: 500 becomes
    // 499.5 to 500.5.
    if (hi <= lo) {
        lo -= 0.5;
        hi += 0.5;
    }
    // About the square root of the number of samples over all selected inputs, held between 8 and
    // 80: 400 samples aim for 20 bins.
    const int target = std::clamp(int(std::ceil(std::sqrt(double(std::max<qsizetype>(total, 1))))), 8, 80);
    double w = (hi - lo) / target;
    if (!perSecond) {
        // Counts are whole numbers, so bins are a whole number of counts wide and start at a
        // multiple of that width; fractional widths would leave some bins unable to receive any
        // count. From 103 to 250 with a target of 20, 7.35 becomes 8 and the start moves down to
        // 96.
        w = std::max(std::ceil(w), 1.0);
        lo = std::floor(lo / w) * w;
    }
    // A bin excludes its upper edge, so the highest value may need one more bin. In the example
    // above, 154 / 8 rounds up to 20 and the extra one makes 21, covering 96 to 264.
    const int bins = int(std::clamp(std::ceil((hi - lo) / w) + 1.0, 1.0, 200.0));

    QList<QList<double>> xs;
    QList<QList<double>> ys;
    QList<QString> names;
    QList<QColor> colors;
    double largest = 0.0;
    for (int i = 0; i < selected.size(); ++i) {
        const int c = selected[i];
        QList<double> counts(bins, 0.0);
        const qsizetype m = forEachValue(c, [&](double x, double times) {
            const double k = std::floor((x - lo) / w);
            // Clamped before the conversion to an index, so rounding at the edges cannot reach
            // outside the list. In the same example 250 gives 19.25 and goes into bin 19.
            counts[qsizetype(std::clamp(k, 0.0, double(bins - 1)))] += times;
        });
        if (m == 0)
            continue;  // the input keeps its colour position
        QList<double> centres;
        centres.reserve(bins);
        for (int k = 0; k < bins; ++k)
            centres << lo + (k + 0.5) * w;
        for (double v : counts)
            largest = std::max(largest, v);
        xs << centres;
        ys << counts;
        names << QStringLiteral("Ch %1").arg(c + 1);
        colors << channelColor(i);
    }
    const double b = std::max(largest, 1.0);
    histogramPlot->setSeries(xs, ys, names, colors, BarChartWidget::Lines);
    histogramPlot->setXRange(lo, lo + bins * w);
    const QString mode = yAxisModeCombo->currentText();
    if (mode == QLatin1String("Custom")) {
        const double y0 = yMinSpin->value();
        const double y1 = yMaxSpin->value();
        histogramPlot->setYRange(y0, y1 > y0 ? y1 : y0 + 1.0);
    } else if (mode == QLatin1String("Auto")) {
        // Sample numbers cannot be negative, so Auto starts at zero here too and differs from the
        // last mode only in its headroom.
        histogramPlot->setYRange(0.0, std::max(b * 1.15, 1.0));
    } else {
        histogramPlot->setYRange(0.0, std::max(b * 1.1, 1.0));
    }
    histogramPlot->setStatLines({}, {});
}

// Follows the same three paths as the count trace, but the history already holds rates, so nothing
// is divided while drawing.
void CounterTab::updateCoincidenceTracePlot()
{
    if (!coincidencePlot)
        return;
    if (!coincidenceEnabled()) {
        coincidencePlot->clearSeries();
        coincidencePlot->setYRange(0.0, 1.0);
        return;
    }
    const int limit = coincidenceHistoryLimit();
    const bool bins = binsMode();
    // The coincidence chart uses its own history length where that control exists, else the window
    // of the count trace.
    const double window = coincidenceHistorySpin ? coincidenceHistorySpin->value() : timeWindowSpin->value();
    const qsizetype n = qsizetype(coincidenceGateHistory.size());
    coincidencePlot->setAxisLabels(bins ? tr("Bins") : tr("Time (s)"), tr("Coincidence rate (Hz)"));
    const bool fromBlocks = !bins && n > kMaxDrawnPoints;
    std::vector<BlockEnvelope::Block> widthBlocks;
    if (fromBlocks)
        widthBlocks = coincidenceWidthEnvelope.blocks(
            [this](qsizetype i) { return std::max(coincidenceGateHistory[std::size_t(i)], 1e-9); });
    if (bins) {
        coincidencePlot->setXRange(0.0, double(limit - 1));
    } else {
        double lastP = 0.0;
        if (fromBlocks) {
            for (const auto& b : widthBlocks)
                lastP += b.sum;
        } else {
            for (double g : coincidenceGateHistory)
                lastP += std::max(g, 1e-9);
        }
        coincidencePlot->setXRange(0.0, std::max(n > 0 ? lastP : 1.0, window));
    }

    QList<QList<double>> xs;
    QList<QList<double>> ys;
    QList<QString> names;
    QList<QColor> colors;
    // Starting at 1 keeps the top of the axis at 1.15 Hz or more, even when no pair is selected or
    // all rates are zero.
    double largest = 1.0;
    for (int p : selectedCoincidencePairs()) {
        const auto& rates = coincidenceRateHistory[p];
        const qsizetype have = qsizetype(rates.size());
        if (bins) {
            SeriesReducer series(limit, kMaxDrawnPoints);
            const qsizetype start = std::max<qsizetype>(limit - have, 0);
            auto it = rates.begin();
            // Empty slots on the left are drawn as zero until the history has filled the limit.
            for (qsizetype slot = 0; slot < limit; ++slot)
                series.add(double(slot), slot >= start && it != rates.end() ? *it++ : 0.0);
            series.finish();
            xs << series.xs;
            ys << series.ys;
            if (series.seen)
                largest = std::max(largest, series.hi);
        } else if (fromBlocks && have == n) {
            // The stored rates are returned unchanged, so a partly dropped first block is rebuilt
            // from the very values that were pushed.
            const auto valueBlocks =
                coincidenceRateEnvelope[p].blocks([&](qsizetype k) { return rates[std::size_t(k)]; });
            SeriesReducer series(2 * qsizetype(valueBlocks.size()), kMaxDrawnPoints);
            addBlockPoints(series, valueBlocks, widthBlocks);
            series.finish();
            xs << series.xs;
            ys << series.ys;
            if (series.seen)
                largest = std::max(largest, series.hi);
        } else {
            const qsizetype m = std::min(n, have);
            SeriesReducer series(m, kMaxDrawnPoints);
            double pos = 0.0;
            auto g = coincidenceGateHistory.begin();
            auto r = rates.begin() + (have - m);
            for (qsizetype k = 0; k < n; ++k, ++g) {
                pos += std::max(*g, 1e-9);
                // Only the newest m gates have a rate, but the position above has already counted
                // the older ones.
                if (k >= n - m)
                    series.add(pos, *r++);
            }
            series.finish();
            xs << series.xs;
            ys << series.ys;
            if (series.seen)
                largest = std::max(largest, series.hi);
        }
        names << pairLabel(p);
        colors << pairColor(p);
    }
    coincidencePlot->setSeries(xs, ys, names, colors, BarChartWidget::Lines);
    // The Y axis mode and its limits are not consulted here: the range runs from zero to 15% above
    // the largest rate.
    coincidencePlot->setYRange(0.0, largest * 1.15);
}

}  // namespace qarn::zandrel::gui
