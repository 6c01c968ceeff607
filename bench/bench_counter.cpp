// Counter tab: the cost of one sample at kept histories of 100 to 3.6 M
// samples (no redraw; redraws run on the tab's timer), one redraw at those
// sizes, the intake of 65,536-tag batches at 16 M tags/s with coincidence
// traces off and on, and the GUI thread's lateness (10 ms probe timer) with
// 1 ms gates, the full hour window, histogram and coincidence traces.
// Offscreen.

#include "tab_bench.hpp"

#include "CounterTab.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonObject>
#include <QList>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <random>
#include <vector>

using namespace qarn::zandrel::gui;

namespace {

// CPU seconds of the calling thread.
double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

constexpr int kBatchTags = 65'536;
constexpr qint64 kMs = 1'000'000'000;  // ps

UiCounterSample randomSample(std::mt19937_64& rng)
{
    std::poisson_distribution<int> counts(1000.0);
    UiCounterSample s;
    for (int i = 0; i < 4; ++i)
        s.counts.append(quint64(counts(rng)));
    s.total = s.counts[0] + s.counts[1] + s.counts[2] + s.counts[3];
    s.gateSeconds = 0.001;
    s.periodCycles = 300'000;
    return s;
}

// A tab keeping `kept` samples of 1 ms gates (time mode), filled.
void fillHardware(CounterTab& tab, qint64 kept, bool histogram)
{
    tab.loadConfig({{"integrationSec", 0.001},
                    {"timeWindowSec", double(kept) / 1000.0},
                    {"showHistogram", histogram},
                    {"showStats", true},
                    {"showMaxMarkers", true}});
    std::mt19937_64 rng(1);
    for (qint64 i = 0; i < kept; ++i)
        tab.onCounterSample(randomSample(rng));
}

// Tags of four inputs at 16 M/s in total (Poisson), in one batch.
class TagSource {
public:
    explicit TagSource(quint64 seed) : rng_(seed) {}
    void next(QList<UiTimeTag>& batch)
    {
        batch.resize(kBatchTags);
        for (int i = 0; i < kBatchTags; ++i) {
            t_ += gap_(rng_);
            batch[i] = UiTimeTag{quint8(rng_() & 3), qint64(t_)};
        }
    }
    double now() const { return t_; }
    void jumpTo(double t) { t_ = t; }

private:
    std::mt19937_64 rng_;
    std::exponential_distribution<double> gap_{1.0 / 62'500.0};  // ps
    double t_ = 0;
};

void BM_SampleCost(benchmark::State& state)
{
    CounterTab tab;
    fillHardware(tab, state.range(0), true);
    std::mt19937_64 rng(2);
    const UiCounterSample s = randomSample(rng);
    for (auto _ : state)
        tab.onCounterSample(s);
    state.SetItemsProcessed(state.iterations());
    state.counters["kept"] = double(tab.keptSamples());
}
BENCHMARK(BM_SampleCost)->Arg(100)->Arg(10'000)->Arg(1'000'000)->Arg(3'600'000)->Unit(benchmark::kNanosecond);

// One redraw of trace, histogram, statistics and markers (no paint).
void BM_Redraw(benchmark::State& state)
{
    CounterTab tab;
    fillHardware(tab, state.range(0), true);
    for (auto _ : state)
        tab.refreshDisplay();
}
BENCHMARK(BM_Redraw)->Arg(100)->Arg(10'000)->Arg(1'000'000)->Arg(3'600'000)->Unit(benchmark::kMillisecond);

// 65,536-tag batches at 16 M tags/s, 1 ms gates (about four per batch);
// Arg: coincidence traces off (0) or on (1).
void BM_TagIntake(benchmark::State& state)
{
    CounterTab tab;
    tab.loadConfig({{"integrationSec", 0.001}, {"coincidenceEnabled", state.range(0) == 1}});
    tab.setRunningState(true);
    tab.onStart();
    TagSource source(3);
    QList<UiTimeTag> batch;
    for (auto _ : state) {
        state.PauseTiming();
        source.next(batch);
        state.ResumeTiming();
        tab.onTagsBatch(batch);
    }
    state.SetItemsProcessed(state.iterations() * kBatchTags);
    state.counters["samples"] = double(tab.samples());
}
BENCHMARK(BM_TagIntake)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The GUI thread with the full load: 1 ms gates, an hour's window kept
// (3.6 M samples and coincidence gates), histogram and coincidence traces
// on, a 65,536-tag batch every 4 ms (16 M tags/s) for 8 s, and a 10 ms
// probe timer. Counters: lateness of the probe (p50, p99, max, ms), the
// longest batch (ms), the tag rate reached, and the GUI thread's CPU share
// and CPU per million tags. Redraws and paints run on the event loop as in
// the program.
void BM_GuiLateness(benchmark::State& state)
{
    for (auto _ : state) {
        CounterTab tab;
        tab.resize(1400, 900);
        tab.loadConfig({{"integrationSec", 0.001},
                        {"timeWindowSec", 3600.0},
                        {"coincidenceHistorySec", 3600.0},
                        {"coincidenceEnabled", true},
                        {"showHistogram", true},
                        {"showStats", true},
                        {"showMaxMarkers", true}});
        tab.show();
        // The fill below runs an hour of tag time in seconds, with empty gates
        // here and there; without a wall clock they stay gaps, not time jumps.
        tab.setWallClock({});
        tab.setRunningState(true);
        tab.onStart();

        // Fill the hour: one gate per ms with a few tags each.
        {
            std::mt19937_64 rng(4);
            QList<UiTimeTag> fill;
            fill.reserve(1 << 20);
            qint64 t = 0;
            while (t < 3600 * 1000 * kMs) {
                fill.clear();
                for (int g = 0; g < 100'000 && t < 3600 * 1000 * kMs; ++g, t += kMs)
                    for (int i = 0; i < 4; ++i)
                        if (rng() & 1)
                            fill.append(UiTimeTag{quint8(i), t + qint64(rng() % 999'000'000)});
                std::sort(fill.begin(), fill.end(),
                          [](const UiTimeTag& a, const UiTimeTag& b) { return a.timePs < b.timePs; });
                tab.onTagsBatch(fill);
            }
        }
        tab.refreshDisplay();
        QCoreApplication::processEvents();

        TagSource source(5);
        source.jumpTo(3600.0 * 1000 * double(kMs));
        QList<UiTimeTag> batch;
        std::vector<double> lateness;
        double longestBatchMs = 0;
        qint64 tags = 0;
        QElapsedTimer run;
        QElapsedTimer sinceProbe;
        QTimer feed;
        feed.setTimerType(Qt::PreciseTimer);
        feed.setInterval(4);
        QObject::connect(&feed, &QTimer::timeout, [&] {
            source.next(batch);
            QElapsedTimer took;
            took.start();
            tab.onTagsBatch(batch);
            longestBatchMs = std::max(longestBatchMs, took.nsecsElapsed() / 1e6);
            tags += kBatchTags;
        });
        QTimer probe;
        probe.setTimerType(Qt::PreciseTimer);
        probe.setInterval(10);
        QObject::connect(&probe, &QTimer::timeout, [&] {
            lateness.push_back(std::max(0.0, sinceProbe.nsecsElapsed() / 1e6 - 10.0));
            sinceProbe.restart();
        });
        QEventLoop loop;
        QTimer::singleShot(8000, &loop, &QEventLoop::quit);
        const double cpuBefore = threadCpuSeconds();
        run.start();
        sinceProbe.start();
        feed.start();
        probe.start();
        loop.exec();
        feed.stop();
        probe.stop();
        const double seconds = run.nsecsElapsed() / 1e9;
        const double cpu = threadCpuSeconds() - cpuBefore;

        std::sort(lateness.begin(), lateness.end());
        const auto at = [&](double q) {
            return lateness.empty() ? 0.0 : lateness[std::size_t(q * double(lateness.size() - 1))];
        };
        state.counters["late_p50_ms"] = at(0.5);
        state.counters["late_p99_ms"] = at(0.99);
        state.counters["late_max_ms"] = lateness.empty() ? 0.0 : lateness.back();
        state.counters["batch_max_ms"] = longestBatchMs;
        state.counters["Mtags_per_s"] = double(tags) / seconds / 1e6;
        state.counters["kept"] = double(tab.keptSamples());
        // The GUI thread's CPU per second of wall time, and per million tags:
        // on a loaded machine the share it gets, not the work, caps the rate.
        state.counters["gui_cpu_share"] = cpu / seconds;
        state.counters["cpu_ms_per_Mtags"] = tags > 0 ? cpu * 1e3 / (double(tags) / 1e6) : 0.0;
    }
}
BENCHMARK(BM_GuiLateness)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    return tab_bench::runOffscreen(argc, argv);
}
