// BarChartWidget: data, ranges, geometry, colour schemes and mouse interaction.
// Painting is in BarChartWidgetPaint.cpp, the plot files in BarChartWidgetFiles.cpp.

#include "BarChartWidget.hpp"

#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace qarn::zandrel::gui {

namespace {

// The range rule: a maximum not above its minimum becomes minimum + 1. Where
// +1 is below the resolution of the minimum (|min| >= 2^53) the range gets a
// span of 1e-9 of its magnitude instead, so maximum > minimum still holds.
// False for a non-finite end or a span that overflows: the caller then keeps
// the axis as it was, since such a range maps every value to 0 or NaN.
bool normaliseRange(double &min, double max_in, double &max) {
    // Written even when the result is false, so callers pass a local and copy it to their members
    // only on success. Only max is adjusted, min stays as given.
    max = max_in;
    // Tested before the comparison below: with a NaN end that comparison is false too, and the
    // range would be repaired instead of refused.
    if (!std::isfinite(min) || !std::isfinite(max))
        return false;
    if (!(min < max)) {
        max = min + 1.0;
        // At min = 1e17 adding 1 changes nothing, so the span becomes 1e17 * 1e-9 = 1e8.
        if (!(max > min))
            max = min + std::abs(min) * 1e-9;
    }
    // Two finite ends can still have an infinite span: -1e308 to 1e308 overflows and is refused.
    return std::isfinite(max) && std::isfinite(max - min) && max > min;
}

// Whether [lo, hi] is wide enough to draw: the span must lie clearly above the
// resolution of the values (1e-12 of their magnitude), else the maps divide by
// a span that rounding has made zero or meaningless.
bool resolvableSpan(double lo, double hi) {
    if (!std::isfinite(lo) || !std::isfinite(hi) || !(hi > lo))
        return false;
    const double span = hi - lo;
    const double mag = std::max(std::abs(lo), std::abs(hi));
    // The relative test refuses 1e6 to 1e6 + 1e-7, whose span is below 1e-12 * 1e6 = 1e-6. The
    // absolute test catches ranges beside zero, such as 0 to 1e-305, which pass the relative one.
    return std::isfinite(span) && span > 1e-12 * mag && span > 1e-300;
}

// Colours are packed QRgb values so that the table can be constexpr; applyColorScheme() turns them
// into QColor.
struct Scheme {
    const char *name;
    QRgb background;
    QRgb foreground;
    QRgb grid;  // with alpha
    QRgb palette[4];
};

// The name is the lookup key, compared exactly and with case, and the table order is the order
// colorSchemeNames() returns. Renaming an entry makes a stored choice of the old name match
// nothing and fall back to no scheme.
constexpr Scheme kSchemes[] = {
    {"Dark", qRgb(0x12, 0x16, 0x1a), qRgb(0xde, 0xe8, 0xf0), qRgba(74, 85, 98, 95),
     {qRgb(0x7e, 0xcb, 0xff), qRgb(0xff, 0xcd, 0x7c), qRgb(0xff, 0x91, 0x91), qRgb(0x9b, 0xdc, 0xaa)}},
    {"Bright", qRgb(0xfc, 0xfd, 0xff), qRgb(0x22, 0x2a, 0x34), qRgba(190, 198, 208, 130),
     {qRgb(0x24, 0x5f, 0x8f), qRgb(0x2f, 0x9a, 0x7e), qRgb(0xd5, 0x7b, 0x1d), qRgb(0x8a, 0x52, 0xb3)}},
    {"High contrast", qRgb(0x00, 0x00, 0x00), qRgb(0xff, 0xff, 0xff), qRgba(210, 210, 210, 110),
     {qRgb(0xff, 0xe0, 0x00), qRgb(0x00, 0xd2, 0xff), qRgb(0xff, 0x4e, 0x4e), qRgb(0x6e, 0xff, 0x6e)}},
    {"Classic", qRgb(0xff, 0xff, 0xff), qRgb(0x00, 0x00, 0x00), qRgba(180, 180, 180, 135),
     {qRgb(0x1f, 0x77, 0xb4), qRgb(0xff, 0x7f, 0x0e), qRgb(0x2c, 0xa0, 0x2c), qRgb(0xd6, 0x27, 0x28)}},
    {"Dark Modern", qRgb(0x1e, 0x1e, 0x1e), qRgb(0xd4, 0xd4, 0xd4), qRgba(99, 99, 99, 100),
     {qRgb(0x56, 0x9c, 0xd6), qRgb(0x4e, 0xc9, 0xb0), qRgb(0xce, 0x91, 0x78), qRgb(0xc5, 0x86, 0xc0)}},
    // Teal, rose, lavender, amber: a second teal made Ch 1 and Ch 2, the
    // usual pair, one colour where their curves overlap.
    {"Qarn", qRgb(0x06, 0x0a, 0x16), qRgb(0xe5, 0xe7, 0xeb), qRgba(93, 102, 128, 105),
     {qRgb(0x12, 0xb8, 0xa6), qRgb(0xfb, 0x71, 0x85), qRgb(0xc4, 0xb5, 0xfd), qRgb(0xfb, 0xbf, 0x24)}},
};

}  // namespace

