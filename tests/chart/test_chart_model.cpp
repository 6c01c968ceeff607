// Chart data model: range rules, plot area, coordinate maps, ticks, colour
// schemes and plot options, the nearest-point search; and the trace history.

#include "BarChartWidget.hpp"
#include "ColourMeasures.hpp"
#include "TraceHistory.hpp"

#include <QFontMetrics>
#include <QRandomGenerator>
#include <QtTest>

#include <cmath>
#include <limits>

using qarn::zandrel::gui::BarChartWidget;
using qarn::zandrel::gui::contrastRatio;
using qarn::zandrel::gui::TraceHistory;
using Range = BarChartWidget::Range;

// Checks the chart's stored state and calculations through its public getters; pixels are read
// only for the scheme backgrounds. Rule-like behaviour is tested from tables, where a _data slot
// supplies rows of input and expected output to the slot of the same name. The nearest-point
// search is instead compared with a plain scan written in the test, over random data from a fixed
// seed. TraceHistory is tested on its own, without a chart. No test leaves state for another, so
// their order does not matter.
Q_DECLARE_METATYPE(Range)

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

// Qt Test calls the private slots itself, and runs a slot with a _data partner once per table row.
// A new test must be declared here to be run.
class TestChartModel : public QObject {
    Q_OBJECT

private slots:
    void xRangeRule_data();
    void xRangeRule();
    void manualRangeAndReset();
    void settersKeepRanges();
    void plotArea();
    void maps_data();
    void maps();
    void niceTicks_data();
    void niceTicks();
    void formatTick_data();
    void formatTick();
    void colourDifference_data();
    void colourDifference();
    void schemes_data();
    void schemes();
    void plotOptionClamps_data();
    void plotOptionClamps();
    void seriesColors();
    void setterLists();
    void nearestPointMatchesFullScan();
    void nearestPointBars();
    void traceHistory();
};

// setXRange/setYRange with (min, max) -> stored (min, max); starting from the
// default 0..1. Non-finite input keeps the axis as it was.
void TestChartModel::xRangeRule_data() {
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<double>("wantMin");
    QTest::addColumn<double>("wantMax");
    QTest::newRow("ordinary") << 2.0 << 9.0 << 2.0 << 9.0;
    // An empty span is widened by one: the minimum stays at 5 and the maximum becomes 5 + 1 = 6.
    QTest::newRow("equal") << 5.0 << 5.0 << 5.0 << 6.0;
    // Handled like the equal case: the minimum 7 is kept, the 3 is dropped and the maximum becomes
    // 7 + 1 = 8.
    QTest::newRow("reversed is not swapped") << 7.0 << 3.0 << 7.0 << 8.0;
    // One unusable bound rejects the pair, so the valid 2 is not stored either and the default
    // 0..1 remains.
    QTest::newRow("NaN max") << 2.0 << kNaN << 0.0 << 1.0;
    QTest::newRow("NaN min") << kNaN << 2.0 << 0.0 << 1.0;
    QTest::newRow("infinite max") << 0.0 << kInf << 0.0 << 1.0;
    QTest::newRow("infinite min") << -kInf << 3.0 << 0.0 << 1.0;
    // Both bounds are finite, but their difference of 3.4e308 is beyond the largest double (about
    // 1.8e308), so the pair is refused like an infinite one.
    QTest::newRow("span overflows") << -1.7e308 << 1.7e308 << 0.0 << 1.0;
}

void TestChartModel::xRangeRule() {
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(double, wantMin);
    QFETCH(double, wantMax);
    BarChartWidget chart;
    chart.setXRange(min, max);
    chart.setYRange(min, max);
    const Range data = chart.dataRange();
    const Range view = chart.viewRange();
    QCOMPARE(data.xMin, wantMin);
    QCOMPARE(data.xMax, wantMax);
    QCOMPARE(data.yMin, wantMin);
    QCOMPARE(data.yMax, wantMax);
    // With no manual range set, the view is the data range.
    QCOMPARE(view, data);

    // Where +1 is lost in rounding the range still gets a positive span.
    chart.setXRange(1e17, 1e17);
    // Neighbouring doubles near 1e17 are 16 apart, so 1e17 + 1 rounds back to 1e17 and the usual
    // widening by one would leave a zero span.
    QVERIFY(chart.dataRange().xMax > chart.dataRange().xMin);
}

