// BarChartWidget painting: ticks, bars, curves, dots, zoom band, hover
// read-out, titles, legend, statistics box and Y markers.
//
// Everything is redrawn from the stored lists on every paint, but the work is
// bounded by the pixels, not by the points: runs of curve points inside one
// pixel column collapse to their first, lowest, highest and last point;
// segments are clipped to the plot area (plus the pen's reach) before the
// stroker sees them; a dot on a pixel this series already covered is skipped;
// narrow bars are filled as one outline polygon of their union; and sorted X lists
// are cut to the visible part by binary search.

#include "BarChartWidget.hpp"

#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <limits>

namespace qarn::zandrel::gui {

namespace {

QPen makePen(const QColor &c, double width, Qt::PenStyle style = Qt::SolidLine) {
    return QPen(QBrush(c), width, style, Qt::SquareCap, Qt::BevelJoin);
}

QColor withAlpha(QColor c, int alpha) {
    c.setAlpha(alpha);
    return c;
}

// Strokes a polyline in short pieces. Qt's anti-aliased rasteriser slows
// down sharply with the number of edges in one path (a 6000-vertex noisy
// curve takes a quarter of a second as one path, 20 ms in pieces of 16).
// Pieces overlap by one segment and are drawn with flat caps, so every join
// is drawn whole by one piece and the union is the single stroke's; the ends
// of each subpath are pushed out by half the pen width, which is what the
// pen's square cap does. The dash offset runs on across pieces. Only a
// translucent curve colour can tell: the shared segment is blended twice.
class StrokeBatcher {
public:
    StrokeBatcher(QPainter &painter, const QPen &pen) : painter_(painter), pen_(pen) {
        pen_.setCapStyle(Qt::FlatCap);
        half_ = pen.widthF() / 2.0;
        dashed_ = pen.style() != Qt::SolidLine;
        pts_.reserve(kPiece + 2);
    }
    ~StrokeBatcher() { finish(); }

    void moveTo(double x, double y) {
        finish();
        pts_.push_back(QPointF(x, y));
        first_ = true;
        length_ = 0.0;
    }

    void lineTo(double x, double y) {
        pts_.push_back(QPointF(x, y));
        if (pts_.size() > kPiece)
            draw(false);
    }

    void finish() {
        if (pts_.size() >= 2)
            draw(true);
        pts_.clear();
    }

private:
    static constexpr std::size_t kPiece = 16;

    static QPointF pushed(const QPointF &end, const QPointF &from, double by) {
        const QPointF d = end - from;
        const double len = std::hypot(d.x(), d.y());
        return len > 0.0 ? end + d * (by / len) : end;
    }

    void draw(bool last) {
        const QPointF keepA = pts_[pts_.size() - 2];
        const QPointF keepB = pts_.back();
        if (dashed_)
            pen_.setDashOffset(length_ / std::max(pen_.widthF(), 1.0));
        double pieceLength = 0.0;
        for (std::size_t i = 1; i < pts_.size(); ++i)
            pieceLength += std::hypot(pts_[i].x() - pts_[i - 1].x(), pts_[i].y() - pts_[i - 1].y());
        if (first_)
            pts_.front() = pushed(pts_.front(), pts_[1], half_);
        if (last)
            pts_.back() = pushed(pts_.back(), pts_[pts_.size() - 2], half_);
        painter_.setPen(pen_);
        painter_.drawPolyline(pts_.data(), static_cast<int>(pts_.size()));
        first_ = false;
        // The next piece starts with the last segment of this one.
        length_ += pieceLength - std::hypot(keepB.x() - keepA.x(), keepB.y() - keepA.y());
        pts_.clear();
        if (!last) {
            pts_.push_back(keepA);
            pts_.push_back(keepB);
        }
    }

    QPainter &painter_;
    QPen pen_;
    double half_ = 0.0;
    bool dashed_ = false;
    bool first_ = true;
    double length_ = 0.0;  // pixels stroked before the current piece
    std::vector<QPointF> pts_;
};

// floor() for the per-point loops: without SSE4.1 std::floor is a library
// call, which dominated the loops over millions of points. Exact for
// |v| < 2^52; beyond that v is already whole (or far off screen).
inline double fastFloor(double v) {
    if (!(v > -4.0e15 && v < 4.0e15))
        return v;
    const double t = static_cast<double>(static_cast<long long>(v));
    return t > v ? t - 1.0 : t;
}

// Adds a polyline to a stroke, clipped to the X band [xLo, xHi]; Y is already
// inside the plot area (values are clamped to the view before mapping). A
// segment leaving the band ends the subpath at the band's edge, so the
// stroker and the dasher only ever see on-screen geometry.
class ClippedPolyline {
public:
    ClippedPolyline(StrokeBatcher &out, double xLo, double xHi) : path_(out), lo_(xLo), hi_(xHi) {}

    void add(double x, double y) {
        if (!havePrev_) {
            havePrev_ = true;
            prevX_ = x;
            prevY_ = y;
            if (x >= lo_ && x <= hi_) {
                path_.moveTo(x, y);
                down_ = true;
            }
            return;
        }
        double ax = prevX_, ay = prevY_, bx = x, by = y;
        prevX_ = x;
        prevY_ = y;
        if ((ax < lo_ && bx < lo_) || (ax > hi_ && bx > hi_)) {
            down_ = false;
            return;
        }
        bool entered = false;
        if (ax < lo_ || ax > hi_) {
            const double edge = ax < lo_ ? lo_ : hi_;
            ay = ay + (by - ay) * ((edge - ax) / (bx - ax));
            ax = edge;
            entered = true;
        }
        bool left = false;
        if (bx < lo_ || bx > hi_) {
            const double edge = bx < lo_ ? lo_ : hi_;
            by = ay + (by - ay) * ((edge - ax) / (bx - ax));
            bx = edge;
            left = true;
        }
        if (entered || !down_)
            path_.moveTo(ax, ay);
        path_.lineTo(bx, by);
        down_ = !left;
    }

    // Ends the current subpath; the next point continues from (x, y), which
    // another shape has already drawn.
    void breakAt(double x, double y) {
        havePrev_ = true;
        down_ = false;
        prevX_ = x;
        prevY_ = y;
    }

private:
    StrokeBatcher &path_;
    double lo_, hi_;
    bool havePrev_ = false;
    bool down_ = false;
    double prevX_ = 0.0, prevY_ = 0.0;
};

// Collapses runs of consecutive points that fall into one pixel column to
// the first, the lowest and highest (in their own order) and the last point.
// Inside one column these trace the same vertical extent as the full run, and
// the segments between columns are kept exactly.
class ColumnReducer {
public:
    explicit ColumnReducer(ClippedPolyline &out) : out_(out) {}

    void add(double x, double y) {
        const double col = fastFloor(x);
        if (n_ > 0 && col == col_) {
            if (y < minY_) {
                minY_ = y;
                minX_ = x;
                minSeq_ = n_;
            }
            if (y > maxY_) {
                maxY_ = y;
                maxX_ = x;
                maxSeq_ = n_;
            }
            lastX_ = x;
            lastY_ = y;
            ++n_;
            return;
        }
        flush();
        col_ = col;
        n_ = 1;
        firstX_ = minX_ = maxX_ = lastX_ = x;
        firstY_ = minY_ = maxY_ = lastY_ = y;
        minSeq_ = maxSeq_ = 0;
    }

