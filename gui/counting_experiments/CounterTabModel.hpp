#pragma once

// The counter tab's arithmetic without widgets: running statistics per
// input, the kept-history length, the gate length in instrument cycles, the
// number texts, the log rows, and the reduction of long series for drawing.

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <deque>
#include <map>
#include <vector>

namespace qarn::zandrel::gui {

// Running mean and population variance of the four inputs' counts per gate
// (Welford's update). A sum of squares minus the squared mean cancels for
// large steady counts (1.86e9 +- 3 gives 0, later hundreds); this keeps the
// deviation right to the last digit that matters.
class CounterRunningStats {
public:
    void reset();
    void add(const quint64 (&counts)[4]);
    // A run of `n` gates with zero counts on every input, in one step.
    void addZeros(quint64 n);

    quint64 samples() const { return n_; }
    double mean(int input) const { return mean_[input]; }
    // Population standard deviation; 0 before two samples.
    double standardDeviation(int input) const;

private:
    quint64 n_ = 0;
    double mean_[4] = {0, 0, 0, 0};
    double m2_[4] = {0, 0, 0, 0};  // sum of squared deviations from the mean
};

// How many samples the histories keep: max(bins, 2) in bins mode, else
// max(ceil(window / integration), 2) with integration at least 1 ms.
int counterHistoryLimit(bool binsMode, int bins, double windowSeconds, double integrationSeconds);

// The gate length in 300 MHz cycles, or 0 ("not reported") when it does not
// fit the record's 32 bits (gates above about 14.32 s).
quint32 counterPeriodCycles(qint64 gateDurationPs);

// Gate length in ps for an integration time: at least 1 ms, whole ps, >= 1.
qint64 counterGateDurationPs(double integrationSeconds);

// 1 decimal below 1000, none from 1000 on (status and statistics texts).
QString counterNumberText(double value);

// The nine log columns and one row of them.
QStringList counterLogHeader();
QStringList counterLogRow(quint64 sample, double elapsedSeconds, double gateSeconds, const quint64 (&counts)[4],
                          quint64 total, quint32 periodCycles);

// Builds one series for drawing. Up to `maxPoints` points are kept as they
// are; a longer series is cut into runs of consecutive points and each run
// keeps its lowest and highest point in their order, so the drawn envelope
// and the value range are those of every point.
class SeriesReducer {
public:
    SeriesReducer(qsizetype totalPoints, qsizetype maxPoints);
    void add(double x, double y);
    // Ends the last run; returns the lists.
    void finish();

    QList<double> xs;
    QList<double> ys;
    bool seen = false;  // lo/hi hold a value
    double lo = 0.0;
    double hi = 0.0;

private:
    void flushRun();
    qsizetype runLength_ = 1;
    qsizetype inRun_ = 0;
    double minX_ = 0, minY_ = 0, maxX_ = 0, maxY_ = 0;
    qsizetype minAt_ = 0, maxAt_ = 0;
};

}  // namespace qarn::zandrel::gui

namespace qarn::zandrel::gui {

// Summaries of a kept series in blocks of kBlock consecutive samples (by
// their number since the series was cleared), so that drawing a series of
// millions of points reads thousands of summaries instead of every point.
// Values are appended at the back and dropped at the front, like the
// histories they describe. A block that lost values at the front is
// summarised again from the history when read.
class BlockEnvelope {
public:
    static constexpr qsizetype kBlock = 1024;

    struct Block {
        double min = 0;
        double max = 0;
        double sum = 0;
        int minPos = 0;  // position of min and max inside the block
        int maxPos = 0;
        int count = 0;
    };

    void clear();
    void push(double value);
    void popFront();
    qsizetype size() const { return size_; }

    // The blocks of the kept values, oldest first; `valueAt(i)` reads kept
    // value i (0 = oldest) to summarise the first block when it is partial.
    template <typename ValueAt>
    std::vector<Block> blocks(ValueAt valueAt) const
    {
        std::vector<Block> out(blocks_.begin(), blocks_.end());
        if (!out.empty() && skipped_ > 0) {
            Block first;
            for (int i = 0; i < out.front().count - skipped_; ++i)
                add(first, valueAt(i));
            out.front() = first;
        }
        return out;
    }

private:
    static void add(Block& b, double v);
    std::deque<Block> blocks_;
    int skipped_ = 0;  // values dropped from the first block
    qsizetype size_ = 0;
};

// How many kept samples hold each value: the range and the distribution of
// a long history without reading all of it.
class ValueCounts {
public:
    void clear() { counts_.clear(); }
    void add(double value) { ++counts_[value]; }
    void remove(double value);
    bool empty() const { return counts_.empty(); }
    double lowest() const { return counts_.begin()->first; }
    double highest() const { return counts_.rbegin()->first; }
    std::size_t distinct() const { return counts_.size(); }
    const std::map<double, quint64>& values() const { return counts_; }

private:
    std::map<double, quint64> counts_;
};

}  // namespace qarn::zandrel::gui