void TestChartModel::manualRangeAndReset() {
    BarChartWidget chart;
    chart.setManualRange(0, 10, 0, 1);
    QVERIFY(chart.isManualRange());
    // While a manual range is active, new data limits are stored but not shown; resetView() below
    // brings them into view.
    chart.setXRange(100, 200);
    QCOMPARE(chart.dataRange().xMin, 100.0);
    QCOMPARE(chart.dataRange().xMax, 200.0);
    QCOMPARE(chart.viewRange(), (Range{0, 10, 0, 1}));
    chart.resetView();
    QVERIFY(!chart.isManualRange());
    QCOMPARE(chart.viewRange(), (Range{100, 200, 0, 1}));

    // The manual range follows the same rules per axis.
    chart.setManualRange(5, 5, kNaN, 3);
    // X 5..5 is widened to 5..6, while the NaN voids only the Y pair, which stays at the 0..1
    // shown before. The chart still counts as manually ranged.
    QCOMPARE(chart.viewRange(), (Range{5, 6, 0, 1}));
    QVERIFY(chart.isManualRange());
}

void TestChartModel::settersKeepRanges() {
    BarChartWidget chart;
    chart.setXRange(-3, 4);
    chart.setYRange(10, 20);
    // Taken before any data is set; the comparison at the end shows that none of the calls in
    // between moved the ranges, although the data does not match them.
    const Range before = chart.viewRange();
    chart.setOverlaySeries({{1, 2}}, {{3, 4}}, {QStringLiteral("fit")}, {}, BarChartWidget::Lines);
    chart.setBars({1, 2}, {3, 4}, -2.0);
    // A negative width is stored as 0, and so is the NaN width further down.
    QCOMPARE(chart.barWidthValue(), 0.0);
    QCOMPARE(chart.overlayXList().size(), 1);  // setBars keeps overlays
    chart.setSeries({{1}}, {{2}}, {}, {}, BarChartWidget::Bars);
    // Bars and series exclude each other: setSeries() empties the bars here, and the next
    // setBars() empties the series.
    QVERIFY(chart.barsXList().isEmpty());
    QCOMPARE(chart.seriesXList().size(), 1);
    chart.setBars({1}, {2}, kNaN);
    QCOMPARE(chart.barWidthValue(), 0.0);
    QVERIFY(chart.seriesXList().isEmpty());
    chart.clearOverlaySeries();
    // Clearing the overlays leaves the bars alone, whereas clearSeries() below removes both bars
    // and overlays.
    QCOMPARE(chart.barsXList().size(), 1);
    chart.setOverlaySeries({{1, 2}}, {{3, 4}}, {}, {}, BarChartWidget::Points);
    chart.clearSeries();
    QVERIFY(chart.barsXList().isEmpty());
    QVERIFY(chart.overlayXList().isEmpty());
    // Only the overlay data is dropped; the drawing mode set with it survives.
    QCOMPARE(chart.overlaySeriesMode(), BarChartWidget::Points);
    chart.setPlotOptions(QStringLiteral("Dark"), 12, 2.0, Qt::DashLine);
    QCOMPARE(chart.viewRange(), before);
    QCOMPARE(chart.dataRange(), before);
}

void TestChartModel::plotArea() {
    BarChartWidget chart;
    chart.resize(240, 180);
    // The fixed margins are 64 left, 16 top, 16 right (240 - 64 - 160) and 42 bottom (180 - 16 -
    // 122).
    QCOMPARE(chart.plotRect(), QRectF(64, 16, 160, 122));
    chart.setAxisLabels(QStringLiteral("time (s)"), QString());
    const int line = QFontMetrics(chart.font()).height();
    // An X title takes one line height off the bottom. The height is measured, not written as a
    // number, because it depends on the installed font.
    QCOMPARE(chart.plotRect(), QRectF(64, 16, 160, 122 - line));
    // A Y title leaves the margins alone.
    chart.setAxisLabels(QString(), QStringLiteral("counts"));
    QCOMPARE(chart.plotRect(), QRectF(64, 16, 160, 122));
    // A larger font moves the bottom edge by its own line height.
    chart.setAxisLabels(QStringLiteral("time (s)"), QString());
    chart.setPlotOptions(QStringLiteral("Default"), 20, 1.8, Qt::SolidLine);
    const int bigLine = QFontMetrics(chart.font()).height();
    QVERIFY(bigLine > line);
    QCOMPARE(chart.plotRect(), QRectF(64, 16, 160, 122 - bigLine));
    // Tiny widgets keep a 10-pixel plot area.
    chart.setMinimumSize(0, 0);
    // resize() cannot go below the minimum size, so that was lifted first. The margins alone need
    // 80 by 58 pixels, more than 50 by 40, and without a lower limit the size would turn negative.
    chart.resize(50, 40);
    QCOMPARE(chart.plotRect().size(), QSizeF(10, 10));
}