    void flush() {
        if (n_ == 0)
            return;
        out_.add(firstX_, firstY_);
        if (n_ > 1) {
            const bool minFirst = minSeq_ <= maxSeq_;
            const double ax = minFirst ? minX_ : maxX_, ay = minFirst ? minY_ : maxY_;
            const double bx = minFirst ? maxX_ : minX_, by = minFirst ? maxY_ : minY_;
            const long as = minFirst ? minSeq_ : maxSeq_, bs = minFirst ? maxSeq_ : minSeq_;
            const long last = n_ - 1;
            if (as != 0)
                out_.add(ax, ay);
            if (bs != 0 && bs != as)
                out_.add(bx, by);
            if (last != as && last != bs)
                out_.add(lastX_, lastY_);
        }
        n_ = 0;
    }

private:
    ClippedPolyline &out_;
    double col_ = 0.0;
    long n_ = 0;
    double firstX_ = 0, firstY_ = 0, minX_ = 0, minY_ = 0, maxX_ = 0, maxY_ = 0, lastX_ = 0, lastY_ = 0;
    long minSeq_ = 0, maxSeq_ = 0;
};

// Upright rectangles of one colour, the parts of a dense curve that run
// inside one pixel column. Where the painter maps pixels one to one (a
// whole-pixel translation at most), each rectangle's coverage of every
// pixel (horizontal times vertical overlap) is written into an image,
// combined as overlapping shapes would be, and the image is drawn
// once: tens of thousands of anti-aliased rectangles through the rasteriser
// cost tens of milliseconds. Otherwise the rectangles are filled as shapes.
class UprightCanvas {
public:
    UprightCanvas(QPainter &painter, const QRectF &area, QImage &image, std::vector<QRectF> &rects)
        : painter_(painter), image_(image), rects_(rects) {
        const QTransform t = painter.deviceTransform();
        blit_ = t.type() <= QTransform::TxTranslate && t.dx() == std::floor(t.dx()) &&
                t.dy() == std::floor(t.dy());
        originX_ = static_cast<int>(std::floor(area.left()));
        originY_ = static_cast<int>(std::floor(area.top()));
        const int w = static_cast<int>(std::ceil(area.right())) - originX_ + 1;
        const int h = static_cast<int>(std::ceil(area.bottom())) - originY_ + 1;
        if (blit_ && (image_.width() != w || image_.height() != h || image_.format() != QImage::Format_ARGB32_Premultiplied)) {
            image_ = QImage(w, h, QImage::Format_ARGB32_Premultiplied);
            image_.fill(Qt::transparent);
        }
        if (blit_) {
            bits_ = image_.bits();
            stride_ = image_.bytesPerLine();
            colTop_.assign(static_cast<std::size_t>(image_.width()), std::numeric_limits<int>::max());
            colBottom_.assign(static_cast<std::size_t>(image_.width()), std::numeric_limits<int>::min());
        }
        rects_.clear();
    }


    void add(double x0, double x1, double y0, double y1) {
        if (!blit_) {
            rects_.push_back(QRectF(QPointF(x0, y0), QPointF(x1, y1)));
            return;
        }
        x0 -= originX_;
        x1 -= originX_;
        y0 -= originY_;
        y1 -= originY_;
        const double w = image_.width(), h = image_.height();
        x0 = std::clamp(x0, 0.0, w);
        x1 = std::clamp(x1, 0.0, w);
        y0 = std::clamp(y0, 0.0, h);
        y1 = std::clamp(y1, 0.0, h);
        if (!(x1 > x0) || !(y1 > y0))
            return;
        const int cx0 = static_cast<int>(x0), cx1 = std::min(static_cast<int>(std::ceil(x1)), image_.width());
        const int ry0 = static_cast<int>(y0), ry1 = std::min(static_cast<int>(std::ceil(y1)), image_.height());
        touch(cx0, cx1, ry0, ry1);
        // Horizontal coverage of the columns, 0..255; a pen too wide for
        // the table is filled as a shape.
        unsigned colCov[8];
        const int cols = cx1 - cx0;
        if (cols > 8) {
            rects_.push_back(QRectF(QPointF(x0 + originX_, y0 + originY_), QPointF(x1 + originX_, y1 + originY_)));
            return;
        }
        for (int i = 0; i < cols; ++i) {
            const double col = cx0 + i;
            colCov[i] = static_cast<unsigned>((std::min(x1, col + 1.0) - std::max(x0, col)) * 255.0 + 0.5);
        }
        for (int row = ry0; row < ry1; ++row) {
            const double rowCov = std::min(y1, row + 1.0) - std::max(y0, double(row));
            const unsigned rc = static_cast<unsigned>(rowCov * 255.0 + 0.5);
            QRgb *line = reinterpret_cast<QRgb *>(bits_ + static_cast<std::ptrdiff_t>(row) * stride_) + cx0;
            for (int i = 0; i < cols; ++i) {
                const unsigned a = (colCov[i] * rc + 127u) / 255u;
                // Coverage only, coloured in finish(); overlapping parts
                // combine as shapes drawn over each other would.
                const unsigned old = line[i] & 0xffu;
                line[i] = old + a - (old * a + 127u) / 255u;
            }
        }
    }

    // The stroke of a steep segment from (ax, ay) to (bx, by), halfPen on
    // either side of it: in each pixel row it covers the horizontal span
    // halfPen * length / |dy| on either side of the segment's X at the row's
    // middle. Its ends are cut level at ay and by instead of square to the
    // segment, off by halfPen * |dx| / length vertically, a fraction of a
    // pixel on a steep segment. Returns false, drawing nothing, where the
    // painter scales or the span is too wide for the coverage table; the
    // caller strokes the segment then.
    bool addSlanted(double ax, double ay, double bx, double by, double halfPen) {
        if (!blit_ || !(ay != by))
            return false;
        if (ay > by) {
            std::swap(ax, bx);
            std::swap(ay, by);
        }
        const double slope = (bx - ax) / (by - ay);  // X per row
        const double half = halfPen * std::hypot(bx - ax, by - ay) / (by - ay);
        if (!(half < 3.0) || !std::isfinite(slope))
            return false;
        ax -= originX_;
        ay -= originY_;
        by -= originY_;
        const double w = image_.width(), h = image_.height();
        const double y0 = std::clamp(ay, 0.0, h), y1 = std::clamp(by, 0.0, h);
        if (!(y1 > y0))
            return true;
        const int ry0 = static_cast<int>(y0), ry1 = std::min(static_cast<int>(std::ceil(y1)), image_.height());
        int spanLo = image_.width(), spanHi = 0;
        for (int row = ry0; row < ry1; ++row) {
            const double top = std::max(y0, double(row)), bottom = std::min(y1, row + 1.0);
            if (!(bottom > top))
                continue;
            const double xc = ax + (0.5 * (top + bottom) - ay) * slope;
            const double xl = std::clamp(xc - half, 0.0, w), xr = std::clamp(xc + half, 0.0, w);
            if (!(xr > xl))
                continue;
            const int cx0 = static_cast<int>(xl), cx1 = std::min(static_cast<int>(std::ceil(xr)), image_.width());
            spanLo = std::min(spanLo, cx0);
            spanHi = std::max(spanHi, cx1);
            const double rowCov = (bottom - top) * 255.0;
            QRgb *line = reinterpret_cast<QRgb *>(bits_ + static_cast<std::ptrdiff_t>(row) * stride_);
            for (int col = cx0; col < cx1; ++col) {
                const double colCov = std::min(xr, col + 1.0) - std::max(xl, double(col));
                const unsigned a = static_cast<unsigned>(colCov * rowCov + 0.5);
                const unsigned old = line[col] & 0xffu;
                line[col] = old + a - (old * a + 127u) / 255u;
            }
        }
        if (spanHi > spanLo)
            touch(spanLo, spanHi, ry0, ry1);
        return true;
    }

