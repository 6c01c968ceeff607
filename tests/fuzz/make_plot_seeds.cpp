// Writes the seed corpus of fuzz_plot_files into the folder it is given:
// the 89-byte empty plot, saved plots of each drawing mode with overlays,
// statistics lines and markers, and plot CSV variants.
#include "PlotDataFile.hpp"

#include <QFile>
#include <QString>

#include <cstdio>

using qarn::zandrel::gui::PlotData;
namespace plotfile = qarn::zandrel::gui::plotfile;

namespace {

// Plots are built in memory, turned into bytes by the plot file code itself and written out, so
// these seeds follow its current format; only the last CSV is spelled out by hand. One flag
// carries the result of the writes: after the first failure no further file is written and the
// program exits with 1.
bool write(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Mode 0 fills the bars, other modes fill two series instead; overlay, statistics line and marker
// are the same for all.
PlotData example(int mode) {
    PlotData d;
    d.xLabel = QStringLiteral("lag (ps)");
    d.yLabel = QStringLiteral("counts");
    d.seriesMode = mode;
    d.barWidth = 0.5;
    if (mode == 0) {
        d.barsX = {1, 2, 3};
        d.barsY = {3, 7, 5};
    } else {
        // The series differ in length, three points against one, and the second has an empty name.
        d.seriesX = {{0, 1, 2}, {0.5}};
        d.seriesY = {{1, -4, 9}, {2}};
        d.seriesNames = {QStringLiteral("Ch 1"), QString()};
        d.seriesColors = {QColor(255, 0, 0), QColor::fromHsv(120, 200, 100)};
    }
    d.overlayX = {{0, 10}};
    d.overlayY = {{-1, 11}};
    d.overlayNames = {QStringLiteral("fit")};
    d.overlayColors = {QColor(1, 2, 3, 4)};
    d.statLines = {QStringLiteral("mean 5")};
    d.statColors = {QColor(9, 9, 9)};
    d.markerValues = {2.5};
    d.markerLabels = {QStringLiteral("m")};
    d.markerColors = {QColor()};
    return d;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_plot_seeds DIR\n");
        return 2;
    }
    const QString dir = QString::fromLocal8Bit(argv[1]);
    bool ok = write(dir + QStringLiteral("/empty.qrnplot"), plotfile::toBinary(PlotData()));
    for (int mode = 0; mode < 3; ++mode)
        ok = ok && write(dir + QStringLiteral("/mode%1.qrnplot").arg(mode), plotfile::toBinary(example(mode)));
    ok = ok && write(dir + QStringLiteral("/lines.csv"), plotfile::toCsv(example(1)).toUtf8());
    ok = ok && write(dir + QStringLiteral("/bars.csv"), plotfile::toCsv(example(0)).toUtf8());
    // Covers padded and upper-case column names, mixed line ends, a comma and doubled quotes
    // inside quotes, a blank line, and text after a closing quote.
    ok = ok && write(dir + QStringLiteral("/quoted.csv"),
                     QByteArray("# saved plot\r\n SERIES , X , Y \r\n\"a,b\",1,2\n\"say \"\"x\"\"\",3,4\n\n"
                                "\"  #c\"d,5,6\nseries,x,y\nbars,1e-9,-2.5\n"));
    return ok ? 0 : 1;
}