// Plot area (64, 16, 160, 122), view X -10..10, Y 0..100.
void TestChartModel::maps_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("pixelX");
    QTest::addColumn<double>("yValue");
    QTest::addColumn<double>("pixelY");
    QTest::newRow("lower edges") << -10.0 << 64.0 << 0.0 << 138.0;
    QTest::newRow("upper edges") << 10.0 << 224.0 << 100.0 << 16.0;
    QTest::newRow("middle") << 0.0 << 144.0 << 50.0 << 77.0;
    // X has 160 / 20 = 8 pixels per unit, so -5 gives 64 + 5 * 8 = 104. Y has 1.22 pixels per unit
    // and grows upwards, so 25 gives 138 - 25 * 1.22 = 107.5.
    QTest::newRow("quarter") << -5.0 << 104.0 << 25.0 << 107.5;
    // Values beyond the view extend the same line: 64 + 40 * 8 = 384, well right of the plot edge
    // at 224.
    QTest::newRow("outside is not clipped") << 30.0 << 384.0 << -100.0 << 260.0;
}

void TestChartModel::maps() {
    QFETCH(double, value);
    QFETCH(double, pixelX);
    QFETCH(double, yValue);
    QFETCH(double, pixelY);
    BarChartWidget chart;
    chart.resize(240, 180);
    chart.setXRange(-10, 10);
    chart.setYRange(0, 100);
    const QRectF plot = chart.plotRect();
    QCOMPARE(chart.pixelFromValueX(value, plot), pixelX);
    QCOMPARE(chart.pixelFromValueY(yValue, plot), pixelY);
    // The same pairs are used backwards, so the two directions must stay exact inverses, outside
    // the plot as well.
    QCOMPARE(chart.valueFromPixelX(pixelX, plot), value);
    QCOMPARE(chart.valueFromPixelY(pixelY, plot), yValue);
}

void TestChartModel::niceTicks_data() {
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<int>("count");
    QTest::addColumn<QList<double>>("ticks");
    QTest::addColumn<int>("decimals");
    // In the row names r is the raw step, range / count, divided by its power of ten. Here 1 / 5 =
    // 0.2 gives r = 2 and step 0.2, which needs one decimal.
    QTest::newRow("unit range, 5") << 0.0 << 1.0 << 5 << QList<double>{0, 0.2, 0.4, 0.6, 0.8, 1.0} << 1;
    QTest::newRow("unit range, 6") << 0.0 << 1.0 << 6 << QList<double>{0, 0.2, 0.4, 0.6, 0.8, 1.0} << 1;
    // The raw step is 1.5e6 / 5 = 3e5, so r = 3 is rounded up to 5 and the ticks are 5e5 apart.
    // The count is a target, not a promise: four ticks come out.
    QTest::newRow("r = 3 gives step 5") << 0.0 << 1.5e6 << 5 << QList<double>{0, 5e5, 1e6, 1.5e6} << 0;
    QTest::newRow("r < 1.5 gives step 1") << 0.0 << 6.0 << 5 << QList<double>{0, 1, 2, 3, 4, 5, 6} << 0;
    QTest::newRow("r >= 7 gives step 10") << 0.0 << 40.0 << 5 << QList<double>{0, 10, 20, 30, 40} << 0;
    // Summing steps of 0.1 from -0.3 would leave a tiny residue where 0 belongs, which could then
    // show up in a label.
    QTest::newRow("crossing zero stores exact 0") << -0.3 << 0.3 << 6 << QList<double>{-0.3, -0.2, -0.1, 0, 0.1, 0.2, 0.3} << 1;
    QTest::newRow("empty range") << 1.0 << 1.0 << 5 << QList<double>{} << 0;
    QTest::newRow("count below 2") << 0.0 << 1.0 << 1 << QList<double>{} << 0;
    // A step of 2e-13 would need 13 decimals; the reported number stops at 9, while the tick
    // values keep their full precision.
    QTest::newRow("tiny step clamps decimals") << 0.0 << 1e-12 << 5 << QList<double>{0, 2e-13, 4e-13, 6e-13, 8e-13, 1e-12} << 9;
}

