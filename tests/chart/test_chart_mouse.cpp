// Chart interaction driven by QTest mouse events: region zoom, pan, reset,
// the wheel, the axis-limits dialog and repeated narrow zooms.

#include "BarChartWidget.hpp"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QtTest>

#include <cmath>

using qarn::zandrel::gui::BarChartWidget;
using Range = BarChartWidget::Range;

namespace {

// Both tests are needed: an infinite xMax would pass the comparison alone, and NaN limits are
// caught as not finite. The strict comparisons also reject a span of zero, which the maps between
// pixels and values would have to divide by.
bool validRange(const Range &r) {
    return std::isfinite(r.xMin) && std::isfinite(r.xMax) && std::isfinite(r.yMin) &&
           std::isfinite(r.yMax) && r.xMax > r.xMin && r.yMax > r.yMin;
}

// Positions as fractions of the plot area (0..1 from the left, from the top).
QPoint inPlot(const BarChartWidget &chart, double fx, double fy) {
    // The result is rounded to a whole pixel, so the fraction is met only approximately: 0.3 down
    // a 122-pixel plot starting at 16 gives 52.6, hence row 53. Tests that need exact values must
    // recompute them from the returned point, as drag() does.
    const QRectF plot = chart.plotRect();
    return QPoint(int(std::lround(plot.left() + fx * plot.width())), int(std::lround(plot.top() + fy * plot.height())));
}

}  // namespace

Q_DECLARE_METATYPE(Range)

class TestChartMouse : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void drag_data();
    void drag();
    void bandGivesExactRange();
    void panFollowsCursor();
    void doubleClick();
    void wheelReachesParent();
    void repeatedNarrowZooms();
    void axisLimitsDialog();
    void dataAfterZoomKeepsView();

private:
    // Owned by the fixture. It is valid only between init() and cleanup(), which run around each
    // test function and around each row of drag_data().
    BarChartWidget *chart = nullptr;
};

void TestChartMouse::init() {
    chart = new BarChartWidget;
    // The size fixes the scale that the expected numbers rest on: the plot becomes 160 pixels
    // wide, so with X from 0 to 100 a move of 16 pixels is 10 units.
    chart->resize(240, 180);
    chart->setXRange(0, 100);
    chart->setYRange(0, 100);
    chart->show();
    // Mouse events need a shown window. If the wait fails, QtTest does not run the test function.
    QVERIFY(QTest::qWaitForWindowExposed(chart));
}

void TestChartMouse::cleanup() {
    // The chart has no parent, so nothing else deletes it. A new one for each run keeps a zoom or
    // the manual state from leaking into the next row.
    delete chart;
    chart = nullptr;
}

// One drag from a press point by (dx, dy) pixels; the view after it.
// Plot area 64,16 160 x 122; the press is at its centre (144, 77).
void TestChartMouse::drag_data() {
    QTest::addColumn<int>("dx");
    QTest::addColumn<int>("dy");
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("boxZoom");
    QTest::addColumn<QString>("expect");  // "none", "x", "y" or "pan"
    // The enums are held as plain ints so that the columns need no metatype of their own and shift
    // | ctrl stays an int; drag() casts them back.
    const int left = Qt::LeftButton, right = Qt::RightButton, mid = Qt::MiddleButton;
    const int none = Qt::NoModifier, shift = Qt::ShiftModifier, ctrl = Qt::ControlModifier;
    QTest::newRow("5 px does not zoom") << 5 << 0 << left << none << true << "none";
    QTest::newRow("6 px zooms") << 6 << 0 << left << none << true << "x";
    QTest::newRow("5 px down does not zoom") << 0 << 5 << left << none << true << "none";
    QTest::newRow("6 px down zooms Y") << 0 << 6 << left << none << true << "y";
    // From here the longer component of the drag picks the axis unless a modifier is held.
    QTest::newRow("diagonal, mostly right") << 40 << 10 << left << none << true << "x";
    QTest::newRow("diagonal, mostly down") << 10 << 40 << left << none << true << "y";
    QTest::newRow("shift zooms X on a vertical drag") << 10 << 40 << left << shift << true << "x";
    QTest::newRow("control zooms Y on a horizontal drag") << 40 << 10 << left << ctrl << true << "y";
    QTest::newRow("shift wins over control") << 10 << 40 << left << (shift | ctrl) << true << "x";
    // The threshold applies to the axis being zoomed, not to the length of the drag: 40 pixels
    // down do not help when shift selects X and only 5 pixels go across.
    QTest::newRow("shift, 5 px across") << 5 << 40 << left << shift << true << "none";
    QTest::newRow("right drag pans") << 20 << 10 << right << none << true << "pan";
    QTest::newRow("middle drag pans") << 20 << 10 << mid << none << true << "pan";
    // Switching drag zoom off changes the left button only; the right button pans in both modes.
    QTest::newRow("left drag pans without drag zoom") << 20 << 10 << left << none << false << "pan";
    QTest::newRow("right drag pans without drag zoom") << 20 << 10 << right << none << false << "pan";
}

