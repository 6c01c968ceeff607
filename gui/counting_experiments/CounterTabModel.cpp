/*
 * Condenses gate counts into running statistics, short texts, log rows and thinned series, so that
 * long histories stay cheap to show. Samples enter one at a time: the running statistics are only
 * added to, while BlockEnvelope and ValueCounts also let the oldest value go. BlockEnvelope keeps
 * summaries rather than values, so its pushes and drops must follow those of the history it
 * describes. SeriesReducer holds back an unfinished run, so finish must be called before its lists
 * are read.
 */
#include "CounterTabModel.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qarn::zandrel::gui {

void CounterRunningStats::reset()
{
    n_ = 0;
    for (int i = 0; i < 4; ++i)
        mean_[i] = m2_[i] = 0.0;
}

void CounterRunningStats::add(const quint64 (&counts)[4])
{
    ++n_;
    const double n = double(n_);
    for (int i = 0; i < 4; ++i) {
        const double x = double(counts[i]);
        const double delta = x - mean_[i];
        mean_[i] += delta / n;
        // One factor uses the old mean, the other the new one. Counts 2 then 4: delta is 2, the
        // mean moves to 3, and 2 * 1 is added, so the variance is 2 / 2 = 1.
        m2_[i] += delta * (x - mean_[i]);
    }
}

void CounterRunningStats::addZeros(quint64 count)
{
    if (count == 0)
        return;
    // Chan's merge of two groups; the second has mean 0 and no spread.
    const double a = double(n_);
    const double b = double(count);
    const double total = a + b;
    n_ += count;
    for (int i = 0; i < 4; ++i) {
        const double delta = -mean_[i];
        mean_[i] += delta * (b / total);
        // After counts 2 and 4 (mean 3, sum 2), two zeros give mean 1.5 and a sum of 2 + 9 * (2 *
        // 2 / 4) = 11, the same as adding them singly.
        m2_[i] += delta * delta * (a * b / total);
    }
}

double CounterRunningStats::standardDeviation(int input) const
{
    if (n_ == 0)
        return 0.0;
    return std::sqrt(std::max(m2_[input] / double(n_), 0.0));
}

int counterHistoryLimit(bool binsMode, int bins, double windowSeconds, double integrationSeconds)
{
    if (binsMode)
        return std::max(bins, 2);
    const double t = std::max(integrationSeconds, 0.001);
    const double q = std::ceil(windowSeconds / t);
    // Capped while still a double, because converting a value beyond the int range is undefined.
    const double capped = std::min(q, double(std::numeric_limits<int>::max()));
    return std::max(int(capped), 2);
}

quint32 counterPeriodCycles(qint64 gateDurationPs)
{
    const long long cycles = std::llround(3e8 * (double(gateDurationPs) / 1e12));
    if (cycles < 0 || cycles > (long long)std::numeric_limits<quint32>::max())
        return 0;
    return quint32(cycles);
}

qint64 counterGateDurationPs(double integrationSeconds)
{
    const double g = std::max(integrationSeconds, 0.001);
    return std::max<qint64>(std::llround(g * 1e12), 1);
}

QString counterNumberText(double value)
{
    return QString::number(value, 'f', value < 1000.0 ? 1 : 0);
}

QStringList counterLogHeader()
{
    // The order must match the fields that counterLogRow writes.
    return {"sample",    "elapsed_s", "gate_s",      "ch1_count",    "ch2_count",
            "ch3_count", "ch4_count", "total_count", "period_cycles"};
}

QStringList counterLogRow(quint64 sample, double elapsedSeconds, double gateSeconds, const quint64 (&counts)[4],
                          quint64 total, quint32 periodCycles)
{
    QStringList row;
    row.reserve(9);
    row << QString::number(sample) << QString::number(elapsedSeconds, 'f', 9) << QString::number(gateSeconds, 'f', 9);
    for (quint64 c : counts)
        row << QString::number(c);
    row << QString::number(total) << QString::number(periodCycles);
    return row;
}

SeriesReducer::SeriesReducer(qsizetype totalPoints, qsizetype maxPoints)
{
    maxPoints = std::max<qsizetype>(maxPoints, 4);
    // A run yields up to two points, so only maxPoints / 2 runs fit and the length rounds up: 10
    // points with a limit of 4 give runs of 5.
    if (totalPoints > maxPoints)
        runLength_ = (totalPoints + maxPoints / 2 - 1) / (maxPoints / 2);
    const qsizetype expected = runLength_ == 1 ? totalPoints : 2 * ((totalPoints + runLength_ - 1) / runLength_);
    xs.reserve(expected);
    ys.reserve(expected);
}

void SeriesReducer::add(double x, double y)
{
    if (!seen) {
        lo = hi = y;
        seen = true;
    } else {
        lo = std::min(lo, y);
        hi = std::max(hi, y);
    }
    if (runLength_ == 1) {
        xs.append(x);
        ys.append(y);
        return;
    }
    // Strict comparisons keep the earliest of equal values, so a flat run ends with both positions
    // equal and yields a single point.
    if (inRun_ == 0 || y < minY_) {
        minX_ = x;
        minY_ = y;
        minAt_ = inRun_;
    }
    if (inRun_ == 0 || y > maxY_) {
        maxX_ = x;
        maxY_ = y;
        maxAt_ = inRun_;
    }
    if (++inRun_ == runLength_)
        flushRun();
}

void SeriesReducer::flushRun()
{
    if (inRun_ == 0)
        return;
    if (minAt_ == maxAt_) {
        xs.append(minX_);
        ys.append(minY_);
    } else if (minAt_ < maxAt_) {
        xs << minX_ << maxX_;
        ys << minY_ << maxY_;
    } else {
        xs << maxX_ << minX_;
        ys << maxY_ << minY_;
    }
    // The extremes need no reset, as the first point of the next run overwrites them.
    inRun_ = 0;
}

void SeriesReducer::finish() { flushRun(); }

}  // namespace qarn::zandrel::gui

namespace qarn::zandrel::gui {

void BlockEnvelope::clear()
{
    blocks_.clear();
    skipped_ = 0;
    size_ = 0;
}

void BlockEnvelope::add(Block& b, double v)
{
    if (b.count == 0 || v < b.min) {
        b.min = v;
        b.minPos = b.count;
    }
    if (b.count == 0 || v > b.max) {
        b.max = v;
        b.maxPos = b.count;
    }
    b.sum += v;
    ++b.count;
}

void BlockEnvelope::push(double value)
{
    // A block is opened only when a value is about to go in, so no stored block is empty.
    if (blocks_.empty() || blocks_.back().count == kBlock)
        blocks_.emplace_back();
    add(blocks_.back(), value);
    ++size_;
}

void BlockEnvelope::popFront()
{
    if (size_ == 0)
        return;
    --size_;
    if (++skipped_ == blocks_.front().count) {
        blocks_.pop_front();
        skipped_ = 0;
    }
}

void ValueCounts::remove(double value)
{
    const auto it = counts_.find(value);
    if (it == counts_.end())
        return;
    // Erasing at zero keeps lowest, highest and distinct limited to values still held.
    if (--it->second == 0)
        counts_.erase(it);
}

}  // namespace qarn::zandrel::gui