void TestChartModel::niceTicks() {
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(int, count);
    QFETCH(QList<double>, ticks);
    QFETCH(int, decimals);
    // Starts at an impossible value, so a path that forgets to write the decimals fails, including
    // the rows that return no ticks.
    int got = -1;
    const QList<double> result = BarChartWidget::niceTicks(min, max, count, got);
    QCOMPARE(got, decimals);
    QCOMPARE(result.size(), ticks.size());
    for (qsizetype i = 0; i < ticks.size(); ++i) {
        // The tolerance below is relative and shrinks to nothing at 0, so zero has a branch of its
        // own.
        if (ticks[i] == 0.0)
            QCOMPARE(result[i], 0.0);  // exact zero, not a rounding residue
        else
            QVERIFY2(std::abs(result[i] - ticks[i]) <= std::abs(ticks[i]) * 1e-9,
                     qPrintable(QStringLiteral("tick %1: %2").arg(i).arg(result[i])));
    }
    // Never more than 201 ticks.
    QVERIFY(BarChartWidget::niceTicks(1e16, 1e16 + 64, 5, got).size() <= 201);
}

void TestChartModel::formatTick_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("text");
    QTest::newRow("2k") << 2000.0 << 0 << "2k";
    // The suffix divides by 1000, and three decimals are added to make up for it: 1.500, shortened
    // to 1.5. With the 0 decimals passed in, the label would lose its fraction.
    QTest::newRow("1.5k") << 1500.0 << 0 << "1.5k";
    QTest::newRow("0.25") << 0.25 << 2 << "0.25";
    // Two decimals give 3.00; zeros after the point are cut, and the point with them.
    QTest::newRow("3") << 3.0 << 2 << "3";
    // Rounding to two decimals gives -0.00, from which the sign has to go as well as the zeros.
    QTest::newRow("-0 becomes 0") << -0.001 << 2 << "0";
    QTest::newRow("15T") << 1.5e13 << 0 << "15T";
    QTest::newRow("500k") << 5e5 << 0 << "500k";
    QTest::newRow("1M") << 1e6 << 0 << "1M";
    QTest::newRow("2.5G") << 2.5e9 << 0 << "2.5G";
    // One decimal plus the three for k makes four, which just holds -1.2345.
    QTest::newRow("negative k") << -1234.5 << 1 << "-1.2345k";
    QTest::newRow("decimals clamp at 9") << 0.123456789123 << 12 << "0.123456789";
    // Only zeros behind a decimal point may be cut; without that condition 100 would turn into 1.
    QTest::newRow("integer keeps its zeros") << 100.0 << 0 << "100";
    QTest::newRow("999") << 999.0 << 0 << "999";
}

void TestChartModel::formatTick() {
    QFETCH(double, value);
    QFETCH(int, decimals);
    QFETCH(QString, text);
    QCOMPARE(BarChartWidget::formatTick(value, decimals), text);
}


// CIEDE2000 against published reference pairs (CIELAB in, difference out),
// chosen where the formula's hue and chroma terms matter.
void TestChartModel::colourDifference_data() {
    QTest::addColumn<double>("l1");
    QTest::addColumn<double>("a1");
    QTest::addColumn<double>("b1");
    QTest::addColumn<double>("l2");
    QTest::addColumn<double>("a2");
    QTest::addColumn<double>("b2");
    QTest::addColumn<double>("expected");
    // In this blue region CIEDE2000 applies a rotation term that couples hue and chroma, so a
    // mistake there shows up in this row and the next.
    QTest::newRow("blue, chroma") << 50.0 << 2.6772 << -79.7751 << 50.0 << 0.0 << -82.7485 << 2.0425;
    QTest::newRow("blue, hue") << 50.0 << 2.8361 << -74.0200 << 50.0 << 0.0 << -82.7485 << 3.4412;
    // A pure grey has no chroma and therefore no defined hue angle, so the hue term must drop out
    // instead of using an arbitrary angle.
    QTest::newRow("grey against near grey") << 50.0 << 0.0 << 0.0 << 50.0 << -1.0 << 2.0 << 2.3669;
    QTest::newRow("large difference") << 50.0 << 2.5 << 0.0 << 73.0 << 25.0 << -18.0 << 27.1492;
    QTest::newRow("green") << 60.2574 << -34.0099 << 36.2677 << 60.4626 << -34.1751 << 39.4387 << 1.2644;
}

