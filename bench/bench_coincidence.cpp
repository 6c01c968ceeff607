// Coincidence tab, counted from the tag stream: 65,536-tag batches of four
// Poisson inputs (16 M tags/s in all) through the tab's intake, with and
// without offsets; and one published gate, with its redraw, at kept trace
// histories of 100, 10,000 and 360,000 gates. Offscreen.

#include "tab_bench.hpp"

#include "CoincidenceTab.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>

#include <algorithm>
#include <random>

using namespace qarn::zandrel::gui;

namespace {

constexpr int kBatchTags = 65'536;

// Four Poisson inputs of 4 M tags/s each, merged in time order.
class Stream {
public:
    QList<UiTimeTag> next(int n)
    {
        QList<UiTimeTag> out;
        out.reserve(n);
        for (int i = 0; i < n; ++i) {
            int input = 0;
            for (int k = 1; k < 4; ++k)
                if (next_[k] < next_[input])
                    input = k;
            out.append(UiTimeTag{quint8(input), qint64(next_[input])});
            next_[input] += gap_(rng_);
        }
        return out;
    }

private:
    std::mt19937_64 rng_{3};
    std::exponential_distribution<double> gap_{1.0 / 250'000.0};  // 4 M/s in ps
    double next_[4] = {0, 1, 2, 3};
};

// Arg 0: no offsets; Arg 1: offsets of -1 us, 0, +0.3 us and +1 us (held
// events carried from batch to batch).
void BM_Intake(benchmark::State& state)
{
    CoincidenceTab tab;
    QJsonObject config{{"acquisitionMode", "software"}, {"gateSec", 0.01}, {"windowNs", 5.0},
                       {"pairWindowsNs", QJsonArray{5.0, 5.0, 5.0, 5.0, 5.0, 5.0}}};
    if (state.range(0) == 1) {
        config["offsetsEnabled"] = true;
        config["offsetNs1"] = -1000.0;
        config["offsetNs3"] = 300.0;
        config["offsetNs4"] = 1000.0;
    }
    tab.loadConfig(config);
    tab.setRunningState(true);
    tab.onStart();
    Stream stream;
    for (auto _ : state) {
        state.PauseTiming();
        const QList<UiTimeTag> batch = stream.next(kBatchTags);
        state.ResumeTiming();
        tab.onTagsBatch(batch);
    }
    state.SetItemsProcessed(state.iterations() * kBatchTags);
    state.counters["ns_per_tag"] = benchmark::Counter(double(state.iterations()) * kBatchTags,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["samples"] = double(tab.samples());
}
BENCHMARK(BM_Intake)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// One gate published, with the trace keeping the given number of gates
// (0.01 s gates; history = gates / 100 s). Arg 1 = 0: the gate alone (the
// table, bars and trace wait for the redraw timer); 1: with one redraw,
// which the timer runs at most every CoincidenceTab::kRedrawMs.
void BM_Gate(benchmark::State& state)
{
    const qint64 kept = state.range(0);
    const bool redraw = state.range(1) == 1;
    CoincidenceTab tab;
    tab.resize(1400, 800);
    tab.loadConfig({{"acquisitionMode", "software"},
                    {"gateSec", 0.01},
                    {"showTrace", true},
                    {"traceHistorySec", std::max(1.0, double(kept) / 100.0)}});
    tab.setRunningState(true);
    tab.onStart();
    constexpr qint64 kGatePs = 10'000'000'000;
    qint64 t = 0;
    // Fill the history: one tag per gate on each input.
    QList<UiTimeTag> fill;
    for (qint64 g = 0; g <= kept + 2; ++g, t += kGatePs)
        for (int input = 0; input < 4; ++input)
            fill.append(UiTimeTag{quint8(input), t + input * 1000});
    tab.onTagsBatch(fill);
    tab.refreshDisplay();
    for (auto _ : state) {
        // Two microseconds on, so the gate end is counted in this batch.
        tab.onTagsBatch({UiTimeTag{0, t}, UiTimeTag{1, t + 1000}, UiTimeTag{2, t + 2'000'000}});
        if (redraw)
            tab.refreshDisplay();
        t += kGatePs;
    }
    state.counters["kept_gates"] = double(tab.keptGates());
}
BENCHMARK(BM_Gate)
    ->ArgsProduct({{100, 10'000, 360'000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    return tab_bench::runOffscreen(argc, argv);
}
