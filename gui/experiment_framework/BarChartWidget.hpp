#pragma once
// The program's own two-dimensional chart, drawn with QPainter: bars, curves
// (series), fit curves drawn on top (overlays), a statistics box, Y-axis
// markers, axis titles, explicit X tick labels, a legend and a hover read-out.
//
// Two ranges: the data range is what the owning tab last asked to show; the
// view range is what is shown. The view follows the data range until the user
// zooms, pans or types limits (manualRange), and returns to it on resetView().
// Invariant for every range: maximum > minimum, both finite.
//
// Every setter replaces whole lists and ends with update(), so a tab calls
// several per refresh and the chart paints once. GUI thread only.
//
// Painting is proportional to what is visible, not to the number of points:
// a curve denser than the pixel columns is drawn per pixel column
// (first, minimum, maximum, last), dots on an already painted pixel are
// skipped, narrow bars that start within one quarter pixel merge, and
// segments are clipped before stroking.

#include "PlotDataFile.hpp"

#include <QColor>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <vector>

class QPainter;
class QFontMetrics;

namespace qarn::zandrel::gui {

class BarChartWidget : public QWidget {
    Q_OBJECT

public:
    // Stored in one byte in the plot data file.
    enum SeriesMode : int { Bars = 0, Lines = 1, Points = 2 };

    // One axis-aligned range: xMax > xMin and yMax > yMin.
    struct Range {
        double xMin = 0.0;
        double xMax = 1.0;
        double yMin = 0.0;
        double yMax = 1.0;
        bool operator==(const Range &) const = default;
    };

    // Plot files refuse more points than this in the bars, in all main
    // series together, and in all overlays together; CSV over all rows.
    static constexpr qsizetype kMaxLoadPoints = plotfile::kMaxPoints;

    explicit BarChartWidget(QWidget *parent = nullptr);
    ~BarChartWidget() override;

    // ---- data setters -----------------------------------------------------
    void setAxisLabels(QString x, QString y);
    void setBars(const QList<double> &x, const QList<double> &heights, double width);
    void setSeries(const QList<QList<double>> &x, const QList<QList<double>> &y,
                   const QList<QString> &names, const QList<QColor> &colors, SeriesMode mode);
    void setOverlaySeries(const QList<QList<double>> &x, const QList<QList<double>> &y,
                          const QList<QString> &names, const QList<QColor> &colors,
                          SeriesMode mode);
    void clearOverlaySeries();
    void clearSeries();
    void setXTickLabels(const QList<double> &positions, const QList<QString> &labels);
    void setStatLines(const QList<QString> &lines, const QList<QColor> &colors);
    void setYMarkers(const QList<double> &values, const QList<QString> &labels,
                     const QList<QColor> &colors);
    void setColors(QColor primary, QColor outline);
    void setLegendVisible(bool visible);
    // A non-finite argument (or a span that overflows) leaves that axis as it was.
    void setXRange(double min, double max);
    void setYRange(double min, double max);
    void setManualRange(double xMin, double xMax, double yMin, double yMax);
    // Font size in points (7..28), curve pen width in pixels (0.5..8.0).
    void setPlotOptions(const QString &scheme, int fontSize, double lineThickness,
                        Qt::PenStyle style);

    // ---- read accessors ----------------------------------------------------
    const QList<double> &barsXList() const { return barsX; }
    const QList<double> &barsYList() const { return barsY; }
    double barWidthValue() const { return barWidth; }
    const QList<QList<double>> &seriesXList() const { return seriesX; }
    const QList<QList<double>> &seriesYList() const { return seriesY; }
    const QList<QString> &seriesNameList() const { return seriesNames; }
    const QList<QColor> &seriesColorList() const { return seriesColors; }
    const QList<QList<double>> &overlayXList() const { return overlayX; }
    const QList<QList<double>> &overlayYList() const { return overlayY; }
    const QList<QString> &overlayNameList() const { return overlayNames; }
    const QList<QColor> &overlayColorList() const { return overlayColors; }
    const QList<QString> &statLineList() const { return statLines; }
    const QList<QColor> &statColorList() const { return statColors; }
    const QList<double> &markerValueList() const { return markerValues; }
    const QList<QString> &markerLabelList() const { return markerLabels; }
    const QList<QColor> &markerColorList() const { return markerColors; }
    const QList<double> &xTickPositionList() const { return xTickPositions; }
    const QList<QString> &xTickLabelList() const { return xTickLabels; }
    const QString &xAxisLabel() const { return xLabel; }
    const QString &yAxisLabel() const { return yLabel; }
    SeriesMode mainSeriesMode() const { return seriesMode; }
    SeriesMode overlaySeriesMode() const { return overlayMode; }
    QColor primaryColorValue() const { return primaryColor; }
    QColor outlineColorValue() const { return outlineColor; }
    bool isLegendVisible() const { return legendVisible; }
    bool isBoxZoomMode() const { return boxZoomMode; }
    bool isManualRange() const { return manualRange; }
    Range dataRange() const { return {dataXMin, dataXMax, dataYMin, dataYMax}; }
    Range viewRange() const { return {viewXMin, viewXMax, viewYMin, viewYMax}; }

