// Frequency engine and tab: one 65,536-tag batch of one input, with logging
// off and with a log row for every 1 us bin (made, and written to an open
// measurement log by the tab); the period-error histogram over a full store
// of 1,000,000 errors; a refresh of the tab's three charts with 100,000
// history bins. Offscreen.

#include "tab_bench.hpp"

#include "BarChartWidget.hpp"
#include "FrequencyEngine.hpp"
#include "FrequencyTab.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDoubleSpinBox>
#include <QCheckBox>
#include <QImage>
#include <QList>
#include <QPainter>
#include <QSpinBox>
#include <QTemporaryDir>

#include <vector>

using namespace qarn::zandrel::gui;

namespace {

constexpr int kBatchTags = 65'536;
constexpr int kBatches = 16;  // consecutive batches, replayed in a loop

// kBatches consecutive batches of input 0 with the given period; when the
// replay wraps the tag time goes back once, which the engine takes as a new
// segment (one dropped bin in kBatches).
std::vector<QList<UiTimeTag>> periodicBatches(qint64 periodPs) {
    std::vector<QList<UiTimeTag>> batches(kBatches);
    qint64 t = 0;
    for (auto& batch : batches) {
        batch.reserve(kBatchTags);
        for (int i = 0; i < kBatchTags; ++i) {
            batch.append(UiTimeTag{0, t + (i % 3 - 1) * 8});
            t += periodPs;
        }
    }
    return batches;
}

void runBatches(benchmark::State& state, FrequencyEngine& engine, qint64 periodPs) {
    const auto batches = periodicBatches(periodPs);
    std::size_t next = 0;
    for (auto _ : state) {
        engine.onTagsBatch(batches[next]);
        next = (next + 1) % batches.size();
    }
    state.SetItemsProcessed(state.iterations() * kBatchTags);
}

// 10 MHz input, 0.1 s bins, manual base: the per-tag path.
void BM_BatchLoggingOff(benchmark::State& state) {
    FrequencyEngine engine;
    FrequencyControls c;
    c.autoBase = false;
    c.baseHz = 10e6;
    engine.applyControls(c);
    engine.resetAll();
    runBatches(state, engine, 100'000);
}
BENCHMARK(BM_BatchLoggingOff)->Unit(benchmark::kMillisecond);

// 1 us bins; every completed bin becomes a log row: the CSV line a CSV log
// takes (second argument 0) or the ten texts a binary log takes (1). The
// first argument is the input's period in ns: 100 gives 10 tags a bin, 500
// about the most rows a batch can hold (two or three tags a bin).
void BM_BatchLogRows(benchmark::State& state) {
    FrequencyEngine engine;
    FrequencyControls c;
    c.autoBase = false;
    c.baseHz = 1e9 / static_cast<double>(state.range(0));
    c.binSeconds = 1e-6;
    engine.applyControls(c);
    engine.resetAll();
    qint64 rows = 0;
    QByteArray csv;
    if (state.range(1) == 0) {
        engine.binCompleted = [&](const FrequencyBinRecord& r) {
            appendFrequencyCsvLine(csv, r);
            ++rows;
        };
    } else {
        engine.binCompleted = [&](const FrequencyBinRecord& r) {
            benchmark::DoNotOptimize(frequencyLogRow(r));
            ++rows;
        };
    }
    const auto batches = periodicBatches(state.range(0) * 1000);
    std::size_t next = 0;
    for (auto _ : state) {
        engine.onTagsBatch(batches[next]);
        next = (next + 1) % batches.size();
        csv.clear();
    }
    state.SetItemsProcessed(state.iterations() * kBatchTags);
    state.counters["rows_per_batch"] =
        static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BatchLogRows)->Args({100, 0})->Args({500, 0})->Args({500, 1})->Unit(benchmark::kMillisecond);

// The histogram of a full store: 1,000,000 errors spread over +-10 ns, in
// the default 5 ns / 10 ps layout and in a 1 us half-range of 1 ps bins
// (widened to 200 ps).
void BM_PeriodHistogram(benchmark::State& state) {
    PeriodErrorRing ring(FrequencyEngine::kMaxPeriodErrors);
    std::uint64_t x = 88172645463325252ull;
    for (std::size_t i = 0; i < FrequencyEngine::kMaxPeriodErrors + 12345; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        ring.push(static_cast<qint64>(x % 20001) - 10000);
    }
    PeriodHistogram hist = periodHistogramLayout(state.range(0), state.range(1));
    for (auto _ : state) {
        fillPeriodHistogram(hist, ring);
        benchmark::DoNotOptimize(hist.largest);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(ring.size()));
}
BENCHMARK(BM_PeriodHistogram)->Args({5000, 10})->Args({1'000'000, 1})->Unit(benchmark::kMillisecond);

template <typename W>
W* child(const FrequencyTab& tab, const char* name) {
    return tab.findChild<W*>(QLatin1String(name));
}

// A running tab with a manual base; `binSeconds` per bin, `history` bins.
std::unique_ptr<FrequencyTab> runningTab(double baseHz, double binSeconds, int history) {
    auto tab = std::make_unique<FrequencyTab>();
    tab->resize(1200, 900);
    child<QCheckBox>(*tab, "autoBaseCheck")->setChecked(false);
    child<QDoubleSpinBox>(*tab, "baseSpin")->setValue(baseHz);
    child<QDoubleSpinBox>(*tab, "binSecondsSpin")->setValue(binSeconds);
    child<QSpinBox>(*tab, "historySpin")->setValue(history);
    tab->setRunningState(true);
    tab->onStart();
    return tab;
}

// The tab with a measurement log open (CSV, written by the log's thread):
// the GUI thread's share of a batch at 1 us bins, 500 ns period (the most
// rows a batch can make).
void BM_TabBatchLogging(benchmark::State& state) {
    QTemporaryDir dir;
    auto tab = runningTab(2e6, 1e-6, 300);
    if (!tab->startLogInDirectory(dir.path())) {
        state.SkipWithError("could not start the log");
        return;
    }
    const auto batches = periodicBatches(500'000);
    std::size_t next = 0;
    for (auto _ : state) {
        tab->onTagsBatch(batches[next]);
        next = (next + 1) % batches.size();
        if (next % 4 == 0) tab->refreshPlots();  // the 200 ms timer's flush
    }
    state.SetItemsProcessed(state.iterations() * kBatchTags);
    tab->stopLog();
}
BENCHMARK(BM_TabBatchLogging)->Unit(benchmark::kMillisecond);

// A refresh with 100,000 bins in the history and 1,000,000 period errors,
// all three charts shown; with Arg 1 the charts are also painted.
void BM_TabRefresh(benchmark::State& state) {
    auto tab = runningTab(10'000, 0.001, 100'000);
    child<QCheckBox>(*tab, "showDriftCheck")->setChecked(true);
    child<QCheckBox>(*tab, "showHistogramCheck")->setChecked(true);
    // 100,001 bins of 1 ms at 10 kHz with a little jitter.
    QList<UiTimeTag> batch;
    qint64 t = 0;
    for (int i = 0; i <= 1'000'010; ++i) {
        batch.append(UiTimeTag{0, t + (i % 5 - 2) * 8});
        t += 100'000'000;
    }
    tab->onTagsBatch(batch);
    if (tab->engine().historyTimes().size() != 100'000u) {
        state.SkipWithError("history not full");
        return;
    }
    QImage image(tab->size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        tab->refreshPlots();
        if (state.range(0) == 1) {
            QPainter painter(&image);
            tab->render(&painter);
        }
    }
}
BENCHMARK(BM_TabRefresh)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return tab_bench::runOffscreen(argc, argv);
}
