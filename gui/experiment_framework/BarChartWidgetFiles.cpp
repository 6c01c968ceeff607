// BarChartWidget: saving and loading what the chart shows, through the plot
// data file and plot CSV of PlotDataFile.

#include "BarChartWidget.hpp"
#include "PlotDataFile.hpp"

#include <cmath>
#include <limits>

namespace qarn::zandrel::gui {

namespace {

// Chart state leaves through one snapshot, which plotData, toBinary, toCsv and withinLoadLimits
// all build afresh from the chart's accessors, and comes back through loadBinary or loadCsv. Both
// loaders parse into a local first, then replace the chart's contents, measure the finite values
// with Extent, set the ranges and reset the view. A field added to PlotData needs a line in
// snapshot and one in loadBinary, or it is lost on the round trip.
PlotData snapshot(const BarChartWidget &chart) {
    PlotData d;
    d.xLabel = chart.xAxisLabel();
    d.yLabel = chart.yAxisLabel();
    d.seriesMode = chart.mainSeriesMode();
    d.barWidth = chart.barWidthValue();
    d.barsX = chart.barsXList();
    d.barsY = chart.barsYList();
    d.seriesX = chart.seriesXList();
    d.seriesY = chart.seriesYList();
    d.seriesNames = chart.seriesNameList();
    d.seriesColors = chart.seriesColorList();
    d.overlayMode = chart.overlaySeriesMode();
    d.overlayX = chart.overlayXList();
    d.overlayY = chart.overlayYList();
    d.overlayNames = chart.overlayNameList();
    d.overlayColors = chart.overlayColorList();
    d.statLines = chart.statLineList();
    d.statColors = chart.statColorList();
    d.markerValues = chart.markerValueList();
    d.markerLabels = chart.markerLabelList();
    d.markerColors = chart.markerColorList();
    return d;
}

// Extent over the finite values only: a NaN or an infinity saved by a tab
// must not decide the range (nor keep it from covering the data).
struct Extent {
    // Starts inverted, so the first finite value sets both ends, and an axis that gets none stays
    // inverted and fails valid().
    double xMin = std::numeric_limits<double>::infinity();
    double xMax = -std::numeric_limits<double>::infinity();
    double yMin = std::numeric_limits<double>::infinity();
    double yMax = -std::numeric_limits<double>::infinity();

    // X and Y are filtered separately: points (1, 2) and (9, NaN) give X 1 to 9 and Y 2 to 2.
    void add(const QList<double> &xs, const QList<double> &ys) {
        for (double v : xs)
            if (std::isfinite(v)) {
                xMin = std::min(xMin, v);
                xMax = std::max(xMax, v);
            }
        for (double v : ys)
            if (std::isfinite(v)) {
                yMin = std::min(yMin, v);
                yMax = std::max(yMax, v);
            }
    }
    // Equal ends count as valid, so a single point is enough; one axis without a finite value
    // rejects both.
    bool valid() const { return xMin <= xMax && yMin <= yMax; }
};

}  // namespace

PlotData BarChartWidget::plotData() const {
    return snapshot(*this);
}

bool BarChartWidget::withinLoadLimits() const {
    return plotfile::withinLoadLimits(plotData());
}

QByteArray BarChartWidget::toBinary() const {
    return plotfile::toBinary(plotData());
}

QString BarChartWidget::toCsv() const {
    return plotfile::toCsv(plotData());
}

bool BarChartWidget::loadBinary(const QByteArray &data, QString *error) {
    // Parsed aside, so a failed load returns before any member of the chart changes.
    PlotData d;
    if (!plotfile::fromBinary(data, d, error))
        return false;
    xLabel = d.xLabel;
    yLabel = d.yLabel;
    seriesMode = static_cast<SeriesMode>(d.seriesMode);
    // A NaN width fails the comparison too and becomes 0, like a negative one.
    barWidth = d.barWidth > 0.0 ? d.barWidth : 0.0;
    barsX = d.barsX;
    barsY = d.barsY;
    seriesX = d.seriesX;
    seriesY = d.seriesY;
    seriesNames = d.seriesNames;
    seriesColors = d.seriesColors;
    overlayMode = static_cast<SeriesMode>(d.overlayMode);
    overlayX = d.overlayX;
    overlayY = d.overlayY;
    overlayNames = d.overlayNames;
    overlayColors = d.overlayColors;
    statLines = d.statLines;
    statColors = d.statColors;
    markerValues = d.markerValues;
    markerLabels = d.markerLabels;
    markerColors = d.markerColors;
    // The snapshot carries no custom ticks; old ones left here would be painted over the new data
    // in place of computed ticks.
    xTickPositions.clear();
    xTickLabels.clear();
    manualRange = false;
    // The members were assigned directly, not through setters, so this follows once all lists are
    // in place.
    dataChanged();

    Extent e;
    // Only the main data the mode draws is measured; lists kept for the other mode must not widen
    // the range.
    if (seriesMode == Bars) {
        e.add(barsX, barsY);
    } else {
        for (qsizetype i = 0; i < seriesX.size(); ++i)
            e.add(seriesX[i], seriesY[i]);
    }
    for (qsizetype i = 0; i < overlayX.size(); ++i)
        e.add(overlayX[i], overlayY[i]);
    // Without a finite point the ranges stay; the view shows the data range.
    if (e.valid()) {
        setXRange(e.xMin, e.xMax);
        setYRange(e.yMin, e.yMax);
    }
    resetView();
    return true;
}

bool BarChartWidget::loadCsv(const QString &text, QString *error) {
    PlotCsvGroups groups;
    if (!plotfile::fromCsv(text, groups, error))
        return false;
    // CSV groups bring only names and points, so the previous chart's ticks, statistics and
    // markers are emptied here.
    clearSeries();
    setXTickLabels({}, {});
    setStatLines({}, {});
    setYMarkers({}, {}, {});
    // Only a lone group named "bars" becomes bars, of width 1; with a second group beside it, both
    // are drawn as lines.
    if (groups.names.size() == 1 && groups.names.first() == QLatin1String("bars"))
        setBars(groups.x.first(), groups.y.first(), 1.0);
    else
        setSeries(groups.x, groups.y, groups.names, {}, Lines);
    Extent e;
    for (qsizetype i = 0; i < groups.x.size(); ++i)
        e.add(groups.x[i], groups.y[i]);
    manualRange = false;
    // Ranges from the finite points; without one the ranges stay.
    if (e.valid()) {
        setXRange(e.xMin, e.xMax);
        setYRange(e.yMin, e.yMax);
    }
    resetView();
    return true;
}

}  // namespace qarn::zandrel::gui
