// Routing tag batches from the controller to the experiments that consume
// the running stream: one batch of 65,536 tags (the capture's batch size)
// handed to one and to six consumers. At the 16 M tags/s display budget
// about 250 such batches reach the GUI thread per second, 4 ms each; the
// counter "percent_of_4ms" is the routing time per batch in percent of
// those 4 ms.
// Every consumer must see the window's own batch, never a copy.

#include "ExperimentTab.hpp"
#include "MainWindow.hpp"
#include "tab_bench.hpp"

#include <benchmark/benchmark.h>

#include <QApplication>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace qarn::zandrel::gui;

namespace {

// A consumer that only looks at the batch it is handed.
class SinkTab : public ExperimentTab {
public:
    SinkTab() : ExperimentTab(nullptr) {}
    QString experimentType() const override { return QStringLiteral("Sink"); }
    void onTagsBatch(const QList<UiTimeTag>& batch) override
    {
        seen = batch.constData();
        tags += static_cast<quint64>(batch.size());
    }
    const UiTimeTag* seen = nullptr;
    quint64 tags = 0;
};

void BM_RouteBatch(benchmark::State& state)
{
    const int consumers = static_cast<int>(state.range(0));
    MainWindow window;
    std::vector<std::unique_ptr<SinkTab>> tabs;
    for (int i = 0; i < consumers; ++i) {
        tabs.push_back(std::make_unique<SinkTab>());
        window.addRunningConsumer(tabs.back().get());
    }
    QList<UiTimeTag> batch;
    batch.reserve(65536);
    for (int i = 0; i < 65536; ++i)
        batch.append(UiTimeTag(quint8(i & 3), qint64(i) * 1000));

    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state)
        window.onTagsBatch(batch);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;

    for (const auto& tab : tabs) {
        if (tab->seen != batch.constData()) {
            state.SkipWithError("a consumer got a copy of the batch");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * 65536);
    // Percent of the 4 ms a batch may take at 250 batches a second.
    state.counters["percent_of_4ms"] = 100.0 * spent.count() / static_cast<double>(state.iterations()) / 0.004;
}
BENCHMARK(BM_RouteBatch)->Arg(1)->Arg(6)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return tab_bench::runOffscreen(argc, argv); }
