// BarChartWidget curve colours as drawn: the colours the tab or the scheme
// asks for, each replaced where a reader could not find its curve. A scheme
// of four colours repeats from the fifth curve on, tabs pick pale colours
// that vanish on a bright ground, and two near colours are read as one
// series; so a chart with several curves draws each at 3:1 at least on its
// background and at least 20 apart (CIEDE2000) from the curves before it.
#include "BarChartWidget.hpp"

#include <QPalette>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace qarn::zandrel::gui {

namespace {

constexpr double kLeastContrast = 3.0;
constexpr double kLeastDistance = 20.0;

double linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

double luminance(const QColor &c) {
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double contrast(const QColor &a, const QColor &b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

using Lab = std::array<double, 3>;

// CIELAB (D65) of an sRGB colour.
Lab toLab(const QColor &c) {
    const double r = linear(c.redF()), g = linear(c.greenF()), b = linear(c.blueF());
    const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
    const auto f = [](double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0; };
    return {116.0 * f(y) - 16.0, 500.0 * (f(x) - f(y)), 200.0 * (f(y) - f(z))};
}

// The sRGB colour of a CIELAB one; invalid when it lies outside sRGB.
QColor fromLab(const Lab &lab) {
    const double fy = (lab[0] + 16.0) / 116.0;
    const double fx = fy + lab[1] / 500.0, fz = fy - lab[2] / 200.0;
    const auto inv = [](double t) { return t * t * t > 216.0 / 24389.0 ? t * t * t : (116.0 * t - 16.0) * 27.0 / 24389.0; };
    const double x = 0.95047 * inv(fx), y = inv(fy), z = 1.08883 * inv(fz);
    const double rgb[3] = {3.2406 * x - 1.5372 * y - 0.4986 * z, -0.9689 * x + 1.8758 * y + 0.0415 * z,
                           0.0557 * x - 0.2040 * y + 1.0570 * z};
    int out[3];
    for (int i = 0; i < 3; ++i) {
        const double v = rgb[i] <= 0.0031308 ? 12.92 * rgb[i] : 1.055 * std::pow(rgb[i], 1.0 / 2.4) - 0.055;
        if (!(v >= -0.002 && v <= 1.002)) return {};
        out[i] = std::clamp(static_cast<int>(std::lround(v * 255.0)), 0, 255);
    }
    return QColor(out[0], out[1], out[2]);
}

// The CIEDE2000 colour difference.
double deltaE2000(const Lab &p, const Lab &q) {
    constexpr double pi = std::numbers::pi;
    const auto deg = [](double rad) { return rad * 180.0 / pi; };
    const auto rad = [](double d) { return d * pi / 180.0; };
    const auto [l1, a1, b1] = p;
    const auto [l2, a2, b2] = q;
    const double cBar = (std::hypot(a1, b1) + std::hypot(a2, b2)) / 2.0;
    const double c7 = std::pow(cBar, 7);
    const double g = 0.5 * (1.0 - std::sqrt(c7 / (c7 + std::pow(25.0, 7))));
    const double a1p = (1 + g) * a1, a2p = (1 + g) * a2;
    const double c1p = std::hypot(a1p, b1), c2p = std::hypot(a2p, b2);
    const auto hue = [&](double b, double ap) {
        const double h = deg(std::atan2(b, ap));
        return h < 0 ? h + 360.0 : h;
    };
    const double h1 = hue(b1, a1p), h2 = hue(b2, a2p);
    double dh = 0.0;
    if (c1p * c2p != 0.0) {
        dh = h2 - h1;
        if (dh > 180.0)
            dh -= 360.0;
        else if (dh < -180.0)
            dh += 360.0;
    }
    const double dL = l2 - l1, dC = c2p - c1p;
    const double dH = 2.0 * std::sqrt(c1p * c2p) * std::sin(rad(dh / 2.0));
    const double lBar = (l1 + l2) / 2.0, cBarP = (c1p + c2p) / 2.0;
    double hBar = h1 + h2;
    if (c1p * c2p != 0.0) {
        if (std::abs(h1 - h2) <= 180.0)
            hBar = (h1 + h2) / 2.0;
        else
            hBar = h1 + h2 < 360.0 ? (h1 + h2 + 360.0) / 2.0 : (h1 + h2 - 360.0) / 2.0;
    }
    const double t = 1.0 - 0.17 * std::cos(rad(hBar - 30.0)) + 0.24 * std::cos(rad(2.0 * hBar)) +
                     0.32 * std::cos(rad(3.0 * hBar + 6.0)) - 0.20 * std::cos(rad(4.0 * hBar - 63.0));
    const double dTheta = 30.0 * std::exp(-std::pow((hBar - 275.0) / 25.0, 2));
    const double cp7 = std::pow(cBarP, 7);
    const double rc = 2.0 * std::sqrt(cp7 / (cp7 + std::pow(25.0, 7)));
    const double sl = 1.0 + 0.015 * std::pow(lBar - 50.0, 2) / std::sqrt(20.0 + std::pow(lBar - 50.0, 2));
    const double sc = 1.0 + 0.045 * cBarP;
    const double sh = 1.0 + 0.015 * cBarP * t;
    const double rt = -std::sin(rad(2.0 * dTheta)) * rc;
    return std::sqrt(std::pow(dL / sl, 2) + std::pow(dC / sc, 2) + std::pow(dH / sh, 2) + rt * (dC / sc) * (dH / sh));
}

struct Candidate {
    QColor colour;
    Lab lab;
};

// Replacement colours: lightness, chroma and hue on a grid, those inside
// sRGB. Made once.
const std::vector<Candidate> &candidates() {
    static const std::vector<Candidate> all = [] {
        std::vector<Candidate> out;
        for (double l = 25.0; l <= 92.0; l += 5.0)
            for (double c : {30.0, 45.0, 60.0, 75.0, 90.0, 105.0})
                for (int h = 0; h < 360; h += 6) {
                    const double r = h * std::numbers::pi / 180.0;
                    const QColor colour = fromLab({l, c * std::cos(r), c * std::sin(r)});
                    if (colour.isValid()) out.push_back({colour, toLab(colour)});
                }
        return out;
    }();
    return all;
}

}  // namespace

QList<QColor> BarChartWidget::readableCurveColors(const QList<QColor> &wanted, const QColor &background) {
    QList<QColor> out;
    out.reserve(wanted.size());
    std::vector<Lab> taken;
    const auto closest = [&](const Lab &lab) {
        double least = 1e9;
        for (const Lab &t : taken) least = std::min(least, deltaE2000(lab, t));
        return least;
    };
    for (const QColor &w : wanted) {
        const QColor opaque(w.red(), w.green(), w.blue());
        const Lab lab = toLab(opaque);
        if (contrast(opaque, background) >= kLeastContrast && closest(lab) >= kLeastDistance) {
            out.append(w);
            taken.push_back(lab);
            continue;
        }
        // Of the candidates that read on the ground and stand apart from
        // the curves before, the one nearest the colour asked for; where none
        // stands apart, the one farthest from its nearest neighbour.
        const Candidate *best = nullptr;
        double bestNear = 1e9, bestApart = -1.0;
        bool bestFar = false;
        for (const Candidate &c : candidates()) {
            if (contrast(c.colour, background) < kLeastContrast) continue;
            const double apart = closest(c.lab);
            const bool far = apart >= kLeastDistance;
            if (bestFar && !far) continue;
            const double near = deltaE2000(c.lab, lab);
            if ((far && (!bestFar || near < bestNear)) || (!far && apart > bestApart)) {
                best = &c;
                bestNear = near;
                bestApart = apart;
                bestFar = far;
            }
        }
        const QColor chosen = best ? best->colour : opaque;
        out.append(QColor(chosen.red(), chosen.green(), chosen.blue(), w.alpha()));
        taken.push_back(best ? best->lab : lab);
    }
    return out;
}

const QList<QColor> &BarChartWidget::drawnCurveColors() const {
    const qsizetype mainCount = seriesX.size();
    const qsizetype overlayCount = overlayX.size();
    QList<QColor> wanted;
    wanted.reserve(mainCount + overlayCount);
    for (qsizetype i = 0; i < mainCount; ++i) wanted.append(requestedCurveColor(static_cast<int>(i), false));
    for (qsizetype j = 0; j < overlayCount; ++j) wanted.append(requestedCurveColor(static_cast<int>(j), true));
    const QColor background = schemeBackground.isValid() ? schemeBackground : palette().color(QPalette::Base);
    if (wanted != drawnColorsWanted || background != drawnColorsBackground || drawnColors.size() != wanted.size()) {
        drawnColorsWanted = wanted;
        drawnColorsBackground = background;
        // A lone curve keeps its colour: nothing to tell it apart from.
        drawnColors = wanted.size() < 2 ? wanted : readableCurveColors(wanted, background);
    }
    return drawnColors;
}

}  // namespace qarn::zandrel::gui
