#pragma once
// The recent samples of a trace plot: each sample is a time in seconds and
// one value per plotted series. Bounded both by a number of samples and by a
// time window (which never leaves fewer than two samples), and handed out as
// x values relative to the window start and values regrouped per series.
// A plain value class.

#include <QList>

#include <deque>

namespace qarn::zandrel::gui {

class TraceHistory {
public:
    // Window in seconds (at least 0.001; NaN gives 0.001), at least 2 samples.
    void setLimits(double windowSeconds, int maxPoints);
    // Times are expected non-decreasing in append order; nothing sorts them.
    void append(double t, const QList<double> &values);
    // Removes every sample; the limits stay.
    void clear();
    QList<double> latestValues() const;
    // One x per sample, oldest first: the time itself until the window has
    // filled, afterwards the time since the window's left edge.
    QList<double> xValues() const;
    // `count` series; series i takes value i of each sample (0.0 when missing).
    QList<QList<double>> ySeries(int count) const;
    void trim();

    double window() const { return windowSeconds; }
    int pointLimit() const { return maxPoints; }
    std::size_t size() const { return times.size(); }

private:
    double windowSeconds = 60.0;
    int maxPoints = 20000;
    std::deque<double> times;             // seconds, oldest first
    std::deque<QList<double>> values;     // parallel to times
};

}  // namespace qarn::zandrel::gui