    void finish(const QColor &color) {
        if (!rects_.empty()) {
            painter_.setPen(Qt::NoPen);
            painter_.setBrush(color);
            painter_.drawRects(rects_.data(), static_cast<int>(rects_.size()));
            painter_.setBrush(Qt::NoBrush);
            rects_.clear();
        }
        if (!touched_)
            return;
        // Each run of touched columns is coloured, drawn and cleared over the
        // rows its columns reach: a few spikes of a histogram touch a small
        // part of the plot, a dense curve all of it in one run.
        const int width = static_cast<int>(colTop_.size());
        int col = 0;
        while (col < width) {
            if (colBottom_[col] <= colTop_[col]) {
                ++col;
                continue;
            }
            const int x0 = col;
            int y0 = colTop_[col], y1 = colBottom_[col];
            while (col < width && colBottom_[col] > colTop_[col]) {
                y0 = std::min(y0, colTop_[col]);
                y1 = std::max(y1, colBottom_[col]);
                colTop_[col] = std::numeric_limits<int>::max();
                colBottom_[col] = std::numeric_limits<int>::min();
                ++col;
            }
            drawPart(color, x0, col, y0, y1);
        }
        touched_ = false;
    }

private:
    void touch(int x0, int x1, int y0, int y1) {
        touched_ = true;
        for (int c = std::max(x0, 0); c < std::min(x1, static_cast<int>(colTop_.size())); ++c) {
            colTop_[c] = std::min(colTop_[c], y0);
            colBottom_[c] = std::max(colBottom_[c], y1);
        }
    }

    // Coverage a (kept in the low byte) becomes the colour at alpha a,
    // premultiplied; the colour's own alpha scales it. The part is drawn,
    // then cleared for the next curve.
    void drawPart(const QColor &color, int x0, int x1, int y0, int y1) {
        const QRgb rgba = color.rgba();
        const int r = qRed(rgba), g = qGreen(rgba), b = qBlue(rgba), ca = qAlpha(rgba);
        for (int row = y0; row < y1; ++row) {
            QRgb *line = reinterpret_cast<QRgb *>(bits_ + static_cast<std::ptrdiff_t>(row) * stride_);
            for (int col = x0; col < x1; ++col) {
                const int a = static_cast<int>(line[col] & 0xff) * ca / 255;
                line[col] = a == 0 ? 0u : qRgba(r * a / 255, g * a / 255, b * a / 255, a);
            }
        }
        const QRect part(x0, y0, x1 - x0, y1 - y0);
        painter_.drawImage(QPoint(originX_ + x0, originY_ + y0), image_, part);
        for (int row = y0; row < y1; ++row)
            std::fill_n(reinterpret_cast<QRgb *>(bits_ + static_cast<std::ptrdiff_t>(row) * stride_) + x0,
                        x1 - x0, 0u);
    }

    QPainter &painter_;
    QImage &image_;
    std::vector<QRectF> &rects_;
    uchar *bits_ = nullptr;
    qsizetype stride_ = 0;
    bool blit_ = false;
    bool touched_ = false;
    int originX_ = 0, originY_ = 0;
    // Per image column, the rows [top, bottom) written since the last
    // finish(); empty where bottom <= top.
    std::vector<int> colTop_, colBottom_;
};

// Filled dots. Where the painter maps pixels one to one (a whole-pixel
// translation at most), each dot is a copy of an anti-aliased dot drawn once
// per quarter-pixel offset: a blit instead of rasterising an ellipse, with
// the centre off by at most an eighth of a pixel. Otherwise drawEllipse.
class DotSprites {
public:
    DotSprites(QPainter &painter, const QColor &color, double radius)
        : painter_(painter), color_(color), r_(radius) {
        const QTransform t = painter.deviceTransform();
        blit_ = t.type() <= QTransform::TxTranslate && t.dx() == std::floor(t.dx()) &&
                t.dy() == std::floor(t.dy());
        c_ = static_cast<int>(std::ceil(radius)) + 1;
    }