BarChartWidget::BarChartWidget(QWidget *parent) : QWidget(parent) {
    setMinimumSize(240, 180);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setAutoFillBackground(false);
    // Without tracking, move events arrive only while a button is held, and the hover position
    // would not follow a free cursor.
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // The initial scheme name matches no table entry, so this leaves the palette empty and the
    // three scheme colours invalid.
    applyColorScheme();
}

BarChartWidget::~BarChartWidget() = default;

// An empty cache never has the size seriesSorted() expects, which makes it start again with
// unknown entries. Without the clear, new data with the same number of series would keep the old
// answers, and nearestDataPoint() could search unsorted X as if it were sorted.
void BarChartWidget::dataChanged() {
    sortedCache.clear();
}

// ---- data setters ------------------------------------------------------------

void BarChartWidget::setAxisLabels(QString x, QString y) {
    xLabel = std::move(x);
    yLabel = std::move(y);
    update();
}

void BarChartWidget::setBars(const QList<double> &x, const QList<double> &heights, double width) {
    barsX = x;
    barsY = heights;
    // Written so that a negative or NaN width becomes 0.
    barWidth = width > 0.0 ? width : 0.0;
    // Bars and main series replace each other. Overlays are left alone, so a fit curve stays on
    // top of refreshed bars until it is replaced or cleared.
    seriesX.clear();
    seriesY.clear();
    seriesNames.clear();
    seriesColors.clear();
    seriesMode = Bars;
    dataChanged();
    update();
}

void BarChartWidget::setSeries(const QList<QList<double>> &x, const QList<QList<double>> &y,
                               const QList<QString> &names, const QList<QColor> &colors,
                               SeriesMode mode) {
    seriesX = x;
    seriesY = y;
    seriesNames = names;
    seriesColors = colors;
    seriesMode = mode;
    barsX.clear();
    barsY.clear();
    dataChanged();
    update();
}

void BarChartWidget::setOverlaySeries(const QList<QList<double>> &x, const QList<QList<double>> &y,
                                      const QList<QString> &names, const QList<QColor> &colors,
                                      SeriesMode mode) {
    overlayX = x;
    overlayY = y;
    overlayNames = names;
    overlayColors = colors;
    overlayMode = mode;
    // No dataChanged() here: the sortedness cache has entries for the main series and the bars,
    // none for overlays.
    update();
}

void BarChartWidget::clearOverlaySeries() {
    overlayX.clear();
    overlayY.clear();
    overlayNames.clear();
    overlayColors.clear();
    update();
}

// Drops the data of bars, series and overlays but keeps the mode, both ranges, titles, tick
// labels, markers and statistics lines.
void BarChartWidget::clearSeries() {
    barsX.clear();
    barsY.clear();
    seriesX.clear();
    seriesY.clear();
    seriesNames.clear();
    seriesColors.clear();
    overlayX.clear();
    overlayY.clear();
    overlayNames.clear();
    overlayColors.clear();
    dataChanged();
    update();
}

void BarChartWidget::setXTickLabels(const QList<double> &positions, const QList<QString> &labels) {
    xTickPositions = positions;
    xTickLabels = labels;
    update();
}

void BarChartWidget::setStatLines(const QList<QString> &lines, const QList<QColor> &colors) {
    statLines = lines;
    statColors = colors;
    update();
}

void BarChartWidget::setYMarkers(const QList<double> &values, const QList<QString> &labels,
                                 const QList<QColor> &colors) {
    markerValues = values;
    markerLabels = labels;
    markerColors = colors;
    update();
}

