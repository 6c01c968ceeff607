// Shared pieces of the multi-correlation engine tests: a clock that moves
// only when told, settings as a new tab applies them, tag helpers and a plain
// all-pairs reference.
#pragma once

#include "MultiCorrelationEngine.hpp"

#include <QList>

#include <algorithm>
#include <array>
#include <vector>

namespace multicorr_test {

using qarn::zandrel::gui::MultiCorrelationClock;
using qarn::zandrel::gui::MultiCorrelationEngine;
using qarn::zandrel::gui::MultiCorrelationSettings;
using qarn::zandrel::gui::UiTimeTag;

// The cost clock moves by `nsPerTag` for every tag the engine processes, so
// that processing costs exactly that much; 0 makes it free.
class FakeClock : public MultiCorrelationClock {
public:
    qint64 nowMs() const override { return ms; }
    qint64 costNowNs() const override {
        return engine ? static_cast<qint64>(engine->processedTags()) * nsPerTag : 0;
    }
    qint64 ms = 1000;
    qint64 nsPerTag = 0;
    const MultiCorrelationEngine* engine = nullptr;
};

// A new tab's settings with the given half-range and bin (ps).
inline MultiCorrelationSettings settings(qint64 rangePs = 500, qint64 binPs = 8) {
    MultiCorrelationSettings s;
    s.rangePs = rangePs;
    const auto bins = MultiCorrelationEngine::binsFor(rangePs, binPs);
    s.binPs = bins.binPs;
    s.binCount = bins.binCount;
    for (auto& pair : s.windowCenterPs) pair = {0, 1000};
    for (auto& pair : s.windowHalfWidthPs) pair = {250, 250};
    return s;
}

// An engine started as the tab starts it, on a clock that stands still and
// costs nothing to process on (no stride ever needed).
struct Started {
    explicit Started(const MultiCorrelationSettings& s = settings()) : engine(&clock) {
        clock.engine = &engine;
        engine.applySettings(s, true);
        engine.resetAccumulators();
    }
    FakeClock clock;
    MultiCorrelationEngine engine;
};

inline UiTimeTag tag(int channel, qint64 t) { return UiTimeTag{static_cast<quint8>(channel), t}; }

inline quint64 total(const std::vector<quint64>& h) {
    quint64 n = 0;
    for (const quint64 c : h) n += c;
    return n;
}

// Every lag of every pair, counted the plain way on corrected times.
struct Reference {
    std::array<std::vector<quint64>, 6> histograms;
    std::array<std::array<quint64, 2>, 6> windows{};
};

inline Reference bruteForce(const QList<UiTimeTag>& tags, const MultiCorrelationSettings& s) {
    Reference r;
    for (auto& h : r.histograms) h.assign(static_cast<std::size_t>(s.binCount), 0);
    std::array<std::vector<qint64>, 4> times;
    for (const UiTimeTag& t : tags)
        if (t.channel <= 3) times[t.channel].push_back(t.timePs + s.offsetPs[t.channel]);
    for (int p = 0; p < 6; ++p) {
        if (!s.pairEnabled[static_cast<std::size_t>(p)]) continue;
        const auto [a, b] = MultiCorrelationEngine::pairChannels(p);
        for (const qint64 ta : times[static_cast<std::size_t>(a)])
            for (const qint64 tb : times[static_cast<std::size_t>(b)]) {
                const qint64 d = tb - ta;
                if (d < -s.rangePs || d > s.rangePs) continue;
                const qint64 k = (d + s.rangePs) / s.binPs;
                if (k < s.binCount) ++r.histograms[static_cast<std::size_t>(p)][static_cast<std::size_t>(k)];
                for (std::size_t w = 0; w < 2; ++w)
                    if (std::abs(d - s.windowCenterPs[static_cast<std::size_t>(p)][w]) <=
                        s.windowHalfWidthPs[static_cast<std::size_t>(p)][w])
                        ++r.windows[static_cast<std::size_t>(p)][w];
            }
    }
    return r;
}

inline void feed(MultiCorrelationEngine& e, const QList<UiTimeTag>& tags, qsizetype batch) {
    for (qsizetype from = 0; from < tags.size(); from += batch) e.onTagsBatch(tags.mid(from, batch));
}

}  // namespace multicorr_test
