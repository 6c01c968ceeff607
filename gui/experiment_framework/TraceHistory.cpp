/*
 * Keeps two deques in step: samples enter at the back and leave at the front of both, so one index
 * names the same sample in each. New limits and new samples both trim at once, by count first and
 * then by age against the newest time, not a clock. The readers build fresh lists whose entries
 * match by index if nothing is appended between the calls.
 */
#include "TraceHistory.hpp"

#include <algorithm>

namespace qarn::zandrel::gui {

void TraceHistory::setLimits(double window, int points) {
    windowSeconds = window > 0.001 ? window : 0.001;
    maxPoints = std::max(2, points);
    trim();
}

void TraceHistory::append(double t, const QList<double> &sample) {
    times.push_back(t);
    values.push_back(sample);
    trim();
}

void TraceHistory::clear() {
    times.clear();
    values.clear();
}

QList<double> TraceHistory::latestValues() const {
    return values.empty() ? QList<double>() : values.back();
}

void TraceHistory::trim() {
    while (times.size() > static_cast<std::size_t>(maxPoints)) {
        times.pop_front();
        values.pop_front();
    }
    if (times.empty())
        return;
    // A sample exactly at the cutoff stays; the window never leaves fewer
    // than two samples, so a trace always has a segment to draw.
    const double cutoff = times.back() - windowSeconds;
    while (times.size() >= 3 && times.front() < cutoff) {
        times.pop_front();
        values.pop_front();
    }
}

QList<double> TraceHistory::xValues() const {
    QList<double> xs;
    if (times.empty())
        return xs;
    const double newest = times.back();
    // With a 60 s window and a newest time of 75, start is 15 and a sample at 20 gets x = 5; at a
    // newest time of 40, x is the time itself.
    const double start = newest > windowSeconds ? newest - windowSeconds : 0.0;
    xs.reserve(static_cast<qsizetype>(times.size()));
    for (double t : times)
        xs.append(t - start);
    return xs;
}

QList<QList<double>> TraceHistory::ySeries(int count) const {
    QList<QList<double>> series;
    if (count <= 0)
        return series;
    series.resize(count);
    for (QList<double> &s : series)
        s.reserve(static_cast<qsizetype>(times.size()));
    for (const QList<double> &sample : values) {
        for (int i = 0; i < count; ++i)
            series[i].append(i < sample.size() ? sample.at(i) : 0.0);
    }
    return series;
}

}  // namespace qarn::zandrel::gui
