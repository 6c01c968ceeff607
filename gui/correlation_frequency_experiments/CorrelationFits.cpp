#include "CorrelationFits.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace qarn::zandrel::gui {

namespace {

// FWHM of a Gaussian in units of its sigma.
constexpr double kGaussFwhmPerSigma = 2.354820045;
constexpr double kTiny = 1e-12;

// Bars used by a fit and their edge baseline: the mean of the first and last
// m heights, m = 1 up to 19 bars, else a tenth of the bars on each side.
struct Bars {
    qsizetype n = 0;
    double baseline = 0.0;
};

Bars edgeBaseline(const QList<double>& xs, const QList<double>& ys) {
    Bars b;
    b.n = std::min(xs.size(), ys.size());
    if (b.n < 5) return b;
    const qsizetype m = b.n <= 19 ? 1 : b.n / 10;
    double sum = 0.0;
    for (qsizetype i = 0; i < m; ++i) sum += ys[i] + ys[b.n - 1 - i];
    b.baseline = sum / (2.0 * static_cast<double>(m));
    return b;
}

// A model value that overflowed or lost its meaning draws as the baseline.
void replaceNonFinite(QList<double>& curve, double baseline) {
    for (double& v : curve)
        if (!std::isfinite(v)) v = baseline;
}

}  // namespace

PeakFitOverlay makePeakFitOverlay(const QList<double>& xs, const QList<double>& ys, bool lorentzian, int terms) {
    const Bars bars = edgeBaseline(xs, ys);
    const qsizetype n = bars.n;
    if (n < 5) return {};
    const double base = bars.baseline;

    qsizetype p = 0;
    for (qsizetype i = 1; i < n; ++i)
        if (ys[i] > ys[p]) p = i;
    const double amp = ys[p] - base;
    if (!(amp > 0.0)) return {};

    // Half-maximum crossings: the first bars below half height on each side.
    const double half = base + 0.5 * amp;
    qsizetype left = p;
    while (left > 0 && ys[left] >= half) --left;
    qsizetype right = p;
    while (right < n - 1 && ys[right] >= half) ++right;

    double span = std::abs(xs[n - 1] - xs[0]);
    if (span <= kTiny) span = kTiny;
    double measured = 0.0;
    double window = 0.125 * span;
    if (left < right) {
        measured = std::abs(xs[right] - xs[left]);
        if (measured > 0.0) window = 1.5 * measured;
    }

    // Weighted moments of the bars above baseline near the highest bar.
    double w = 0.0, sx = 0.0, sxx = 0.0;
    for (qsizetype i = 0; i < n; ++i) {
        const double wi = ys[i] - base;
        if (wi > 0.0 && std::abs(xs[i] - xs[p]) <= window) {
            w += wi;
            sx += wi * xs[i];
            sxx += wi * xs[i] * xs[i];
        }
    }
    const double mean = sx / w;
    const double sigma = std::sqrt(std::max(0.0, sxx / w - mean * mean));
    const double dx = std::max(std::abs(xs[1] - xs[0]), kTiny);
    const double fwhm = measured > 0.0 ? measured : std::max(kGaussFwhmPerSigma * sigma, dx);
    const double s = lorentzian ? std::max(0.5 * fwhm, dx) : std::max(sigma, dx);

    // Peaks, highest first, each at least minSep from the ones taken. Equal
    // heights keep their bar order, so the leftmost of equal maxima leads.
    std::vector<qsizetype> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), qsizetype{0});
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) { return ys[a] > ys[b]; });
    const double minSep = std::max(0.65 * fwhm, 2.0 * dx);
    const int count = std::clamp(terms, 1, 3);
    std::vector<qsizetype> peaks;
    for (const qsizetype c : order) {
        if (!(ys[c] > base)) break;
        const bool apart = std::all_of(peaks.begin(), peaks.end(),
                                       [&](qsizetype q) { return std::abs(xs[c] - xs[q]) >= minSep; });
        if (!apart) continue;
        peaks.push_back(c);
        if (static_cast<int>(peaks.size()) >= count) break;
    }

    PeakFitOverlay fit;
    fit.curve = QList<double>(n, base);
    double amplitudeSum = 0.0;
    for (std::size_t j = 0; j < peaks.size(); ++j) {
        const double cj = xs[peaks[j]];
        const double aj = std::max(0.0, ys[peaks[j]] - base);
        amplitudeSum += aj;
        fit.statLines << QStringLiteral("P%1 center %2 ns").arg(j + 1).arg(cj, 0, 'f', 3);
        for (qsizetype i = 0; i < n; ++i) {
            const double u = (xs[i] - cj) / s;
            fit.curve[i] += lorentzian ? aj / (u * u + 1.0) : aj * std::exp(-0.5 * u * u);
        }
    }
    replaceNonFinite(fit.curve, base);

    fit.valid = true;
    fit.center = xs[peaks.front()];
    fit.sigma = s;
    fit.width = lorentzian ? 2.0 * s : kGaussFwhmPerSigma * s;
    fit.baseline = base;
    fit.amplitude = amplitudeSum;
    fit.exponential = false;
    const QString model = lorentzian ? QStringLiteral("Lorentzian") : QStringLiteral("Gaussian");
    fit.name = terms <= 1 ? QStringLiteral("%1 fit").arg(model)
                          : QStringLiteral("%1-term %2 fit").arg(peaks.size()).arg(model);
    return fit;
}

