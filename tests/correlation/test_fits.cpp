// Peak and decay fits over displayed bars: synthetic histograms with known
// parameters, noiseless and with Poisson noise from fixed seeds, checked
// against the truth; the cases without a fit; the peak selection and names;
// and what a fit that cannot converge reports.
#include "CorrelationFits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using qarn::zandrel::gui::makeExponentialFitOverlay;
using qarn::zandrel::gui::makePeakFitOverlay;
using qarn::zandrel::gui::PeakFitOverlay;

QList<double> positions(qsizetype n, double first = 0.0, double step = 1.0) {
    QList<double> xs;
    for (qsizetype i = 0; i < n; ++i) xs << first + step * static_cast<double>(i);
    return xs;
}

enum class Model { Gaussian, Lorentzian, Antibunching, Lifetime };

PeakFitOverlay fitOf(Model model, const QList<double>& xs, const QList<double>& ys, int terms = 1) {
    switch (model) {
    case Model::Gaussian: return makePeakFitOverlay(xs, ys, false, terms);
    case Model::Lorentzian: return makePeakFitOverlay(xs, ys, true, terms);
    case Model::Antibunching: return makeExponentialFitOverlay(xs, ys, true, terms);
    case Model::Lifetime: return makeExponentialFitOverlay(xs, ys, false, terms);
    }
    return {};
}

// The truth, written out plainly. Parameters: peaks {baseline, amplitude,
// centre, sigma or gamma}; decays {baseline, depth or height, tau}, the
// lifetime starting at `onset`.
struct Truth {
    Model model;
    std::vector<double> p;
    double onset = 0.0;

    double at(const std::vector<double>& q, double x) const {
        switch (model) {
        case Model::Gaussian: {
            const double u = (x - q[2]) / q[3];
            return q[0] + q[1] * std::exp(-0.5 * u * u);
        }
        case Model::Lorentzian: {
            const double u = (x - q[2]) / q[3];
            return q[0] + q[1] / (1.0 + u * u);
        }
        case Model::Antibunching: return q[0] - q[1] * std::exp(-std::abs(x) / q[2]);
        case Model::Lifetime: return x < onset ? q[0] : q[0] + q[1] * std::exp(-(x - onset) / q[2]);
        }
        return 0.0;
    }
    double at(double x) const { return at(p, x); }

    // The same fields read from a fit.
    static std::vector<double> fitted(Model model, const PeakFitOverlay& fit) {
        if (model == Model::Gaussian || model == Model::Lorentzian)
            return {fit.baseline, fit.amplitude, fit.center, fit.sigma};
        return {fit.baseline, fit.amplitude, fit.sigma};
    }

    // Standard errors of the parameters for Poisson counts on these bars:
    // the inverse of the Fisher information sum (1 / m) grad m grad m^T.
    std::vector<double> standardErrors(const QList<double>& xs) const {
        const std::size_t k = p.size();
        std::vector<std::vector<double>> info(k, std::vector<double>(2 * k, 0.0));
        for (const double x : xs) {
            std::vector<double> g(k);
            for (std::size_t j = 0; j < k; ++j) {
                const double h = 1e-6 * std::max(std::abs(p[j]), 1e-3);
                std::vector<double> up = p, down = p;
                up[j] += h;
                down[j] -= h;
                g[j] = (at(up, x) - at(down, x)) / (2 * h);
            }
            const double m = std::max(at(x), 1e-9);
            for (std::size_t a = 0; a < k; ++a)
                for (std::size_t b = 0; b < k; ++b) info[a][b] += g[a] * g[b] / m;
        }
        for (std::size_t a = 0; a < k; ++a) info[a][k + a] = 1.0;
        for (std::size_t c = 0; c < k; ++c) {  // Gauss-Jordan; the matrix is positive definite
            const double d = info[c][c];
            for (double& v : info[c]) v /= d;
            for (std::size_t r = 0; r < k; ++r) {
                if (r == c) continue;
                const double f = info[r][c];
                for (std::size_t j = 0; j < 2 * k; ++j) info[r][j] -= f * info[c][j];
            }
        }
        std::vector<double> se(k);
        for (std::size_t j = 0; j < k; ++j) se[j] = std::sqrt(info[j][k + j]);
        return se;
    }
};

