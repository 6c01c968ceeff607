// Chart painting, checked by rendering into an image and probing pixels at
// positions computed from plotRect() and the maps (never from font metrics).

#include "BarChartWidget.hpp"

#include <QHelpEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRandomGenerator>
#include <QToolTip>
#include <QtTest>

#include <cmath>
#include <limits>

using qarn::zandrel::gui::BarChartWidget;

namespace {

QImage render(BarChartWidget &chart) {
    QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    chart.render(&image);
    return image;
}

QColor at(const QImage &image, double x, double y) {
    return QColor(image.pixel(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y))));
}

int colorDistance(const QColor &a, const QColor &b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

// A chart with no grid lines crossing the data: the Y grid is painted under
// the data anyway, the X grid is moved out of view by one explicit tick.
void quietGrid(BarChartWidget &chart) {
    chart.setXTickLabels({-1e300}, {QString()});
}

}  // namespace

class TestChartPaint : public QObject {
    Q_OBJECT

private slots:
    void barFill_data();
    void barFill();
    void zeroWidthBar();
    void barBaseline_data();
    void barBaseline();
    void markers_data();
    void markers();
    void legend_data();
    void legend();
    void overlayWithoutColor();
    void legendPlacement_data();
    void statBoxWithinPlot();
    void legendPlacement();
    void farOutsideCurveIsClipped();
    void fastPathMatchesPlainPaint_data();
    void fastPathMatchesPlainPaint();
    void emptyChartDraws();
};

void TestChartPaint::barFill_data() {
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QColor>("fill");
    QTest::newRow("Classic palette") << "Classic" << QColor("#1f77b4");
    QTest::newRow("Default primary") << "Default" << QColor(10, 200, 30);
    QTest::newRow("unknown name acts as Default") << "classic" << QColor(10, 200, 30);
}

void TestChartPaint::barFill() {
    QFETCH(QString, scheme);
    QFETCH(QColor, fill);
    BarChartWidget chart;
    chart.resize(240, 180);
    chart.setColors(QColor(10, 200, 30), QColor(200, 10, 10));
    chart.setPlotOptions(scheme, 10, 1.8, Qt::SolidLine);
    chart.setBars({0.5}, {0.8}, 0.5);
    chart.setXRange(0, 1);
    chart.setYRange(0, 1);
    quietGrid(chart);
    const QImage image = render(chart);
    const QRectF plot = chart.plotRect();
    QCOMPARE(at(image, chart.pixelFromValueX(0.5, plot), chart.pixelFromValueY(0.4, plot)), fill);
    // The outline keeps the tab's outline colour in every scheme.
    const QColor edge = at(image, chart.pixelFromValueX(0.25, plot), chart.pixelFromValueY(0.4, plot));
    QVERIFY(colorDistance(edge, QColor(200, 10, 10)) < colorDistance(edge, fill));
}

void TestChartPaint::zeroWidthBar() {
    BarChartWidget chart;
    chart.resize(240, 180);
    chart.setColors(QColor(10, 200, 30), QColor(200, 10, 10));
    chart.setBars({0.5}, {0.8}, 0.0);
    chart.setXRange(0, 1);
    chart.setYRange(0, 1);
    quietGrid(chart);
    const QImage image = render(chart);
    const QRectF plot = chart.plotRect();
    const double x = chart.pixelFromValueX(0.5, plot);
    const double y = chart.pixelFromValueY(0.4, plot);
    const QColor background = at(image, x - 10, y);
    QVERIFY(colorDistance(at(image, x, y), background) > 100);      // drawn
    QCOMPARE(at(image, x - 4, y), background);                        // and narrow
    QCOMPARE(at(image, x + 5, y), background);
}

// Bar of height 15 at X 0.5; probes at Y values inside (bar) and outside.
void TestChartPaint::barBaseline_data() {
    QTest::addColumn<double>("viewYMin");
    QTest::addColumn<double>("height");
    QTest::addColumn<double>("probeInside");
    QTest::addColumn<double>("probeOutside");
    QTest::newRow("baseline at viewYMin 10") << 10.0 << 15.0 << 10.5 << 16.0;
    QTest::newRow("baseline 0 when viewYMin -5") << -5.0 << 15.0 << 1.0 << -2.5;
    QTest::newRow("negative bar hangs from 0") << -5.0 << -3.0 << -1.5 << 1.0;
}

