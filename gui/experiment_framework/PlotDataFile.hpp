#pragma once
// The two file forms of what a chart shows: the binary plot data file
// (".qrnplot", magic "QARNPLT", version 1) and plot CSV ("series,x,y").
// Plain functions over a record of the chart's twenty data fields; no
// QObject, Qt Core and Gui only, so the readers can be fuzzed on their own.
//
// Both readers are written for files from anyone: every count is checked
// against the bytes that remain before anything is allocated, then against a
// cap, so no file makes them take more than a small multiple of its own size;
// and nothing reaches the caller's record unless the whole input passed.

#include <QByteArray>
#include <QColor>
#include <QList>
#include <QString>
#include <QStringView>

namespace qarn::zandrel::gui {

// The chart's data fields in file order (modes as SeriesMode values 0..2).
struct PlotData {
    QString xLabel;
    QString yLabel;
    int seriesMode = 0;
    double barWidth = 1.0;
    QList<double> barsX;
    QList<double> barsY;
    QList<QList<double>> seriesX;
    QList<QList<double>> seriesY;
    QList<QString> seriesNames;
    QList<QColor> seriesColors;
    int overlayMode = 1;
    QList<QList<double>> overlayX;
    QList<QList<double>> overlayY;
    QList<QString> overlayNames;
    QList<QColor> overlayColors;
    QList<QString> statLines;
    QList<QColor> statColors;
    QList<double> markerValues;
    QList<QString> markerLabels;
    QList<QColor> markerColors;
};

// Plot CSV as read: one group per distinct series name, in order of first
// appearance, with its points in row order.
struct PlotCsvGroups {
    QList<QString> names;
    QList<QList<double>> x;
    QList<QList<double>> y;
};

namespace plotfile {

// Most points the readers accept in the bars, in all main series together
// and in all overlays together (binary), or over all rows (CSV).
inline constexpr qsizetype kMaxPoints = 5'000'000;
// Most series and overlays together (binary), or series names (CSV); most
// entries of each name, colour, statistics and marker list. Like the point
// cap it bounds what a forged file costs in memory (a few hundred bytes an
// entry, tens of MB at the cap), far above what any tool draws.
inline constexpr qsizetype kMaxLists = 100'000;

// Whether `data` loads back: its bars, main series points and overlay
// points each within kMaxPoints. Saving never depends on it.
bool withinLoadLimits(const PlotData &data);

QByteArray toBinary(const PlotData &data);
// Decodes a whole plot data file into `out` (replaced only on success); on
// failure `error` (when not null) receives the reason for the user.
bool fromBinary(const QByteArray &bytes, PlotData &out, QString *error);

QString toCsv(const PlotData &data);
bool fromCsv(QStringView text, PlotCsvGroups &out, QString *error);

}  // namespace plotfile
}  // namespace qarn::zandrel::gui