const char* const kNames[] = {"baseline", "amplitude", "centre", "width"};

// A synthetic histogram: `window` widths (FWHM for peaks, tau for decays)
// across, bars `bin` widths apart.
struct Synthetic {
    const char* what;
    Truth truth;
    double window;  // in widths
    double bin;     // in widths
};

double widthOf(const Truth& t) {
    switch (t.model) {
    case Model::Gaussian: return 2.354820045 * t.p[3];
    case Model::Lorentzian: return 2.0 * t.p[3];
    default: return t.p[2];
    }
}

QList<double> barsOf(const Synthetic& s) {
    const double w = widthOf(s.truth);
    const double step = s.bin * w;
    const qsizetype n = static_cast<qsizetype>(std::lround(s.window / s.bin)) + 1;
    switch (s.truth.model) {
    case Model::Lifetime:  // a tenth of the window before the onset
        return positions(n + n / 10, s.truth.onset - step * static_cast<double>(n / 10), step);
    case Model::Antibunching: return positions(n, -0.5 * step * static_cast<double>(n - 1), step);
    default:  // the peak off the bar grid by 0.37 bars
        return positions(n, s.truth.p[2] - step * (0.5 * static_cast<double>(n - 1) + 0.37), step);
    }
}

// Peaks of 10^4 counts over 100, dips from 10^4 down to 100, over windows of
// 3 to 10 decay times or 4 to 20 peak widths, with bars 1/20 to 1/2 of the
// width apart.
std::vector<Synthetic> synthetics() {
    return {
        {"Gaussian, 4 widths, bars of 1/2", {Model::Gaussian, {100, 1e4, 3.2, 0.8}}, 4, 0.5},
        {"Gaussian, 10 widths, bars of 1/5", {Model::Gaussian, {100, 1e4, -1.5, 0.25}}, 10, 0.2},
        {"Gaussian, 20 widths, bars of 1/20", {Model::Gaussian, {100, 1e4, 0.0, 1.5}}, 20, 0.05},
        {"Lorentzian, 4 widths, bars of 1/2", {Model::Lorentzian, {100, 1e4, 3.2, 0.8}}, 4, 0.5},
        {"Lorentzian, 10 widths, bars of 1/5", {Model::Lorentzian, {100, 1e4, -1.5, 0.25}}, 10, 0.2},
        {"Lorentzian, 20 widths, bars of 1/20", {Model::Lorentzian, {100, 1e4, 0.0, 1.5}}, 20, 0.05},
        {"lifetime, 3.1 tau, bars of 1/2", {Model::Lifetime, {100, 1e4, 2.0}, 1.0}, 3.1, 0.5},
        {"lifetime, 8.3 tau, bars of 1/5", {Model::Lifetime, {100, 1e4, 4.0}, -2.0}, 8.3, 0.2},
        {"lifetime, 10 tau, bars of 1/20", {Model::Lifetime, {100, 1e4, 0.5}, 0.0}, 10, 0.05},
        {"antibunching, 3 tau, bars of 1/2", {Model::Antibunching, {1e4, 9900, 1.0}}, 3, 0.5},
        {"antibunching, 6 tau, bars of 1/5", {Model::Antibunching, {1e4, 9900, 2.5}}, 6, 0.2},
        {"antibunching, 10 tau, bars of 1/20", {Model::Antibunching, {1e4, 9900, 0.4}}, 10, 0.05},
    };
}