void TestChartMouse::drag() {
    QFETCH(int, dx);
    QFETCH(int, dy);
    QFETCH(int, button);
    QFETCH(int, modifiers);
    QFETCH(bool, boxZoom);
    QFETCH(QString, expect);
    chart->setBoxZoomMode(boxZoom);
    const QPoint start = inPlot(*chart, 0.5, 0.5);
    const QPoint end = start + QPoint(dx, dy);
    const auto b = Qt::MouseButton(button);
    const auto m = Qt::KeyboardModifiers(modifiers);
    const Range before = chart->viewRange();
    QTest::mousePress(chart, b, m, start);
    // A stop halfway shows that the result depends on the last position alone. The division is in
    // integers, so 5 pixels stop at 2.
    QTest::mouseMove(chart, start + QPoint(dx / 2, dy / 2));
    QTest::mouseMove(chart, end);
    QTest::mouseRelease(chart, b, m, end);
    const Range after = chart->viewRange();
    const QRectF plot = chart->plotRect();
    // The expected values come from the rounded pixels, using the 0 to 100 range set in init().
    // For the 6-pixel row this is 80 / 160 and 86 / 160, so the view must become 50 to 53.75.
    const double sx = (start.x() - plot.left()) / plot.width() * 100.0;
    const double ex = (end.x() - plot.left()) / plot.width() * 100.0;
    // Pixel Y grows downwards while values grow upwards, hence the subtraction. Dragging 6 pixels
    // down goes from 50 to about 45.08, so the end is the smaller value.
    const double sy = 100.0 - (start.y() - plot.top()) / plot.height() * 100.0;
    const double ey = 100.0 - (end.y() - plot.top()) / plot.height() * 100.0;
    if (expect == QLatin1String("none")) {
        QCOMPARE(after, before);
        // A drag that is too short must also leave the chart following its data, not just show the
        // same limits.
        QVERIFY(!chart->isManualRange());
    } else if (expect == QLatin1String("x")) {
        QCOMPARE(after.xMin, std::min(sx, ex));
        QCOMPARE(after.xMax, std::max(sx, ex));
        QCOMPARE(after.yMin, before.yMin);
        QCOMPARE(after.yMax, before.yMax);
        QVERIFY(chart->isManualRange());
    } else if (expect == QLatin1String("y")) {
        // All the Y rows drag downwards, so ey is the lower limit here; min and max keep the check
        // independent of the direction.
        QCOMPARE(after.yMin, std::min(sy, ey));
        QCOMPARE(after.yMax, std::max(sy, ey));
        QCOMPARE(after.xMin, before.xMin);
        QVERIFY(chart->isManualRange());
    } else {
        // The content follows the cursor: right shows smaller X, down larger Y.
        const double shiftX = dx / plot.width() * 100.0;
        // For the 20 by 10 pixel rows the shifts are 12.5 and about 8.2, so X becomes -12.5 to
        // 87.5 and Y about 8.2 to 108.2. The span is kept and the view may leave the data range.
        const double shiftY = dy / plot.height() * 100.0;
        QCOMPARE(after.xMin, -shiftX);
        QCOMPARE(after.xMax, 100.0 - shiftX);
        QCOMPARE(after.yMin, shiftY);
        QCOMPARE(after.yMax, 100.0 + shiftY);
        QVERIFY(chart->isManualRange());
        QCOMPARE(chart->cursor().shape(), Qt::ArrowCursor);  // unset at release
    }
    // Zooming and panning change the view only. The data range must survive, because a reset
    // returns to it.
    QCOMPARE(chart->dataRange(), (Range{0, 100, 0, 100}));
}

