// Demo of the chart (test equipment, not installed): a count trace with a fit
// overlay, statistics and markers, drawn once per colour scheme.
//   chart_demo --png DIR      writes chart_<scheme>.png per scheme (offscreen)
//   chart_demo --window DIR   shows the chart in a real window, grabs it to
//                             DIR/chart_window.png once exposed, and exits
// Exit code 1 when a picture lacks the data it should show.

#include "BarChartWidget.hpp"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTimer>
#include <QWindow>

#include <cmath>
#include <cstdio>

using qarn::zandrel::gui::BarChartWidget;

namespace {

// Builds one fixed chart and proves from its pixels that the first curve was painted. Both modes
// follow the same path: fill() loads the data, grab() renders the widget to an image, and
// showsData() searches that image for the colour the chart itself reports for series 0. The PNG
// mode repeats this for a list of schemes and counts failures; the window mode waits inside the
// event loop until the window is exposed. Exit code 2 means bad arguments or a directory that
// could not be created.
void fill(BarChartWidget &chart) {
    QList<QList<double>> xs(2), ys(2), fx(1), fy(1);
    for (int i = 0; i <= 600; ++i) {
        const double t = i * 0.1;
        xs[0].append(t);
        ys[0].append(5000 + 1500 * std::sin(t / 6.0) + 200 * std::sin(t * 7.3));
        xs[1].append(t);
        ys[1].append(3000 + 800 * std::cos(t / 9.0) + 150 * std::sin(t * 5.1));
        fx[0].append(t);
        // The fit is the first trace without its fast 200-count ripple, so the overlay runs
        // through the middle of that curve.
        fy[0].append(5000 + 1500 * std::sin(t / 6.0));
    }
    chart.setSeries(xs, ys, {QStringLiteral("Ch 1"), QStringLiteral("Ch 2")},
                    {QColor(40, 120, 200), QColor(220, 120, 40)}, BarChartWidget::Lines);
    chart.setOverlaySeries(fx, fy, {QStringLiteral("fit")}, {QColor(200, 40, 40)}, BarChartWidget::Lines);
    // The ranges are set by hand to hold all the data: the last sample is 600 * 0.1 = 60 s, and
    // the higher trace stays below 5000 + 1500 + 200 = 6700.
    chart.setXRange(0, 60);
    chart.setYRange(0, 8000);
    chart.setAxisLabels(QStringLiteral("time (s)"), QStringLiteral("counts / s"));
    chart.setStatLines({QStringLiteral("Ch 1 mean 5000.0 /s"), QStringLiteral("Ch 2 mean 3000.0 /s")}, {});
    chart.setYMarkers({6500}, {QStringLiteral("threshold")}, {QColor(200, 40, 200)});
}

// The first palette colour (or the tab's colour under "Default") must appear.
bool showsData(const QImage &image, const QColor &expected) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // One pixel within 7 levels on all three channels is enough, so slightly blended line
            // pixels still count.
            if (std::abs(c.red() - expected.red()) < 8 && std::abs(c.green() - expected.green()) < 8 &&
                std::abs(c.blue() - expected.blue()) < 8)
                return true;
        }
    return false;
}

}  // namespace

int main(int argc, char **argv) {
    const bool window = argc >= 3 && QByteArray(argv[1]) == "--window";
    const bool png = argc >= 3 && QByteArray(argv[1]) == "--png";
    if (!window && !png) {
        std::fprintf(stderr, "usage: chart_demo --png DIR | --window DIR\n");
        return 2;
    }
    // Qt picks its platform plugin while QApplication is constructed, so the variable has to be
    // set before that.
    if (png)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QDir dir(QString::fromLocal8Bit(argv[2]));
    if (!QDir().mkpath(dir.path()))
        return 2;

    if (png) {
        int failures = 0;
        for (const QString &scheme : {QStringLiteral("Default"), QStringLiteral("Dark"), QStringLiteral("Bright"),
                                     QStringLiteral("High contrast"), QStringLiteral("Classic"),
                                     QStringLiteral("Dark Modern"), QStringLiteral("Qarn")}) {
            BarChartWidget chart;
            chart.resize(800, 500);
            fill(chart);
            chart.setPlotOptions(scheme, 10, 1.8, Qt::SolidLine);
            const QImage image = chart.grab().toImage();
            const QString name = dir.filePath(QStringLiteral("chart_%1.png").arg(QString(scheme).replace(' ', '_')));
            // The colour is asked for after setPlotOptions(), so the expected value follows the
            // scheme. A failed save counts as a failure too.
            if (!image.save(name) || !showsData(image, chart.seriesColor(0))) {
                std::fprintf(stderr, "%s: missing data\n", qPrintable(name));
                ++failures;
            }
        }
        return failures == 0 ? 0 : 1;
    }

    BarChartWidget chart;
    chart.resize(800, 500);
    fill(chart);
    chart.setWindowTitle(QStringLiteral("Chart demo"));
    chart.show();
    // Starts as failure, so the timeout below, or a window closed before it was exposed, ends with
    // exit code 1.
    int result = 1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // windowHandle() is null until the native window exists, hence the null test before
        // isExposed(). Returning early just waits for the next 20 ms tick.
        if (!chart.windowHandle() || !chart.windowHandle()->isExposed())
            return;
        const QImage image = chart.grab().toImage();
        image.save(dir.filePath(QStringLiteral("chart_window.png")));
        result = showsData(image, chart.seriesColor(0)) ? 0 : 1;
        app.quit();
    });
    poll.start(20);
    QTimer::singleShot(10000, &app, [&] { app.quit(); });  // never exposed: fail
    app.exec();
    return result;
}