// Bars exactly on the model: every parameter within 0.5 % (the centre
// within 0.5 % of the width).
TEST(CorrelationFits, NoiselessHistogramsGiveTheirParameters) {
    for (const Synthetic& s : synthetics()) {
        SCOPED_TRACE(s.what);
        const QList<double> xs = barsOf(s);
        QList<double> ys;
        for (const double x : xs) ys << s.truth.at(x);
        const PeakFitOverlay fit = fitOf(s.truth.model, xs, ys);
        ASSERT_TRUE(fit.valid);
        EXPECT_EQ(fit.name.contains(QStringLiteral("not converged")), false) << fit.name.toStdString();
        const std::vector<double> got = Truth::fitted(s.truth.model, fit);
        for (std::size_t j = 0; j < got.size(); ++j) {
            const double scale = j == 2 && got.size() == 4 ? widthOf(s.truth) : std::abs(s.truth.p[j]);
            EXPECT_NEAR(got[j], s.truth.p[j], 0.005 * scale) << kNames[j == 2 && got.size() == 3 ? 3 : j];
        }
        ASSERT_EQ(fit.curve.size(), xs.size());
        for (qsizetype i = 0; i < xs.size(); ++i) EXPECT_NEAR(fit.curve[i], ys[i], 0.005 * s.truth.p[1]);
    }
}

// Poisson counts drawn from the model: every parameter within three of its
// standard errors of the truth.
TEST(CorrelationFits, NoisyHistogramsWithinTheirStatistics) {
    for (const Synthetic& s : synthetics()) {
        const QList<double> xs = barsOf(s);
        const std::vector<double> se = s.truth.standardErrors(xs);
        for (const unsigned seed : {11u, 62u}) {
            SCOPED_TRACE(std::string(s.what) + ", seed " + std::to_string(seed));
            std::mt19937_64 random(seed);
            QList<double> ys;
            for (const double x : xs) ys << static_cast<double>(std::poisson_distribution<long>(s.truth.at(x))(random));
            const PeakFitOverlay fit = fitOf(s.truth.model, xs, ys);
            ASSERT_TRUE(fit.valid);
            EXPECT_FALSE(fit.name.contains(QStringLiteral("not converged")));
            const std::vector<double> got = Truth::fitted(s.truth.model, fit);
            for (std::size_t j = 0; j < got.size(); ++j)
                EXPECT_NEAR(got[j], s.truth.p[j], 3.0 * se[j])
                    << kNames[j == 2 && got.size() == 3 ? 3 : j] << " (standard error " << se[j] << ")";
        }
    }
}

// Two Gaussian peaks sharing a width: both centres, the width, the baseline
// and the summed amplitude.
TEST(CorrelationFits, TwoPeaksShareOneWidth) {
    const QList<double> xs = positions(241, -6.0, 0.05);
    QList<double> ys;
    for (const double x : xs)
        ys << 50 + 3000 * std::exp(-0.5 * std::pow((x + 1.234) / 0.4, 2)) +
                  1200 * std::exp(-0.5 * std::pow((x - 2.071) / 0.4, 2));
    const PeakFitOverlay fit = makePeakFitOverlay(xs, ys, false, 2);
    ASSERT_TRUE(fit.valid);
    EXPECT_EQ(fit.name, QStringLiteral("2-term Gaussian fit"));
    EXPECT_EQ(fit.statLines, (QStringList{"P1 center -1.234 ns", "P2 center 2.071 ns"}));
    EXPECT_NEAR(fit.center, -1.234, 1e-4);
    EXPECT_NEAR(fit.sigma, 0.4, 1e-4);
    EXPECT_NEAR(fit.width, 2.354820045 * 0.4, 1e-3);
    EXPECT_NEAR(fit.baseline, 50, 0.05);
    EXPECT_NEAR(fit.amplitude, 4200, 1.0);
}

// Lifetime with two terms: time constants tau and 2 tau sharing the height.
TEST(CorrelationFits, LifetimeTermsShareTheHeight) {
    const QList<double> xs = positions(200, -1.0, 0.1);
    QList<double> ys;
    for (const double x : xs)
        ys << (x < 0 ? 20.0 : 20.0 + 500 * std::exp(-x / 1.5) + 500 * std::exp(-x / 3.0));
    const PeakFitOverlay fit = makeExponentialFitOverlay(xs, ys, false, 2);
    ASSERT_TRUE(fit.valid);
    EXPECT_EQ(fit.name, QStringLiteral("2-term lifetime fit"));
    EXPECT_EQ(fit.statLines, (QStringList{"T1 tau 1.500 ns", "T2 tau 3.000 ns"}));
    EXPECT_NEAR(fit.amplitude, 1000, 0.5);
    EXPECT_NEAR(fit.baseline, 20, 0.05);
    EXPECT_NEAR(fit.center, 0.0, 1e-9);  // the highest bar
    EXPECT_EQ(fit.width, 0.0);
    EXPECT_TRUE(fit.exponential);
}

