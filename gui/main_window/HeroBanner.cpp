/*
 * Paints an animated title panel whose motion all derives from one phase value. Showing the widget
 * starts a timer, each tick advances the phase and requests a repaint, and hiding the widget kills
 * the timer. The phase survives hiding, so the motion resumes where it stopped. Painting only
 * reads the phase, so extra repaints do not speed it up.
 */
#include "HeroBanner.hpp"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPen>
#include <QPolygonF>
#include <QTimerEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qarn::zandrel::gui {

namespace {

// One frame every 33 ms (about 30 frames a second) while visible.
constexpr int kFrameIntervalMs = 33;
// A cycle takes 1 / 0.016 = 62.5 ticks, about 2.1 s at 33 ms each.
constexpr double kPhaseStep = 0.016;

// The centre is given as fractions of the banner's width and height, so dots keep their relative
// places on resize while their radius stays in pixels.
struct Dot {
    double fx;
    double fy;
    double radius;  // px, before the pulse
    double phase;   // rad
    const char* colour;
};

constexpr Dot kDots[] = {
    {0.14, 0.30, 32.0, 0.0, "#12b8a6"},
    {0.78, 0.26, 22.0, 1.7, "#37f4b5"},
    {0.84, 0.72, 26.0, 3.1, "#60a5fa"},
    {0.20, 0.74, 18.0, 4.3, "#b5bfdc"},
};

QLabel* makeCentredLabel(const QString& text, const char* objectName, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setAlignment(Qt::AlignCenter);
    // Lets the painted animation show through. A later sheet on the same label replaces this one,
    // so it must repeat the transparent background.
    label->setStyleSheet(QStringLiteral("background:transparent;"));
    return label;
}

}  // namespace

HeroBanner::HeroBanner(QString title, QString subtitle, QWidget* parent) : QFrame(parent) {
    setMinimumHeight(170);
    setAttribute(Qt::WA_StyledBackground, false);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 24, 28, 24);
    layout->setSpacing(8);

    QLabel* titleLabel = makeCentredLabel(title, "HeroTitle", this);
    QFont titleFont = titleLabel->font();
    titleFont.setPointSize(30);
    titleFont.setWeight(QFont::Bold);
    titleLabel->setFont(titleFont);
    // The application style sheet sets every widget's font size, which
    // outranks setFont; the label's own sheet outranks the application's.
    titleLabel->setStyleSheet(QStringLiteral("background:transparent; font-size:30pt; font-weight:700;"));
    QLabel* subtitleLabel = makeCentredLabel(subtitle, "HeroSubtitle", this);

    layout->addStretch(1);
    layout->addWidget(titleLabel);
    layout->addWidget(subtitleLabel);
    layout->addStretch(1);
}

void HeroBanner::timerEvent(QTimerEvent* event) {
    if (animationTimerId == 0 || event->timerId() != animationTimerId) {
        QFrame::timerEvent(event);
        return;
    }
    // Wraps rather than resets: 0.992 + 0.016 gives 0.008, so no part of a step is lost.
    animationPhase = std::fmod(animationPhase + kPhaseStep, 1.0);
    update();
}

void HeroBanner::paintEvent(QPaintEvent*) {
    // The frame's own drawing is replaced entirely.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);

    const int w = width();
    const int h = height();
    // One cycle is one full turn. Each sine below adds P with factor 1; a fractional factor would
    // make the picture jump when the phase wraps.
    const double P = 2.0 * std::numbers::pi * animationPhase;

    QLinearGradient background(QPointF(0, 0), QPointF(w, h));
    background.setColorAt(0.0, QColor(QStringLiteral("#060a16")));
    background.setColorAt(0.58, QColor(QStringLiteral("#0b1020")));
    background.setColorAt(1.0, QColor(QStringLiteral("#0d1430")));
    const QRectF bounds(0, 0, w, h);
    painter.setBrush(background);
    painter.setPen(QPen(QColor(QStringLiteral("#12b8a6")), 1.0, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawRect(bounds);

    painter.setClipRect(bounds);
    // At least 1, because the wave divides by W.
    const double W = std::max(static_cast<double>(w), 1.0);
    const double H = std::max(static_cast<double>(h), 1.0);

    // The wave's last point is the first sample past the right edge, so the
    // line always leaves the banner instead of stopping short of it.
    QPolygonF wave;
    const int lastX = static_cast<int>(W);
    // For a width of 100 the samples fall at 0, 24, 48, 72, 96 and 120. The point is added before
    // the test, so even a zero width gets two points.
    for (int x = 0;; x += 24) {
        // 1.6 waves span the banner at any width, swinging 18 px about mid-height.
        wave << QPointF(x, 0.5 * h + 18.0 * std::sin((x / W) * 2.0 * std::numbers::pi * 1.6 + P));
        if (x > lastX) break;
    }
    QColor waveColour(QStringLiteral("#37f4b5"));
    waveColour.setAlpha(90);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(waveColour, 2.0));
    painter.drawPolyline(wave);

    painter.setPen(Qt::NoPen);
    for (const Dot& dot : kDots) {
        // The factor runs from 0.64 to 1.0, so a 32 px dot pulses between 20.48 and 32 px; its own
        // phase keeps it out of step with the others.
        const double r = dot.radius * (0.82 + 0.18 * std::sin(P + dot.phase));
        const QPointF centre(W * dot.fx, H * dot.fy + 6.0 * std::sin(0.6 * dot.phase + P));
        painter.setBrush(QColor(QString::fromLatin1(dot.colour)));
        // The faint halo, 1.8 times as wide, goes first so that the stronger disc lies on top.
        painter.setOpacity(0.14);
        painter.drawEllipse(centre, 1.8 * r, 1.8 * r);
        painter.setOpacity(0.55);
        painter.drawEllipse(centre, r, r);
    }
    painter.setOpacity(1.0);
}

void HeroBanner::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // Without the test, a repeated show event would start a second timer and lose the id that
    // hideEvent needs to stop the first.
    if (animationTimerId == 0) animationTimerId = startTimer(kFrameIntervalMs, Qt::CoarseTimer);
}

void HeroBanner::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    if (animationTimerId != 0) {
        killTimer(animationTimerId);
        // Zero lets the next show event start a new timer.
        animationTimerId = 0;
    }
}

}  // namespace qarn::zandrel::gui