void TestChartMouse::bandGivesExactRange() {
    const QRectF plot = chart->plotRect();
    // 0.2 and 0.4 of 160 pixels are 32 and 64, both whole, so the cast loses nothing and the
    // limits can be compared with round numbers.
    const QPoint a(int(plot.left() + 0.2 * plot.width()), int(plot.center().y()));
    const QPoint b(int(plot.left() + 0.4 * plot.width()), int(plot.center().y()));
    QTest::mousePress(chart, Qt::LeftButton, Qt::NoModifier, a);
    QTest::mouseMove(chart, b);
    QTest::mouseRelease(chart, Qt::LeftButton, Qt::NoModifier, b);
    QCOMPARE(chart->viewRange().xMin, 20.0);
    QCOMPARE(chart->viewRange().xMax, 40.0);
    // A band dragged out of the plot area is clamped to its edge.
    const QPoint c(int(plot.left() + 0.5 * plot.width()), int(plot.center().y()));
    const QPoint outside(int(plot.right() + 30), int(plot.center().y()));
    QTest::mousePress(chart, Qt::LeftButton, Qt::NoModifier, c);
    QTest::mouseMove(chart, outside);
    QTest::mouseRelease(chart, Qt::LeftButton, Qt::NoModifier, outside);
    // The second band starts in the middle of the view left by the first, 20 to 40, hence 30. The
    // release lies 30 pixels past the plot, yet the upper limit stays at 40.
    QCOMPARE(chart->viewRange().xMin, 30.0);
    QCOMPARE(chart->viewRange().xMax, 40.0);
}

void TestChartMouse::panFollowsCursor() {
    // A press in the margin starts nothing.
    QTest::mousePress(chart, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
    // Both points lie left of the plot, which starts at X 64. A pan of 50 pixels would show
    // clearly in the view.
    QTest::mouseMove(chart, QPoint(60, 60));
    QTest::mouseRelease(chart, Qt::RightButton, Qt::NoModifier, QPoint(60, 60));
    QCOMPARE(chart->viewRange(), (Range{0, 100, 0, 100}));
    // The pan stays relative to the press over many moves.
    const QPoint start = inPlot(*chart, 0.5, 0.5);
    QTest::mousePress(chart, Qt::RightButton, Qt::NoModifier, start);
    // The hand appears at the press, before any move.
    QCOMPARE(chart->cursor().shape(), Qt::ClosedHandCursor);
    for (int i = 1; i <= 30; ++i)
        QTest::mouseMove(chart, start + QPoint(i, i % 3));
    // The moves went out to 30 pixels with some vertical jitter, then come back to 16 across and 0
    // down. Measured from the press that is exactly 10 units in X and none in Y; summing up steps
    // could leave a remainder.
    QTest::mouseMove(chart, start + QPoint(16, 0));
    QTest::mouseRelease(chart, Qt::RightButton, Qt::NoModifier, start + QPoint(16, 0));
    QCOMPARE(chart->viewRange(), (Range{-10, 90, 0, 100}));
}

void TestChartMouse::doubleClick() {
    // Limits unlike the data range make a reset visible.
    chart->setManualRange(10, 20, 30, 40);
    QTest::mouseDClick(chart, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));  // margin
    QCOMPARE(chart->viewRange(), (Range{10, 20, 30, 40}));
    QVERIFY(chart->isManualRange());
    QTest::mouseDClick(chart, Qt::LeftButton, Qt::NoModifier, inPlot(*chart, 0.5, 0.5));
    QCOMPARE(chart->viewRange(), (Range{0, 100, 0, 100}));
    QVERIFY(!chart->isManualRange());
    // The next refresh moves the view with the data again.
    chart->setXRange(5, 50);
    // This holds only because the reset also cleared the manual state; in a manual view new ranges
    // are stored but not shown, as dataAfterZoomKeepsView() checks.
    QCOMPARE(chart->viewRange().xMax, 50.0);
}

