// The correlation tab's fits at each redraw of a 4,000-bar histogram (the
// most bars a view shows): one fit of each model on Poisson bars with a peak
// of 10^4 counts over 100 (a dip from 10^4 to 100), 20 widths across. Each
// view fits once per redraw, so a fit's time is the redraw's cost of it.
#include "CorrelationFits.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace {

using qarn::zandrel::gui::makeExponentialFitOverlay;
using qarn::zandrel::gui::makePeakFitOverlay;

constexpr int kBars = 4000;

enum Model { kGaussian, kLorentzian, kGaussianThree, kLifetime, kAntibunching };

struct Histogram {
    QList<double> xs, ys;
};

// Bars in ns over a width of 1 ns (sigma, gamma or tau), with Poisson noise.
Histogram histogram(int model) {
    Histogram h;
    std::mt19937_64 random(4000);
    const double step = 20.0 / kBars;
    for (int i = 0; i < kBars; ++i) {
        const double x = -10.0 + step * i;
        double m = 100.0;
        switch (model) {
        case kGaussian: m += 1e4 * std::exp(-0.5 * x * x); break;
        case kLorentzian: m += 1e4 / (1.0 + x * x); break;
        case kGaussianThree:
            m += 1e4 * std::exp(-0.5 * x * x) + 5e3 * std::exp(-0.5 * (x - 5) * (x - 5)) +
                 3e3 * std::exp(-0.5 * (x + 5) * (x + 5));
            break;
        case kLifetime: m += x < -8.0 ? 0.0 : 1e4 * std::exp(-(x + 8.0)); break;
        case kAntibunching: m = 1e4 - 9900 * std::exp(-std::abs(x)); break;
        }
        h.xs << x;
        h.ys << static_cast<double>(std::poisson_distribution<long>(m)(random));
    }
    return h;
}

void BM_FitPerRedraw(benchmark::State& state) {
    const int model = static_cast<int>(state.range(0));
    const Histogram h = histogram(model);
    for (auto _ : state) {
        auto fit = model == kLifetime || model == kAntibunching
                       ? makeExponentialFitOverlay(h.xs, h.ys, model == kAntibunching, 1)
                       : makePeakFitOverlay(h.xs, h.ys, model == kLorentzian, model == kGaussianThree ? 3 : 1);
        benchmark::DoNotOptimize(fit);
        if (!fit.valid || fit.name.endsWith(QStringLiteral("(not converged)"))) state.SkipWithError("no fit");
    }
    static const char* const names[] = {"Gaussian", "Lorentzian", "three Gaussians", "lifetime", "antibunching"};
    state.SetLabel(names[model]);
}
BENCHMARK(BM_FitPerRedraw)->DenseRange(kGaussian, kAntibunching)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