    void draw(double x, double y) {
        if (!blit_) {
            painter_.drawEllipse(QRectF(x - r_, y - r_, 2.0 * r_, 2.0 * r_));
            return;
        }
        const double fx = fastFloor(x), fy = fastFloor(y);
        int qx = static_cast<int>(std::lround((x - fx) * 4.0));
        int qy = static_cast<int>(std::lround((y - fy) * 4.0));
        const double ix = fx + (qx == 4 ? 1.0 : 0.0), iy = fy + (qy == 4 ? 1.0 : 0.0);
        qx &= 3;
        qy &= 3;
        QImage &sprite = sprites_[qy * 4 + qx];
        if (sprite.isNull()) {
            const int size = 2 * c_ + 2;
            sprite = QImage(size, size, QImage::Format_ARGB32_Premultiplied);
            sprite.fill(Qt::transparent);
            QPainter sp(&sprite);
            sp.setRenderHint(QPainter::Antialiasing, true);
            sp.setPen(Qt::NoPen);
            sp.setBrush(color_);
            const double cx = c_ + qx / 4.0, cy = c_ + qy / 4.0;
            sp.drawEllipse(QRectF(cx - r_, cy - r_, 2.0 * r_, 2.0 * r_));
        }
        painter_.drawImage(QPointF(ix - c_, iy - c_), sprite);
    }

private:
    QPainter &painter_;
    QColor color_;
    double r_;
    int c_ = 0;
    bool blit_ = false;
    QImage sprites_[16];
};

// Index range [begin, end) of a sorted list whose pixels can reach the band
// [lo, hi], with one point beyond each end so the segments crossing the
// edges are kept.
template <typename PixelOf>
std::pair<qsizetype, qsizetype> visibleRange(const double *xs, qsizetype n, double lo, double hi,
                                             PixelOf pixelOf) {
    const double *b = std::partition_point(xs, xs + n, [&](double v) { return pixelOf(v) < lo; });
    const double *e = std::partition_point(b, xs + n, [&](double v) { return pixelOf(v) <= hi; });
    qsizetype begin = b - xs, end = e - xs;
    if (begin > 0)
        --begin;
    if (end < n)
        ++end;
    return {begin, end};
}

}  // namespace

// ---- ticks ---------------------------------------------------------------------

QList<double> BarChartWidget::niceTicks(double min, double max, int count, int &decimals) {
    QList<double> ticks;
    decimals = 0;
    if (!(min < max) || count < 2)
        return ticks;
    const double raw = (max - min) / count;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double r = raw / magnitude;
    double step;
    if (r < 1.5)
        step = magnitude;
    else if (r < 3.0)
        step = 2.0 * magnitude;
    else if (r < 7.0)
        step = 5.0 * magnitude;
    else
        step = 10.0 * magnitude;
    if (!std::isfinite(step) || !(step > 0.0))
        return ticks;
    decimals = std::clamp(static_cast<int>(std::ceil(-std::log10(step) - 1e-9)), 0, 9);
    double tick = std::ceil(min / step - 1e-9) * step;
    while (tick <= max + step * 1e-6 && ticks.size() < 201) {
        ticks.append(std::abs(tick) < step * 1e-6 ? 0.0 : tick);
        tick += step;
    }
    return ticks;
}

QString BarChartWidget::formatTick(double value, int decimals) {
    const double a = std::abs(value);
    QString suffix;
    if (a >= 1e12) {
        value /= 1e12;
        decimals += 12;
        suffix = QStringLiteral("T");
    } else if (a >= 1e9) {
        value /= 1e9;
        decimals += 9;
        suffix = QStringLiteral("G");
    } else if (a >= 1e6) {
        value /= 1e6;
        decimals += 6;
        suffix = QStringLiteral("M");
    } else if (a >= 1000.0) {
        value /= 1000.0;
        decimals += 3;
        suffix = QStringLiteral("k");
    }
    decimals = std::clamp(decimals, 0, 9);
    QString text = QString::number(value, 'f', decimals);
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    if (text == QLatin1String("-0"))
        text = QStringLiteral("0");
    return text + suffix;
}

// ---- main data -------------------------------------------------------------------

void BarChartWidget::drawBars(QPainter &p, const QRectF &plot) const {
    const qsizetype n = std::min(barsX.size(), barsY.size());
    if (n == 0)
        return;
    p.setPen(makePen(outlineColor, std::max(1.0, 0.65 * lineThickness), penStyle));
    p.setBrush(schemePalette.isEmpty() ? primaryColor : schemePalette.first());
    const double left = plot.left(), w = plot.width();
    const double top = plot.top(), h = plot.height();
    const double xSpan = viewXMax - viewXMin, ySpan = viewYMax - viewYMin;
    // The maps with the divisions hoisted out of the per-bar loop.
    const double sx = w / xSpan, sy = h / ySpan;
    const double x0 = viewXMin, y0v = viewYMin;
    auto px = [=](double v) { return left + (v - x0) * sx; };
    auto py = [=](double v) { return top + h - (v - y0v) * sy; };
    const double baseY = py(viewYMin >= 0.0 ? viewYMin : 0.0);
    const double half = barWidth / 2.0;
    const double *xs = barsX.constData();
    const double *ys = barsY.constData();
    // Bars whose rectangles lie wholly outside the plot (with the pen's
    // reach) are clipped away anyway.
    const double reach = std::max(1.0, 0.65 * lineThickness) + 2.0;
    const double lo = left - reach, hi = left + w + reach;

    qsizetype begin = 0, end = n;
    if (seriesSorted(-1)) {
        // Bar edges move with the centres, so the visible bars are one run.
        const double *b = std::partition_point(xs, xs + n, [&](double v) {
            return std::max(px(v - half), px(v + half)) + 1.0 < lo;
        });
        const double *e = std::partition_point(b, xs + n, [&](double v) {
            return std::min(px(v - half), px(v + half)) <= hi;
        });
        begin = b - xs;
        end = e - xs;
    }

    // Narrow bars (drawn one pixel wide) are all outline: the pen is at least
    // one pixel wide, so its two vertical strokes cover the inside. With a
    // solid pen such a bar is the outline colour over its rectangle grown by
    // half the pen width. Their union is kept per quarter-pixel cell (the
    // highest top and lowest bottom covering the cell; every bar reaches the
    // baseline, so each cell's cover is one interval) and filled as one
    // outline polygon per covered run: every pixel is blended once, however
    // many bars share it. A run of bars starting within one quarter pixel is
    // merged before it reaches the cells.
    const double penWidth = std::max(1.0, 0.65 * lineThickness);
    const double grow = penWidth / 2.0;
    const bool solidOutline = penStyle == Qt::SolidLine;
    const double cellLeft = lo - 2.0 * grow - 2.0;
    const qsizetype cellCount = static_cast<qsizetype>((hi - cellLeft + 2.0 * grow + 3.0) * 4.0) + 1;
    std::vector<float> cellTop, cellBottom;
    bool anyCell = false;
    auto cover = [&](double x1, double x2, double y1, double y2) {
        if (cellTop.empty()) {
            cellTop.assign(static_cast<std::size_t>(cellCount), std::numeric_limits<float>::infinity());
            cellBottom.assign(static_cast<std::size_t>(cellCount), -std::numeric_limits<float>::infinity());
        }
        const qsizetype a = std::clamp<qsizetype>(std::lround((x1 - cellLeft) * 4.0), 0, cellCount);
        const qsizetype b = std::clamp<qsizetype>(std::lround((x2 - cellLeft) * 4.0), 0, cellCount);
        for (qsizetype i = a; i < b; ++i) {
            cellTop[i] = std::min(cellTop[i], static_cast<float>(y1));
            cellBottom[i] = std::max(cellBottom[i], static_cast<float>(y2));
        }
        anyCell = anyCell || b > a;
    };
    auto fillCells = [&]() {
        if (!anyCell)
            return;
        p.save();
        p.setPen(Qt::NoPen);
        p.setBrush(outlineColor);
        QPolygonF poly;
        qsizetype i = 0;
        while (i < cellCount) {
            if (!(cellTop[i] < cellBottom[i])) {
                ++i;
                continue;
            }
            qsizetype e = i;
            while (e < cellCount && cellTop[e] < cellBottom[e])
                ++e;
            // Upper edge left to right, lower edge right to left.
            poly.clear();
            auto xAt = [&](qsizetype k) { return cellLeft + static_cast<double>(k) / 4.0; };
            poly.append(QPointF(xAt(i), cellTop[i]));
            for (qsizetype k = i + 1; k < e; ++k)
                if (cellTop[k] != cellTop[k - 1]) {
                    poly.append(QPointF(xAt(k), cellTop[k - 1]));
                    poly.append(QPointF(xAt(k), cellTop[k]));
                }
            poly.append(QPointF(xAt(e), cellTop[e - 1]));
            poly.append(QPointF(xAt(e), cellBottom[e - 1]));
            for (qsizetype k = e - 1; k > i; --k)
                if (cellBottom[k] != cellBottom[k - 1]) {
                    poly.append(QPointF(xAt(k), cellBottom[k]));
                    poly.append(QPointF(xAt(k), cellBottom[k - 1]));
                }
            poly.append(QPointF(xAt(i), cellBottom[i]));
            p.drawPolygon(poly);
            i = e;
        }
        p.restore();
    };
    bool pending = false;
    double runCol = 0.0, runX = 0.0, runEnd = 0.0, runTop = 0.0, runBottom = 0.0;
    auto flush = [&]() {
        if (!pending)
            return;
        pending = false;
        if (solidOutline)
            cover(runX - grow, runEnd + grow, runTop - grow, runBottom + grow);
        else
            p.drawRect(QRectF(runX, runTop, runEnd - runX, runBottom - runTop));
    };
    for (qsizetype i = begin; i < end; ++i) {
        const double x1 = px(xs[i] - half), x2 = px(xs[i] + half);
        const double yTop = py(std::clamp(ys[i], viewYMin, viewYMax));
        const double rx = std::min(x1, x2);
        const double rw = std::max(1.0, std::abs(x2 - x1));
        if (!std::isfinite(rx) || !std::isfinite(rw) || !std::isfinite(yTop))
            continue;
        if (rx + rw < lo || rx > hi)
            continue;
        const double y0 = std::min(yTop, baseY), y1 = std::max(yTop, baseY);
        if (rw > 1.0) {
            flush();
            p.drawRect(QRectF(rx, y0, rw, y1 - y0));
            continue;
        }
        const double col = fastFloor(rx * 4.0);
        if (pending && col == runCol) {
            runX = std::min(runX, rx);
            runEnd = std::max(runEnd, rx + 1.0);
            runTop = std::min(runTop, y0);
            runBottom = std::max(runBottom, y1);
            continue;
        }
        flush();
        pending = true;
        runCol = col;
        runX = rx;
        runEnd = rx + 1.0;
        runTop = y0;
        runBottom = y1;
    }
    flush();
    fillCells();
}

void BarChartWidget::drawCurves(QPainter &p, const QRectF &plot, const QList<QList<double>> &xsList,
                                const QList<QList<double>> &ysList, SeriesMode mode,
                                bool overlay) const {
    const qsizetype count = std::min(xsList.size(), ysList.size());
    const double left = plot.left(), w = plot.width();
    const double top = plot.top(), h = plot.height();
    const double xSpan = viewXMax - viewXMin, ySpan = viewYMax - viewYMin;
    // The maps with the divisions hoisted out of the per-point loops; Y is
    // clamped to the view first.
    const double sx = w / xSpan, sy = h / ySpan;
    const double x0 = viewXMin, y0v = viewYMin, y1v = viewYMax;
    auto px = [=](double v) { return left + (v - x0) * sx; };
    auto py = [=](double v) { return top + h - (std::clamp(v, y0v, y1v) - y0v) * sy; };
    const double radius = std::max(1.5, lineThickness + 0.5);

    // Pixel grid for the dot de-duplication (one byte per pixel of the plot
    // area plus the dot's reach), allocated once per paint when needed.
    std::vector<std::uint8_t> covered;
    const double gridLeft = std::floor(left - radius - 1.0);
    const double gridTop = std::floor(top - 1.0);
    const qsizetype gridW = static_cast<qsizetype>(std::ceil(w + 2.0 * radius + 3.0));
    const qsizetype gridH = static_cast<qsizetype>(std::ceil(h + 3.0));

    for (qsizetype i = 0; i < count; ++i) {
        const QList<double> &xl = xsList.at(i);
        const QList<double> &yl = ysList.at(i);
        const qsizetype n = std::min(xl.size(), yl.size());
        if (n == 0)
            continue;
        const QColor color = curveColor(static_cast<int>(i), overlay);
        const double *xv = xl.constData();
        const double *yv = yl.constData();
        const bool sorted = !overlay && seriesSorted(static_cast<int>(i));

        if (mode == Points) {
            const double lo = left - radius - 1.0, hi = left + w + radius + 1.0;
            qsizetype begin = 0, end = n;
            if (sorted)
                std::tie(begin, end) = visibleRange(xv, n, lo, hi, px);
            if (covered.empty())
                covered.resize(static_cast<std::size_t>(gridW * gridH));
            else
                std::fill(covered.begin(), covered.end(), 0);
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            DotSprites sprites(p, color, radius);
            for (qsizetype j = begin; j < end; ++j) {
                const double x = px(xv[j]);
                const double y = py(yv[j]);
                if (!(x >= lo && x <= hi) || std::isnan(y))
                    continue;
                const qsizetype cx = static_cast<qsizetype>(fastFloor(x) - gridLeft);
                const qsizetype cy = static_cast<qsizetype>(fastFloor(y) - gridTop);
                if (cx < 0 || cx >= gridW || cy < 0 || cy >= gridH)
                    continue;
                std::uint8_t &cell = covered[static_cast<std::size_t>(cy * gridW + cx)];
                if (cell)
                    continue;
                cell = 1;
                sprites.draw(x, y);
            }
            continue;
        }

        // Lines (and Bars, which reaches here only for overlays).
        p.setPen(makePen(color, lineThickness, penStyle));
        p.setBrush(Qt::NoBrush);
        const double reach = lineThickness + 2.0;
        const double lo = left - reach, hi = left + w + reach;
        qsizetype begin = 0, end = n;
        if (sorted)
            std::tie(begin, end) = visibleRange(xv, n, lo, hi, px);
        StrokeBatcher stroke(p, makePen(color, lineThickness, penStyle));
        ClippedPolyline clip(stroke, lo, hi);
        if (sorted) {
            // Sorted X: the points of one pixel column are one index run,
            // found by binary search; only their Y values are scanned. Same
            // reduction as the ColumnReducer below, without mapping every X.
            //
            // A noisy curve with many points per column reduces to a zigzag
            // of long, nearly vertical segments, the worst case of the
            // anti-aliased stroker (its outline overlaps itself in every
            // column: about 250 ms for four 1300-column curves). A segment
            // inside one pixel column is drawn, with a solid pen, as the
            // upright rectangle one pen width wide that its stroke nearly
            // is, once the column's points span more than eight pen widths;
            // the stroke goes on from the column's last point. Shorter
            // columns keep the stroke, whose thickness along a sloped curve
            // an upright rectangle would not match.
            const bool spans = penStyle == Qt::SolidLine;
            const double halfPen = lineThickness / 2.0;
            const double tallPx = 8.0 * std::max(1.0, lineThickness);
            UprightCanvas uprights(p, QRectF(left, top, w, h), denseImage, denseColumns);
            // Where the previous column ended as rectangles: its column and
            // last point, from which the segment into this column starts.
            double spanColumn = std::numeric_limits<double>::quiet_NaN();
            QPointF spanEnd;
            auto upright = [&](const QPointF &a, const QPointF &b) {
                const double xc = 0.5 * (a.x() + b.x());
                uprights.add(xc - halfPen, xc + halfPen, std::min(a.y(), b.y()), std::max(a.y(), b.y()));
            };
            // A sparse curve's steep segment (a histogram's spike: 500 px
            // high, ten across) costs the stroker over a millisecond; with a
            // solid pen, one rising at least four rows per column and longer
            // than tallPx is written into the same coverage image as its
            // stroke's rows, and the stroke goes on from its far end. Its
            // joins to the neighbours become the neighbours' square ends, a
            // few pixels' difference. `prev` is the last point drawn.
            bool havePrev = false;
            QPointF prev;
            auto addPoint = [&](double x, double y) {
                const double dy = std::abs(y - prev.y());
                if (spans && havePrev && dy > tallPx && dy >= 4.0 * std::abs(x - prev.x()) &&
                    uprights.addSlanted(prev.x(), prev.y(), x, y, halfPen))
                    clip.breakAt(x, y);
                else
                    clip.add(x, y);
                havePrev = true;
                prev = QPointF(x, y);
            };
            qsizetype j = begin;
            while (j < end) {
                const double c = fastFloor(px(xv[j]));
                const double next = c + 1.0;
                const qsizetype k =
                    std::partition_point(xv + j + 1, xv + end, [&](double v) { return px(v) < next; }) - xv;
                if (k - j <= 4) {
                    for (qsizetype m = j; m < k; ++m)
                        if (!std::isnan(yv[m]))
                            addPoint(px(xv[m]), py(yv[m]));
                } else {
                    // First and last non-NaN point, smallest and largest
                    // value (larger values are higher up); NaN compares
                    // false and never wins.
                    qsizetype first = j;
                    while (first < k && std::isnan(yv[first]))
                        ++first;
                    if (first == k)
                        first = -1;
                    qsizetype last = -1, lowest = first, highest = first;
                    if (first >= 0) {
                        double lowV = yv[first], highV = yv[first];
                        for (qsizetype m = first + 1; m < k; ++m) {
                            const double v = yv[m];
                            const bool lower = v < lowV, higher = v > highV;
                            lowV = lower ? v : lowV;
                            lowest = lower ? m : lowest;
                            highV = higher ? v : highV;
                            highest = higher ? m : highest;
                        }
                        last = k - 1;
                        while (std::isnan(yv[last]))
                            --last;
                    }
                    if (first >= 0) {
                        const qsizetype order[4] = {first, std::min(lowest, highest), std::max(lowest, highest),
                                                    last};
                        if (spans && py(yv[lowest]) - py(yv[highest]) > tallPx) {
                            QPointF at(px(xv[first]), py(yv[first]));
                            if (c == spanColumn + 1.0)
                                upright(spanEnd, at);
                            else
                                addPoint(at.x(), at.y());
                            for (int o = 1; o < 4; ++o) {
                                const QPointF to(px(xv[order[o]]), py(yv[order[o]]));
                                upright(at, to);
                                at = to;
                            }
                            spanColumn = c;
                            spanEnd = at;
                            clip.breakAt(at.x(), at.y());
                            havePrev = true;
                            prev = at;
                        } else {
                            qsizetype previous = -1;
                            for (qsizetype m : order) {
                                if (m != previous)
                                    addPoint(px(xv[m]), py(yv[m]));
                                previous = m;
                            }
                        }
                    }
                }
                j = k;
            }
            uprights.finish(color);
        } else {
            ColumnReducer reducer(clip);
            for (qsizetype j = begin; j < end; ++j) {
                const double x = px(xv[j]);
                const double y = py(yv[j]);
                // The path ignores a point with a non-finite coordinate; the
                // curve goes on from the previous point.
                if (!std::isfinite(x) || !std::isfinite(y))
                    continue;
                reducer.add(x, y);
            }
            reducer.flush();
        }
        stroke.finish();
    }
}

// ---- overlays drawn last --------------------------------------------------------------

QRectF BarChartWidget::legendRect() const {
    placeLegend();
    return legendLayout(plotRect(), QFontMetrics(font())).box;
}

QList<BarChartWidget::LegendEntry> BarChartWidget::legendEntries() const {
    QList<LegendEntry> entries;
    if (!legendVisible)
        return entries;
    const qsizetype mainCount = std::min(seriesNames.size(), seriesX.size());
    for (qsizetype i = 0; i < mainCount; ++i)
        entries.append({seriesNames.at(i), curveColor(static_cast<int>(i), false)});
    const qsizetype overlayCount = std::min(overlayNames.size(), overlayX.size());
    for (qsizetype j = 0; j < overlayCount; ++j)
        entries.append({overlayNames.at(j), curveColor(static_cast<int>(j), true)});
    return entries;
}

BarChartWidget::LegendLayout BarChartWidget::legendGrid(double room, const QFontMetrics &fm) const {
    LegendLayout out;
    out.entries = legendEntries();
    const qsizetype n = out.entries.size();
    if (n < 2)
        return out;
    for (const LegendEntry &e : out.entries)
        out.columnWidth = std::max(out.columnWidth, fm.horizontalAdvance(e.name) + 26);
    out.rowHeight = fm.height() + 4;
    // Entries that would stand taller than `room` go into columns.
    const int fitRows = std::max(1, static_cast<int>((room - 8) / out.rowHeight));
    out.columns = static_cast<int>((n + fitRows - 1) / fitRows);
    out.rows = static_cast<int>((n + out.columns - 1) / out.columns);
    return out;
}

double BarChartWidget::outsideLegendRoom() const { return height() - 16.0 - 4.0; }

double BarChartWidget::outsideLegendWidth() const {
    const LegendLayout grid = legendGrid(outsideLegendRoom(), QFontMetrics(font()));
    return grid.entries.size() < 2 ? 0.0 : grid.columns * (grid.columnWidth + 10.0) + 8.0;
}

namespace {

// Whether the segment a-b runs through `box`.
bool crosses(const QPointF &a, const QPointF &b, const QRectF &box) {
    if (box.contains(a) || box.contains(b))
        return true;
    if (std::max(a.x(), b.x()) < box.left() || std::min(a.x(), b.x()) > box.right() ||
        std::max(a.y(), b.y()) < box.top() || std::min(a.y(), b.y()) > box.bottom())
        return false;
    const QLineF line(a, b);
    const QLineF edges[4] = {{box.topLeft(), box.topRight()}, {box.topRight(), box.bottomRight()},
                             {box.bottomRight(), box.bottomLeft()}, {box.bottomLeft(), box.topLeft()}};
    for (const QLineF &edge : edges)
        if (line.intersects(edge, nullptr) == QLineF::BoundedIntersection)
            return true;
    return false;
}

}  // namespace

BarChartWidget::LegendLayout BarChartWidget::legendLayout(const QRectF &plot, const QFontMetrics &fm) const {
    // Inside, 10 px clear of the frame; outside, the widget's height below
    // the plot's top.
    LegendLayout out = legendGrid(legendOutside ? outsideLegendRoom() : plot.height() - 20, fm);
    if (out.entries.size() < 2)
        return out;
    const double w = out.columns * (out.columnWidth + 10.0);
    const double h = out.rows * out.rowHeight + 8.0;
    const double bottom = plot.top() + plot.height();
    const double right = plot.left() + plot.width();
    if (legendOutside) {
        out.box = QRectF(right + 8, plot.top(), w, h);
        return out;
    }
    // The corner that hides the least of the curves, the lower left first;
    // the statistics box keeps the upper left.
    QList<QRectF> corners{QRectF(plot.left() + 10, bottom - h - 10, w, h), QRectF(right - w - 10, plot.top() + 10, w, h),
                          QRectF(right - w - 10, bottom - h - 10, w, h)};
    if (statLines.isEmpty())
        corners.append(QRectF(plot.left() + 10, plot.top() + 10, w, h));
    const auto hidden = [&](const QRectF &box) {
        qsizetype count = 0;
        const auto walk = [&](const QList<QList<double>> &xs, const QList<QList<double>> &ys) {
            for (qsizetype i = 0; i < std::min(xs.size(), ys.size()); ++i) {
                const qsizetype m = std::min(xs.at(i).size(), ys.at(i).size());
                // At most about 512 steps per curve: a step of several
                // points counts by the box around them and the point before.
                const qsizetype stride = std::max<qsizetype>(1, m / 512);
                bool havePrev = false;
                QPointF prev;
                for (qsizetype k = 0; k < m; k += stride) {
                    QRectF around;
                    QPointF last;
                    bool any = false;
                    for (qsizetype q = k; q < std::min(m, k + stride); ++q) {
                        const double x = xs.at(i).at(q), y = ys.at(i).at(q);
                        if (!std::isfinite(x) || !std::isfinite(y))
                            continue;
                        const QPointF at(pixelFromValueX(x, plot), pixelFromValueY(std::clamp(y, viewYMin, viewYMax), plot));
                        around = any ? around.united(QRectF(at, QSizeF(0, 0))) : QRectF(at, QSizeF(0, 0));
                        last = at;
                        any = true;
                    }
                    if (!any)
                        continue;
                    bool over;
                    if (stride == 1)
                        over = havePrev ? crosses(prev, last, box) : box.contains(last);
                    else {
                        if (havePrev)
                            around = around.united(QRectF(prev, QSizeF(0, 0)));
                        over = around.adjusted(-0.5, -0.5, 0.5, 0.5).intersects(box);
                    }
                    count += over ? stride : 0;
                    prev = last;
                    havePrev = true;
                }
            }
        };
        walk(seriesX, seriesY);
        walk(overlayX, overlayY);
        return count;
    };
    qsizetype least = -1;
    for (const QRectF &box : corners) {
        const qsizetype count = hidden(box);
        if (least < 0 || count < least) {
            least = count;
            out.box = box;
        }
        if (count == 0)
            break;
    }
    legendHides = least > 0;
    return out;
}

void BarChartWidget::placeLegend() const {
    const QList<LegendEntry> entries = legendEntries();
    QStringList names;
    for (const LegendEntry &e : entries)
        names << e.name;
    if (entries.size() < 2 || names != legendOutsideFor) {
        legendOutside = false;
        legendOutsideFor.clear();
    }
    if (legendOutside || entries.size() < 2)
        return;
    legendLayout(plotRect(), QFontMetrics(font()));
    if (legendHides) {
        legendOutside = true;
        legendOutsideFor = names;
    }
}

void BarChartWidget::drawLegend(QPainter &p, const QRectF &plot, const QFontMetrics &fm) const {
    const LegendLayout legend = legendLayout(plot, fm);
    if (legend.box.isNull())
        return;
    const QColor background = schemeBackground.isValid() ? schemeBackground : palette().color(QPalette::Base);
    const QColor foreground = schemeForeground.isValid() ? schemeForeground : palette().color(QPalette::Text);
    const QRectF &box = legend.box;
    const double rowH = legend.rowHeight;
    p.save();
    p.setPen(makePen(withAlpha(foreground, 90), 1.0));
    p.setBrush(withAlpha(background, 220));
    p.drawRect(box);
    for (qsizetype k = 0; k < legend.entries.size(); ++k) {
        // Down the first column, then the next.
        const double left = box.left() + static_cast<double>(k / legend.rows) * (legend.columnWidth + 10.0);
        const double row = static_cast<double>(k % legend.rows);
        const double cy = box.top() + 6 + row * rowH + rowH / 2.0;
        p.setPen(makePen(legend.entries.at(k).color, 2.5));
        p.drawLine(QPointF(left + 6, cy), QPointF(left + 24, cy));
        p.setPen(makePen(foreground, 1.0));
        p.drawText(QRectF(left + 32, box.top() + 4 + row * rowH, legend.columnWidth - 26, rowH),
                   Qt::AlignLeft | Qt::AlignVCenter, legend.entries.at(k).name);
    }
    p.restore();
}

QRectF BarChartWidget::statBoxRect() const {
    if (statLines.isEmpty())
        return {};
    const QRectF plot = plotRect();
    const QFontMetrics fm(font());
    int maxW = 0;
    for (const QString &line : statLines)
        maxW = std::max(maxW, fm.horizontalAdvance(line));
    // Never wider than the plot: longer lines are elided.
    const double w = std::min(maxW + 16.0, std::max(40.0, plot.width() - 20.0));
    return QRectF(plot.left() + 10, plot.top() + 10, w, statLines.size() * (fm.height() + 4.0) + 8);
}

bool BarChartWidget::statLinesElided() const {
    const QRectF box = statBoxRect();
    const QFontMetrics fm(font());
    return std::any_of(statLines.cbegin(), statLines.cend(),
                       [&](const QString &line) { return fm.horizontalAdvance(line) > box.width() - 16; });
}

void BarChartWidget::drawStatLines(QPainter &p, const QRectF &, const QFontMetrics &fm) const {
    if (statLines.isEmpty())
        return;
    const QColor background = schemeBackground.isValid() ? schemeBackground : palette().color(QPalette::Base);
    const QColor foreground = schemeForeground.isValid() ? schemeForeground : palette().color(QPalette::Text);
    const double rowH = fm.height() + 4;
    const qsizetype n = statLines.size();
    const QRectF box = statBoxRect();
    const int textW = static_cast<int>(box.width() - 16);
    p.save();
    p.setPen(makePen(withAlpha(foreground, 90), 1.0));
    p.setBrush(withAlpha(background, 220));
    p.drawRect(box);
    for (qsizetype i = 0; i < n; ++i) {
        p.setPen(makePen(statLineColor(static_cast<int>(i)), 1.0));
        // elidedText measures finer than horizontalAdvance: a line that fits
        // by the latter is drawn as it is.
        const QString &line = statLines.at(i);
        p.drawText(QRectF(box.left() + 8, box.top() + 4 + i * rowH, textW + 8, rowH), Qt::AlignLeft | Qt::AlignVCenter,
                   fm.horizontalAdvance(line) <= textW ? line : fm.elidedText(line, Qt::ElideRight, textW));
    }
    p.restore();
}

void BarChartWidget::drawYMarkers(QPainter &p, const QRectF &plot, const QFontMetrics &fm) const {
    if (markerValues.isEmpty())
        return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    const QColor foreground = schemeForeground.isValid() ? schemeForeground : palette().color(QPalette::Text);
    const double left = plot.left();
    const int h = fm.height();
    for (qsizetype i = 0; i < markerValues.size(); ++i) {
        const double v = markerValues.at(i);
        if (!std::isfinite(v) || v < viewYMin || v > viewYMax)
            continue;
        const QColor color = i < markerColors.size() ? markerColors.at(i) : foreground;
        const double y = pixelFromValueY(v, plot);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        const QPointF tri[3] = {QPointF(left - 12, y), QPointF(left - 2, y - 4), QPointF(left - 2, y + 4)};
        p.drawPolygon(tri, 3);
        if (i < markerLabels.size() && !markerLabels.at(i).isEmpty()) {
            p.setPen(makePen(color, 1.0));
            p.setBrush(Qt::NoBrush);
            p.drawText(QRectF(left + 4, y - h / 2.0, std::max(40.0, plot.width() / 4.0), h),
                       Qt::AlignLeft | Qt::AlignVCenter, markerLabels.at(i));
        }
    }
    p.restore();
}

// ---- paintEvent ----------------------------------------------------------------------

void BarChartWidget::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QColor background = schemeBackground.isValid() ? schemeBackground : palette().color(QPalette::Base);
    const QColor foreground = schemeForeground.isValid() ? schemeForeground : palette().color(QPalette::Text);
    const QColor grid = schemeGrid.isValid() ? schemeGrid : QColor(120, 120, 120, 70);
    const QColor axisText = schemeForeground.isValid()
                                ? QColor(schemeForeground.red(), schemeForeground.green(), schemeForeground.blue(), 170)
                                : QColor(120, 120, 120);
    p.fillRect(rect(), background);