// The chart leaves the wheel event ignored, which is what makes Qt hand a
// window-system wheel event on to the parent (a scrolled area scrolls). The
// propagation itself is Qt's; injected events do not take that road on the
// offscreen platform, so this checks the chart's half: ignored, view kept,
// and the same event then scrolls the area that holds the chart.
void TestChartMouse::wheelReachesParent() {
    QScrollArea area;
    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    auto *inner = new BarChartWidget;
    // Taller than the 300-pixel area, so the content overflows and there is something to scroll.
    inner->setMinimumHeight(900);
    layout->addWidget(inner);
    area.setWidget(content);
    area.setWidgetResizable(true);
    area.resize(320, 300);
    area.show();
    QVERIFY(QTest::qWaitForWindowExposed(&area));
    QScrollBar *bar = area.verticalScrollBar();
    // Without a scroll range the bar would stay at 0 whatever happened, and the last check could
    // not pass.
    QVERIFY(bar->maximum() > 0);
    const QPointF pos = inner->plotRect().center();
    QWheelEvent wheel(pos, inner->mapToGlobal(pos), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // The event starts out accepted, so finding it ignored afterwards is a result of the delivery
    // and not its initial state.
    wheel.accept();
    QApplication::sendEvent(inner, &wheel);
    QVERIFY(!wheel.isAccepted());
    // This chart was never given ranges, so its view is the default 0 to 1.
    QCOMPARE(inner->viewRange(), (Range{0, 1, 0, 1}));
    QCOMPARE(bar->value(), 0);
    // Qt's next step for an ignored wheel event: the parent chain up to the
    // scrolled area's viewport, which scrolls.
    const QPointF inViewport = inner->mapTo(area.viewport(), pos);
    // A new event is needed because the local position must be relative to the receiver, now the
    // viewport; the global position is unchanged.
    QWheelEvent passed(inViewport, inner->mapToGlobal(pos), QPoint(), QPoint(0, -120), Qt::NoButton,
                       Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(area.viewport(), &passed);
    QVERIFY(bar->value() > 0);
}

// Sixty 6-pixel bands in a row: the zoom stops where the span would fall
// below the values' resolution, and the view stays valid and paintable.
void TestChartMouse::repeatedNarrowZooms() {
    // The large offset brings the resolution limit close: near 1e6 neighbouring doubles are about
    // 1e-10 apart. X and Y bands alternate below so that both axes are driven to their limit.
    chart->setXRange(1e6, 1e6 + 100);
    for (int i = 0; i < 60; ++i) {
        const QPoint a = inPlot(*chart, 0.3, 0.5);
        const QPoint b = a + QPoint(6, 0);
        QTest::mousePress(chart, Qt::LeftButton, Qt::NoModifier, a);
        QTest::mouseMove(chart, b);
        QTest::mouseRelease(chart, Qt::LeftButton, Qt::NoModifier, b);
        const QPoint c = inPlot(*chart, 0.5, 0.3);
        const QPoint d = c + QPoint(0, 6);
        QTest::mousePress(chart, Qt::LeftButton, Qt::NoModifier, c);
        QTest::mouseMove(chart, d);
        QTest::mouseRelease(chart, Qt::LeftButton, Qt::NoModifier, d);
        // The message carries the round number, which tells at what depth the view broke.
        QVERIFY2(validRange(chart->viewRange()), qPrintable(QString::number(i)));
    }
    const Range v = chart->viewRange();
    // Each X band keeps 6 / 160 of the span. From 100, four bands leave about 2e-4 and five about
    // 7.4e-6; a sixth would give 2.8e-7, under the 1e-6 demanded here. The two bounds together
    // therefore require the zoom to go on past four bands and to stop before six.
    QVERIFY(v.xMax - v.xMin > 1e-12 * std::abs(v.xMax));
    QVERIFY(v.xMax - v.xMin < 1e-4);  // it did zoom deep
    const QRectF plot = chart->plotRect();
    QVERIFY(std::isfinite(chart->pixelFromValueX(v.xMin, plot)));
    QVERIFY(std::isfinite(chart->valueFromPixelX(plot.center().x(), plot)));
    // Still paints: ticks and a curve through the view.
    chart->setSeries({{v.xMin, v.xMax}}, {{v.yMin, v.yMax}}, {}, {}, BarChartWidget::Lines);
    // Required as an output argument; only the ticks themselves are checked.
    int decimals = 0;
    QVERIFY(!BarChartWidget::niceTicks(v.xMin, v.xMax, 6, decimals).isEmpty());
    // No pixel is probed: the point is that painting finishes at this depth.
    QImage image(chart->size(), QImage::Format_ARGB32_Premultiplied);
    chart->render(&image);
}

void TestChartMouse::axisLimitsDialog() {
    struct Case {
        double xMin, xMax, yMin, yMax;
        bool accept;
        Range want;
    };
    // An upper limit that is not above the lower one becomes the lower one plus 1: 5 and 5 give 5
    // to 6, 9 and 2 give 9 to 10. The cancelled row must leave the view of the reset untouched.
    const Case cases[] = {
        {5, 5, 1, 2, true, {5, 6, 1, 2}},
        {-3, 7, 9, 2, true, {-3, 7, 9, 10}},
        {1, 2, 3, 4, false, {0, 100, 0, 100}},
    };
    for (const Case &c : cases) {
        // Each case starts from 0 to 100 again, which the check of the dialog's initial xMax
        // relies on.
        chart->resetView();
        // A failed check inside the lambda leaves only the lambda, so this flag tells the outer
        // function whether the dialog was found.
        bool seen = false;
        // The timer must be set before the dialog opens, because promptAxisLimits() does not
        // return until it is closed; the callback runs in the dialog's own event loop. The
        // captured locals are still alive then.
        QTimer::singleShot(0, this, [&] {
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            QVERIFY(dialog);
            seen = true;
            QCOMPARE(dialog->windowTitle(), QStringLiteral("Axis limits"));
            // The spin boxes are looked up by object name, so these names are part of what the
            // dialog must keep.
            QCOMPARE(dialog->findChild<QDoubleSpinBox *>(QStringLiteral("xMax"))->value(), 100.0);
            dialog->findChild<QDoubleSpinBox *>(QStringLiteral("xMin"))->setValue(c.xMin);
            dialog->findChild<QDoubleSpinBox *>(QStringLiteral("xMax"))->setValue(c.xMax);
            dialog->findChild<QDoubleSpinBox *>(QStringLiteral("yMin"))->setValue(c.yMin);
            dialog->findChild<QDoubleSpinBox *>(QStringLiteral("yMax"))->setValue(c.yMax);
            auto *box = dialog->findChild<QDialogButtonBox *>();
            box->button(c.accept ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel)->click();
        });
        chart->promptAxisLimits();
        QVERIFY(seen);
        QCOMPARE(chart->viewRange(), c.want);
        // Only Ok switches to a manual range; Cancel leaves the chart following its data.
        QCOMPARE(chart->isManualRange(), c.accept);
    }
}

void TestChartMouse::dataAfterZoomKeepsView() {
    const QPoint a = inPlot(*chart, 0.25, 0.5), b = inPlot(*chart, 0.75, 0.5);
    QTest::mousePress(chart, Qt::LeftButton, Qt::NoModifier, a);
    // There is no move in between, so the release alone must supply the end of the band. The
    // quarter points give a view of about 25 to 75.
    QTest::mouseRelease(chart, Qt::LeftButton, Qt::NoModifier, b);
    const Range zoomed = chart->viewRange();
    QVERIFY(zoomed.xMax - zoomed.xMin < 100);
    chart->setXRange(0, 1000);
    chart->setYRange(-5, 5);
    QCOMPARE(chart->viewRange(), zoomed);
    chart->resetView();
    // The ranges set during the zoom were kept, and the reset shows them rather than the 0 to 100
    // from before it.
    QCOMPARE(chart->viewRange(), (Range{0, 1000, -5, 5}));
}

// Supplies a main() that creates the QApplication, which must exist before init() makes a widget.
QTEST_MAIN(TestChartMouse)
#include "test_chart_mouse.moc"