    // The names of the colour schemes, in the order a settings dialog lists
    // them; any other name ("Default") follows the application palette.
    static QStringList colorSchemeNames();

    // The four plot options as set by setPlotOptions (after clamping).
    const QString &colorScheme() const { return schemeName; }
    int plotFontSize() const { return fontSize; }
    double plotLineThickness() const { return lineThickness; }
    Qt::PenStyle plotPenStyle() const { return penStyle; }

    // ---- geometry and maps -------------------------------------------------
    // Plot area in widget pixels: top 16, 16 px free on the right (and the
    // legend's width where it stands right of the plot), 42 px
    // (plus one text line with an X title) free at the bottom; on the left
    // at least 64 px, more where the widest Y tick label and the Y title's
    // line need it.
    QRectF plotRect() const;
    // Where the axis titles are drawn, and the titles as shown: elided to
    // their rectangle's length (the whole title is the tool tip there). A Y
    // title longer than the plot is high takes two lines, broken at a space
    // ("Coincidence rate" over "(Hz)"), the plot's left margin widened by a
    // line; only what two lines cannot hold is elided.
    QRectF xTitleRect() const;
    QRectF yTitleRect() const;  // the rotated title's band, upright
    QString shownXTitle() const;
    QString shownYTitle() const;  // its lines joined by a line feed
    double valueFromPixelX(double px, const QRectF &plot) const;
    double valueFromPixelY(double py, const QRectF &plot) const;
    double pixelFromValueX(double v, const QRectF &plot) const;
    double pixelFromValueY(double v, const QRectF &plot) const;
    // Colour in which main series `index` is drawn.
    QColor seriesColor(int index) const;
    // `wanted` in order, each colour kept where it reads at 3:1 on
    // `background` and stands 20 apart (CIEDE2000) from those before it,
    // else replaced by the nearest colour that does.
    static QList<QColor> readableCurveColors(const QList<QColor> &wanted, const QColor &background);
    // The same for texts, at 4.5:1 (a little more).
    static QList<QColor> readableTextColors(const QList<QColor> &wanted, const QColor &background);
    // Colour in which statistics line `index` is drawn: the one asked for,
    // made readable and told apart from the lines before.
    QColor statLineColor(int index) const;
    // Where the legend is drawn (empty when it is not), in as many columns
    // as the plot's height needs: inside the plot area in a corner where it
    // hides none of the curves (the lower left first); where every corner
    // would hide some, right of the plot, which gives up the width. Once
    // outside it stays there while the curves' names stay the same, so the
    // plot does not jump as data comes and goes.
    QRectF legendRect() const;
    // The statistics box (empty without lines): at the plot's upper left,
    // never wider than the plot; lines too long for it are elided, and the
    // tool tip over the box shows them whole.
    QRectF statBoxRect() const;

    // Tick values of [min, max] for about `count` intervals; `decimals` gets
    // how many decimals their text needs.
    static QList<double> niceTicks(double min, double max, int count, int &decimals);
    // Tick text with k, M, G, T suffixes and trailing zeros removed.
    static QString formatTick(double value, int decimals);

    // Nearest point of the main data to the widget position `pos` (pixel
    // distance, horizontal weighted about seven times vertical); false when
    // the chart has no main data.
    bool nearestDataPoint(const QRectF &plot, const QPointF &pos, double &x, double &y) const;