// Noise that makes the second bar of a decay the highest: the onset stays
// where the decay starts. 125 bars 60 ps apart from -1.5 ns, 25 of 10 counts,
// then 10 + 1000 exp(-k 0.05) (tau 1.2 ns) with the first decay bar at 950
// instead of 1010; fixed at the highest bar, the fit read 1.036 ns.
TEST(CorrelationFits, LifetimeOnsetBelowTheSecondBar) {
    const QList<double> xs = positions(125, -1.5, 0.06);
    QList<double> ys;
    for (int i = 0; i < 125; ++i) ys << (i < 25 ? 10.0 : 10.0 + 1000.0 * std::exp(-(i - 25) * 0.05));
    ys[25] = 950.0;
    const PeakFitOverlay fit = makeExponentialFitOverlay(xs, ys, false, 1);
    ASSERT_TRUE(fit.valid);
    EXPECT_EQ(fit.name, QStringLiteral("1-term lifetime fit"));
    EXPECT_NEAR(fit.center, 0.0, 1e-9);
    // The standard error of tau from these counts is about 0.012 ns.
    EXPECT_NEAR(fit.sigma, 1.2, 0.02);
}

// Poisson decays on bars from tau/100 to tau/20, where noise often makes a
// later bar the highest: tau within three standard errors every time, and
// no bias over the seeds.
TEST(CorrelationFits, LifetimeWithinStatisticsOnFineBars) {
    for (const double bin : {0.01, 0.02, 0.05}) {
        const Truth truth{Model::Lifetime, {10, 1000, 1.2}, 0.0};
        const double step = bin * 1.2;
        const qsizetype n = static_cast<qsizetype>(std::lround(6.0 / bin));
        const QList<double> xs = positions(n + 25, -25 * step, step);
        const double se = truth.standardErrors(xs)[2];
        double sum = 0.0;
        int laterHighest = 0;
        constexpr int kSeeds = 24;
        for (unsigned seed = 1; seed <= kSeeds; ++seed) {
            SCOPED_TRACE("bars of tau * " + std::to_string(bin) + ", seed " + std::to_string(seed));
            std::mt19937_64 random(seed);
            QList<double> ys;
            for (const double x : xs) ys << static_cast<double>(std::poisson_distribution<long>(truth.at(x))(random));
            laterHighest += std::max_element(ys.begin(), ys.end()) - ys.begin() > 25;
            const PeakFitOverlay fit = makeExponentialFitOverlay(xs, ys, false, 1);
            ASSERT_TRUE(fit.valid);
            EXPECT_FALSE(fit.name.contains(QStringLiteral("not converged")));
            EXPECT_NEAR(fit.sigma, 1.2, 3.0 * se) << "standard error " << se;
            sum += fit.sigma;
        }
        EXPECT_GE(laterHighest, 4) << bin;  // the case this is about
        EXPECT_NEAR(sum / kSeeds, 1.2, 3.0 * se / std::sqrt(static_cast<double>(kSeeds))) << bin;
    }
}

