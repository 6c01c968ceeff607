// Coincidences counted on the computer.
//
// BM_Gates/offsets: the software coincidence gates (TagCoincidenceGates with
// CoincidenceCounter) on one core, passes of 65,536 tags of four Poisson
// inputs at 4.2 MHz each (16.8 M tags/s of tag time, the USB link's full
// rate); offsets 0 counts in arrival order, 1 sets offsets of 3.3 ns,
// -6.7 ns and 1 us, so every pass is reordered and events are held across
// passes. Counter s_per_tag; the target is 60 ns (16.8 M tags/s).
//
// BM_EndToEnd/offsets/seconds: the device controller's software coincidence
// measurement on a simulated instrument of this process (reached through the
// stand-in FTDI run-time library beside the program) streaming four periodic
// 4.0 MHz inputs (about 16 M tags/s) in packed delta, batches of 65,536 tags,
// 10 ms gates. Counters: counted_tags/s (singles of the delivered samples per
// second), dropped (from the overflow report; must stay 0), samples,
// model_realtime (below 1 the simulated instrument set the pace).
// The simulator's headers come before Qt's, whose "slots" keyword is a macro.
#include <qarn_sim/instrument.hpp>

#include "instrument_socket_server.hpp"

#include "DeviceController.hpp"
#include "TagCoincidenceGates.hpp"

#include <qarn/qarn_timing.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QRegularExpression>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using qarn::timing::TimeTag;
using qarn::zandrel::gui::DeviceController;
using qarn::zandrel::gui::TagCoincidenceGates;
using qarn::zandrel::gui::UiCoincidenceConfig;
using qarn::zandrel::gui::UiCoincidenceSample;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPassTags = 65536;

UiCoincidenceConfig benchConfig(bool offsets, double gateSeconds)
{
    UiCoincidenceConfig c;
    c.gateSeconds = gateSeconds;
    for (auto& w : c.pairWindowPs)
        w = 2000;
    if (offsets) {
        c.offsetPs[1] = 3333;
        c.offsetPs[2] = -6667;
        c.offsetPs[3] = 1'000'000;
    }
    return c;
}

void BM_Gates(benchmark::State& state)
{
    const bool offsets = state.range(0) != 0;
    // 64 passes of tags, replayed with their times moved on.
    std::mt19937_64 rng(7);
    std::exponential_distribution<double> gap(16.8e6 / 1e12);  // per ps
    std::vector<TimeTag> source(64 * kPassTags);
    double t = 0;
    for (auto& tag : source) {
        t += gap(rng);
        tag = {uint8_t(rng() & 3), int64_t(t)};
    }
    const int64_t span = source.back().time_ps + 1;

    TagCoincidenceGates gates(benchConfig(offsets, 0.001));
    uint64_t samples = 0;
    gates.published = [&samples](const UiCoincidenceSample&) { ++samples; };
    std::vector<TimeTag> pass;
    pass.reserve(kPassTags);
    std::size_t at = 0;
    int64_t shift = 0;
    for (auto _ : state) {
        pass.assign(source.begin() + std::ptrdiff_t(at), source.begin() + std::ptrdiff_t(at + kPassTags));
        for (auto& tag : pass)
            tag.time_ps += shift;
        gates.addTags(pass);
        at += kPassTags;
        if (at == source.size()) {
            at = 0;
            shift += span;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kPassTags));
    // Seconds per tag (shown with its prefix: "26n" is 26 ns).
    state.counters["s_per_tag"] = benchmark::Counter(double(state.iterations()) * kPassTags,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["samples"] = double(samples);
}
BENCHMARK(BM_Gates)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- End to end on a simulated instrument -------------------------------

class Bench {
public:
    static constexpr std::size_t kModules = 4;
    Bench()
    {
        char name[] = "/tmp/qarn-bench-swcoinc-XXXXXX";
        if (!mkdtemp(name))
            return;
        dir = name;
        std::ofstream f(dir + "/sim.conf");
        f << "ftdi.runtime_dir = " << dir << "/run\n"
          << "ftdi.modules = " << kModules << "\n";
        for (std::size_t i = 0; i < kModules; ++i)
            f << "ftdi.module." << i << ".socket = " << socket(i) << "\n";
        f.close();
        setenv("QARN_SIM_CONFIG", (dir + "/sim.conf").c_str(), 1);
        setenv("TMPDIR", dir.c_str(), 1);
        setenv("HOME", dir.c_str(), 1);
    }
    ~Bench()
    {
        std::error_code ignored;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ignored);
    }
    std::string socket(std::size_t i) const { return dir + "/module" + std::to_string(i) + ".sock"; }
    std::string port(std::size_t i) const
    {
        char text[32];
        std::snprintf(text, sizeof text, "ftdi://QT%06zu", i + 1);
        return text;
    }
    std::string dir;
};