void TestChartModel::colourDifference() {
    QFETCH(double, l1);
    QFETCH(double, a1);
    QFETCH(double, b1);
    QFETCH(double, l2);
    QFETCH(double, a2);
    QFETCH(double, b2);
    QFETCH(double, expected);
    using qarn::zandrel::gui::deltaE2000;
    using Lab = qarn::zandrel::gui::Lab;
    // The expected values carry four decimals, which sets the tolerance of 1e-4.
    const double d = deltaE2000(Lab{l1, a1, b1}, Lab{l2, a2, b2});
    QVERIFY2(std::abs(d - expected) < 1e-4, qPrintable(QString::number(d, 'f', 5)));
    QVERIFY2(std::abs(deltaE2000(Lab{l2, a2, b2}, Lab{l1, a1, b1}) - expected) < 1e-4, "not symmetric");
}

// The scheme colours reach painting through the pixels; here through the
// background a fresh chart paints and through seriesColor.
void TestChartModel::schemes_data() {
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QColor>("background");
    QTest::addColumn<QList<QColor>>("palette");
    QTest::newRow("Dark") << "Dark" << QColor("#12161a")
                          << QList<QColor>{QColor("#7ecbff"), QColor("#ffcd7c"), QColor("#ff9191"), QColor("#9bdcaa")};
    QTest::newRow("Bright") << "Bright" << QColor("#fcfdff")
                            << QList<QColor>{QColor("#245f8f"), QColor("#2f9a7e"), QColor("#d57b1d"), QColor("#8a52b3")};
    QTest::newRow("High contrast") << "High contrast" << QColor("#000000")
                                   << QList<QColor>{QColor("#ffe000"), QColor("#00d2ff"), QColor("#ff4e4e"), QColor("#6eff6e")};
    QTest::newRow("Classic") << "Classic" << QColor("#ffffff")
                             << QList<QColor>{QColor("#1f77b4"), QColor("#ff7f0e"), QColor("#2ca02c"), QColor("#d62728")};
    QTest::newRow("Dark Modern") << "Dark Modern" << QColor("#1e1e1e")
                                 << QList<QColor>{QColor("#569cd6"), QColor("#4ec9b0"), QColor("#ce9178"), QColor("#c586c0")};
    QTest::newRow("Qarn") << "Qarn" << QColor("#060a16")
                          << QList<QColor>{QColor("#12b8a6"), QColor("#fb7185"), QColor("#c4b5fd"), QColor("#fbbf24")};
    // Scheme names are case-sensitive, and an unknown one draws like Default. The invalid colour
    // and the empty palette mark rows that expect the widget's own colours.
    QTest::newRow("lower-case dark is Default") << "dark" << QColor() << QList<QColor>{};
    QTest::newRow("Default") << "Default" << QColor() << QList<QColor>{};
}

void TestChartModel::schemes() {
    QFETCH(QString, scheme);
    QFETCH(QColor, background);
    QFETCH(QList<QColor>, palette);
    BarChartWidget chart;
    chart.resize(240, 180);
    const QColor red(255, 0, 0), blue(0, 0, 255);
    chart.setSeries({{0}, {1}}, {{0}, {1}}, {}, {red, blue}, BarChartWidget::Lines);
    chart.setPlotOptions(scheme, 10, 1.8, Qt::SolidLine);
    // The name is reported as given, even when it matches no scheme.
    QCOMPARE(chart.colorScheme(), scheme);
    const QColor expectedBackground = background.isValid() ? background : chart.palette().color(QPalette::Base);
    const QImage image = chart.grab().toImage();
    // Pixel (2, 2) lies in the margin, left of x = 64 and above y = 16, away from the curves and
    // the plot frame.
    QCOMPARE(QColor(image.pixel(2, 2)), expectedBackground);
    if (palette.isEmpty()) {
        QCOMPARE(chart.seriesColor(0), red);
        QCOMPARE(chart.seriesColor(1), blue);
    } else {
        // The two curves held are drawn in the scheme's colours, or, where
        // one reads below 3:1 on the scheme's ground (Classic's orange on
        // white), in a colour that reads; indices beyond the curves answer
        // with the scheme's colour.
        for (int i = 0; i < 6; ++i) {
            // Beyond the two curves the four palette colours repeat, so index 5 gives palette[5 %
            // 4], the second one.
            if (i >= 2)
                QCOMPARE(chart.seriesColor(i), palette[i % 4]);
            else if (contrastRatio(palette[i], background) >= 3.0)
                QCOMPARE(chart.seriesColor(i), palette[i]);
            else
                QVERIFY(contrastRatio(chart.seriesColor(i), background) >= 3.0);
        }
    }
    // Back to Default: the tab's own colours return.
    chart.setPlotOptions(QStringLiteral("Default"), 10, 1.8, Qt::SolidLine);
    // The scheme must not overwrite the colours passed to setSeries(), or there would be nothing
    // to return to.
    QCOMPARE(chart.seriesColor(1), blue);
}

