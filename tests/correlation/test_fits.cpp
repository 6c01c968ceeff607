// Peak and decay fits over displayed bars, worked by hand.
#include "CorrelationFits.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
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

struct FitCase {
    const char* name;
    Model model;
    int terms;
    QList<double> xs;
    QList<double> ys;
    bool valid;
    // Expected fields of a valid fit; curve values checked at chosen bars.
    double center = 0, sigma = 0, width = 0, baseline = 0, amplitude = 0;
    const char* fitName = "";
    QStringList statLines = {};
    std::vector<std::pair<int, double>> curveAt = {};
};

PeakFitOverlay run(const FitCase& c) {
    switch (c.model) {
    case Model::Gaussian: return makePeakFitOverlay(c.xs, c.ys, false, c.terms);
    case Model::Lorentzian: return makePeakFitOverlay(c.xs, c.ys, true, c.terms);
    case Model::Antibunching: return makeExponentialFitOverlay(c.xs, c.ys, true, c.terms);
    case Model::Lifetime: return makeExponentialFitOverlay(c.xs, c.ys, false, c.terms);
    }
    return {};
}

QList<double> twentyBars() {
    // Edges 3, 1 ... 1, 5 and a peak of 9 at bar 10.
    QList<double> ys(20, 1.0);
    ys[0] = 3.0;
    ys[19] = 5.0;
    ys[10] = 9.0;
    return ys;
}

TEST(CorrelationFits, Table) {
    const double e05 = std::exp(-0.5);
    // Lifetime bars: peak 9 at x = 2 over baseline 1, decaying to the right.
    const QList<double> lifeY = {1, 1, 9, 5, 3, 2, 1.5, 1.2, 1.1, 1};
    const double lifeTau = 14.6 / 15.8;  // sum of (x - 2)(y - 1) over sum of (y - 1)
    const double antiTau = 0.4 / 1.2;    // sum of |x|(1 - y) over sum of (1 - y)
    const QList<double> nineteen = [] {
        QList<double> ys(19, 1.0);
        ys[0] = 3.0;
        ys[18] = 5.0;
        ys[9] = 9.0;
        return ys;
    }();
    const std::vector<FitCase> cases = {
        {"gaussian 1,1,2,9,2,1,1", Model::Gaussian, 1, positions(7), {1, 1, 2, 9, 2, 1, 1}, true,
         // Measured FWHM 2 (bars 2..4), moments sigma sqrt(0.2) below one bar spacing.
         3.0, 1.0, 2.354820045, 1.0, 8.0, "Gaussian fit", {"P1 center 3.000 ns"},
         {{3, 9.0}, {2, 1.0 + 8.0 * e05}, {4, 1.0 + 8.0 * e05}, {0, 1.0 + 8.0 * std::exp(-4.5)}}},
        {"lorentzian 1,1,2,9,2,1,1", Model::Lorentzian, 1, positions(7), {1, 1, 2, 9, 2, 1, 1}, true,
         3.0, 1.0, 2.0, 1.0, 8.0, "Lorentzian fit", {"P1 center 3.000 ns"},
         {{3, 9.0}, {2, 5.0}, {0, 1.8}}},
        {"lifetime", Model::Lifetime, 1, positions(10), lifeY, true, 2.0, lifeTau, 0.0, 1.0, 8.0,
         "1-term lifetime fit", {"T1 tau 0.924 ns"},
         {{0, 1.0}, {1, 1.0}, {2, 9.0}, {3, 1.0 + 8.0 * std::exp(-1.0 / lifeTau)}}},
        {"lifetime two terms", Model::Lifetime, 2, positions(10), lifeY, true, 2.0, lifeTau, 0.0, 1.0, 8.0,
         "2-term lifetime fit", {"T1 tau 0.924 ns", "T2 tau 1.848 ns"},
         {{2, 9.0}, {4, 1.0 + 4.0 * std::exp(-2.0 / lifeTau) + 4.0 * std::exp(-1.0 / lifeTau)}}},
        {"lifetime weight only left of the peak", Model::Lifetime, 1, positions(7), {1, 2, 3, 9, 1, 1, 1}, true,
         3.0, 6.0 / 200.0, 0.0, 1.0, 8.0, "1-term lifetime fit", {"T1 tau 0.030 ns"}, {{2, 1.0}}},
        {"antibunching", Model::Antibunching, 1, positions(7, -3.0), {1, 1, 0.8, 0.2, 0.8, 1, 1}, true,
         0.0, antiTau, 0.0, 1.0, 0.8, "1-term g2 fit", {"T1 tau 0.333 ns"},
         {{3, 0.2}, {4, 1.0 - 0.8 * std::exp(-1.0 / antiTau)}}},
        {"antibunching dip off zero: model stays at zero lag", Model::Antibunching, 1, positions(7, -3.0),
         {1, 1, 1, 1, 0.2, 1, 1}, true, 1.0, 1.0, 0.0, 1.0, 0.8, "1-term g2 fit", {"T1 tau 1.000 ns"},
         {{3, 0.2}}},
        {"19 bars: one bar per edge in the baseline", Model::Gaussian, 1, positions(19), nineteen, true, 9.0, 1.0,
         2.354820045, 4.0, 5.0, "Gaussian fit", {"P1 center 9.000 ns"}, {}},
        {"20 bars: two bars per edge", Model::Gaussian, 1, positions(20), twentyBars(), true, 10.0, 1.0,
         2.354820045, 2.5, 6.5, "Gaussian fit", {"P1 center 10.000 ns"}, {}},
        {"peak on the first bar", Model::Gaussian, 1, positions(7), {9, 1, 1, 1, 1, 1, 1}, true, 0.0, 1.0,
         2.354820045, 5.0, 4.0, "Gaussian fit", {"P1 center 0.000 ns"}, {{0, 9.0}}},
        {"two terms, nothing else above baseline", Model::Gaussian, 2, positions(7), {1, 1, 2, 9, 2, 1, 1}, true,
         3.0, 1.0, 2.354820045, 1.0, 8.0, "1-term Gaussian fit", {"P1 center 3.000 ns"}, {}},
        {"three terms on separate peaks", Model::Lorentzian, 3, positions(11),
         {0, 5, 0, 0, 9, 0, 0, 0, 3, 0, 0}, true, 4.0, 1.0, 2.0, 0.0, 17.0, "3-term Lorentzian fit",
         {"P1 center 4.000 ns", "P2 center 1.000 ns", "P3 center 8.000 ns"}, {}},
        {"five flat bars", Model::Gaussian, 1, positions(5), {2, 2, 2, 2, 2}, false},
        {"four bars", Model::Gaussian, 1, positions(4), {1, 9, 1, 1}, false},
        {"flat bars, decay", Model::Lifetime, 1, positions(6), {2, 2, 2, 2, 2, 2}, false},
        {"flat bars, dip", Model::Antibunching, 1, positions(6), {2, 2, 2, 2, 2, 2}, false},
        {"a peak is no dip", Model::Antibunching, 1, positions(7), {1, 1, 1, 9, 1, 1, 1}, false},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        const PeakFitOverlay fit = run(c);
        ASSERT_EQ(fit.valid, c.valid);
        if (!c.valid) {
            EXPECT_TRUE(fit.curve.isEmpty());
            EXPECT_TRUE(fit.name.isEmpty());
            continue;
        }
        EXPECT_DOUBLE_EQ(fit.center, c.center);
        EXPECT_NEAR(fit.sigma, c.sigma, 1e-12);
        EXPECT_NEAR(fit.width, c.width, 1e-12);
        EXPECT_DOUBLE_EQ(fit.baseline, c.baseline);
        EXPECT_DOUBLE_EQ(fit.amplitude, c.amplitude);
        EXPECT_EQ(fit.exponential, c.model == Model::Antibunching || c.model == Model::Lifetime);
        EXPECT_EQ(fit.name.toStdString(), c.fitName);
        EXPECT_EQ(fit.statLines, c.statLines);
        ASSERT_EQ(fit.curve.size(), c.xs.size());
        for (const auto& [i, v] : c.curveAt) EXPECT_NEAR(fit.curve[i], v, 1e-12) << "bar " << i;
    }
}