Bench& bench()
{
    static Bench b;
    return b;
}
std::size_t nextModule = 0;

// The instrument of one run, its clock moved with the wall clock by a pacer
// thread (at most 1 ms a step).
struct Simulated {
    explicit Simulated(std::size_t module)
    {
        qarn::sim::InstrumentConfig c;
        c.pairs.clear();
        for (auto& s : c.inputs)
            s = {qarn::sim::SourceConfig::Kind::periodic, 4.0e6, 0, 0};
        for (int i = 0; i < 4; ++i)
            c.inputs[i].phase_ps = 60.0 * i;
        c.manual_clock = true;
        instrument = std::make_unique<qarn::sim::Instrument>(c);
        server = std::make_unique<qarn::sim::InstrumentSocketServer>(*instrument, bench().socket(module));
        pacer = std::thread([this] {
            auto last = Clock::now();
            while (!quit.load()) {
                const auto now = Clock::now();
                const int64_t ps =
                    static_cast<int64_t>(std::chrono::duration<double, std::nano>(now - last).count() * 999.9);
                last = now;
                const int64_t step = std::min<int64_t>(ps, 999900000);
                instrument->advance_clock(step);
                model_ps += step;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~Simulated()
    {
        quit = true;
        pacer.join();
        server.reset();
        instrument.reset();
    }
    std::unique_ptr<qarn::sim::Instrument> instrument;
    std::unique_ptr<qarn::sim::InstrumentSocketServer> server;
    std::atomic<bool> quit{false};
    std::atomic<int64_t> model_ps{0};
    std::thread pacer;
};

void BM_EndToEnd(benchmark::State& state)
{
    const bool offsets = state.range(0) != 0;
    const int seconds = int(state.range(1));
    for (auto _ : state) {
        if (nextModule >= Bench::kModules) {
            state.SkipWithError("no module left");
            return;
        }
        const std::size_t module = nextModule++;
        Simulated sim(module);
        DeviceController controller;
        zr_device* dev = nullptr;
        if (zr_open(&dev, bench().port(module).c_str(), 0) != ZR_OK) {
            state.SkipWithError("open failed");
            return;
        }
        controller.device = std::make_unique<qarn::timing::Device>(dev, true);
        uint64_t counted = 0, samples = 0, dropped = 0;
        QStringList errors;
        bool stopped = false;
        QObject::connect(&controller, &DeviceController::coincidenceSample,
                         [&](const UiCoincidenceSample& s) {
                             ++samples;
                             for (quint64 v : s.singles)
                                 counted += v;
                         });
        QObject::connect(&controller, &DeviceController::captureError, [&](const QString& e) {
            errors << e;
            const auto m = QRegularExpression("(\\d+) tags were dropped").match(e);
            if (m.hasMatch())
                dropped = std::max<uint64_t>(dropped, m.captured(1).toULongLong());
        });
        QObject::connect(&controller, &DeviceController::captureStopped, [&] { stopped = true; });
        const int64_t modelBefore = sim.model_ps.load();
        controller.startCoincidenceTagMeasurements("external", 0.0, int(kPassTags), benchConfig(offsets, 0.01));
        QElapsedTimer clock;
        clock.start();
        {
            // The GUI thread waits in its event loop, as the program's does.
            QEventLoop loop;
            QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
            QObject::connect(&controller, &DeviceController::captureStopped, &loop, &QEventLoop::quit);
            loop.exec();
        }
        const double elapsed = clock.elapsed() / 1000.0;
        controller.stopCapture();
        if (!stopped) {
            QEventLoop loop;
            QObject::connect(&controller, &DeviceController::captureStopped, &loop, &QEventLoop::quit);
            loop.exec();
        }
        state.counters["counted_tags/s"] = double(counted) / elapsed;
        state.counters["dropped"] = double(dropped);
        state.counters["samples"] = double(samples);
        state.counters["errors"] = double(errors.size());
        state.counters["model_realtime"] = double(sim.model_ps.load() - modelBefore) / 0.9999e12 / elapsed;
        for (const QString& e : errors)
            std::fprintf(stderr, "captureError: %s\n", qPrintable(e));
    }
}
BENCHMARK(BM_EndToEnd)
    ->Args({0, 30})
    ->Args({1, 30})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    bench();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