    placeLegend();
    const QRectF plot = plotRect();
    const double left = plot.left(), top = plot.top();
    const double right = left + plot.width(), bottom = top + plot.height();
    const QFontMetrics fm(font());
    const int h = fm.height();

    // 2. Y grid and tick labels.
    int yDecimals = 0;
    const QList<double> yTicks = niceTicks(viewYMin, viewYMax, 5, yDecimals);
    p.setPen(makePen(grid, 1.0));
    for (double t : yTicks) {
        const double y = pixelFromValueY(t, plot);
        p.drawLine(QPointF(left, y), QPointF(right, y));
    }
    p.setPen(makePen(axisText, 1.0));
    const double tickLeft = yTickTextLeft();
    for (double t : yTicks) {
        const double y = pixelFromValueY(t, plot);
        p.drawText(QRectF(tickLeft, y - h / 2.0, left - 8 - tickLeft, h), Qt::AlignRight | Qt::AlignVCenter,
                   formatTick(t, yDecimals));
    }

    // 3. Frame.
    p.setPen(makePen(foreground, 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawRect(plot);

    // 4.-7. Data, clipped inside the frame.
    p.save();
    p.setClipRect(QRectF(left + 1, top + 1, plot.width() - 2, plot.height() - 2));
    if (seriesMode == Bars)
        drawBars(p, plot);
    else
        drawCurves(p, plot, seriesX, seriesY, seriesMode, false);
    // Overlay colours continue the scheme palette after the main series.
    drawCurves(p, plot, overlayX, overlayY, overlayMode, true);
    p.restore();

    // 8. Zoom band.
    if (dragMode >= 2 && dragMode <= 4) {
        const double ddx = dragPos.x() - pressPos.x();
        const double ddy = dragPos.y() - pressPos.y();
        QRectF band;
        if (dragMode == 3 || (dragMode == 2 && std::abs(ddx) >= std::abs(ddy))) {
            const double a = std::clamp(pressPos.x(), left, right);
            const double b = std::clamp(dragPos.x(), left, right);
            band = QRectF(std::min(a, b), top, std::abs(b - a), plot.height());
        } else {
            const double a = std::clamp(pressPos.y(), top, bottom);
            const double b = std::clamp(dragPos.y(), top, bottom);
            band = QRectF(left, std::min(a, b), plot.width(), std::abs(b - a));
        }
        p.fillRect(band, QColor(90, 150, 220, 60));
        p.setPen(makePen(QColor(120, 180, 240, 220), 1.0, Qt::DashLine));
        p.setBrush(Qt::NoBrush);
        p.drawRect(band);
    }

    // 9. Hover read-out.
    if (hoverActive && dragMode == 0 && plot.contains(hoverPos)) {
        p.save();
        p.setClipRect(plot);
        int xDecimals = 0;
        niceTicks(viewXMin, viewXMax, 6, xDecimals);
        xDecimals = std::max(3, xDecimals);
        double x = 0.0, y = 0.0;
        QPointF cross;
        if (nearestDataPoint(plot, QPointF(hoverPos), x, y)) {
            cross = QPointF(pixelFromValueX(x, plot), pixelFromValueY(std::clamp(y, viewYMin, viewYMax), plot));
        } else {
            cross = QPointF(hoverPos);
            x = valueFromPixelX(cross.x(), plot);
            y = valueFromPixelY(cross.y(), plot);
        }
        const QString text = QStringLiteral("x %1    y %2")
                                 .arg(QString::number(x, 'f', xDecimals), QString::number(y, 'g', 6));
        p.setPen(makePen(withAlpha(foreground, 150), 1.0, Qt::DashLine));
        p.drawLine(QPointF(cross.x(), top), QPointF(cross.x(), bottom));
        p.drawLine(QPointF(left, cross.y()), QPointF(right, cross.y()));
        p.setBrush(Qt::NoBrush);
        p.setPen(makePen(foreground, 1.4));
        p.drawEllipse(cross, 4.0, 4.0);
        const int tw = fm.horizontalAdvance(text);
        p.drawText(QRectF(right - tw - 18, bottom - (h + 6) - 4, tw + 12, h + 6),
                   Qt::AlignLeft | Qt::AlignVCenter, text);
        p.restore();
    }

    // 10. X grid, tick marks and labels.
    if (xTickPositions.isEmpty()) {
        int xDecimals = 0;
        const QList<double> xTicks = niceTicks(viewXMin, viewXMax, 6, xDecimals);
        for (double t : xTicks) {
            const double x = pixelFromValueX(t, plot);
            p.setPen(makePen(grid, 1.0));
            p.drawLine(QPointF(x, top), QPointF(x, bottom));
            p.setPen(makePen(axisText, 1.0));
            p.drawLine(QPointF(x, bottom), QPointF(x, bottom + 4));
            p.drawText(QRectF(x - 50, bottom + 6, 100, h), Qt::AlignHCenter | Qt::AlignTop,
                       formatTick(t, xDecimals));
        }
    } else {
        for (qsizetype i = 0; i < xTickPositions.size(); ++i) {
            const double x = pixelFromValueX(xTickPositions.at(i), plot);
            if (!(x >= left - 1 && x <= right + 1))
                continue;
            p.setPen(makePen(grid, 1.0));
            p.drawLine(QPointF(x, top), QPointF(x, bottom));
            p.setPen(makePen(axisText, 1.0));
            p.drawLine(QPointF(x, bottom), QPointF(x, bottom + 4));
            const QString label = i < xTickLabels.size() ? xTickLabels.at(i) : formatTick(xTickPositions.at(i), 0);
            p.drawText(QRectF(x - 40, bottom + 6, 80, h), Qt::AlignHCenter | Qt::AlignTop, label);
        }
    }

    // 11. Axis titles.
    p.setPen(makePen(foreground, 1.0));
    // A title longer than its axis is elided (whole in the tool tip); the
    // Y title has its own line left of the tick labels.
    if (!xLabel.isEmpty())
        p.drawText(xTitleRect(), Qt::AlignCenter, shownXTitle());
    if (!yLabel.isEmpty()) {
        p.save();
        p.translate(kYTitleInset, top + plot.height() / 2.0);
        p.rotate(-90);
        // The first line leftmost.
        p.drawText(QRectF(-plot.height() / 2.0, 0, plot.height(), yTitleRect().width()), Qt::AlignCenter,
                   shownYTitle());
        p.restore();
    }

    // 12. Boxes and markers on top.
    drawLegend(p, plot, fm);
    drawStatLines(p, plot, fm);
    drawYMarkers(p, plot, fm);
}

}  // namespace qarn::zandrel::gui