void TestChartPaint::barBaseline() {
    QFETCH(double, viewYMin);
    QFETCH(double, height);
    QFETCH(double, probeInside);
    QFETCH(double, probeOutside);
    BarChartWidget chart;
    chart.resize(240, 180);
    chart.setColors(QColor(10, 200, 30), QColor(10, 200, 30));
    chart.setBars({0.5}, {height}, 0.5);
    chart.setXRange(0, 1);
    chart.setYRange(viewYMin, 20);
    quietGrid(chart);
    const QImage image = render(chart);
    const QRectF plot = chart.plotRect();
    const double x = chart.pixelFromValueX(0.5, plot);
    QCOMPARE(at(image, x, chart.pixelFromValueY(probeInside, plot)), QColor(10, 200, 30));
    QVERIFY(colorDistance(at(image, x, chart.pixelFromValueY(probeOutside, plot)), QColor(10, 200, 30)) > 100);
}

void TestChartPaint::markers_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<bool>("drawn");
    QTest::newRow("inside") << 9.5 << true;
    QTest::newRow("above the view") << 10.6 << false;
    QTest::newRow("below the view") << -0.6 << false;
    QTest::newRow("NaN") << std::numeric_limits<double>::quiet_NaN() << false;
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << false;
}

void TestChartPaint::markers() {
    QFETCH(double, value);
    QFETCH(bool, drawn);
    BarChartWidget chart;
    chart.resize(240, 180);
    chart.setXRange(0, 1);
    chart.setYRange(0, 10);
    chart.setYMarkers({value}, {QString()}, {QColor(255, 0, 255)});
    const QImage image = render(chart);
    const QRectF plot = chart.plotRect();
    // The triangle sits left of the frame, right of the tick labels.
    int magenta = 0;
    for (int y = 0; y < image.height(); ++y)
        if (colorDistance(QColor(image.pixel(int(plot.left()) - 4, y)), QColor(255, 0, 255)) < 40)
            ++magenta;
    QCOMPARE(magenta > 0, drawn);
    if (drawn) {
        const double y = chart.pixelFromValueY(value, plot);
        QVERIFY(colorDistance(at(image, plot.left() - 4, y), QColor(255, 0, 255)) < 40);
    }
}

// Sample lines of the legend at the lower left of the plot area.
void TestChartPaint::legend_data() {
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<bool>("visible");
    QTest::addColumn<int>("entries");
    QTest::newRow("one named series") << QStringList{"a"} << true << 0;
    QTest::newRow("two named series") << QStringList{"a", "b"} << true << 2;
    QTest::newRow("two, legend hidden") << QStringList{"a", "b"} << false << 0;
    QTest::newRow("two series, one name") << QStringList{"a"} << true << 0;
}

void TestChartPaint::legend() {
    QFETCH(QStringList, names);
    QFETCH(bool, visible);
    QFETCH(int, entries);
    BarChartWidget chart;
    chart.resize(320, 240);
    const QList<QColor> colors{QColor(255, 0, 0), QColor(0, 0, 255)};
    // The curves run along the top, away from the legend.
    chart.setSeries({{0, 1}, {0, 1}}, {{0.95, 0.95}, {0.9, 0.9}}, names, colors, BarChartWidget::Lines);
    chart.setXRange(0, 1);
    chart.setYRange(0, 1);
    chart.setLegendVisible(visible);
    const QImage image = render(chart);
    const QRectF plot = chart.plotRect();
    const double rowH = QFontMetrics(chart.font()).height() + 4;
    const double bottom = plot.bottom();
    for (int n : {1, 2}) {
        // Row k of an n-entry box.
        const double boxTop = bottom - (n * rowH + 8) - 10;
        for (int k = 0; k < n; ++k) {
            const double cy = boxTop + 6 + k * rowH + rowH / 2.0;
            const QColor c = at(image, plot.left() + 10 + 15, cy);
            const bool shows = colorDistance(c, colors[k]) < 60;
            QCOMPARE(shows, entries == n);
        }
    }
}