void TestChartModel::plotOptionClamps_data() {
    QTest::addColumn<int>("fontSize");
    QTest::addColumn<double>("thickness");
    QTest::addColumn<int>("wantFont");
    QTest::addColumn<double>("wantThickness");
    QTest::newRow("in range") << 12 << 2.5 << 12 << 2.5;
    // Both values are raised to their lower limits, 5 to 7 and 0.1 to 0.5.
    QTest::newRow("low") << 5 << 0.1 << 7 << 0.5;
    QTest::newRow("high") << 40 << 12.0 << 28 << 8.0;
    // The limits themselves are allowed and pass unchanged.
    QTest::newRow("edges") << 7 << 0.5 << 7 << 0.5;
    QTest::newRow("upper edges") << 28 << 8.0 << 28 << 8.0;
}

void TestChartModel::plotOptionClamps() {
    QFETCH(int, fontSize);
    QFETCH(double, thickness);
    QFETCH(int, wantFont);
    QFETCH(double, wantThickness);
    BarChartWidget chart;
    // Default values, read before any options are set.
    QCOMPARE(chart.plotFontSize(), 10);
    QCOMPARE(chart.plotLineThickness(), 1.8);
    chart.setPlotOptions(QStringLiteral("Dark"), fontSize, thickness, Qt::DashLine);
    QCOMPARE(chart.plotFontSize(), wantFont);
    QCOMPARE(chart.plotLineThickness(), wantThickness);
    QCOMPARE(chart.plotPenStyle(), Qt::DashLine);
    // The size goes into the widget's own font, the one plotArea() measures for the bottom margin.
    QCOMPARE(chart.font().pointSize(), wantFont);
}

void TestChartModel::seriesColors() {
    BarChartWidget chart;
    chart.setColors(QColor(1, 2, 3), QColor(4, 5, 6));
    chart.setSeries({{0}, {1}}, {{0}, {1}}, {}, {Qt::red, Qt::blue}, BarChartWidget::Lines);
    QCOMPARE(chart.seriesColor(0), QColor(Qt::red));
    // Only two colours were given, so index 5 falls back to the first colour from setColors().
    QCOMPARE(chart.seriesColor(5), QColor(1, 2, 3));
    chart.setPlotOptions(QStringLiteral("Classic"), 10, 1.8, Qt::SolidLine);
    // A named scheme takes precedence over that fallback: 5 % 4 = 1 picks the second Classic
    // colour. It is not adjusted for contrast, because no curve with this index is held.
    QCOMPARE(chart.seriesColor(5), QColor("#ff7f0e"));
}

void TestChartModel::setterLists() {
    BarChartWidget chart;
    // Two positions with one label: the lists are stored as given, neither padded nor cut to equal
    // length.
    chart.setXTickLabels({1, 2}, {QStringLiteral("a")});
    chart.setStatLines({QStringLiteral("s")}, {Qt::red});
    chart.setYMarkers({0.5}, {QStringLiteral("m")}, {Qt::blue});
    chart.setAxisLabels(QStringLiteral("x"), QStringLiteral("y"));
    chart.setLegendVisible(false);
    chart.setBoxZoomMode(false);
    QCOMPARE(chart.xTickPositionList(), (QList<double>{1, 2}));
    QCOMPARE(chart.xTickLabelList(), QList<QString>{QStringLiteral("a")});
    QCOMPARE(chart.statLineList(), QList<QString>{QStringLiteral("s")});
    QCOMPARE(chart.markerValueList(), QList<double>{0.5});
    QCOMPARE(chart.xAxisLabel(), QStringLiteral("x"));
    QCOMPARE(chart.yAxisLabel(), QStringLiteral("y"));
    QVERIFY(!chart.isLegendVisible());
    QVERIFY(!chart.isBoxZoomMode());
    chart.clearSeries();  // keeps labels, ticks, statistics and markers
    QCOMPARE(chart.statLineList().size(), 1);
    QCOMPARE(chart.markerValueList().size(), 1);
    QCOMPARE(chart.xTickPositionList().size(), 2);
}

