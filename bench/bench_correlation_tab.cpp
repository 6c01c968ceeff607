// Correlation tab refresh on the offscreen platform: the integrated render
// at 20,001 fine bins, the instantaneous render over full windows, and the
// automatic offset estimate while it finds nothing. The GUI thread's budget
// per refresh is 50 ms.
#include "tab_bench.hpp"

#include "CorrelationTab.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>

#include <benchmark/benchmark.h>

#include <random>

namespace {

using qarn::zandrel::gui::CorrelationTab;
using qarn::zandrel::gui::UiTimeTag;

// n tags per input of two independent inputs spread over spanPs, in order.
QList<UiTimeTag> tags(qsizetype perInput, double spanPs) {
    std::mt19937_64 rng(7);
    std::exponential_distribution<double> gap(2.0 * static_cast<double>(perInput) / spanPs);
    std::bernoulli_distribution which(0.5);
    QList<UiTimeTag> out;
    out.reserve(2 * perInput);
    double t = 0.0;
    for (qsizetype i = 0; i < 2 * perInput; ++i) {
        t += gap(rng);
        out.append(UiTimeTag{static_cast<quint8>(which(rng) ? 1 : 0), static_cast<qint64>(t) / 8 * 8});
    }
    return out;
}

void feed(CorrelationTab& tab, const QList<UiTimeTag>& all) {
    for (qsizetype from = 0; from < all.size(); from += 65536) tab.onTagsBatch(all.mid(from, 65536));
}

template <typename W>
W* child(CorrelationTab& tab, const char* name) {
    return tab.findChild<W*>(QLatin1String(name));
}

void BM_RefreshIntegrated20001Bins(benchmark::State& state) {
    CorrelationTab tab;
    tab.resize(1000, 700);
    child<QComboBox>(tab, "offsetModeCombo")->setCurrentIndex(0);
    child<QComboBox>(tab, "yAxisCombo")->setCurrentIndex(1);
    child<QDoubleSpinBox>(tab, "rangeSpin")->setValue(80.0);  // 10,000 bins of 8 ps per side
    tab.onStart();
    feed(tab, tags(500000, 1e10));
    for (auto _ : state) tab.refreshPlot();
    tab.onStop();
}
BENCHMARK(BM_RefreshIntegrated20001Bins)->Unit(benchmark::kMillisecond);

void BM_RefreshInstant(benchmark::State& state) {
    const qsizetype perInput = state.range(0);
    CorrelationTab tab;
    tab.resize(1000, 700);
    child<QComboBox>(tab, "offsetModeCombo")->setCurrentIndex(0);
    child<QCheckBox>(tab, "instantCheck")->setChecked(true);
    child<QCheckBox>(tab, "integratedCheck")->setChecked(false);
    child<QDoubleSpinBox>(tab, "instantWindowSpin")->setValue(60000.0);
    child<QDoubleSpinBox>(tab, "rangeSpin")->setValue(static_cast<double>(state.range(1)) / 1000.0);
    tab.onStart();
    // The windows hold 100 ms of tags.
    feed(tab, tags(perInput, 1e11));
    for (auto _ : state) tab.refreshPlot();
    state.counters["stride"] = static_cast<double>(tab.engine().instantHistogram().stride);
    tab.onStop();
}
BENCHMARK(BM_RefreshInstant)
    ->ArgNames({"tags_per_input", "half_range_ps"})
    ->ArgsProduct({{10000, 100000, 1000000}, {1000, 1000000}})
    ->Unit(benchmark::kMillisecond);

// Auto waits with two full buffers and a search window that finds nothing:
// every refresh estimates again.
void BM_RefreshWhileAutoFindsNothing(benchmark::State& state) {
    CorrelationTab tab;
    tab.resize(1000, 700);
    child<QDoubleSpinBox>(tab, "offsetSearchSpin")->setValue(0.001);
    tab.onStart();
    feed(tab, tags(1100000, 1e13));
    for (auto _ : state) tab.refreshPlot();
    if (tab.engine().offsetResolved()) state.SkipWithError("resolved");
    tab.onStop();
}
BENCHMARK(BM_RefreshWhileAutoFindsNothing)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    return tab_bench::runOffscreen(argc, argv);
}