void TestChartPaint::overlayWithoutColor() {
    BarChartWidget chart;
    chart.resize(240, 180);
    chart.setColors(QColor(10, 200, 30), QColor(0, 0, 0));
    chart.setPlotOptions(QStringLiteral("Default"), 10, 4.0, Qt::SolidLine);
    chart.setOverlaySeries({{0, 1}}, {{0.5, 0.5}}, {}, {}, BarChartWidget::Lines);
    chart.setXRange(0, 1);
    chart.setYRange(0, 1);
    quietGrid(chart);
    const QImage image = render(chart);
    const QRectF plot = chart.plotRect();
    QCOMPARE(at(image, chart.pixelFromValueX(0.5, plot), chart.pixelFromValueY(0.5, plot)), QColor(10, 200, 30));
}

// The legend hides none of the curves it names: inside the plot area (in
// columns when its entries stand taller than the plot), out of the lower
// left when data lie there, and right of the plot when every corner holds
// data, the plot giving up the width.
void TestChartPaint::legendPlacement_data() {
    QTest::addColumn<int>("series");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("shape");  // 0 along the top, 1 a peak in the lower left, 2 spikes through every corner
    QTest::addColumn<int>("columns");  // at least
    QTest::addColumn<bool>("outside");
    QTest::newRow("two, data along the top") << 2 << 240 << 0 << 1 << false;
    QTest::newRow("two, a peak in the lower left") << 2 << 240 << 1 << 1 << false;
    // Two columns as tall as the plot would reach the curves at its top.
    QTest::newRow("twelve in a short plot") << 12 << 200 << 0 << 1 << true;
    QTest::newRow("twelve in a tall plot") << 12 << 600 << 0 << 1 << false;
    QTest::newRow("six, spikes through every corner") << 6 << 200 << 2 << 1 << true;
}

void TestChartPaint::legendPlacement() {
    QFETCH(int, series);
    QFETCH(int, height);
    QFETCH(int, shape);
    QFETCH(int, columns);
    QFETCH(bool, outside);
    BarChartWidget chart;
    chart.setMinimumSize(0, 0);
    chart.resize(480, height);
    QList<QList<double>> xs, ys;
    QStringList names;
    for (int i = 0; i < series; ++i) {
        QList<double> x, y;
        for (int k = 0; k <= 100; ++k) {
            x << k / 100.0;
            if (shape == 2)
                // Zero but for a spike from the bottom to the top near
                // each side (as a correlation histogram's peaks).
                y << (i == 0 && (k == 3 || k == 97) ? 1.0 : 0.0);
            else
                // The first series rises into the lower left when asked to.
                y << (i == 0 && shape == 1 && k < 30 ? 0.1 : 0.95 - 0.01 * i);
        }
        xs << x;
        ys << y;
        names << QStringLiteral("series %1").arg(i + 1);
    }
    chart.setSeries(xs, ys, names, {}, BarChartWidget::Lines);
    chart.setXRange(0, 1);
    chart.setYRange(0, 1);
    const QRectF legend = chart.legendRect();
    const QRectF plot = chart.plotRect();
    QVERIFY(!legend.isEmpty());
    QVERIFY(QRectF(chart.rect()).contains(legend));
    const double rowH = QFontMetrics(chart.font()).height() + 4;
    // The segments between the points, sampled finely.
    int hidden = 0;
    for (int i = 0; i < series; ++i)
        for (int k = 0; k < 100; ++k)
            for (int t = 0; t <= 20; ++t) {
                const double f = t / 20.0;
                const QPointF a(chart.pixelFromValueX(xs[i][k], plot), chart.pixelFromValueY(ys[i][k], plot));
                const QPointF b(chart.pixelFromValueX(xs[i][k + 1], plot), chart.pixelFromValueY(ys[i][k + 1], plot));
                hidden += legend.contains(a + f * (b - a));
            }
    QCOMPARE(hidden, 0);
    if (outside) {
        QVERIFY(legend.left() > plot.right());
        QVERIFY(plot.width() >= 200);
    } else {
        QVERIFY(plot.contains(legend));
    }
    QVERIFY(legend.height() <= std::ceil(double(series) / columns) * rowH + 8);
    if (shape == 0 && series == 2)
        QCOMPARE(legend.left(), plot.left() + 10);  // the lower left, as ever
}

