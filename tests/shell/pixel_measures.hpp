// Measures shared by the theme and legibility tests: of rendered pixels
// (the ground a text or glyph sits on, its strongest contrast, the box of
// its ink), the CIEDE2000 difference of two colours, and a label's text
// against its rectangle.
#pragma once

#include <QColor>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QString>
#include <QRect>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "Themes.hpp"

namespace qarn::shelltest::pixels {

using qarn::zandrel::gui::contrastRatio;
using qarn::zandrel::gui::deltaE2000;

// The colour most pixels of `rect` have: the ground a glyph or text sits on.
inline QColor groundOf(const QImage& image, const QRect& rect)
{
    QHash<QRgb, int> counts;
    const QRect r = rect & image.rect();
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) {
            most = it.value();
            best = it.key();
        }
    return QColor::fromRgb(best);
}

// The strongest contrast of any pixel of `rect` against `ground`: the ink.
inline double inkContrast(const QImage& image, const QRect& rect, const QColor& ground)
{
    double best = 1.0;
    const QRect r = rect & image.rect();
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            best = std::max(best, contrastRatio(image.pixelColor(x, y), ground));
    return best;
}

// The box around the pixels of `rect` at least `atLeast` against `ground`.
inline QRect inkBox(const QImage& image, const QRect& rect, const QColor& ground, double atLeast)
{
    QRect box;
    const QRect r = rect & image.rect();
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (contrastRatio(image.pixelColor(x, y), ground) >= atLeast)
                box |= QRect(x, y, 1, 1);
    return box;
}

// Height of the opaque pixels of a widget drawn on a transparent ground.
inline int glyphHeight(QWidget* widget)
{
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    int top = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 128) {
                if (top < 0)
                    top = y;
                bottom = y;
                break;
            }
    return top < 0 ? 0 : bottom - top + 1;
}

inline QImage shot(QWidget* widget)
{
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Why a visible one-line label is cut (empty when it is not): its text
// wider than its contents rectangle, unless it is elided ("...") with the
// whole text as its tool tip.
inline QString labelCut(QLabel* label)
{
    if (!label->isVisible() || label->wordWrap() || label->text().isEmpty() || label->textFormat() == Qt::RichText ||
        Qt::mightBeRichText(label->text()) || label->text().contains(QLatin1Char('\n')))
        return {};
    const int room = label->contentsRect().width() - 2 * label->margin() - 2 * std::max(label->indent(), 0);
    const int need = label->fontMetrics().horizontalAdvance(label->text());
    if (need <= room + 1 || label->toolTip() == label->text())
        return {};
    return QStringLiteral("\"%1\" %2 of %3 px").arg(label->text()).arg(room).arg(need);
}

}  // namespace qarn::shelltest::pixels
