#include "CorrelationFits.hpp"

#include <gsl/gsl_blas.h>
#include <gsl/gsl_errno.h>
#include <gsl/gsl_multifit_nlinear.h>
#include <gsl/gsl_vector.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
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

// ---- the models ------------------------------------------------------------------------
//
// Parameters, with every width and time constant as its logarithm so that
// it stays positive while the solver walks:
//   peaks:        B, ln s, then a_j, c_j per peak;   B + sum a_j g((x - c_j) / s)
//   lifetime:     B, D, ln tau;   B + sum_j D / k exp(-(x - x0) / (j tau)) for x >= x0, else B
//   antibunching: B, D, ln tau;   B - sum_j D / k exp(-|x| / (j tau))
// with g(u) = exp(-u^2 / 2) (Gaussian) or 1 / (1 + u^2) (Lorentzian), k terms.
enum class Shape { Gaussian, Lorentzian, Lifetime, Antibunching };

struct Model {
    Shape shape;
    int terms = 1;       // peaks, or exponential terms
    double onset = 0.0;  // lifetime: x0, ns

    std::size_t parameterCount() const {
        return shape == Shape::Gaussian || shape == Shape::Lorentzian ? 2 + 2 * static_cast<std::size_t>(terms) : 3;
    }

    // Value at x, and, when grad is not null, its derivatives by each parameter.
    double value(const double* p, double x, double* grad) const {
        const double base = p[0];
        if (grad) grad[0] = 1.0;
        if (shape == Shape::Gaussian || shape == Shape::Lorentzian) {
            const double s = std::exp(p[1]);
            double v = base, dLnS = 0.0;
            for (int j = 0; j < terms; ++j) {
                const double a = p[2 + 2 * j], c = p[3 + 2 * j];
                const double u = (x - c) / s;
                double g, dgdu;
                if (shape == Shape::Gaussian) {
                    g = std::exp(-0.5 * u * u);
                    dgdu = -u * g;
                } else {
                    const double q = 1.0 / (1.0 + u * u);
                    g = q;
                    dgdu = -2.0 * u * q * q;
                }
                v += a * g;
                if (grad) {
                    grad[2 + 2 * j] = g;
                    grad[3 + 2 * j] = -a * dgdu / s;
                    dLnS += -a * dgdu * u;  // d/d(ln s) of a g((x - c) / s)
                }
            }
            if (grad) grad[1] = dLnS;
            return v;
        }
        const double depth = p[1], tau = std::exp(p[2]);
        const double t = shape == Shape::Lifetime ? x - onset : std::abs(x);
        const double sign = shape == Shape::Lifetime ? 1.0 : -1.0;
        if (t < 0.0) {
            if (grad) grad[1] = grad[2] = 0.0;
            return base;
        }
        double sum = 0.0, dLnTau = 0.0;
        for (int j = 1; j <= terms; ++j) {
            const double r = t / (j * tau);
            const double e = std::exp(-r);
            sum += e;
            dLnTau += e * r;  // d/d(ln tau) of exp(-t / (j tau))
        }
        const double share = 1.0 / terms;
        if (grad) {
            grad[1] = sign * share * sum;
            grad[2] = sign * depth * share * dLnTau;
        }
        return base + sign * depth * share * sum;
    }
};

// The bars and the weights of one least-squares pass.
struct Problem {
    const Model* model;
    const double* x;
    const double* y;
    const double* w;  // 1 / standard deviation of each bar
    std::vector<double>* grad;
};

int residuals(const gsl_vector* p, void* data, gsl_vector* f) {
    const auto* pr = static_cast<const Problem*>(data);
    for (std::size_t i = 0; i < f->size; ++i)
        gsl_vector_set(f, i, pr->w[i] * (pr->model->value(p->data, pr->x[i], nullptr) - pr->y[i]));
    return GSL_SUCCESS;
}

int jacobian(const gsl_vector* p, void* data, gsl_matrix* J) {
    const auto* pr = static_cast<const Problem*>(data);
    double* g = pr->grad->data();
    for (std::size_t i = 0; i < J->size1; ++i) {
        pr->model->value(p->data, pr->x[i], g);
        for (std::size_t k = 0; k < J->size2; ++k) gsl_matrix_set(J, i, k, pr->w[i] * g[k]);
    }
    return GSL_SUCCESS;
}