// Statistics lines longer than a narrow plot: the box stays inside the plot,
// its lines elided, and the tool tip over the box shows them whole.
void TestChartPaint::statBoxWithinPlot() {
    BarChartWidget chart;
    chart.setMinimumSize(0, 0);
    chart.resize(260, 200);
    const QList<QString> lines{QStringLiteral("short"),
                               QStringLiteral("Peak fit: centre 1234.567 ps, FWHM 345.678 ps, height 98765 counts")};
    chart.setStatLines(lines, {});
    chart.show();
    QVERIFY(QTest::qWaitForWindowExposed(&chart));
    const QRectF box = chart.statBoxRect();
    QVERIFY(chart.plotRect().contains(box));
    const QImage image = render(chart);
    // Right of the box's outline inside the plot: the plot's own ground.
    const QColor ground = at(image, chart.plotRect().right() - 3, box.center().y());
    QVERIFY(colorDistance(at(image, box.right() + 2, box.center().y()), ground) < 40);
    const QPoint inBox = box.center().toPoint();
    QHelpEvent help(QEvent::ToolTip, inBox, chart.mapToGlobal(inBox));
    QCoreApplication::sendEvent(&chart, &help);
    QTRY_VERIFY(QToolTip::isVisible());
    QCOMPARE(QToolTip::text(), lines.join(QLatin1Char('\n')));
    QToolTip::hideText();
}

// Points a trillion pixels outside a deep zoom: the visible part is drawn
// where the line crosses the plot, and Y outside the view runs along the edge.
void TestChartPaint::farOutsideCurveIsClipped() {
    BarChartWidget chart;
    chart.resize(240, 180);
    chart.setPlotOptions(QStringLiteral("Default"), 10, 3.0, Qt::DashLine);
    chart.setSeries({{-1e10, 1e10}}, {{-1e10, 1e10}}, {}, {QColor(255, 0, 0)}, BarChartWidget::Lines);
    chart.setXRange(0, 1e-2);
    chart.setYRange(-1, 1);
    quietGrid(chart);
    const QImage image = render(chart);
    const QRectF plot = chart.plotRect();
    // The line y = x crosses the view at y ~ 0: about the middle row.
    int red = 0;
    for (int x = int(plot.left()) + 2; x < int(plot.right()) - 2; ++x)
        for (int dy = -3; dy <= 3; ++dy)
            if (colorDistance(at(image, x, chart.pixelFromValueY(0.005, plot) + dy), QColor(255, 0, 0)) < 80) {
                ++red;
                break;
            }
    QVERIFY2(red > plot.width() / 3, qPrintable(QString::number(red)));  // dashed: about half the columns
}

// The column reduction, the dot de-duplication, the bar merging and the
// clipping against a plain reference painter on the same chart without data.
void TestChartPaint::fastPathMatchesPlainPaint_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("sorted");
    QTest::addColumn<double>("noise");
    QTest::addColumn<int>("spikeEvery");  // 0: a noisy wave; n: a floor with every n-th point a spike
    QTest::newRow("lines, dense sorted") << int(BarChartWidget::Lines) << 3000 << true << 0.1 << 0;
    // Every column a tall zigzag: drawn as column spans, not as a stroke.
    QTest::newRow("lines, dense noisy") << int(BarChartWidget::Lines) << 30000 << true << 0.6 << 0;
    QTest::newRow("lines, unsorted") << int(BarChartWidget::Lines) << 400 << false << 0.1 << 0;
    QTest::newRow("lines, sparse") << int(BarChartWidget::Lines) << 40 << true << 0.1 << 0;
    // A histogram of periodic inputs: steep segments ~8 px apart, drawn as
    // their stroke's rows, not through the stroker.
    QTest::newRow("lines, sparse spikes") << int(BarChartWidget::Lines) << 40 << true << 0.0 << 5;
    QTest::newRow("points, dense") << int(BarChartWidget::Points) << 3000 << true << 0.1 << 0;
    QTest::newRow("bars, dense") << int(BarChartWidget::Bars) << 3000 << true << 0.1 << 0;
    QTest::newRow("bars, wide") << int(BarChartWidget::Bars) << 20 << true << 0.1 << 0;
}

