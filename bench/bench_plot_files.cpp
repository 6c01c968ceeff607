// Plot data file and plot CSV at 5,000,000 points, and the refusal of
// hostile inputs. The counter "peak_rss_MB" is the process's peak resident
// size so far: run one case per process (--benchmark_filter) to read the
// peak of that case alone.

#include "PlotDataFile.hpp"

#include <QString>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <bit>
#include <cmath>

using qarn::zandrel::gui::PlotCsvGroups;
using qarn::zandrel::gui::PlotData;
namespace plotfile = qarn::zandrel::gui::plotfile;

namespace {

// Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB: 2,097,152 becomes 2048. The value
// never falls, so it also covers setup done before a timed loop.
double peakRssMb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Mode 0 fills the bar lists, anything else one named series, with the same numbers: x runs from 0
// to 4999.999 and y swings between 600 and 1400.
PlotData bigPlot(int mode) {
    PlotData d;
    d.seriesMode = mode;
    QList<double> x(5'000'000), y(5'000'000);
    for (qsizetype i = 0; i < x.size(); ++i) {
        x[i] = static_cast<double>(i) * 1e-3;
        y[i] = 1000.0 + 400.0 * std::sin(static_cast<double>(i) * 1e-4);
    }
    // Qt lists share their data until one is written to, so these assignments add no second copy
    // of the two 40 MB lists to the peak.
    if (mode == 0) {
        d.barsX = x;
        d.barsY = y;
    } else {
        d.seriesX = {x};
        d.seriesY = {y};
        d.seriesNames = {QStringLiteral("Ch 1")};
    }
    return d;
}

void BM_ToBinary(benchmark::State &state) {
    const PlotData d = bigPlot(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(plotfile::toBinary(d));
    state.counters["peak_rss_MB"] = peakRssMb();
}

// The bytes come from toBinary before the loop, so writing them is not timed but does count
// towards the peak. Each pass reads into a fresh PlotData, so nothing carries over from the pass
// before.
void BM_FromBinary(benchmark::State &state) {
    const QByteArray bytes = plotfile::toBinary(bigPlot(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        PlotData d;
        if (!plotfile::fromBinary(bytes, d, nullptr))
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(d);
    }
    state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1048576.0;
    state.counters["peak_rss_MB"] = peakRssMb();
}

void BM_ToCsv(benchmark::State &state) {
    const PlotData d = bigPlot(static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(plotfile::toCsv(d));
    state.counters["peak_rss_MB"] = peakRssMb();
}

void BM_FromCsv(benchmark::State &state) {
    const QString text = plotfile::toCsv(bigPlot(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        PlotCsvGroups g;
        if (!plotfile::fromCsv(text, g, nullptr))
            state.SkipWithError("refused");
        benchmark::DoNotOptimize(g);
    }
    // QString holds UTF-16, two bytes per character, so this is the size in memory and not that of
    // an ASCII file.
    state.counters["text_MB"] = static_cast<double>(text.size()) * 2.0 / 1048576.0;
    state.counters["peak_rss_MB"] = peakRssMb();
}

// Hostile binary files, each refused.
QByteArray header() {
    // The array takes the seven letters without the terminating zero, so the header is 7 + 3 x 4 +
    // 1 + 8 = 28 bytes long.
    QByteArray b("QARNPLT");
    auto u32 = [&](quint32 v) {
        char buf[4];
        qToLittleEndian(v, buf);
        b.append(buf, 4);
    };
    u32(1);
    u32(0xFFFFFFFF);
    u32(0xFFFFFFFF);
    b.append('\1');
    char w[8];
    // bit_cast keeps the double's bit pattern, so its bytes can be stored little-endian on any
    // host.
    qToLittleEndian(std::bit_cast<quint64>(1.0), w);
    b.append(w, 8);
    return b;
}

QByteArray hostileBinary(int which) {
    QByteArray b = header();
    auto u32 = [&](quint32 v) {
        char buf[4];
        qToLittleEndian(v, buf);
        b.append(buf, 4);
    };
    switch (which) {
    case 0:  // a bar count of 0xFFFFFFFF with nothing behind it
        // The whole file is 32 bytes, yet a reader that sized a list of doubles from this count
        // would ask for about 34 GB.
        u32(0xFFFFFFFF);
        break;
    case 1:  // 30,000,000 empty series in both series lists (240 MB)
        u32(0);
        u32(0);
        // Reserving up front keeps regrowth of the array out of the peak: the lists need 2 x (4 +
        // 120,000,000) bytes, which fits.
        b.reserve(b.size() + 240'000'100);
        u32(30'000'000);
        // Each empty series is just a four-byte zero count, so 30,000,000 of them take 120,000,000
        // bytes.
        b.append(120'000'000, '\0');
        u32(30'000'000);
        b.append(120'000'000, '\0');
        break;
    default:  // 5,000,001 points over three series (80 MB)
        u32(0);
        u32(0);
        b.reserve(b.size() + 80'000'100);
        u32(3);
        // The sum is one point more than BM_FromBinary reads, though each series alone stays well
        // below that.
        for (quint32 n : {2'000'000u, 2'000'000u, 1'000'001u}) {
            u32(n);
            b.append(qsizetype(n) * 8, '\0');
        }
        break;
    }
    return b;
}

// Success here means fromBinary returns false. The input is built before the loop, so only the
// refusal is timed, while the peak includes the input itself.
void BM_RefuseBinary(benchmark::State &state) {
    const QByteArray bytes = hostileBinary(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        PlotData d;
        if (plotfile::fromBinary(bytes, d, nullptr))
            state.SkipWithError("accepted");
    }
    state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1048576.0;
    state.counters["peak_rss_MB"] = peakRssMb();
}

// Hostile CSV: 256 MiB of line breaks; 5,000,001 rows; 1025 series.
void BM_RefuseCsv(benchmark::State &state) {
    QString text;
    if (state.range(0) == 0) {
        text = QString(256 * 1024 * 1024, QLatin1Char('\n'));
    } else if (state.range(0) == 1) {
        text = QStringLiteral("series,x,y\n");
        text.reserve(5'000'001 * 6 + 16);
        // The bound is inclusive, which gives the 5,000,001st row. Each row has 6 characters and
        // the heading 11, so the reserve above is enough.
        for (int i = 0; i <= 5'000'000; ++i)
            text += QStringLiteral("a,1,2\n");
    } else {
        text = QStringLiteral("series,x,y\n");
        // Names run from s0 to s1024 with one row each, so the number of series is large while the
        // number of rows stays small.
        for (int i = 0; i <= 1024; ++i)
            text += QStringLiteral("s%1,1,2\n").arg(i);
    }
    for (auto _ : state) {
        PlotCsvGroups g;
        if (plotfile::fromCsv(text, g, nullptr))
            state.SkipWithError("accepted");
    }
    state.counters["text_MB"] = static_cast<double>(text.size()) * 2.0 / 1048576.0;
    state.counters["peak_rss_MB"] = peakRssMb();
}

BENCHMARK(BM_ToBinary)->Arg(0)->Arg(1)->ArgName("mode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromBinary)->Arg(0)->Arg(1)->ArgName("mode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToCsv)->Arg(0)->Arg(1)->ArgName("mode")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FromCsv)->Arg(0)->Arg(1)->ArgName("mode")->Unit(benchmark::kMillisecond);
// DenseRange includes both ends, so cases 0, 1 and 2 run, the last through the switch's default.
// ArgName puts "case:1" into the row's name, which a filter can select.
BENCHMARK(BM_RefuseBinary)->DenseRange(0, 2)->ArgName("case")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseCsv)->DenseRange(0, 2)->ArgName("case")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
