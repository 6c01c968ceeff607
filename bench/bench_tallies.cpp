// What the tabs count over every tag: the cost per tag of a pass, which the
// tally thread pays for every tag of the stream, and the capture's hand-off.
//
// BM_GateTally/traces: the counter's and coincidence tab's software gates
// (GateTally) over passes of 65,536 tags of four Poisson inputs at 4 MHz
// each (16 M tags/s of tag time, the USB link's full rate), 0.1 s gates;
// traces 1 counts all four inputs with offsets of 3.3 and -6.7 ns (so
// events wait across passes), 0 only inputs 1 and 2 without offsets.
// BM_WindowCountTally: the multi-correlation tab's window counts (six
// pairs, windows A and B of 1 ns, offsets as above) over the same passes.
// BM_ThreeTabs: the counter (inputs 1 and 2), the coincidence tab (four
// inputs, offsets) and multi correlation together, as the tally thread runs
// them when all three count one stream.
// BM_TallyFeedOffer: what the capture's thread pays per tag to hand a pass
// to the tally thread (the copy and the hand-off), with a tally that only
// looks at the pass.
// Counter s_per_tag; at the full rate the tally thread must stay under the
// 59 ns a tag the link allows (16.84 M tags/s).

#include "GateTally.hpp"
#include "TallyFeed.hpp"
#include "WindowCountTally.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <random>
#include <type_traits>
#include <vector>

namespace {

using qarn::timing::TimeTag;
using namespace qarn::zandrel::gui;

constexpr std::size_t kPassTags = 65536;

std::vector<TimeTag> passes(std::size_t n)
{
    std::mt19937_64 rng(5);
    std::exponential_distribution<double> gap(16e6 / 1e12);
    std::uniform_int_distribution<int> input(0, 3);
    std::vector<TimeTag> tags;
    tags.reserve(n);
    double t = 0;
    while (tags.size() < n) {
        t += gap(rng);
        tags.push_back(TimeTag{uint8_t(input(rng)), int64_t(t)});
    }
    return tags;
}

// Feeds the stream again and again, each round later than the last.
template <typename Tally>
void run(benchmark::State& state, Tally& tally)
{
    std::vector<TimeTag> tags = passes(64 * kPassTags);
    const int64_t span = tags.back().time_ps + 1000;
    std::size_t at = 0;
    for (auto _ : state) {
        if (at == tags.size()) {
            for (TimeTag& tag : tags)
                tag.time_ps += span;
            at = 0;
        }
        if constexpr (std::is_same_v<Tally, TallyFeed>)
            tally.offer(tags.data() + at, kPassTags);
        else
            tally.countPass(tags.data() + at, kPassTags);
        at += kPassTags;
    }
    state.counters["s_per_tag"] = benchmark::Counter(double(state.iterations() * kPassTags),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GateTally(benchmark::State& state)
{
    const bool traces = state.range(0) != 0;
    const qint64 windows[6] = {1000, 1000, 1000, 1000, 1000, 1000};
    const qint64 offsets[4] = {0, traces ? 3300 : 0, traces ? -6700 : 0, 0};
    GateTally tally;
    tally.configure(windows, offsets, 100'000'000'000, traces ? 15 : 3);
    tally.start();
    std::vector<GateTally::Gate> gates;
    run(state, tally);
    tally.takeGates(gates);
    benchmark::DoNotOptimize(gates.size());
}
BENCHMARK(BM_GateTally)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_WindowCountTally(benchmark::State& state)
{
    WindowCountTally::Settings s;
    for (auto& pair : s.windowCenterPs)
        pair = {2500, -7500};
    for (auto& pair : s.windowHalfWidthPs)
        pair = {500, 500};
    s.offsetPs = {0, 3300, -6700, 0};
    s.gatePs = 100'000'000'000;
    WindowCountTally tally;
    tally.configure(s);
    tally.start();
    std::vector<WindowCountTally::Gate> gates;
    run(state, tally);
    tally.takeGates(gates);
    benchmark::DoNotOptimize(gates.size());
}
BENCHMARK(BM_WindowCountTally)->Unit(benchmark::kMillisecond);

// The three tabs as one tally, fed each pass in turn.
class Three final : public StreamTally {
public:
    Three()
    {
        const qint64 windows[6] = {1000, 1000, 1000, 1000, 1000, 1000};
        const qint64 none[4] = {0, 0, 0, 0};
        const qint64 offsets[4] = {0, 3300, -6700, 0};
        counter.configure(windows, none, 100'000'000'000, 3);
        counter.start();
        coincidence.configure(windows, offsets, 100'000'000'000, 15);
        coincidence.start();
        WindowCountTally::Settings s;
        for (auto& pair : s.windowCenterPs)
            pair = {2500, -7500};
        for (auto& pair : s.windowHalfWidthPs)
            pair = {500, 500};
        s.offsetPs = {0, 3300, -6700, 0};
        s.gatePs = 100'000'000'000;
        windows_.configure(s);
        windows_.start();
    }
    void countPass(const TimeTag* tags, std::size_t n) override
    {
        counter.countPass(tags, n);
        coincidence.countPass(tags, n);
        windows_.countPass(tags, n);
    }
    GateTally counter, coincidence;
    WindowCountTally windows_;
};

void BM_ThreeTabs(benchmark::State& state)
{
    Three three;
    run(state, three);
    std::vector<GateTally::Gate> gates;
    three.counter.takeGates(gates);
    benchmark::DoNotOptimize(gates.size());
}
BENCHMARK(BM_ThreeTabs)->Unit(benchmark::kMillisecond);

class Glance final : public StreamTally {
public:
    std::atomic<std::uint64_t> seen{0};
    void countPass(const TimeTag* tags, std::size_t n) override
    {
        if (n != 0)
            seen.fetch_add(std::uint64_t(tags[n - 1].channel) + n, std::memory_order_relaxed);
    }
};

void BM_TallyFeedOffer(benchmark::State& state)
{
    StreamTallies board;
    auto glance = std::make_shared<Glance>();
    board.attach(glance);
    TallyFeed feed(board);
    run(state, feed);
    feed.finish();
    state.counters["missed"] = double(feed.tagsMissed());
}
BENCHMARK(BM_TallyFeedOffer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