// The outward search over sorted X must pick the same point as a scan of
// every candidate (smallest distance, earliest on ties), including repeated
// X values, NaN heights and an unsorted series next to sorted ones.
void TestChartModel::nearestPointMatchesFullScan() {
    // The fixed seed makes each run use the same data, so a failure can be repeated.
    QRandomGenerator rng(1234);
    BarChartWidget chart;
    chart.resize(400, 300);
    for (int round = 0; round < 40; ++round) {
        QList<QList<double>> xs, ys;
        // Rounds cycle through one, two and three series, so the unsorted third series takes part
        // in every third round.
        const int seriesCount = 1 + round % 3;
        for (int s = 0; s < seriesCount; ++s) {
            QList<double> x, y;
            const int n = 1 + static_cast<int>(rng.bounded(300));
            double v = rng.bounded(10.0) - 5.0;
            for (int j = 0; j < n; ++j) {
                if (rng.bounded(4) != 0)
                    v += rng.bounded(0.2);  // else a repeated X
                x.append(v);
                // About one height in eight is NaN. Rounding the others to whole numbers makes
                // equal distances likely, which is what puts the tie rule to the test.
                y.append(rng.bounded(8) == 0 ? kNaN : std::round(rng.bounded(20.0)));
            }
            if (s == 2)
                std::reverse(x.begin(), x.end());  // one unsorted series
            xs.append(x);
            ys.append(y);
        }
        chart.setSeries(xs, ys, {}, {}, BarChartWidget::Points);
        // The view often covers only part of the data. Points outside it remain candidates, since
        // the scan below does not filter by the view.
        chart.setXRange(-5 + rng.bounded(4.0), 5 + rng.bounded(30.0));
        chart.setYRange(0, 20);
        const QRectF plot = chart.plotRect();
        for (int probe = 0; probe < 30; ++probe) {
            const QPointF pos(std::round(plot.left() + rng.bounded(plot.width())),
                              std::round(plot.top() + rng.bounded(plot.height())));
            // Reference: every candidate in order, the earlier wins ties, NaN loses.
            bool found = false;
            double best = 0, bx = 0, by = 0;
            for (qsizetype s = 0; s < xs.size(); ++s) {
                for (qsizetype j = 0; j < xs[s].size(); ++j) {
                    // Distance is measured in pixels, with the vertical part weighted 0.15: a
                    // point 100 pixels above the cursor counts like one 15 pixels beside it.
                    const double d = std::abs(chart.pixelFromValueX(xs[s][j], plot) - pos.x()) +
                                     0.15 * std::abs(chart.pixelFromValueY(ys[s][j], plot) - pos.y());
                    // The first candidate is taken even if its distance is NaN, any real number
                    // then replaces a NaN, and the strict comparison keeps the earlier point on
                    // ties.
                    const bool take = !found || (!std::isnan(d) && (std::isnan(best) || d < best));
                    if (take) {
                        found = true;
                        best = d;
                        bx = xs[s][j];
                        by = ys[s][j];
                    }
                }
            }
            double x = 0, y = 0;
            QVERIFY(chart.nearestDataPoint(plot, pos, x, y));
            QCOMPARE(x, bx);
            // A NaN height can only win when there is no candidate with a real one, for example in
            // a single-point series.
            if (std::isnan(by))
                QVERIFY(std::isnan(y));
            else
                QCOMPARE(y, by);
        }
    }
}

void TestChartModel::nearestPointBars() {
    BarChartWidget chart;
    chart.resize(240, 180);
    double x = 0, y = 0;
    // With no data the search reports false, so callers must check the result before using x and
    // y.
    QVERIFY(!chart.nearestDataPoint(chart.plotRect(), QPointF(100, 100), x, y));
    chart.setBars({1, 2, 3}, {3, 7, 5}, 1.0);
    chart.setXRange(0, 4);
    // On a 0..1000 scale the bars are under one pixel high, so their heights hardly affect the
    // distance. X has 40 pixels per unit, which puts 2.2 only 8 pixels from bar 2 but 32 from bar
    // 3.
    chart.setYRange(0, 1000);
    const QRectF plot = chart.plotRect();
    // Far above the bars, the horizontally nearest bar wins.
    QVERIFY(chart.nearestDataPoint(plot, QPointF(chart.pixelFromValueX(2.2, plot), plot.top() + 1), x, y));
    QCOMPARE(x, 2.0);
    QCOMPARE(y, 7.0);
    // Overlays are never candidates.
    chart.setOverlaySeries({{2.2}}, {{900}}, {}, {}, BarChartWidget::Lines);
    // The overlay point lies exactly in the cursor's column and near its height, so it would win
    // if overlays were searched.
    QVERIFY(chart.nearestDataPoint(plot, QPointF(chart.pixelFromValueX(2.2, plot), plot.top() + 1), x, y));
    QCOMPARE(x, 2.0);
}

