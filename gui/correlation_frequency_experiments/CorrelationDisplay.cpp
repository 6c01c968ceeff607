/*
 * Prepares correlation histograms for display: it picks a bin width that limits the number of
 * bins, groups fine bins into drawable bars, and chooses the axis top and rate text. The functions
 * keep no state, and groupBars reports the peak in maxY, the kind of value histogramTop scales.
 */
#include "CorrelationDisplay.hpp"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>

namespace qarn::zandrel::gui {

WorkingBin workingBin(qint64 rangePs, qint64 binPs) {
    constexpr qint64 kMaxBinsPerSide = 10000;
    constexpr qint64 kTagQuantumPs = 8;
    const qint64 bin = std::max<qint64>(binPs, 1);
    const qint64 range = std::max<qint64>(rangePs, 0);
    // Rounds up, so a partly filled last bin counts too.
    if ((range + bin - 1) / bin <= kMaxBinsPerSide) return {bin, false};
    qint64 wide = std::max<qint64>(4, (range + kMaxBinsPerSide - 1) / kMaxBinsPerSide);
    // Rounds up to a multiple of 8 ps. A range of 1000000 ps with 1 ps bins needs 100 ps, which
    // becomes 104.
    wide = (wide + kTagQuantumPs - 1) / kTagQuantumPs * kTagQuantumPs;
    return {wide, true};
}

HistogramBars groupBars(const quint64* counts, std::size_t n, qint64 centre, qint64 binPs,
                        const std::vector<double>* levels) {
    HistogramBars bars;
    if (n == 0) return bars;
    const qsizetype fine = static_cast<qsizetype>(n);
    bars.binsPerBar = fine <= kMaxBars ? 1 : static_cast<qsizetype>(std::ceil(static_cast<double>(fine) / kMaxBars));
    const qsizetype k = bars.binsPerBar;
    // Levels of a different length are ignored and raw counts are shown.
    const bool normalise = levels && levels->size() == n;
    bars.xs.reserve(fine / k + 1);
    bars.ys.reserve(fine / k + 1);
    const double b = static_cast<double>(binPs);
    for (qsizetype s = 0; s < fine; s += k) {
        const qsizetype e = std::min(s + k, fine);
        double pairs = 0.0, expected = 0.0;
        for (qsizetype i = s; i < e; ++i) {
            pairs += static_cast<double>(counts[i]);
            if (normalise) expected += (*levels)[static_cast<std::size_t>(i)];
        }
        double y = pairs;
        // Divides the sums rather than averaging the ratios of single bins; a bar with nothing
        // expected shows 0.
        if (normalise) y = expected > 0.0 ? pairs / expected : 0.0;
        const double first = static_cast<double>(s - centre) * b;
        const double last = static_cast<double>(e - 1 - centre) * b;
        // The middle of the bar's first and last bin, from ps to ns.
        bars.xs << (first + last) * 0.5 / 1000.0;
        bars.ys << y;
        // The first bar always sets the peak, and on a tie the leftmost bar keeps it.
        if (bars.ys.size() == 1 || y > bars.maxY) {
            bars.maxY = std::max(y, 0.0);
            bars.maxX = bars.xs.back();
        }
    }
    return bars;
}

double histogramTop(double maxY, bool normalised) {
    // Leaves 20% headroom; the minimum keeps the axis from collapsing when all bars are zero.
    return normalised ? std::max(1.2 * maxY, 1.5) : std::max(1.2 * maxY, 1.0);
}

QString formatRate(double hz) {
    if (hz >= 1e6) return QCoreApplication::translate("CorrelationTab", "%1 MHz").arg(hz / 1e6, 0, 'f', 3);
    if (hz >= 1000.0) return QCoreApplication::translate("CorrelationTab", "%1 kHz").arg(hz / 1000.0, 0, 'f', 3);
    // Slow rates get more decimals: 12.34 gives "12.3 Hz", 1.5 gives "1.500 Hz".
    return QCoreApplication::translate("CorrelationTab", "%1 Hz").arg(hz, 0, 'f', hz >= 10.0 ? 1 : 3);
}

}  // namespace qarn::zandrel::gui