void BarChartWidget::setColors(QColor primary, QColor outline) {
    primaryColor = primary;
    outlineColor = outline;
    update();
}

void BarChartWidget::setLegendVisible(bool visible) {
    legendVisible = visible;
    update();
}

// ---- ranges --------------------------------------------------------------------

void BarChartWidget::setXRange(double min, double max) {
    double hi = 0.0;
    // The data range is stored even while the user holds a manual view, so that resetView()
    // returns to the latest request and not to the one in force when the zoom began.
    if (normaliseRange(min, max, hi)) {
        dataXMin = min;
        dataXMax = hi;
        if (!manualRange) {
            viewXMin = min;
            viewXMax = hi;
        }
    }
    update();
}

void BarChartWidget::setYRange(double min, double max) {
    double hi = 0.0;
    if (normaliseRange(min, max, hi)) {
        dataYMin = min;
        dataYMax = hi;
        if (!manualRange) {
            viewYMin = min;
            viewYMax = hi;
        }
    }
    update();
}

void BarChartWidget::setManualRange(double xMin, double xMax, double yMin, double yMax) {
    // Set before the checks, so the view stops following the data range even if an axis is
    // refused. Each axis is judged on its own: a NaN in X still lets a good Y range through.
    manualRange = true;
    double hi = 0.0;
    if (normaliseRange(xMin, xMax, hi)) {
        viewXMin = xMin;
        viewXMax = hi;
    }
    if (normaliseRange(yMin, yMax, hi)) {
        viewYMin = yMin;
        viewYMax = hi;
    }
    update();
}

void BarChartWidget::resetView() {
    manualRange = false;
    // Needs no check, because setXRange() and setYRange() store only ranges that passed
    // normaliseRange().
    viewXMin = dataXMin;
    viewXMax = dataXMax;
    viewYMin = dataYMin;
    viewYMax = dataYMax;
    update();
}

// ---- plot options and colour schemes ------------------------------------------

QStringList BarChartWidget::colorSchemeNames() {
    QStringList names;
    for (const Scheme &s : kSchemes)
        names << QString::fromLatin1(s.name);
    return names;
}

void BarChartWidget::setPlotOptions(const QString &scheme, int size, double thickness,
                                    Qt::PenStyle style) {
    // Must be stored before applyColorScheme() runs, which looks the scheme up by this member.
    schemeName = scheme;
    penStyle = style;
    fontSize = std::clamp(size, 7, 28);
    // Raised first, then lowered; a NaN thickness becomes 0.5.
    double t = thickness;
    if (!(t >= 0.5))
        t = 0.5;
    if (t > 8.0)
        t = 8.0;
    lineThickness = t;
    applyColorScheme();
    // Starts from the current font so that the family and style survive. The geometry helpers
    // measure with font(), so a new size also moves the plot's margins.
    QFont f = font();
    f.setPointSize(fontSize);
    setFont(f);
    update();
}

void BarChartWidget::applyColorScheme() {
    // Cleared for both outcomes: a match appends to it, and no match leaves it empty, which is how
    // requestedCurveColor() knows to use the caller's colours.
    schemePalette.clear();
    for (const Scheme &s : kSchemes) {
        if (schemeName == QLatin1String(s.name)) {
            schemeBackground = QColor::fromRgba(s.background);
            schemeForeground = QColor::fromRgba(s.foreground);
            schemeGrid = QColor::fromRgba(s.grid);
            for (QRgb c : s.palette)
                schemePalette.append(QColor::fromRgba(c));
            return;
        }
    }
    // Invalid colours stand for "no scheme"; they also remove what an earlier scheme left behind.
    schemeBackground = QColor();
    schemeForeground = QColor();
    schemeGrid = QColor();
}

QColor BarChartWidget::seriesColor(int index) const {
    return curveColor(index, false);
}

QColor BarChartWidget::requestedCurveColor(int index, bool overlay) const {
    if (!overlay) {
        if (schemePalette.isEmpty())
            return index >= 0 && index < seriesColors.size() ? seriesColors.at(index) : primaryColor;
        // Colours repeat after the palette's end: with four of them, index 5 takes number 1. A
        // negative index takes number 0.
        return schemePalette.at(std::max(0, index) % schemePalette.size());
    }
    if (schemePalette.isEmpty())
        return index < overlayColors.size() ? overlayColors.at(index) : primaryColor;
    // Overlays continue where the main series stop: with two series, overlay 0 takes palette
    // colour 2. Without main series the count is still 1, so an overlay over bars skips colour 0.
    const qsizetype k = std::max<qsizetype>(1, seriesX.size());
    return schemePalette.at((k + index) % schemePalette.size());
}

