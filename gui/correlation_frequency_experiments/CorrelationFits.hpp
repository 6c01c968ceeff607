#pragma once
// Peak and decay fits drawn over the correlation histograms: Poisson
// maximum-likelihood fits of the models to the displayed bars, seeded by
// closed-form moment estimates. Pure functions.

#include <QList>
#include <QString>
#include <QStringList>

namespace qarn::zandrel::gui {

// One fitted model curve. The default record means "no fit".
struct PeakFitOverlay {
    bool valid = false;
    QList<double> curve;      // model value at each input position
    double center = 0.0;      // ns: first accepted peak, deepest bar, or the bar a decay starts at
    double sigma = 0.0;       // ns: Gaussian sigma, Lorentzian gamma (HWHM) or decay tau
    double width = 0.0;       // ns: FWHM of a peak model, 0 for decays
    double baseline = 0.0;    // in the units of the heights
    double amplitude = 0.0;   // peaks: sum of amplitudes; decays: dip depth or peak height
    bool exponential = false;
    QString name;             // series name and head of the fit line
    QStringList statLines;    // "P%1 center %2 ns" or "T%1 tau %2 ns", one per term
};

// One to three Gaussian or Lorentzian peaks sharing one width over a free
// baseline. xs are bar positions in ns, increasing; ys the bar heights
// (counts or g2). terms is clamped to 1..3. Fewer than five bars or no bar
// above the edge baseline give the default record. A fit that does not
// converge keeps its last converged pass (or the closed-form seed) and says
// "(not converged)" after its name.
PeakFitOverlay makePeakFitOverlay(const QList<double>& xs, const QList<double>& ys, bool lorentzian, int terms);

// A zero-lag dip (antibunching) or a decay from its onset (lifetime), as the
// sum of terms exponentials with time constants tau, 2 tau, 3 tau sharing
// the depth (height) equally, over a free baseline; baseline, depth and tau
// are fitted, and a decay's onset bar is chosen by likelihood among the bars
// where the rise to the highest bar begins. Same input and failure rules as
// the peak fit.
PeakFitOverlay makeExponentialFitOverlay(const QList<double>& xs, const QList<double>& ys, bool antibunching,
                                         int terms);

}  // namespace qarn::zandrel::gui