struct WorkspaceFree {
    void operator()(gsl_multifit_nlinear_workspace* w) const { gsl_multifit_nlinear_free(w); }
};

// Refines the seed in place: Poisson maximum likelihood on the bars, as
// least squares with each bar weighted by the inverse of the model's value
// from the pass before (the seed's first), repeated until the weights settle;
// at that fixed point the least-squares equations are the likelihood's.
// Returns false, leaving the last pass that converged (or the seed) in
// `params`, when a pass does not converge or ends outside the model's sense.
bool refine(const Model& model, const QList<double>& xs, const QList<double>& ys, qsizetype n,
            std::vector<double>& params) {
    const std::size_t count = static_cast<std::size_t>(n);
    const std::size_t np = model.parameterCount();
    if (count <= np) return false;

    double largest = 0.0;
    for (qsizetype i = 0; i < n; ++i) largest = std::max(largest, std::abs(ys[i]));
    // Bars far below the peak weigh as a thousandth of it, so that a
    // background of zeros does not make single counts outliers.
    const double floor = std::max(1e-3 * largest, kTiny);
    const double xFirst = xs[0], xLast = xs[n - 1];
    const double span = std::max(std::abs(xLast - xFirst), kTiny);

    std::vector<double> weights(count), grad(np);
    Problem problem{&model, xs.constData(), ys.constData(), weights.data(), &grad};

    // The solver's workspace (some ten arrays of the bars' length) is kept
    // for the next fit of the same size: every redraw fits the same bars,
    // and making and freeing it each time cost a quarter of the fit.
    struct Cached {
        std::unique_ptr<gsl_multifit_nlinear_workspace, WorkspaceFree> work;
        std::unique_ptr<gsl_matrix, void (*)(gsl_matrix*)> covar{nullptr, gsl_matrix_free};
        std::size_t n = 0, p = 0;
    };
    thread_local Cached cached;
    if (!cached.work || cached.n != count || cached.p != np) {
        gsl_multifit_nlinear_parameters fdf_params = gsl_multifit_nlinear_default_parameters();
        // Normal equations: a few parameters over thousands of bars, where a
        // QR decomposition of the whole Jacobian at every step costs most.
        fdf_params.solver = gsl_multifit_nlinear_solver_cholesky;
        cached.work.reset(gsl_multifit_nlinear_alloc(gsl_multifit_nlinear_trust, &fdf_params, count, np));
        cached.covar.reset(gsl_matrix_alloc(np, np));
        cached.n = count;
        cached.p = np;
        if (!cached.work || !cached.covar) {
            cached.work.reset();
            return false;
        }
    }
    gsl_multifit_nlinear_workspace* const work = cached.work.get();
    gsl_matrix* const covar = cached.covar.get();
    gsl_multifit_nlinear_fdf fdf{};
    fdf.f = residuals;
    fdf.df = jacobian;
    fdf.n = count;
    fdf.p = np;
    fdf.params = &problem;

    const auto sensible = [&](const double* p) {
        for (std::size_t k = 0; k < np; ++k)
            if (!std::isfinite(p[k])) return false;
        if (model.shape == Shape::Gaussian || model.shape == Shape::Lorentzian) {
            for (int j = 0; j < model.terms; ++j) {
                const double c = p[3 + 2 * j];
                if (c < std::min(xFirst, xLast) - span || c > std::max(xFirst, xLast) + span) return false;
            }
            return std::exp(p[1]) < 100.0 * span;
        }
        return std::exp(p[2]) < 100.0 * span;
    };

    std::vector<double> good = params;
    constexpr int kPasses = 8;
    for (int pass = 0; pass < kPasses; ++pass) {
        for (std::size_t i = 0; i < count; ++i)
            weights[i] = 1.0 / std::sqrt(std::max(model.value(good.data(), xs[static_cast<qsizetype>(i)], nullptr),
                                                  floor));
        gsl_vector_view start = gsl_vector_view_array(good.data(), np);
        gsl_multifit_nlinear_init(&start.vector, &fdf, work);
        int info = 0;
        const int status = gsl_multifit_nlinear_driver(200, 1e-7, 1e-7, 0.0, nullptr, nullptr, &info, work);
        const gsl_vector* found = gsl_multifit_nlinear_position(work);
        // No step lowering the cost any further means the last accepted
        // point is the minimum to the precision of the doubles.
        const bool converged = status == GSL_SUCCESS || info == GSL_ENOPROG;
        double cost = 0.0;
        gsl_blas_ddot(gsl_multifit_nlinear_residual(work), gsl_multifit_nlinear_residual(work), &cost);
        if (!converged || !std::isfinite(cost) || !sensible(found->data)) {
            params = good;
            return false;
        }
        // With weights 1 / model the inverse of J^T J is the parameters'
        // covariance: the weights have settled once a pass moves no
        // parameter by more than a hundredth of its standard error.
        gsl_multifit_nlinear_covar(gsl_multifit_nlinear_jac(work), 0.0, covar);
        bool settled = pass > 0;
        for (std::size_t k = 0; k < np && settled; ++k) {
            const double standardError = std::sqrt(std::abs(gsl_matrix_get(covar, k, k)));
            settled = std::abs(found->data[k] - good[k]) <= 0.01 * standardError;
        }
        std::copy(found->data, found->data + np, good.begin());
        if (settled) break;
    }
    params = good;
    return true;
}