void TestChartModel::traceHistory() {
    TraceHistory h;
    h.setLimits(0, 1);
    // Both limits have a floor: a window of 0 becomes 0.001 and a point limit of 1 becomes 2.
    QCOMPARE(h.window(), 0.001);
    QCOMPARE(h.pointLimit(), 2);
    h.setLimits(kNaN, 5);
    QCOMPARE(h.window(), 0.001);
    QVERIFY(h.latestValues().isEmpty());
    QVERIFY(h.xValues().isEmpty());
    // The caller chooses how many series it gets: an empty history still answers with two empty
    // lists, while zero or a negative count gives none.
    QCOMPARE(h.ySeries(2), (QList<QList<double>>{{}, {}}));
    QVERIFY(h.ySeries(0).isEmpty());
    QVERIFY(h.ySeries(-1).isEmpty());

    // The times are also appended as the values, so kept shows which samples survived; xs holds
    // the X values expected for them.
    struct Case {
        const char *name;
        double window;
        QList<double> times;
        QList<double> kept;
        QList<double> xs;
    };
    // The cutoff is the newest time minus the window. In the first row it is 10 - 4 = 6: 0 goes,
    // but 5 stays so that two points remain, and X counts from the cutoff, giving -1 and 4. Before
    // the window has filled, as in the third row, times are returned unshifted.
    const Case cases[] = {
        {"two survive the window", 4, {0, 5, 10}, {5, 10}, {-1, 4}},
        {"cutoff sample stays", 4, {0, 6, 8, 10}, {6, 8, 10}, {0, 2, 4}},
        {"window not filled", 10, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}},
        {"window filled", 10, {20, 25, 30}, {20, 25, 30}, {0, 5, 10}},
    };
    for (const Case &c : cases) {
        TraceHistory t;
        t.setLimits(c.window, 20000);
        for (double time : c.times)
            t.append(time, {time});
        // value(0) yields an empty list if there is no series, so the check fails by name instead
        // of reading out of bounds.
        QVERIFY2(t.ySeries(1).value(0) == c.kept, c.name);
        QVERIFY2(t.xValues() == c.xs, c.name);
    }

    TraceHistory full;
    // The window is far longer than the data, which leaves the point limit as the only thing that
    // can trim.
    full.setLimits(1e9, 20000);
    for (int i = 0; i < 20000; ++i)
        full.append(i, {double(i)});
    QCOMPARE(full.size(), std::size_t(20000));
    full.append(20000, {20000.0});
    QCOMPARE(full.size(), std::size_t(20000));
    // Sample 20001 pushed out the oldest, value 0, so the history now begins at 1.
    QCOMPARE(full.ySeries(1)[0].first(), 1.0);
    // Lowering the limit trims at once.
    full.setLimits(1e9, 3);
    QCOMPARE(full.ySeries(1)[0], (QList<double>{19998, 19999, 20000}));

    TraceHistory multi;
    multi.setLimits(100, 10);
    multi.append(0, {1, 2});
    multi.append(1, {3});
    // The second sample has no value for the second series, so 0 fills the gap and both lists keep
    // the length of the X values.
    QCOMPARE(multi.ySeries(2), (QList<QList<double>>{{1, 3}, {2, 0}}));
    // The latest values come back as they were appended, without that filling.
    QCOMPARE(multi.latestValues(), QList<double>{3});
    multi.clear();
    QCOMPARE(multi.size(), std::size_t(0));
    // clear() removes the samples but leaves both limits in force.
    QCOMPARE(multi.window(), 100.0);
    QCOMPARE(multi.pointLimit(), 10);
}

// Supplies main() together with the application object that widgets need. The moc include has to
// follow because a Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(TestChartModel)
#include "test_chart_model.moc"