QColor BarChartWidget::curveColor(int index, bool overlay) const {
    // Curves the chart holds take their drawn colour; an index beyond them
    // answers with the colour asked for.
    const qsizetype slot = overlay ? seriesX.size() + index : index;
    const bool held = index >= 0 && (overlay ? index < overlayX.size() : index < seriesX.size());
    if (!held)
        return requestedCurveColor(index, overlay);
    return drawnCurveColors().at(slot);
}

// ---- geometry and maps -----------------------------------------------------------

int BarChartWidget::yTickTextLeft() const {
    if (yLabel.isEmpty()) return 2;
    return static_cast<int>(yTitleRect().right()) + 4;
}

int BarChartWidget::widestYTick() const {
    int decimals = 0;
    // Ticks come from the view range, so zooming or panning in Y can change the label width and
    // with it the plot's left edge.
    const QList<double> ticks = niceTicks(viewYMin, viewYMax, 5, decimals);
    const QFontMetrics fm(font());
    int widest = 0;
    for (double t : ticks) widest = std::max(widest, fm.horizontalAdvance(formatTick(t, decimals)));
    return widest;
}

QRectF BarChartWidget::plotRect() const {
    // The tick labels end 8 px left of the frame, one pixel spare; the
    // labels of a wide range ("12.5k") no longer run into the Y title.
    const int left = std::max(64, yTickTextLeft() + widestYTick() + 9);
    // A 600 px wide widget with the smallest left margin and no outside legend gives 600 - 64 - 16
    // = 520. The floor of 10 keeps the width positive in a very narrow widget.
    const double w = std::max(10.0, width() - left - 16 - (legendOutside ? outsideLegendWidth() : 0.0));
    return QRectF(left, 16.0, w, plotHeight());
}

// Kept apart from plotRect() to avoid endless recursion: the plot's left edge depends on the Y
// title's lines, and those depend on this height. It must therefore not call plotRect() or
// yTitleRect(). The 58 is the 16 px above the plot plus 42 below, so a 300 px high widget without
// an X title gives 242.
double BarChartWidget::plotHeight() const {
    const int e = xLabel.isEmpty() ? 0 : QFontMetrics(font()).height();
    return std::max(10, height() - 58 - e);
}

QRectF BarChartWidget::xTitleRect() const {
    if (xLabel.isEmpty()) return {};
    const QRectF plot = plotRect();
    const int h = QFontMetrics(font()).height();
    return QRectF(plot.left(), height() - h - 4, plot.width(), h);
}

QRectF BarChartWidget::yTitleRect() const {
    if (yLabel.isEmpty()) return {};
    const QFontMetrics fm(font());
    const auto lines = static_cast<int>(yTitleLines().size());
    // The plot's top is fixed; its left follows from this band.
    return QRectF(kYTitleInset, 16.0, fm.height() + (lines - 1) * fm.lineSpacing(), plotHeight());
}

namespace {

// `text` elided to `width`, unchanged where its advance fits (elidedText
// measures finer and would cut a text that fits to the pixel).
QString elidedTo(const QFontMetrics &fm, const QString &text, int width) {
    return fm.horizontalAdvance(text) <= width ? text : fm.elidedText(text, Qt::ElideRight, width);
}

}  // namespace

QString BarChartWidget::shownXTitle() const {
    return elidedTo(QFontMetrics(font()), xLabel, static_cast<int>(xTitleRect().width()));
}

