// BarChartWidget curve colours as drawn: the colours the tab or the scheme
// asks for, each replaced where a reader could not find its curve. A scheme
// of four colours repeats from the fifth curve on, tabs pick pale colours
// that vanish on a bright ground, and two near colours are read as one
// series; so a chart with several curves draws each at 3:1 at least on its
// background and at least 20 apart (CIEDE2000) from the curves before it.
#include "BarChartWidget.hpp"
#include "ColourMeasures.hpp"

#include <QPalette>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace qarn::zandrel::gui {

namespace {

constexpr double kLeastContrast = 3.0;
// Text (a statistics line) reads at 4.5:1; a little more is asked, since
// the box's ground is the chart's blended with what lies under it.
constexpr double kLeastTextContrast = 4.8;
constexpr double kLeastDistance = 20.0;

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
    return readableColors(wanted, background, kLeastContrast);
}

QList<QColor> BarChartWidget::readableTextColors(const QList<QColor> &wanted, const QColor &background) {
    return readableColors(wanted, background, kLeastTextContrast);
}

QColor BarChartWidget::statLineColor(int index) const {
    const QColor background = schemeBackground.isValid() ? schemeBackground : palette().color(QPalette::Base);
    const QColor foreground = schemeForeground.isValid() ? schemeForeground : palette().color(QPalette::Text);
    // Lines without a colour of their own are in the foreground.
    if (index < 0 || index >= statLines.size() || index >= statColors.size()) return foreground;
    const QList<QColor> wanted = statColors.mid(0, std::min(statLines.size(), statColors.size()));
    if (wanted != statColorsWanted || background != statColorsBackground) {
        statColorsWanted = wanted;
        statColorsBackground = background;
        // The box's ground is the chart's, a little translucent over it.
        statColorsDrawn = readableTextColors(wanted, background);
    }
    return statColorsDrawn.at(index);
}

QList<QColor> BarChartWidget::readableColors(const QList<QColor> &wanted, const QColor &background,
                                             double leastContrast) {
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
        if (contrastRatio(opaque, background) >= leastContrast && closest(lab) >= kLeastDistance) {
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
            if (contrastRatio(c.colour, background) < leastContrast) continue;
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