// A single bar above half height: the crossings are its neighbours, so the
// measured FWHM is two bar spacings, which the Lorentzian turns into gamma.
TEST(CorrelationFits, HalfMaximumCrossingsAreTheBarsJustOutside) {
    const PeakFitOverlay fit = makePeakFitOverlay(positions(9, 0.0, 0.5), {1, 1, 1, 1, 9, 1, 1, 1, 1}, true, 1);
    ASSERT_TRUE(fit.valid);
    EXPECT_DOUBLE_EQ(fit.sigma, 0.5);  // gamma = FWHM / 2 = one spacing
    EXPECT_DOUBLE_EQ(fit.width, 1.0);
}

// A broad peak with three terms: bars within minSep of the top are skipped,
// the next peaks are the highest bars farther out that are still above the
// baseline, noise included.
TEST(CorrelationFits, ExtraTermsSkipTheBroadPeakAndTakeNoiseAboveBaseline) {
    QList<double> ys = {1, 1.2, 1, 1, 3, 6, 9, 6, 3, 1, 1, 1.1, 1};
    const PeakFitOverlay fit = makePeakFitOverlay(positions(ys.size()), ys, false, 3);
    ASSERT_TRUE(fit.valid);
    // FWHM measured between bars 4 and 8 (below 5): 4; minSep 2.6.
    EXPECT_EQ(fit.statLines,
              (QStringList{"P1 center 6.000 ns", "P2 center 1.000 ns", "P3 center 11.000 ns"}));
    EXPECT_EQ(fit.name, "3-term Gaussian fit");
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
        for (const double v : fit.curve) {
            EXPECT_TRUE(std::isfinite(v));
            EXPECT_DOUBLE_EQ(v, -h);
        }
    }
    const PeakFitOverlay decay = makeExponentialFitOverlay(positions(7), ys, false, 2);
    ASSERT_TRUE(decay.valid);
    for (const double v : decay.curve) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