QStringList BarChartWidget::yTitleLines() const {
    if (yLabel.isEmpty()) return {};
    const QFontMetrics fm(font());
    // The rotated text runs along the plot's height, so that is the length it has to fit.
    const int room = static_cast<int>(plotHeight());
    if (fm.horizontalAdvance(yLabel) <= room) return {yLabel};
    // Two lines, broken at the space that leaves the longer one shortest.
    qsizetype at = -1;
    int longest = 0;
    // The bounds leave out a space at either end, so neither line can be empty.
    for (qsizetype i = 1; i + 1 < yLabel.size(); ++i) {
        if (yLabel.at(i) != QLatin1Char(' ')) continue;
        const int w = std::max(fm.horizontalAdvance(yLabel.left(i)), fm.horizontalAdvance(yLabel.mid(i + 1)));
        // A break is scored by its longer part: 80 and 40 px score 80, while 55 and 65 px score 65
        // and win. Equal scores keep the earlier space.
        if (at < 0 || w < longest) {
            at = i;
            longest = w;
        }
    }
    if (at < 0) return {elidedTo(fm, yLabel, room)};
    // The space at the break is dropped. event() joins the lines with a space again, which gives
    // back the full title exactly when neither line was elided.
    return {elidedTo(fm, yLabel.left(at), room), elidedTo(fm, yLabel.mid(at + 1), room)};
}

QString BarChartWidget::shownYTitle() const {
    return yTitleLines().join(QLatin1Char('\n'));
}

bool BarChartWidget::event(QEvent *e) {
    // A title or a statistics line cut short shows itself whole as the
    // tool tip over it.
    if (e->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(e);
        const QPointF pos = help->pos();
        QString tip;
        // The comparison with the full title keeps a title that merely wraps onto two lines from
        // raising a tool tip. The band is widened by 4 px each side to make it easier to hit.
        if (!yLabel.isEmpty() && yTitleRect().adjusted(-4, 0, 4, 0).contains(pos) &&
            yTitleLines().join(QLatin1Char(' ')) != yLabel)
            tip = yLabel;
        else if (!xLabel.isEmpty() && xTitleRect().adjusted(0, -2, 0, 2).contains(pos) && shownXTitle() != xLabel)
            tip = xLabel;
        else if (statBoxRect().contains(pos) && statLinesElided())
            tip = statLines.join(QLatin1Char('\n'));
        // With nothing cut short under the cursor the event goes on to QWidget, which handles a
        // tool tip set on the widget itself.
        if (!tip.isEmpty()) {
            QToolTip::showText(help->globalPos(), tip, this);
            return true;
        }
    }
    return QWidget::event(e);
}

double BarChartWidget::pixelFromValueX(double v, const QRectF &plot) const {
    // Not clamped: values outside the view map outside the plot. The division relies on the view's
    // maximum being above its minimum. With a view of 0 to 10, left 64 and width 500, the value 5
    // lands at 64 + 250 = 314.
    return plot.left() + (v - viewXMin) / (viewXMax - viewXMin) * plot.width();
}

double BarChartWidget::pixelFromValueY(double v, const QRectF &plot) const {
    // Pixel rows grow downwards, so the view's minimum maps to the plot's bottom edge and its
    // maximum to the top.
    return plot.top() + plot.height() - (v - viewYMin) / (viewYMax - viewYMin) * plot.height();
}

double BarChartWidget::valueFromPixelX(double px, const QRectF &plot) const {
    // The inverse of pixelFromValueX() for plots at least 1 px wide; the floor keeps an empty
    // rectangle from dividing by zero.
    return viewXMin + (px - plot.left()) / std::max(1.0, plot.width()) * (viewXMax - viewXMin);
}

double BarChartWidget::valueFromPixelY(double py, const QRectF &plot) const {
    return viewYMax - (py - plot.top()) / std::max(1.0, plot.height()) * (viewYMax - viewYMin);
}

bool BarChartWidget::seriesSorted(int index) const {
    const qsizetype slotCount = seriesX.size() + 1;
    // A size mismatch means the cache was cleared or never filled; every entry then starts as
    // unknown.
    if (sortedCache.size() != static_cast<std::size_t>(slotCount))
        sortedCache.assign(static_cast<std::size_t>(slotCount), -1);
    // The bars use the slot after the last series: with three series, index -1 is slot 3. Other
    // indices must be below the number of series.
    const std::size_t slot = index < 0 ? static_cast<std::size_t>(slotCount - 1) : static_cast<std::size_t>(index);
    // The list is walked on first demand only, so repeated hover look-ups do not pay for it again.
    if (sortedCache[slot] < 0) {
        const QList<double> &xs = index < 0 ? barsX : seriesX.at(index);
        bool sorted = true;
        // NaN compares false, so a series holding one counts as unsorted.
        for (qsizetype i = 0; i < xs.size() && sorted; ++i)
            sorted = std::isfinite(xs[i]) && (i == 0 || xs[i] >= xs[i - 1]);
        sortedCache[slot] = sorted ? 1 : 0;
    }
    return sortedCache[slot] == 1;
}

