#pragma once
// What the correlation tab's histogram views compute before they draw: the
// working bin, the grouping of fine bins into displayed bars with optional
// g2 normalisation, the Y range and the rate text. Pure functions.

#include <QList>
#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <vector>

namespace qarn::zandrel::gui {

// Working bin of a half-range: the requested bin while a half-range holds at
// most 10,000 of them; else the half-range over 10,000 (at least 4 ps),
// rounded up to whole 8 ps tag quanta so that every bin spans the same
// number of tag time steps.
struct WorkingBin {
    qint64 binPs = 8;
    bool coarsened = false;
};
WorkingBin workingBin(qint64 rangePs, qint64 binPs);

// Fine bins grouped into at most kMaxBars displayed bars. Fine bin i sits at
// the lag (i - centre) x binPs; a bar's position is the mean of its first and
// last fine bin, in ns. With accidental levels (one per fine bin) a bar's
// value is its pairs over its expected accidental pairs (g2), else its pairs.
struct HistogramBars {
    QList<double> xs;       // ns
    QList<double> ys;
    double maxY = 0.0;      // largest bar (0 for none)
    double maxX = 0.0;      // its position (ns), the first of equal ones
    qsizetype binsPerBar = 1;
};
constexpr qsizetype kMaxBars = 4000;
HistogramBars groupBars(const quint64* counts, std::size_t n, qint64 centre, qint64 binPs,
                        const std::vector<double>* levels);

// Top of the Y range: 1.2 x the largest bar, at least 1.5 for g2 and 1 for
// counts.
double histogramTop(double maxY, bool normalised);

// "%1 MHz", "%1 kHz" (3 decimals) or "%1 Hz" (1 decimal from 10 Hz, else 3).
QString formatRate(double hz);

}  // namespace qarn::zandrel::gui