void TestChartPaint::fastPathMatchesPlainPaint() {
    QFETCH(int, mode);
    QFETCH(int, count);
    QFETCH(bool, sorted);
    QFETCH(double, noise);
    QFETCH(int, spikeEvery);
    QRandomGenerator rng(99);
    QList<double> xs, ys;
    // Spike heights: full, partial, clamped at the top of the view.
    const double spikeTops[3] = {0.95, 0.55, 1.6};
    for (int i = 0; i < count; ++i) {
        const double x = sorted ? -0.2 + 1.4 * i / count : rng.bounded(1.4) - 0.2;
        xs.append(x);
        if (spikeEvery > 0)
            ys.append(i % spikeEvery == 2 ? spikeTops[(i / spikeEvery) % 3] : 0.05);
        else
            ys.append(0.5 + 0.35 * std::sin(12 * x) + rng.bounded(noise) + (i % 97 == 0 ? 3.0 : 0.0));
    }
    const QColor color(200, 40, 40), outline(20, 20, 160);
    BarChartWidget chart;
    chart.resize(300, 220);
    chart.setColors(color, outline);
    chart.setXRange(0, 1);
    chart.setYRange(0, 1);
    quietGrid(chart);
    const QImage empty = render(chart);
    const double barWidth = 1.4 / count;
    if (mode == BarChartWidget::Bars)
        chart.setBars(xs, ys, barWidth);
    else
        chart.setSeries({xs}, {ys}, {}, {color}, BarChartWidget::SeriesMode(mode));
    const QImage fast = render(chart);

    // The plain drawing: every point, every bar, one path.
    QImage plain = empty;
    {
        QPainter p(&plain);
        p.setRenderHint(QPainter::Antialiasing, true);
        const QRectF plot = chart.plotRect();
        p.setClipRect(QRectF(plot.left() + 1, plot.top() + 1, plot.width() - 2, plot.height() - 2));
        auto px = [&](double v) { return chart.pixelFromValueX(v, plot); };
        auto py = [&](double v) { return chart.pixelFromValueY(std::clamp(v, 0.0, 1.0), plot); };
        const double t = chart.plotLineThickness();
        if (mode == BarChartWidget::Lines) {
            p.setPen(QPen(QBrush(color), t, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
            QPainterPath path;
            path.moveTo(px(xs[0]), py(ys[0]));
            for (int i = 1; i < count; ++i)
                path.lineTo(px(xs[i]), py(ys[i]));
            p.drawPath(path);
        } else if (mode == BarChartWidget::Points) {
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            const double r = std::max(1.5, t + 0.5);
            for (int i = 0; i < count; ++i)
                p.drawEllipse(QRectF(px(xs[i]) - r, py(ys[i]) - r, 2 * r, 2 * r));
        } else {
            p.setPen(QPen(QBrush(outline), std::max(1.0, 0.65 * t), Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
            p.setBrush(color);
            for (int i = 0; i < count; ++i) {
                const double x1 = px(xs[i] - barWidth / 2), x2 = px(xs[i] + barWidth / 2);
                const double top = py(ys[i]), base = py(0);
                p.drawRect(QRectF(std::min(x1, x2), std::min(top, base), std::max(1.0, std::abs(x2 - x1)),
                                  std::abs(base - top)));
            }
        }
    }
    // Same picture up to anti-aliasing shades: a few percent of the drawn
    // pixels differ strongly, at the edges of the reduced zigzag and of the
    // merged bars. Losing the spikes of this data (one every 97 points) or a
    // stretch of the curve would exceed that.
    const QRectF plot = chart.plotRect();
    int strong = 0, drawn = 0;
    for (int y = int(plot.top()); y < int(plot.bottom()); ++y)
        for (int x = int(plot.left()); x < int(plot.right()); ++x) {
            const QColor a(fast.pixel(x, y)), b(plain.pixel(x, y)), e(empty.pixel(x, y));
            if (colorDistance(b, e) > 0)
                ++drawn;
            if (colorDistance(a, b) > 96)
                ++strong;
        }
    QVERIFY(drawn > 100);
    QVERIFY2(strong <= drawn / 25, qPrintable(QStringLiteral("%1 of %2 pixels differ").arg(strong).arg(drawn)));
}

void TestChartPaint::emptyChartDraws() {
    BarChartWidget chart;
    chart.resize(240, 180);
    chart.setPlotOptions(QStringLiteral("Classic"), 10, 1.8, Qt::SolidLine);
    const QImage image = render(chart);
    const QRectF plot = chart.plotRect();
    // The frame in the foreground colour (an anti-aliased 1-pixel line on a
    // pixel edge shades two rows), the inside in the background.
    QVERIFY(colorDistance(at(image, plot.left() + plot.width() / 2, plot.top()), QColor(255, 255, 255)) > 100);
    QCOMPARE(at(image, plot.left() + 7, plot.top() + 7), QColor(255, 255, 255));
}

QTEST_MAIN(TestChartPaint)
#include "test_chart_paint.moc"