// GSL's default error handler aborts the process (on a singular step, say),
// where a fit should only report that it did not converge; the program has
// no other GSL user, so the handler goes off for good at the first fit.
void quietGsl() {
    static const bool once = [] {
        gsl_set_error_handler_off();
        return true;
    }();
    (void)once;
}

QString notConverged(const QString& name) { return name + QStringLiteral(" (not converged)"); }

// Poisson deviance of the bars from a model: twice the log-likelihood ratio
// of the bars to themselves; infinite where the model is not a positive rate.
double poissonDeviance(const Model& model, const std::vector<double>& params, const QList<double>& xs,
                       const QList<double>& ys, qsizetype n) {
    double d = 0.0;
    for (qsizetype i = 0; i < n; ++i) {
        const double mu = model.value(params.data(), xs[i], nullptr);
        if (!(mu > 0.0) || !std::isfinite(mu)) return std::numeric_limits<double>::infinity();
        const double y = ys[i];
        d += y > 0.0 ? y * std::log(y / mu) - (y - mu) : mu;
    }
    return 2.0 * d;
}

}  // namespace

PeakFitOverlay makePeakFitOverlay(const QList<double>& xs, const QList<double>& ys, bool lorentzian, int terms) {
    quietGsl();
    const Bars bars = edgeBaseline(xs, ys);
    const qsizetype n = bars.n;
    if (n < 5) return {};
    const double base = bars.baseline;

    // The seed: closed-form estimates from the edge baseline, the half-maximum
    // walk and weighted moments around the highest bar.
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

    // The least-squares fit of baseline, shared width and every peak's
    // amplitude and centre, from the seed.
    const Model model{lorentzian ? Shape::Lorentzian : Shape::Gaussian, static_cast<int>(peaks.size())};
    std::vector<double> params{base, std::log(s)};
    for (const qsizetype q : peaks) {
        params.push_back(std::max(0.0, ys[q] - base));
        params.push_back(xs[q]);
    }
    const bool converged = refine(model, xs, ys, n, params);

    PeakFitOverlay fit;
    fit.curve.resize(n);
    for (qsizetype i = 0; i < n; ++i) fit.curve[i] = model.value(params.data(), xs[i], nullptr);
    replaceNonFinite(fit.curve, params[0]);
    double amplitudeSum = 0.0;
    for (std::size_t j = 0; j < peaks.size(); ++j) {
        amplitudeSum += params[2 + 2 * j];
        fit.statLines << QStringLiteral("P%1 center %2 ns").arg(j + 1).arg(params[3 + 2 * j], 0, 'f', 3);
    }
    const double width = std::exp(params[1]);
    fit.valid = true;
    fit.center = params[3];
    fit.sigma = width;
    fit.width = lorentzian ? 2.0 * width : kGaussFwhmPerSigma * width;
    fit.baseline = params[0];
    fit.amplitude = amplitudeSum;
    fit.exponential = false;
    const QString shape = lorentzian ? QStringLiteral("Lorentzian") : QStringLiteral("Gaussian");
    fit.name = terms <= 1 ? QStringLiteral("%1 fit").arg(shape)
                          : QStringLiteral("%1-term %2 fit").arg(peaks.size()).arg(shape);
    if (!converged) fit.name = notConverged(fit.name);
    return fit;
}