// Histograms without a fit give the default record.
TEST(CorrelationFits, NoFit) {
    struct Row {
        const char* what;
        Model model;
        QList<double> ys;
    };
    const Row rows[] = {
        {"five flat bars", Model::Gaussian, {2, 2, 2, 2, 2}},
        {"four bars", Model::Gaussian, {1, 9, 1, 1}},
        {"flat bars, decay", Model::Lifetime, {2, 2, 2, 2, 2, 2}},
        {"flat bars, dip", Model::Antibunching, {2, 2, 2, 2, 2, 2}},
        {"a peak is no dip", Model::Antibunching, {1, 1, 1, 9, 1, 1, 1}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const PeakFitOverlay fit = fitOf(r.model, positions(r.ys.size(), -3.0), r.ys);
        EXPECT_FALSE(fit.valid);
        EXPECT_TRUE(fit.curve.isEmpty());
        EXPECT_TRUE(fit.name.isEmpty());
        EXPECT_TRUE(fit.statLines.isEmpty());
    }
}

// Peak selection: extra terms skip bars within the minimum separation of
// the highest and take the highest bars farther out that stand above the
// baseline; with none, one peak is fitted and the name says so.
TEST(CorrelationFits, PeakSelectionAndNames) {
    const QList<double> broad = {1, 1.2, 1, 1, 3, 6, 9, 6, 3, 1, 1, 1.1, 1};
    const PeakFitOverlay three = makePeakFitOverlay(positions(broad.size()), broad, false, 3);
    ASSERT_TRUE(three.valid);
    EXPECT_TRUE(three.name.startsWith(QStringLiteral("3-term Gaussian fit")));
    ASSERT_EQ(three.statLines.size(), 3);
    EXPECT_TRUE(three.statLines[0].startsWith(QStringLiteral("P1 center 6.0")));

    const QList<double> single = {1, 1, 2, 9, 2, 1, 1};
    const PeakFitOverlay two = makePeakFitOverlay(positions(7), single, false, 2);
    ASSERT_TRUE(two.valid);
    EXPECT_EQ(two.name, QStringLiteral("1-term Gaussian fit"));
    EXPECT_EQ(two.statLines, QStringList{"P1 center 3.000 ns"});
    EXPECT_EQ(makePeakFitOverlay(positions(7), single, true, 1).name, QStringLiteral("Lorentzian fit"));
    EXPECT_EQ(makeExponentialFitOverlay(positions(7, -3.0), {1, 1, 0.8, 0.2, 0.8, 1, 1}, true, 1).name,
              QStringLiteral("1-term g2 fit"));
    // The dip's model stays at zero lag while `center` reports the lowest bar.
    const PeakFitOverlay offZero =
        makeExponentialFitOverlay(positions(7, -3.0), {1, 1, 1, 1, 0.2, 1, 1}, true, 1);
    ASSERT_TRUE(offZero.valid);
    EXPECT_EQ(offZero.center, 1.0);
}

// A bar that is not a number leaves the solver nothing to minimise: the fit
// says it did not converge and keeps the closed-form result it started
// from, whose curve stays finite.
TEST(CorrelationFits, NotConvergedSaysSoAndKeepsTheSeed) {
    QList<double> ys = {1, 1, 2, 9, 2, 1, 1, 1, 1};
    ys[7] = std::numeric_limits<double>::quiet_NaN();
    for (const Model model : {Model::Gaussian, Model::Lorentzian, Model::Lifetime}) {
        const PeakFitOverlay fit = fitOf(model, positions(ys.size()), ys);
        ASSERT_TRUE(fit.valid);
        EXPECT_TRUE(fit.name.endsWith(QStringLiteral(" (not converged)"))) << fit.name.toStdString();
        EXPECT_EQ(fit.center, 3.0);
        EXPECT_EQ(fit.baseline, 1.0);
        EXPECT_EQ(fit.amplitude, 8.0);
        for (const double v : fit.curve) EXPECT_TRUE(std::isfinite(v));
    }
}

// Values so large that the amplitude overflows: every curve value stays
// finite (the baseline stands in), and the fit is still reported.
TEST(CorrelationFits, NonFiniteCurveValuesBecomeTheBaseline) {
    const double big = std::numeric_limits<double>::max();
    const double h = big / 2;  // edges: a finite baseline of -h
    const QList<double> ys = {-h, -h, 0, big, 0, -h, -h};
    for (const bool lorentzian : {false, true}) {
        const PeakFitOverlay fit = makePeakFitOverlay(positions(7), ys, lorentzian, 1);
        ASSERT_TRUE(fit.valid);
        for (const double v : fit.curve) EXPECT_TRUE(std::isfinite(v));
    }
    const PeakFitOverlay decay = makeExponentialFitOverlay(positions(7), ys, false, 2);
    ASSERT_TRUE(decay.valid);
    for (const double v : decay.curve) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