    // ---- plot files ----------------------------------------------------------
    // Binary plot data file (".qrnplot") and plot CSV of what the chart shows.
    // The loaders apply nothing unless the whole input passed every check.
    // What the plot files hold, as a plain record another thread may read
    // while the chart goes on changing.
    PlotData plotData() const;
    QByteArray toBinary() const;
    bool loadBinary(const QByteArray &data, QString *error);
    QString toCsv() const;
    bool loadCsv(const QString &text, QString *error);
    // False when the data hold more than the loaders accept back: more than
    // kMaxLoadPoints in the bars, the main series or the overlays, or more
    // lists than plotfile::kMaxLists. Saving never depends on it.
    bool withinLoadLimits() const;

public slots:
    void resetView();
    void promptAxisLimits();
    void setBoxZoomMode(bool on);

protected:
    void mousePressEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void wheelEvent(QWheelEvent *e) override;
    void leaveEvent(QEvent *e) override;
    void paintEvent(QPaintEvent *e) override;
    bool event(QEvent *e) override;

private:
    // Left edge of the Y tick labels (right of the Y title's line when there
    // is one) and the width of the widest of them.
    static constexpr int kYTitleInset = 4;  // the Y title's line from the left edge
    int yTickTextLeft() const;
    double plotHeight() const;
    QStringList yTitleLines() const;
    int widestYTick() const;
    bool statLinesElided() const;
    void applyColorScheme();
    void applyRegionZoom();
    struct LegendEntry {
        QString name;
        QColor color;
    };
    struct LegendLayout {
        QList<LegendEntry> entries;
        QRectF box;
        int rows = 0;
        int columns = 0;
        int columnWidth = 0;
        double rowHeight = 0.0;
    };
    QList<LegendEntry> legendEntries() const;
    // Rows, columns and sizes of the legend's entries in a box at most
    // `room` px high.
    LegendLayout legendGrid(double room, const QFontMetrics &fm) const;
    LegendLayout legendLayout(const QRectF &plot, const QFontMetrics &fm) const;
    // Whether the best corner inside the plot would hide curve data; moves
    // the legend out of the plot when it would (called before painting).
    void placeLegend() const;
    double outsideLegendWidth() const;
    double outsideLegendRoom() const;
    void drawLegend(QPainter &p, const QRectF &plot, const QFontMetrics &fm) const;
    void drawStatLines(QPainter &p, const QRectF &plot, const QFontMetrics &fm) const;
    void drawYMarkers(QPainter &p, const QRectF &plot, const QFontMetrics &fm) const;
    void drawBars(QPainter &p, const QRectF &plot) const;
    void drawCurves(QPainter &p, const QRectF &plot, const QList<QList<double>> &xs,
                    const QList<QList<double>> &ys, SeriesMode mode, bool overlay) const;
    // Curve colour of main series or overlay `index` (the legend uses it too):
    // the colour asked for, made readable among the chart's curves.
    QColor curveColor(int index, bool overlay) const;
    // The colour the data or the scheme asks for.
    QColor requestedCurveColor(int index, bool overlay) const;
    // Every main series' and then every overlay's drawn colour, kept until
    // the colours asked for or the background change.
    const QList<QColor> &drawnCurveColors() const;
    // Whether main series i (or the bars, index -1) has non-decreasing X;
    // computed once per data change.
    bool seriesSorted(int index) const;
    void dataChanged();

    // ---- members (declared order is part of the design) ----------------------
    QList<double> barsX;
    QList<double> barsY;
    QList<double> xTickPositions;
    QList<QString> xTickLabels;
    QString xLabel;
    QString yLabel;
    QColor primaryColor{64, 150, 120};
    QColor outlineColor{34, 105, 82};
    QList<QList<double>> seriesX;
    QList<QList<double>> seriesY;
    QList<QString> seriesNames;
    QList<QList<double>> overlayX;
    QList<QList<double>> overlayY;
    QList<QString> overlayNames;
    QList<QString> statLines;
    QList<QColor> statColors;
    QList<double> markerValues;
    QList<QString> markerLabels;
    QList<QColor> markerColors;
    QList<QColor> seriesColors;
    QList<QColor> overlayColors;
    SeriesMode seriesMode = Bars;
    SeriesMode overlayMode = Lines;
    double barWidth = 1.0;
    double viewXMin = 0.0, viewXMax = 1.0, viewYMin = 0.0, viewYMax = 1.0;
    double dataXMin = 0.0, dataXMax = 1.0, dataYMin = 0.0, dataYMax = 1.0;
    bool manualRange = false;
    int dragMode = 0;  // 0 none, 1 pan, 2 zoom dominant axis, 3 zoom X, 4 zoom Y
    QPointF pressPos;
    QPointF dragPos;
    double pressView[4] = {0.0, 1.0, 0.0, 1.0};
    bool hoverActive = false;
    QPoint hoverPos;
    bool boxZoomMode = true;
    bool legendVisible = true;
    mutable bool legendOutside = false;
    mutable QStringList legendOutsideFor;  // the names it was moved out for
    mutable bool legendHides = false;      // the last inside placement hid data
    mutable QList<QColor> statColorsWanted, statColorsDrawn;
    mutable QColor statColorsBackground;
    static QList<QColor> readableColors(const QList<QColor> &wanted, const QColor &background, double leastContrast);
    QString schemeName = QStringLiteral("Default");
    int fontSize = 10;
    double lineThickness = 1.8;
    Qt::PenStyle penStyle = Qt::SolidLine;
    QColor schemeBackground;
    QColor schemeForeground;
    QColor schemeGrid;
    QList<QColor> schemePalette;

    // Sortedness of each main series' X (index 0..) and of the bar centres
    // (last entry): -1 unknown, 0 no, 1 yes. Cleared by every data setter.
    mutable std::vector<std::int8_t> sortedCache;
    // The dense parts of the curve being painted (its coverage image, or its
    // rectangles where the painter scales), reused across paints.
    mutable QImage denseImage;
    mutable std::vector<QRectF> denseColumns;
    mutable QList<QColor> drawnColors;
    mutable QList<QColor> drawnColorsWanted;
    mutable QColor drawnColorsBackground;
};

}  // namespace qarn::zandrel::gui
