// libFuzzer target: any byte string as a plot data file and, read as UTF-8,
// as plot CSV. Neither reader may crash, read out of bounds or allocate
// beyond the input's size (run_fuzz.sh caps single allocations at 256 MiB).
// What a reader accepts is within the load limits, and writing it, reading
// that back and writing again gives the same bytes. For CSV the first write
// may join two series whose names differ only by line breaks (a line break
// in a name is written as a blank), so the text must be the same from the
// second write on, with every point kept.
#include "PlotDataFile.hpp"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

using qarn::zandrel::gui::PlotCsvGroups;
using qarn::zandrel::gui::PlotData;
namespace plotfile = qarn::zandrel::gui::plotfile;

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

// What the chart holds after loading CSV groups: bars for a single group
// named "bars", else line series.
PlotData fromGroups(const PlotCsvGroups &g) {
    PlotData d;
    if (g.names.size() == 1 && g.names.first() == QLatin1String("bars")) {
        d.seriesMode = 0;
        d.barsX = g.x.first();
        d.barsY = g.y.first();
    } else {
        d.seriesMode = 1;
        d.seriesX = g.x;
        d.seriesY = g.y;
        d.seriesNames = g.names;
    }
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));

    PlotData plot;
    plot.statLines = {QStringLiteral("untouched")};
    QString error;
    if (plotfile::fromBinary(bytes, plot, &error)) {
        check(plotfile::withinLoadLimits(plot));
        const QByteArray first = plotfile::toBinary(plot);
        PlotData again;
        check(plotfile::fromBinary(first, again, nullptr));
        check(plotfile::toBinary(again) == first);
    } else {
        check(!error.isEmpty());
        check(plot.statLines == QList<QString>{QStringLiteral("untouched")});
    }

    PlotCsvGroups groups;
    error.clear();
    if (plotfile::fromCsv(QString::fromUtf8(bytes), groups, &error)) {
        check(groups.names.size() >= 1 && groups.names.size() <= plotfile::kMaxLists);
        auto points = [](const PlotCsvGroups &g) {
            qsizetype n = 0;
            for (const QList<double> &x : g.x)
                n += x.size();
            return n;
        };
        const QString first = plotfile::toCsv(fromGroups(groups));
        PlotCsvGroups again;
        check(plotfile::fromCsv(first, again, nullptr));
        check(points(again) == points(groups));
        const QString second = plotfile::toCsv(fromGroups(again));
        PlotCsvGroups third;
        check(plotfile::fromCsv(second, third, nullptr));
        check(plotfile::toCsv(fromGroups(third)) == second);
    } else {
        check(!error.isEmpty());
        check(groups.names.isEmpty());
    }
    return 0;
}