// ---- nearest data point ------------------------------------------------------------

namespace {

// Candidate order: the smallest distance wins, ties keep the earlier one; a
// NaN distance (NaN value) loses against any number.
inline bool better(double d, double best, bool found) {
    if (!found)
        return true;
    if (std::isnan(d))
        return false;
    return std::isnan(best) || d < best;
}

}  // namespace

// x and y are written only when a point is taken, so they keep the caller's values on a false
// return. If every distance is NaN, the first point examined is still reported.
bool BarChartWidget::nearestDataPoint(const QRectF &plot, const QPointF &pos, double &x,
                                      double &y) const {
    bool found = false;
    double best = 0.0;
    const double left = plot.left();
    const double top = plot.top();
    const double w = plot.width();
    const double h = plot.height();
    const double px0 = pos.x();
    const double py0 = pos.y();
    auto distance = [&](double vx, double vy) {
        const double px = left + (vx - viewXMin) / (viewXMax - viewXMin) * w;
        const double py = top + h - (vy - viewYMin) / (viewYMax - viewYMin) * h;
        // A point 3 px beside and 40 px above the cursor scores 3 + 6 = 9 and beats one level with
        // the cursor but 10 px away.
        return std::abs(px - px0) + 0.15 * std::abs(py - py0);
    };

    // One list pair: with sorted X, search outwards from the cursor column and
    // stop each way once the horizontal distance alone exceeds the best found;
    // every point passed over is farther, so the full scan's winner is kept.
    auto scan = [&](const QList<double> &xs, const QList<double> &ys, bool sorted) {
        // The X and Y lists may differ in length; points without a partner are left out.
        const qsizetype n = std::min(xs.size(), ys.size());
        if (n == 0)
            return;
        const double *xv = xs.constData();
        const double *yv = ys.constData();
        // Without order no point can be ruled out by its column, so all are measured, in index
        // order, which gives ties to the lowest index.
        if (!sorted) {
            for (qsizetype j = 0; j < n; ++j) {
                const double d = distance(xv[j], yv[j]);
                if (better(d, best, found)) {
                    found = true;
                    best = d;
                    x = xv[j];
                    y = yv[j];
                }
            }
            return;
        }
        auto pixelX = [&](double vx) { return left + (vx - viewXMin) / (viewXMax - viewXMin) * w; };
        // First index whose pixel is at or right of the cursor (the map is
        // monotone, also under rounding).
        const qsizetype k = std::partition_point(xv, xv + n, [&](double vx) { return pixelX(vx) < px0; }) - xv;
        // Best candidate of this list: smallest distance, then lowest index.
        bool localFound = false;
        double localBest = 0.0;
        qsizetype localIndex = -1;
        // The outward search does not visit points in index order, so ties are settled by index
        // here. This gives the same winner as the plain loop for unsorted data.
        auto consider = [&](qsizetype j) {
            const double d = distance(xv[j], yv[j]);
            bool take;
            if (!localFound)
                take = true;
            else if (std::isnan(d))
                take = std::isnan(localBest) && j < localIndex;
            else
                take = std::isnan(localBest) || d < localBest || (d == localBest && j < localIndex);
            if (take) {
                localFound = true;
                localBest = d;
                localIndex = j;
            }
        };
        for (qsizetype j = k - 1; j >= 0; --j) {
            // Strictly greater, so a point whose horizontal distance equals the best is still
            // examined and can win the tie by its lower index. With a best of 4, a point 5 px to
            // the side ends the loop. A NaN best never ends it, since any number would beat it.
            if (localFound && !std::isnan(localBest) && px0 - pixelX(xv[j]) > localBest)
                break;
            consider(j);
        }
        // The best from the left side carries over, so this side often stops after a few points.
        for (qsizetype j = k; j < n; ++j) {
            if (localFound && !std::isnan(localBest) && pixelX(xv[j]) - px0 > localBest)
                break;
            consider(j);
        }
        // Compared strictly with the lists before, so an equally near point of an earlier series
        // keeps its place.
        if (localFound && better(localBest, best, found)) {
            found = true;
            best = localBest;
            x = xv[localIndex];
            y = yv[localIndex];
        }
    };

    if (seriesMode == Bars) {
        scan(barsX, barsY, seriesSorted(-1));
    } else {
        const qsizetype count = std::min(seriesX.size(), seriesY.size());
        for (qsizetype i = 0; i < count; ++i)
            scan(seriesX.at(i), seriesY.at(i), seriesSorted(static_cast<int>(i)));
    }
    return found;
}

