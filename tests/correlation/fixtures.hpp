#pragma once
// Tag fixtures for the correlation engine tests.

#include "CorrelationEngine.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace corrtest {

using qarn::zandrel::gui::CorrelationAnalysis;
using qarn::zandrel::gui::CorrelationEngine;
using qarn::zandrel::gui::CorrelationOffsetMode;
using qarn::zandrel::gui::CorrelationSettings;
using qarn::zandrel::gui::UiTimeTag;

using qarn::zandrel::gui::CorrelationCostClock;

// A cost clock that stands still, with fixed costs per kept tag and per lag
// walked: the engine thins by this model alone, whatever the machine.
class ModelCost : public CorrelationCostClock {
public:
    ModelCost(double tagNs, double lagNs) : tagNs_(tagNs), lagNs_(lagNs) {}
    qint64 nowNs() const override { return 0; }
    double startCostPerTagNs() const override { return tagNs_; }
    double startCostPerLagNs() const override { return lagNs_; }

private:
    double tagNs_, lagNs_;
};

// Work that costs nothing: the engine never thins for cost.
inline const CorrelationCostClock* freeWork() {
    static const ModelCost clock(0.0, 0.0);
    return &clock;
}

inline UiTimeTag tag(int channel, qint64 t) {
    UiTimeTag u;
    u.channel = static_cast<quint8>(channel);
    u.timePs = t;
    return u;
}

// Settings with a resolved offset from the start (no analysis offset).
inline CorrelationSettings plainSettings(qint64 rangePs, qint64 binPs) {
    CorrelationSettings s;
    s.sourceIndex = 0;
    s.targetIndex = 1;
    s.rangePs = rangePs;
    s.effectiveBinPs = binPs;
    s.analysis = CorrelationAnalysis::PeakAlignment;
    s.offsetMode = CorrelationOffsetMode::None;
    return s;
}

// Poisson arrivals of `rate` per ps over [start, end), floored to `quantum` ps.
inline std::vector<qint64> poisson(std::mt19937_64& rng, double ratePerPs, qint64 start, qint64 end,
                                   qint64 quantum = 1) {
    std::exponential_distribution<double> gap(ratePerPs);
    std::vector<qint64> out;
    double t = static_cast<double>(start);
    while (true) {
        t += gap(rng);
        if (t >= static_cast<double>(end)) break;
        const qint64 v = static_cast<qint64>(std::floor(t));
        out.push_back(v - (((v % quantum) + quantum) % quantum));
    }
    return out;
}

// Tags of two inputs merged in time order (source first on equal times).
inline QList<UiTimeTag> merge(const std::vector<qint64>& a, int channelA, const std::vector<qint64>& b,
                              int channelB) {
    QList<UiTimeTag> out;
    out.reserve(static_cast<qsizetype>(a.size() + b.size()));
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i] <= b[j])) out << tag(channelA, a[i++]);
        else out << tag(channelB, b[j++]);
    }
    return out;
}

// What a capture over its display budget hands on: of each window of
// `windowPs`, the tags in its first `keep` part, the first of them marked
// with the tags left out since the previous one shown. Adds the marks to
// `leftOut`.
inline QList<UiTimeTag> showFirstOfEachWindow(const QList<UiTimeTag>& tags, qint64 windowPs, double keep,
                                              quint64& leftOut) {
    QList<UiTimeTag> shown;
    quint64 hole = 0;
    for (UiTimeTag t : tags) {
        if (static_cast<double>(t.timePs % windowPs) >= keep * static_cast<double>(windowPs)) {
            ++hole;
            continue;
        }
        t.tagsLeftOutBefore = static_cast<quint32>(hole);
        leftOut += hole;
        hole = 0;
        shown << t;
    }
    return shown;
}

inline void feed(CorrelationEngine& engine, const QList<UiTimeTag>& tags, qsizetype batch = 65536) {
    for (qsizetype from = 0; from < tags.size(); from += batch) engine.onTagsBatch(tags.mid(from, batch));
}

}  // namespace corrtest