PeakFitOverlay makeExponentialFitOverlay(const QList<double>& xs, const QList<double>& ys, bool antibunching,
                                         int terms) {
    const Bars bars = edgeBaseline(xs, ys);
    const qsizetype n = bars.n;
    if (n < 5) return {};
    const double base = bars.baseline;

    // The deepest bar of a dip or the highest bar of a decay; first of equals.
    qsizetype e = 0;
    for (qsizetype i = 1; i < n; ++i)
        if (antibunching ? ys[i] < ys[e] : ys[i] > ys[e]) e = i;
    const double depth = antibunching ? base - ys[e] : ys[e] - base;
    if (!(depth > 0.0)) return {};
    const int count = std::clamp(terms, 1, 3);

    // Weighted mean lag: from zero lag for a dip, right of the peak for a decay.
    double w = 0.0, s = 0.0;
    for (qsizetype i = 0; i < n; ++i) {
        const double d = antibunching ? base - ys[i] : ys[i] - base;
        if (!(d > 0.0)) continue;
        w += d;
        s += (antibunching ? std::abs(xs[i]) : std::max(0.0, xs[i] - xs[e])) * d;
    }
    const double span = std::max(std::abs(xs[n - 1] - xs[0]), kTiny);
    const double tau = std::min(span, std::max(span / 200.0, s / w));

    PeakFitOverlay fit;
    fit.curve = QList<double>(n, base);
    const double a = depth / count;
    for (int j = 1; j <= count; ++j) {
        const double tauJ = std::max(j * tau, kTiny);
        fit.statLines << QStringLiteral("T%1 tau %2 ns").arg(j).arg(j * tau, 0, 'f', 3);
        for (qsizetype i = 0; i < n; ++i) {
            if (antibunching) {
                fit.curve[i] -= a * std::exp(-std::abs(xs[i]) / tauJ);
            } else {
                const double after = xs[i] - xs[e];
                if (after >= 0.0) fit.curve[i] += a * std::exp(-after / tauJ);
            }
        }
    }
    replaceNonFinite(fit.curve, base);

    fit.valid = true;
    fit.center = xs[e];
    fit.sigma = tau;
    fit.width = 0.0;
    fit.baseline = base;
    fit.amplitude = depth;
    fit.exponential = true;
    fit.name = QStringLiteral("%1-term %2 fit").arg(count).arg(antibunching ? QStringLiteral("g2")
                                                                            : QStringLiteral("lifetime"));
    return fit;
}

}  // namespace qarn::zandrel::gui