// ---- mouse interaction -----------------------------------------------------------------

void BarChartWidget::mousePressEvent(QMouseEvent *e) {
    const QPointF pos = e->position();
    // A press on the margins, titles or tick labels starts no drag.
    if (plotRect().contains(pos)) {
        if (e->button() == Qt::LeftButton) {
            // Shift is tested first, so Shift and Ctrl together zoom X. Either key overrides the
            // box zoom setting.
            if (e->modifiers() & Qt::ShiftModifier)
                dragMode = 3;
            else if (e->modifiers() & Qt::ControlModifier)
                dragMode = 4;
            else
                dragMode = boxZoomMode ? 2 : 1;
            pressPos = pos;
            dragPos = pos;
            if (dragMode == 1) {
                // The view at the press is the fixed reference for the whole pan; mouseMoveEvent()
                // works out each new view from it.
                pressView[0] = viewXMin;
                pressView[1] = viewXMax;
                pressView[2] = viewYMin;
                pressView[3] = viewYMax;
                setCursor(Qt::ClosedHandCursor);
            }
        } else if (e->button() == Qt::RightButton || e->button() == Qt::MiddleButton) {
            // These buttons pan whatever boxZoomMode says, so panning stays available while the
            // left button zooms.
            dragMode = 1;
            pressPos = pos;
            pressView[0] = viewXMin;
            pressView[1] = viewXMax;
            pressView[2] = viewYMin;
            pressView[3] = viewYMax;
            setCursor(Qt::ClosedHandCursor);
        }
    }
    QWidget::mousePressEvent(e);
}

void BarChartWidget::mouseMoveEvent(QMouseEvent *e) {
    const QPointF pos = e->position();
    const QRectF plot = plotRect();
    hoverActive = plot.contains(pos);
    hoverPos = pos.toPoint();
    if (dragMode == 1) {
        // Relative to the press, so rounding never accumulates over a drag.
        const double dx = (pos.x() - pressPos.x()) / std::max(1.0, plot.width()) * (pressView[1] - pressView[0]);
        const double dy = (pos.y() - pressPos.y()) / std::max(1.0, plot.height()) * (pressView[3] - pressView[2]);
        // From here on new data ranges no longer move the view, which would otherwise jump away
        // during the pan.
        manualRange = true;
        // Checked per axis: a shift that would make the span unresolvable leaves that axis at its
        // last good position while the other still moves.
        if (resolvableSpan(pressView[0] - dx, pressView[1] - dx)) {
            viewXMin = pressView[0] - dx;
            viewXMax = pressView[1] - dx;
        }
        // The sign is opposite to X because pixel rows grow downwards while values grow upwards.
        if (resolvableSpan(pressView[2] + dy, pressView[3] + dy)) {
            viewYMin = pressView[2] + dy;
            viewYMax = pressView[3] + dy;
        }
    } else if (dragMode >= 2 && dragMode <= 4) {
        // Zoom drags only record the end point; the view changes once, on release.
        dragPos = pos;
    }
    update();
    QWidget::mouseMoveEvent(e);
}

void BarChartWidget::mouseReleaseEvent(QMouseEvent *e) {
    if (dragMode == 1) {
        unsetCursor();
    } else if (dragMode >= 2 && dragMode <= 4) {
        // The release's own position, in whole pixels: the cursor's position
        // at release for the user, and what synthetic events carry.
        dragPos = QPointF(e->position().toPoint());
        // Must run before dragMode is reset below, since it reads the mode to choose the axis.
        applyRegionZoom();
    }
    dragMode = 0;
    update();
    QWidget::mouseReleaseEvent(e);
}

void BarChartWidget::mouseDoubleClickEvent(QMouseEvent *e) {
    if (plotRect().contains(e->position()))
        resetView();
    // The base class passes a double click on to mousePressEvent(), so it can also start a drag.
    // Resetting first means a pan started this way records the reset view.
    QWidget::mouseDoubleClickEvent(e);
}

void BarChartWidget::leaveEvent(QEvent *e) {
    hoverActive = false;
    update();
    QWidget::leaveEvent(e);
}