PeakFitOverlay makeExponentialFitOverlay(const QList<double>& xs, const QList<double>& ys, bool antibunching,
                                         int terms) {
    quietGsl();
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
    const double span = std::max(std::abs(xs[n - 1] - xs[0]), kTiny);

    // One fit of baseline, depth (or height) and tau with the decay's onset
    // at bar `onset`, from a seed whose time constant is the weighted mean
    // lag: from zero lag for a dip, right of the onset for a decay.
    struct Candidate {
        Model model;
        std::vector<double> params;
        bool converged = false;
    };
    const auto fitFrom = [&](qsizetype onset) {
        double w = 0.0, s = 0.0;
        for (qsizetype i = 0; i < n; ++i) {
            const double d = antibunching ? base - ys[i] : ys[i] - base;
            if (!(d > 0.0)) continue;
            w += d;
            s += (antibunching ? std::abs(xs[i]) : std::max(0.0, xs[i] - xs[onset])) * d;
        }
        const double tau = std::min(span, std::max(span / 200.0, s / w));
        Candidate c{Model{antibunching ? Shape::Antibunching : Shape::Lifetime, count, xs[onset]},
                    {base, depth, std::log(tau)}};
        c.converged = refine(c.model, xs, ys, n, c.params);
        return c;
    };

    Candidate best = fitFrom(e);
    qsizetype onset = e;
    if (!antibunching) {
        // Noise can make a later bar of the decay the highest, and the bars
        // between the onset and it would then count as baseline. The onset
        // is the left end of the run of bars above half height that holds
        // the highest bar, give or take a bar of a rising edge: each of those
        // is fitted and the one the bars make likeliest (the least Poisson
        // deviance) is taken.
        const double half = base + 0.5 * depth;
        qsizetype first = e;
        while (first > 0 && ys[first - 1] >= half) --first;
        double bestDeviance = best.converged ? poissonDeviance(best.model, best.params, xs, ys, n)
                                             : std::numeric_limits<double>::infinity();
        for (qsizetype j = std::max<qsizetype>(0, first - 1); j <= std::min(first + 1, e); ++j) {
            if (j == e) continue;
            Candidate c = fitFrom(j);
            if (!c.converged) continue;
            const double deviance = poissonDeviance(c.model, c.params, xs, ys, n);
            if (deviance < bestDeviance) {
                bestDeviance = deviance;
                best = std::move(c);
                onset = j;
            }
        }
    }
    const Model& model = best.model;
    const std::vector<double>& params = best.params;
    const bool converged = best.converged;

    PeakFitOverlay fit;
    fit.curve.resize(n);
    for (qsizetype i = 0; i < n; ++i) fit.curve[i] = model.value(params.data(), xs[i], nullptr);
    replaceNonFinite(fit.curve, params[0]);
    const double fitTau = std::exp(params[2]);
    for (int j = 1; j <= count; ++j)
        fit.statLines << QStringLiteral("T%1 tau %2 ns").arg(j).arg(j * fitTau, 0, 'f', 3);
    fit.valid = true;
    fit.center = xs[onset];
    fit.sigma = fitTau;
    fit.width = 0.0;
    fit.baseline = params[0];
    fit.amplitude = params[1];
    fit.exponential = true;
    fit.name = QStringLiteral("%1-term %2 fit").arg(count).arg(antibunching ? QStringLiteral("g2")
                                                                            : QStringLiteral("lifetime"));
    if (!converged) fit.name = notConverged(fit.name);
    return fit;
}

}  // namespace qarn::zandrel::gui