void BarChartWidget::wheelEvent(QWheelEvent *e) {
    // The wheel scrolls whatever holds the chart; it never zooms.
    e->ignore();
}

void BarChartWidget::setBoxZoomMode(bool on) {
    // Read at the next press; a drag already under way keeps its mode.
    boxZoomMode = on;
}

void BarChartWidget::applyRegionZoom() {
    const QRectF plot = plotRect();
    const double l = plot.left(), t = plot.top();
    const double r = l + plot.width(), b = t + plot.height();
    // A drag may end outside the plot; clamping makes it reach to the edge and keeps the zoom
    // inside the current view.
    const double sx = std::clamp(pressPos.x(), l, r);
    const double ex = std::clamp(dragPos.x(), l, r);
    const double sy = std::clamp(pressPos.y(), t, b);
    const double ey = std::clamp(dragPos.y(), t, b);
    const double dx = std::abs(ex - sx);
    const double dy = std::abs(ey - sy);
    // The free mode zooms one axis, the one with the longer drag, and X on a tie. Mode 4 falls
    // through to the Y branch.
    const bool zoomX = dragMode == 3 || (dragMode == 2 && dx >= dy);
    if (zoomX) {
        // Shorter drags count as clicks, so a slightly shaky click does not zoom.
        if (dx < 6.0)
            return;
        const double a = viewXMin, bb = viewXMax;
        const double w = std::max(1.0, plot.width());
        // Taking the smaller and larger pixel makes the drag's direction irrelevant. In a 500 px
        // plot showing 0 to 10, a drag between 100 and 200 px from the left edge gives 2 to 4.
        const double lo = a + (std::min(sx, ex) - l) / w * (bb - a);
        const double hi = a + (std::max(sx, ex) - l) / w * (bb - a);
        // A band narrower than the values' resolution would collapse the
        // view; the view then stays as it was.
        if (!resolvableSpan(lo, hi))
            return;
        viewXMin = lo;
        viewXMax = hi;
    } else {
        if (dy < 6.0)
            return;
        const double c = viewYMin, d = viewYMax;
        const double g = std::max(1.0, plot.height());
        // The lower pixel position holds the smaller value, hence the maximum here. In a 200 px
        // high plot showing 0 to 10, a drag between 50 and 100 px from the top gives 5 to 7.5.
        const double lo = d - (std::max(sy, ey) - t) / g * (d - c);
        const double hi = d - (std::min(sy, ey) - t) / g * (d - c);
        if (!resolvableSpan(lo, hi))
            return;
        viewYMin = lo;
        viewYMax = hi;
    }
    // Reached only after a zoom was applied; the early returns leave the chart following its data
    // range if it did so before.
    manualRange = true;
}

void BarChartWidget::promptAxisLimits() {
    QDialog dialog(this);
    dialog.setWindowTitle(tr("Axis limits"));
    auto *form = new QFormLayout(&dialog);
    auto makeBox = [&](double value) {
        auto *box = new QDoubleSpinBox(&dialog);
        // Range and decimals must be set before the value: the spin box clamps a value to its
        // range, 0 to 99.99 by default, and rounds it to its decimals.
        box->setRange(-1e12, 1e12);
        box->setDecimals(6);
        box->setValue(value);
        return box;
    };
    QDoubleSpinBox *xMin = makeBox(viewXMin);
    QDoubleSpinBox *xMax = makeBox(viewXMax);
    QDoubleSpinBox *yMin = makeBox(viewYMin);
    QDoubleSpinBox *yMax = makeBox(viewYMax);
    xMin->setObjectName(QStringLiteral("xMin"));
    xMax->setObjectName(QStringLiteral("xMax"));
    yMin->setObjectName(QStringLiteral("yMin"));
    yMax->setObjectName(QStringLiteral("yMax"));
    form->addRow(tr("X min"), xMin);
    form->addRow(tr("X max"), xMax);
    form->addRow(tr("Y min"), yMin);
    form->addRow(tr("Y max"), yMax);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    form->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    // exec() blocks until the dialog closes. Cancel leaves both the view and the manual flag
    // untouched.
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Goes through setManualRange() so that typed limits obey the range rule: 5 and 5 become 5 to
    // 6.
    setManualRange(xMin->value(), xMax->value(), yMin->value(), yMax->value());
}

}  // namespace qarn::zandrel::gui
