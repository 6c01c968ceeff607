// Plot data files and plot CSV: the exact bytes of an empty chart, round
// trips through a second chart, one table of binary files and one of CSV
// texts (hostile ones included), and the point caps.

#include "BarChartWidget.hpp"
#include "PlotDataFile.hpp"

#include <QtEndian>
#include <QtTest>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>

using qarn::zandrel::gui::BarChartWidget;
using qarn::zandrel::gui::PlotData;
namespace plotfile = qarn::zandrel::gui::plotfile;
using Range = BarChartWidget::Range;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const QString kNotPlot = QStringLiteral("The selected file is not QARN plot data.");
// One text serves the structural failures: a file that ends early, an unknown version or mode, a
// list count that cannot be right, or more lists than the loader takes. The tests compare whole
// texts, so rewording a message in the loader means changing it here too.
const QString kIncomplete = QStringLiteral("The QARN plot file is incomplete or unsupported.");
const QString kMismatched = QStringLiteral("The QARN plot file contains mismatched series.");
const QString kMismatchedOverlay = QStringLiteral("The QARN plot file contains mismatched overlay series.");
const QString kBinaryCap = QStringLiteral(
    "The QARN plot file holds more than 5,000,000 points in its bars, series or overlays; larger plots cannot "
    "be loaded.");
const QString kCsvCap = QStringLiteral("Plot file contains more than 5,000,000 points; larger plots cannot be loaded.");

// Writes plot data files field by field, so a case can put any count or
// byte where it likes. Little-endian, as the format is.
struct Bytes {
    QByteArray b;
    // Appends the bytes with no count in front. A literal passed here becomes a QByteArray that
    // ends at its first zero byte, so runs of zeros have to go through zeros() instead.
    Bytes &raw(const QByteArray &r) {
        b += r;
        return *this;
    }
    Bytes &u32(quint32 v) {
        char buf[4];
        qToLittleEndian(v, buf);
        b.append(buf, 4);
        return *this;
    }
    // Takes an int so that a case can store a byte outside the valid modes: 255 is written as
    // 0xFF, which reads back as -1 in a signed byte.
    Bytes &i8(int v) {
        b.append(static_cast<char>(v));
        return *this;
    }
    // Moves the bit pattern rather than the number, so NaN and -0.0 would reach the file
    // unchanged.
    Bytes &f64(double v) {
        char buf[8];
        qToLittleEndian(std::bit_cast<quint64>(v), buf);
        b.append(buf, 8);
        return *this;
    }
    // A list is a 32-bit count followed by its values, 8 bytes each: {1, 2} takes 4 + 16 = 20
    // bytes.
    Bytes &doubles(const QList<double> &v) {
        u32(quint32(v.size()));
        for (double d : v)
            f64(d);
        return *this;
    }
    // What the zeros mean depends on where they land: after a count of doubles, 8 bytes are one
    // 0.0; after a count of series or strings, 4 bytes are one empty series or one empty string.
    Bytes &zeros(qsizetype n) {
        b.append(n, '\0');
        return *this;
    }
    // Large fixtures are built in place: copying hundreds of megabytes
    // dominates the test's time otherwise.
    Bytes &reserve(qsizetype n) {
        // Sets capacity without changing the contents, so a guess that is too small costs time but
        // not correctness.
        b.reserve(n);
        return *this;
    }
};

// Header up to and including the bar width.
Bytes head(qint32 version = 1, int mode = 0, qsizetype size = 0) {
    Bytes f;
    // The caller passes the size of its bulk data; the extra 128 bytes cover the fixed fields.
    // With no series these are 28 bytes of header, 8 for two empty list counts and 45 from
    // tailAfterSeries, 81 in all.
    f.reserve(size + 128);
    // The two 0xFFFFFFFF are null titles: a QString in a data stream starts with its length in
    // bytes, and this value marks null, where 0 would mean empty.
    f.raw("QARNPLT").u32(quint32(version)).u32(0xFFFFFFFF).u32(0xFFFFFFFF).i8(mode).f64(1.0);
    return f;
}

// The fields after the main series lists, all empty, overlay mode 1.
Bytes &tailAfterSeries(Bytes &f, int overlayMode = 1) {
    // The first two counts still belong to the main series, its names and colours; the overlay
    // mode byte comes after them.
    f.u32(0).u32(0).i8(overlayMode);
    // Nine counts: overlay X, Y, names and colours, statistics lines and colours, then marker
    // values, labels and colours. A case that fills one of these has to write the whole tail by
    // hand, as this helper leaves them empty.
    for (int i = 0; i < 9; ++i)
        f.u32(0);
    return f;
}

// A whole file with the given bars and no series.
QByteArray barsFile(const QList<double> &x, const QList<double> &y, int mode = 0, int overlayMode = 1) {
    // x and y are written with their own counts and are not checked against each other, so a case
    // can pass lists of unequal size.
    Bytes f = head(1, mode);
    f.doubles(x).doubles(y).u32(0).u32(0);
    return tailAfterSeries(f, overlayMode).b;
}

void fillExample(BarChartWidget &chart, BarChartWidget::SeriesMode mode) {
    if (mode == BarChartWidget::Bars)
        chart.setBars({1, 2, 3}, {3, 7, 5}, 0.8);
    else
        chart.setSeries({{0, 1, 2}, {0.5, 1.5}}, {{1, -4, 9}, {2, 3}}, {QStringLiteral("a"), QString()},
                        {QColor(255, 0, 0), QColor::fromHsv(120, 200, 100)}, mode);
    // The name holds a comma and quotes, and the colour has an alpha of 4, so a round trip that
    // loses any of these shows up.
    chart.setOverlaySeries({{0, 10}}, {{-1, 11}}, {QStringLiteral("fit, \"gauss\"")}, {QColor(1, 2, 3, 4)},
                           BarChartWidget::Points);
    // The lists differ in length here and in the markers below: two lines with one colour, two
    // values with one label. The binary format has a count for each list, so such a chart must
    // still come back byte for byte.
    chart.setStatLines({QStringLiteral("mean 5"), QStringLiteral("")}, {QColor(9, 9, 9)});
    chart.setYMarkers({2.5, kNaN}, {QStringLiteral("m")}, {QColor(), QColor(0, 0, 255)});
    chart.setAxisLabels(QStringLiteral("x (s)"), QString());
}

// What a failed load must leave alone. The bytes cover the stored fields; the ranges and the
// manual flag are taken separately because the file does not hold them.
struct State {
    QByteArray bytes;
    Range data, view;
    bool manual;
};
State stateOf(const BarChartWidget &c) {
    return {c.toBinary(), c.dataRange(), c.viewRange(), c.isManualRange()};
}
// Comparing the encoded bytes instead of the values lets the NaN marker of fillExample match
// itself, which NaN == NaN would not.
bool same(const State &a, const State &b) {
    return a.bytes == b.bytes && a.data == b.data && a.view == b.view && a.manual == b.manual;
}

}  // namespace

class TestPlotFiles : public QObject {
    Q_OBJECT

private slots:
    void emptyChartBytes();
    void writerMatchesDataStream();
    // Qt Test pairs a slot with the slot of the same name plus "_data": that one fills the table,
    // then the test runs once per row with QFETCH reading the columns. Renaming one of the two
    // breaks the pair.
    void binaryRoundTrip_data();
    void binaryRoundTrip();
    void nanValuesLoad();
    void binaryFiles_data();
    void binaryFiles();
    void csvTexts_data();
    void csvTexts();
    void csvRoundTrip();
    void csvDoublesRoundTripBitForBit();
    void counterTraceExceedsCap();
    void newlinesAreRefused();
};

void TestPlotFiles::emptyChartBytes() {
    BarChartWidget chart;
    const QByteArray expected = QByteArray::fromHex(
        "5141524e504c54"      // QARNPLT
        "01000000"            // version 1
        "ffffffff" "ffffffff"  // two null titles
        "00"                  // bars
        "000000000000f03f"    // bar width 1.0
        "00000000" "00000000"  // bar centres, heights
        "00000000" "00000000" "00000000" "00000000"  // series X, Y, names, colours
        "01"                  // overlays as lines
        "00000000" "00000000" "00000000" "00000000"  // overlay X, Y, names, colours
        "00000000" "00000000"  // statistics lines, colours
        "00000000" "00000000" "00000000");  // marker values, labels, colours
    // Guards the literal itself against a slip in typing: 28 bytes up to the bar width, 24 for the
    // six empty lists of bars and series, 1 for the overlay mode, and 36 for the nine lists after
    // it make 89.
    QCOMPARE(expected.size(), 89);
    QCOMPARE(chart.toBinary(), expected);
    // And it loads, keeping the ranges (there is no point).
    BarChartWidget other;
    // An X range unlike the default, so the check below can tell a kept range from one that was
    // reset; Y stays at 0 to 1.
    other.setXRange(3, 4);
    QVERIFY(other.loadBinary(expected, nullptr));
    QCOMPARE(other.dataRange(), (Range{3, 4, 0, 1}));
}

// The writer appends the bytes itself; Qt's data stream, field by field, is
// the reference (all colour specs, null and empty strings, NaN, -0).
void TestPlotFiles::writerMatchesDataStream() {
    PlotData d;
    d.xLabel = QStringLiteral("lag (ps) \u00b5");
    d.yLabel = QStringLiteral("");
    d.seriesMode = 2;
    // The sign of -0.0 is lost on a comparison of numbers, since -0.0 == 0.0, but shows in the
    // bytes.
    d.barWidth = -0.0;
    d.barsX = {1, kNaN};
    d.barsY = {-1e300, 2};
    d.seriesX = {{0, 1}, {}};
    d.seriesY = {{5, std::numeric_limits<double>::infinity()}, {}};
    d.seriesNames = {QString(), QStringLiteral("b")};
    // Six colours for two series: the writer takes the list as it is. Between them they reach each
    // QColor spec, the extended RGB one through components outside 0 to 1 and the invalid one
    // through the default constructor.
    d.seriesColors = {QColor(1, 2, 3), QColor::fromHsv(100, 50, 25, 7), QColor::fromCmyk(1, 2, 3, 4),
                      QColor::fromHsl(300, 20, 10), QColor::fromRgbF(0.5f, 1.5f, -0.25f), QColor()};
    d.overlayMode = 0;
    d.overlayX = {{3}};
    d.overlayY = {{4}};
    d.statLines = {QStringLiteral("s")};
    d.markerValues = {0.5};
    d.markerLabels = {QString()};
    d.markerColors = {QColor(9, 8, 7, 6)};
    QByteArray expected;
    QDataStream out(&expected, QIODevice::WriteOnly);
    // The version fixes how Qt encodes its types, so a newer Qt gives the same reference bytes.
    // The byte order has to be set as well, because a data stream is big-endian by default.
    out.setVersion(QDataStream::Qt_6_0);
    out.setByteOrder(QDataStream::LittleEndian);
    // Raw, because streaming the text with << would put a length in front and a zero byte behind
    // it.
    out.writeRawData("QARNPLT", 7);
    // The casts set the stored width: 4 bytes for the version, 1 for each mode. A plain int would
    // be written as 4 bytes and shift all fields after it.
    out << qint32(1) << d.xLabel << d.yLabel << qint8(d.seriesMode) << d.barWidth << d.barsX << d.barsY << d.seriesX
        << d.seriesY << d.seriesNames << d.seriesColors << qint8(d.overlayMode) << d.overlayX << d.overlayY
        << d.overlayNames << d.overlayColors << d.statLines << d.statColors << d.markerValues << d.markerLabels
        << d.markerColors;
    const QByteArray written = plotfile::toBinary(d);
    QCOMPARE(written, expected);
    PlotData back;
    QVERIFY(plotfile::fromBinary(written, back, nullptr));
    // Encoding the loaded data again compares it in full, NaN included.
    QCOMPARE(plotfile::toBinary(back), written);
    // A null and an empty QString compare equal, so the difference that the format keeps has to be
    // asked for with isNull().
    QVERIFY(back.xLabel == d.xLabel && !back.yLabel.isNull() && back.seriesNames[0].isNull());
}

void TestPlotFiles::binaryRoundTrip_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<Range>("extent");
    // Bars: centres and heights (3, 7, 5) and the overlay; widths and the
    // zero baseline are not part of the extent.
    QTest::newRow("bars") << int(BarChartWidget::Bars) << Range{0, 10, -1, 11};
    // Y from the series runs from -4 to 9 and from the overlay from -1 to 11, giving -4 to 11; the
    // overlay's X, 0 to 10, encloses the series' 0 to 2.
    QTest::newRow("lines") << int(BarChartWidget::Lines) << Range{0, 10, -4, 11};
    QTest::newRow("points") << int(BarChartWidget::Points) << Range{0, 10, -4, 11};
}

void TestPlotFiles::binaryRoundTrip() {
    QFETCH(int, mode);
    QFETCH(Range, extent);
    BarChartWidget source;
    fillExample(source, BarChartWidget::SeriesMode(mode));
    // A range wider than the data. The target must still end at the data's own extent, which shows
    // that the range is not carried by the file.
    source.setXRange(-100, 100);
    const QByteArray bytes = source.toBinary();

    BarChartWidget target;
    // The target starts with settings of its own to sort them into two kinds: the tick labels and
    // the manual range must be gone after the load, while colour scheme, font size and pen style
    // must survive it.
    target.setPlotOptions(QStringLiteral("Dark"), 14, 3.0, Qt::DashLine);
    target.setXTickLabels({1}, {QStringLiteral("one")});
    target.setManualRange(5, 6, 7, 8);
    QString error;
    QVERIFY2(target.loadBinary(bytes, &error), qPrintable(error));
    QCOMPARE(target.toBinary(), bytes);  // every stored field came back
    QCOMPARE(target.mainSeriesMode(), BarChartWidget::SeriesMode(mode));
    QCOMPARE(target.seriesNameList(), source.seriesNameList());
    // The comparison of the lists takes null and empty names as equal, so this checks the
    // difference. In the bars case value(1) lies past the end and gives a null string on both
    // sides.
    QVERIFY(target.seriesNameList().value(1).isNull() == source.seriesNameList().value(1).isNull());
    QCOMPARE(target.overlayColorList(), source.overlayColorList());
    QCOMPARE(target.statLineList(), source.statLineList());
    QCOMPARE(target.markerColorList(), source.markerColorList());
    QCOMPARE(target.xAxisLabel(), QStringLiteral("x (s)"));
    QVERIFY(target.xTickPositionList().isEmpty());
    QVERIFY(!target.isManualRange());
    QCOMPARE(target.dataRange(), extent);
    QCOMPARE(target.viewRange(), extent);
    QCOMPARE(target.colorScheme(), QStringLiteral("Dark"));
    QCOMPARE(target.plotFontSize(), 14);
    QCOMPARE(target.plotPenStyle(), Qt::DashLine);
}

void TestPlotFiles::nanValuesLoad() {
    BarChartWidget source;
    source.setSeries({{kNaN, 1, 4, std::numeric_limits<double>::infinity()}}, {{5, kNaN, -2, 100}}, {}, {},
                     BarChartWidget::Lines);
    BarChartWidget target;
    QVERIFY(target.loadBinary(source.toBinary(), nullptr));
    QVERIFY(std::isnan(target.seriesXList()[0][0]));
    // Each coordinate counts by itself, not as a pair: 100 sets the top of Y although its X is
    // infinite, and 1 sets the left edge although its Y is NaN.
    QCOMPARE(target.dataRange(), (Range{1, 4, -2, 100}));
    QCOMPARE(target.toBinary(), source.toBinary());

    // One bar: X min = X max, so the X range is centre to centre + 1.
    BarChartWidget one;
    QVERIFY(one.loadBinary(barsFile({2}, {5}), nullptr));
    // The same widening applies to Y: a single height of 5 gives 5 to 6.
    QCOMPARE(one.dataRange(), (Range{2, 3, 5, 6}));
}

// Each file gives a text (empty: loads). After a failure the chart is as it was.
void TestPlotFiles::binaryFiles_data() {
    // The column holds functions, not bytes, so a file of up to 240 MB exists only while its own
    // row runs instead of all of them filling the table at once.
    QTest::addColumn<std::function<QByteArray()>>("file");
    QTest::addColumn<QString>("error");
    using F = std::function<QByteArray()>;
    QTest::newRow("nothing") << F([] { return QByteArray(); }) << kNotPlot;
    QTest::newRow("6 bytes of magic") << F([] { return QByteArray("QARNPL"); }) << kNotPlot;
    // 7 + 82 = 89 bytes, the length of a valid empty file, so the last letter of the magic is what
    // has to give it away.
    QTest::newRow("other magic") << F([] { return QByteArray("QARNPLX").append(82, '\0'); }) << kNotPlot;
    // With the magic complete the message changes: the file is recognised as plot data and then
    // found to be cut short.
    QTest::newRow("7 bytes QARNPLT") << F([] { return QByteArray("QARNPLT"); }) << kIncomplete;
    QTest::newRow("valid") << F([] { return barsFile({1, 2}, {3, 4}); }) << QString();
    QTest::newRow("trailing bytes ignored") << F([] { return barsFile({1}, {3}) + "junk"; }) << QString();
    QTest::newRow("truncated by one byte") << F([] { return barsFile({1}, {3}).chopped(1); }) << kIncomplete;
    QTest::newRow("version 2") << F([] {
        Bytes f = head(2);
        f.u32(0).u32(0).u32(0).u32(0);
        return tailAfterSeries(f).b;
    }) << kIncomplete;
    QTest::newRow("mode 3") << F([] { return barsFile({}, {}, 3); }) << kIncomplete;
    // As a signed byte this mode is -1, so a check that looks for modes above 2 alone would miss
    // it.
    QTest::newRow("mode 255") << F([] { return barsFile({}, {}, 255); }) << kIncomplete;
    QTest::newRow("overlay mode 3") << F([] { return barsFile({}, {}, 0, 3); }) << kIncomplete;
    QTest::newRow("bar lists of unequal size") << F([] { return barsFile({1, 2}, {3}); }) << kIncomplete;
    // One X list and no Y list. A difference in the number of lists counts as a broken file; the
    // mismatched text is kept for lists that pair up but differ in length, as in the row for
    // series of unequal length.
    QTest::newRow("series list counts differ") << F([] {
        Bytes f = head(1, 1);
        f.u32(0).u32(0).u32(1).doubles({1}).u32(0);
        return tailAfterSeries(f).b;
    }) << kIncomplete;
    QTest::newRow("overlay list counts differ") << F([] {
        Bytes f = head(1, 1);
        f.u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).i8(1).u32(1).doubles({1}).u32(0);
        // Names and colours of the overlays, then the five lists for statistics and markers.
        for (int i = 0; i < 7; ++i)
            f.u32(0);
        return f.b;
    }) << kIncomplete;
    QTest::newRow("series of unequal length") << F([] {
        Bytes f = head(1, 1);
        f.u32(0).u32(0).u32(1).doubles({1, 2}).u32(1).doubles({1});
        return tailAfterSeries(f).b;
    }) << kMismatched;
    QTest::newRow("overlay of unequal length") << F([] {
        Bytes f = head(1, 1);
        f.u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).i8(1).u32(1).doubles({1, 2}).u32(1).doubles({1});
        for (int i = 0; i < 7; ++i)
            f.u32(0);
        return f.b;
    }) << kMismatchedOverlay;
    // Exactly at the cap, which must load. The file holds 10,000,000 doubles, so a point is an X
    // and Y pair and not a single number.
    QTest::newRow("5,000,000 bars") << F([] {
        Bytes f = head(1, 0, 80'000'008);
        f.u32(5'000'000).zeros(40'000'000).u32(5'000'000).zeros(40'000'000).u32(0).u32(0);
        return std::move(tailAfterSeries(f).b);
    }) << QString();
    QTest::newRow("5,000,001 bars") << F([] {
        Bytes f = head(1, 0, 80'000'024);
        f.u32(5'000'001).zeros(40'000'008).u32(5'000'001).zeros(40'000'008).u32(0).u32(0);
        return std::move(tailAfterSeries(f).b);
    }) << kBinaryCap;
    // No series is over the cap alone; the sum 2,000,000 + 2,000,000 + 1,000,001 is, by one.
    QTest::newRow("5,000,001 points over three series") << F([] {
        Bytes f = head(1, 1, 80'000'040);
        f.u32(0).u32(0).u32(3);
        for (quint32 n : {2'000'000u, 2'000'000u, 1'000'001u})
            f.u32(n).zeros(qsizetype(n) * 8);
        f.u32(3);
        for (quint32 n : {2'000'000u, 2'000'000u, 1'000'001u})
            f.u32(n).zeros(qsizetype(n) * 8);
        return std::move(tailAfterSeries(f).b);
    }) << kBinaryCap;
    // The counts in this row and the next are far over the point cap, yet the expected text is the
    // one for an incomplete file: the bytes for them are not there.
    QTest::newRow("bar count 0xFFFFFFFF, no data") << F([] { return head().u32(0xFFFFFFFF).b; }) << kIncomplete;
    // 0x10000000 doubles need 2 GiB, a byte count that no longer fits a signed 32-bit integer,
    // while 64 bytes follow.
    QTest::newRow("bar count 0x10000000, no data") << F([] { return head().u32(0x10000000).zeros(64).b; })
                                                   << kIncomplete;
    QTest::newRow("series count 0xFFFFFFFF, no data") << F([] { return head().u32(0).u32(0).u32(0xFFFFFFFF).b; })
                                                      << kIncomplete;
    QTest::newRow("names count 0x10000000, no data") << F([] {
        return head(1, 1).u32(0).u32(0).u32(0).u32(0).u32(0x10000000).zeros(100).b;
    }) << kIncomplete;
    QTest::newRow("colour count 0xFFFFFFFF, no data") << F([] {
        return head(1, 1).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0xFFFFFFFF).zeros(100).b;
    }) << kIncomplete;
    // All the bytes the counts call for are present and there is not one point, so neither the
    // length of the file nor the point cap stops it. What must refuse it is the limit on the
    // number of series.
    QTest::newRow("30,000,000 empty series in both lists") << F([] {
        Bytes f = head(1, 1, 240'000'016);
        f.u32(0).u32(0).u32(30'000'000).zeros(120'000'000).u32(30'000'000).zeros(120'000'000);
        return std::move(tailAfterSeries(f).b);
    }) << kIncomplete;
    // The limit applies to series and overlays together: 600 + 424 = 1024 loads, and one more
    // overlay in the next row does not. An empty list is a zero count of 4 bytes, hence 2400 and
    // 1696.
    QTest::newRow("1024 series and overlays") << F([] {
        Bytes f = head(1, 1);
        f.u32(0).u32(0).u32(600).zeros(2400).u32(600).zeros(2400).u32(0).u32(0).i8(1);
        f.u32(424).zeros(1696).u32(424).zeros(1696);
        for (int i = 0; i < 7; ++i)
            f.u32(0);
        return f.b;
    }) << QString();
    QTest::newRow("1025 series and overlays") << F([] {
        Bytes f = head(1, 1);
        f.u32(0).u32(0).u32(600).zeros(2400).u32(600).zeros(2400).u32(0).u32(0).i8(1);
        f.u32(425).zeros(1700).u32(425).zeros(1700);
        for (int i = 0; i < 7; ++i)
            f.u32(0);
        return f.b;
    }) << kIncomplete;
    // 1025 empty strings of 4 bytes each, with no points and no series, so the statistics lines
    // have a limit of their own to exceed.
    QTest::newRow("1025 statistics lines") << F([] {
        Bytes f = head(1, 1);
        f.u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).i8(1).u32(0).u32(0).u32(0).u32(0);
        f.u32(1025).zeros(1025 * 4).u32(0).u32(0).u32(0).u32(0);
        return f.b;
    }) << kIncomplete;
    // A stored colour is one spec byte and five 16-bit values, 11 bytes. QColor's specs end at 5,
    // so 6 is the first unknown one; the rest of the file is well formed.
    QTest::newRow("colour spec 6") << F([] {
        Bytes f = head(1, 1);
        f.u32(0).u32(0).u32(0).u32(0).u32(0).u32(1).i8(6).zeros(10);
        f.i8(1);
        for (int i = 0; i < 9; ++i)
            f.u32(0);
        return f.b;
    }) << kIncomplete;
    QTest::newRow("string running past the end") << F([] {
        Bytes f;
        f.raw("QARNPLT").u32(1).u32(200).raw("ab");
        return f.b;
    }) << kIncomplete;
    // String lengths count bytes, and UTF-16 takes two per unit, so 3 cannot be right. The three
    // bytes are present and the fields after them are in order, leaving the odd length as the one
    // fault.
    QTest::newRow("odd string length") << F([] {
        Bytes f;
        f.raw("QARNPLT").u32(1).u32(3).raw("abc").u32(0xFFFFFFFF).i8(0).f64(1.0);
        f.u32(0).u32(0).u32(0).u32(0);
        return tailAfterSeries(f).b;
    }) << kIncomplete;
}

void TestPlotFiles::binaryFiles() {
    QFETCH(std::function<QByteArray()>, file);
    QFETCH(QString, error);
    BarChartWidget chart;
    fillExample(chart, BarChartWidget::Lines);
    // A manual range on top of the filled chart, so that a failed load has something to disturb
    // and a good one something to clear.
    chart.setManualRange(1, 2, 3, 4);
    const State before = stateOf(chart);
    // Starts with a text of its own to show that a successful load does not write to the message.
    QString message = QStringLiteral("untouched");
    const QByteArray bytes = file();
    const bool loaded = chart.loadBinary(bytes, &message);
    if (error.isEmpty()) {
        QVERIFY2(loaded, qPrintable(message));
        QCOMPARE(message, QStringLiteral("untouched"));
        QVERIFY(!chart.isManualRange());
    } else {
        QVERIFY(!loaded);
        QCOMPARE(message, error);
        QVERIFY(same(stateOf(chart), before));
    }
    // A null error pointer is allowed.
    QCOMPARE(chart.loadBinary(bytes, nullptr), loaded);
}

// Each text: the error, or "" and a check of what was loaded.
void TestPlotFiles::csvTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QStringList>("names");  // loaded groups (a single "bars" loads as bars)
    QTest::addColumn<int>("points");
    const QString noData = QStringLiteral("The selected CSV file does not contain plot data.");
    QTest::newRow("plain") << "series,x,y\na,1,2\na,2,3\n" << "" << QStringList{"a"} << 2;
    QTest::newRow("header in capitals with blanks") << " SERIES , X ,Y \r\na, 1 , 2\r\n" << "" << QStringList{"a"} << 1;
    // The header may come again between rows and is skipped there, as in files joined end to end.
    // The last row has no line break and still counts.
    QTest::newRow("repeated header") << "series,x,y\na,1,2\nseries,x,y\nb,1,2" << "" << QStringList{"a", "b"} << 2;
    // Rows are grouped by name wherever they stand, and the groups keep the order in which their
    // names first appear.
    QTest::newRow("interleaved rows") << "series,x,y\na,1,2\nb,1,2\na,2,3\nb,2,3\n" << "" << QStringList{"a", "b"} << 4;
    QTest::newRow("comments and blank lines") << "# saved\n\n  \nseries,x,y\n  # note\na,1,2\n" << ""
                                              << QStringList{"a"} << 1;
    QTest::newRow("bars") << "series,x,y\nbars,1,2\n" << "" << QStringList{"bars"} << 1;
    // Names are not trimmed, unlike the header and the numbers, so " bars" is an ordinary series
    // and loads as lines.
    QTest::newRow("blank before bars is a name") << "series,x,y\n bars,1,2\n" << "" << QStringList{" bars"} << 1;
    QTest::newRow("quoted comma") << "series,x,y\n\"a,b\",1,2\n" << "" << QStringList{"a,b"} << 1;
    QTest::newRow("doubled quotes") << "series,x,y\n\"say \"\"hi\"\"\",1,2\n" << "" << QStringList{"say \"hi\""} << 1;
    QTest::newRow("text after closing quote") << "series,x,y\n\"a\"b,1,2\n" << "" << QStringList{"ab"} << 1;
    QTest::newRow("data before the header") << "a,1,2\nseries,x,y\n"
                                            << "Expected plot CSV columns series, x, y on line 1." << QStringList{} << 0;
    QTest::newRow("four fields") << "series,x,y\na,1,2,3\n" << "Expected plot CSV columns series, x, y on line 2."
                                 << QStringList{} << 0;
    QTest::newRow("quote in mid-field") << "series,x,y\n# c\na\"b,1,2\n" << "Invalid CSV quoting on line 3."
                                        << QStringList{} << 0;
    QTest::newRow("unterminated quote") << "series,x,y\n\"a,1,2\n" << "Invalid CSV quoting on line 2."
                                        << QStringList{} << 0;
    QTest::newRow("inf and nan") << "series,x,y\na,inf,2\na,-inf,-nan\na,1,nan\n" << "" << QStringList{"a"} << 3;
    // The second X is the largest double, which must pass; the next row goes beyond it and must be
    // refused, not turned into the infinity that "inf" is allowed to give.
    QTest::newRow("another program's numbers") << "series,x,y\na,+1.5E+03,.5\na,1.7976931348623157E308,2\n" << ""
                                               << QStringList{"a"} << 2;
    QTest::newRow("beyond the largest double") << "series,x,y\na,1,1e999\n" << "Invalid numeric value on line 2."
                                               << QStringList{} << 0;
    QTest::newRow("empty y") << "series,x,y\na,1,\n" << "Invalid numeric value on line 2." << QStringList{} << 0;
    // The quotes keep "1,5" in one field, so the row has its three columns and fails on the number
    // instead.
    QTest::newRow("decimal comma") << "series,x,y\na,\"1,5\",2\n" << "Invalid numeric value on line 2."
                                   << QStringList{} << 0;
    QTest::newRow("comment lines only") << "# a\n# b\n" << noData << QStringList{} << 0;
    QTest::newRow("header only") << "# a\nseries,x,y\n" << noData << QStringList{} << 0;
    QTest::newRow("empty") << "" << noData << QStringList{} << 0;
    QString many = QStringLiteral("series,x,y\n");
    for (int i = 0; i < 1024; ++i)
        many += QStringLiteral("s%1,1,2\n").arg(i);
    QStringList manyNames;
    for (int i = 0; i < 1024; ++i)
        manyNames << QStringLiteral("s%1").arg(i);
    QTest::newRow("1024 series") << many << "" << manyNames << 1024;
    QTest::newRow("1025 series") << many + "s1024,1,2\n" << "Plot file contains too many series." << QStringList{} << 0;
    QString rows = QStringLiteral("series,x,y\n");
    // Room for 8 characters a row where "a,1,2" and its line break take 6, so the text does not
    // have to be moved while it grows.
    rows.reserve(5'000'001 * 8 + 16);
    for (int i = 0; i < 5'000'000; ++i)
        rows += QStringLiteral("a,1,2\n");
    QTest::newRow("5,000,000 rows") << rows << "" << QStringList{"a"} << 5'000'000;
    // One row more than the row above. The header does not count as a point, so the cap falls
    // between 5,000,000 and 5,000,001 data rows.
    QTest::newRow("5,000,001 rows") << rows + "a,1,2\n" << kCsvCap << QStringList{} << 0;
}

void TestPlotFiles::csvTexts() {
    QFETCH(QString, text);
    QFETCH(QString, error);
    QFETCH(QStringList, names);
    QFETCH(int, points);
    BarChartWidget chart;
    // Starts as bars of width 0.8 with an overlay, statistics lines and markers, so the checks
    // after a load can see that these were replaced or cleared.
    fillExample(chart, BarChartWidget::Bars);
    chart.setManualRange(1, 2, 3, 4);
    const State before = stateOf(chart);
    QString message;
    const bool loaded = chart.loadCsv(text, &message);
    if (!error.isEmpty()) {
        QVERIFY(!loaded);
        QCOMPARE(message, error);
        QVERIFY(same(stateOf(chart), before));
        return;
    }
    QVERIFY2(loaded, qPrintable(message));
    QVERIFY(chart.statLineList().isEmpty());
    QVERIFY(chart.markerValueList().isEmpty());
    QVERIFY(chart.overlayXList().isEmpty());
    QVERIFY(!chart.isManualRange());
    QCOMPARE(chart.xAxisLabel(), QStringLiteral("x (s)"));  // titles stay
    if (names == QStringList{"bars"}) {
        QCOMPARE(chart.mainSeriesMode(), BarChartWidget::Bars);
        // CSV has no column for the width, so it goes to 1.0 and not to the 0.8 the chart had
        // before.
        QCOMPARE(chart.barWidthValue(), 1.0);
        QCOMPARE(chart.barsXList().size(), points);
    } else {
        QCOMPARE(chart.mainSeriesMode(), BarChartWidget::Lines);
        QCOMPARE(chart.seriesNameList(), names);
        qsizetype total = 0;
        for (const QList<double> &s : chart.seriesXList())
            total += s.size();
        QCOMPARE(total, qsizetype(points));
    }
}

void TestPlotFiles::csvRoundTrip() {
    // Names that need quoting, a line break, and numbers that need 16 digits.
    BarChartWidget source;
    // Without quotes the row named "  #hash" would be read as a comment, since blanks before the #
    // are allowed. The line break in the last name does not survive: it comes back as a blank,
    // "two lines".
    source.setSeries({{0.1, 2.5e-9, 1234567}, {1}, {2}, {3}},
                     {{-1.25, 1e300, 7}, {1}, {2}, {3}},
                     {QStringLiteral("a,b"), QStringLiteral("say \"x\""), QStringLiteral("  #hash"),
                      QStringLiteral("two\nlines")},
                     {}, BarChartWidget::Points);
    const QString csv = source.toCsv();
    // Pins the number format as well as the quoting: the shortest digits that give the value back,
    // with an exponent of at least two digits, as in 2.5e-09.
    QVERIFY(csv.startsWith(QStringLiteral("series,x,y\n\"a,b\",0.1,-1.25\n\"a,b\",2.5e-09,1e+300\n")));
    QVERIFY(csv.contains(QStringLiteral("\"a,b\",1234567,7\n")));
    QVERIFY(csv.endsWith(QLatin1Char('\n')));
    BarChartWidget target;
    QString error;
    QVERIFY2(target.loadCsv(csv, &error), qPrintable(error));
    QCOMPARE(target.seriesNameList(), (QList<QString>{QStringLiteral("a,b"), QStringLiteral("say \"x\""),
                                                      QStringLiteral("  #hash"), QStringLiteral("two lines")}));
    QCOMPARE(target.seriesXList()[0], source.seriesXList()[0]);
    QCOMPARE(target.seriesYList()[0], source.seriesYList()[0]);
    QCOMPARE(target.mainSeriesMode(), BarChartWidget::Lines);  // Points load as Lines
    QCOMPARE(target.dataRange(), (Range{2.5e-9, 1234567, -1.25, 1e300}));

    // Bars with a fit overlay come back as two line series; bars alone as bars of width 1.
    BarChartWidget bars;
    bars.setBars({1, 2}, {3, 4}, 0.25);
    bars.setOverlaySeries({{1, 2}}, {{3, 4}}, {}, {}, BarChartWidget::Lines);
    QVERIFY(target.loadCsv(bars.toCsv(), nullptr));
    // With a second group present, "bars" is an ordinary name; it has its special meaning when it
    // is the single group in the file.
    QCOMPARE(target.seriesNameList(), (QList<QString>{QStringLiteral("bars"), QStringLiteral("overlay_1")}));
    bars.clearOverlaySeries();
    bars.setBars({1, 2}, {3, 4}, 0.25);
    QVERIFY(target.loadCsv(bars.toCsv(), nullptr));
    QCOMPARE(target.mainSeriesMode(), BarChartWidget::Bars);
    QCOMPARE(target.barWidthValue(), 1.0);
    // Unnamed series get numbered names.
    BarChartWidget unnamed;
    unnamed.setSeries({{1}, {2}}, {{1}, {2}}, {QStringLiteral("first")}, {}, BarChartWidget::Lines);
    // The number is the place in the list, not a count of unnamed series: the first one has a
    // name, so the second is series_2.
    QCOMPARE(unnamed.toCsv(), QStringLiteral("series,x,y\nfirst,1,1\nseries_2,2,2\n"));
}

// Every double a chart can hold comes back with the same bits: the extremes,
// signed zeros, subnormals, the infinities, the two NaNs arithmetic makes,
// and random bit patterns, as series and as bars.
void TestPlotFiles::csvDoublesRoundTripBitForBit() {
    using L = std::numeric_limits<double>;
    // Some of these need 17 digits, such as the double after 1, 1.0000000000000002. The last
    // literal, 2^53 + 1, has no double of its own and is stored as 9007199254740992.
    QList<double> values = {L::max(), -L::max(), L::min(), L::denorm_min(), -L::denorm_min(), 0.0, -0.0,
                            L::infinity(), -L::infinity(), L::quiet_NaN(), -L::quiet_NaN(), 0.1, 1.0 / 3.0,
                            std::nextafter(1.0, 2.0), 2.5e-9, 9007199254740993.0};
    std::mt19937_64 random(62);
    while (values.size() < 4000) {
        const double v = std::bit_cast<double>(random());
        if (!std::isnan(v))  // NaN payloads other than arithmetic's are not kept
            values << v;
    }
    // Pairs each value with a different one in most rows, so mixing up X and Y would be noticed.
    QList<double> reversed(values.rbegin(), values.rend());
    // Compares bit patterns because == is wrong in both directions here: NaN differs from itself,
    // while 0.0 equals -0.0.
    const auto bits = [](const QList<double> &list) {
        QList<std::uint64_t> out;
        for (const double v : list)
            out << std::bit_cast<std::uint64_t>(v);
        return out;
    };

    BarChartWidget source;
    source.setSeries({values}, {reversed}, {QStringLiteral("s")}, {}, BarChartWidget::Lines);
    BarChartWidget target;
    QString error;
    QVERIFY2(target.loadCsv(source.toCsv(), &error), qPrintable(error));
    QCOMPARE(bits(target.seriesXList()[0]), bits(values));
    QCOMPARE(bits(target.seriesYList()[0]), bits(reversed));

    BarChartWidget bars;
    // Bars come back through their own lists, so they are checked apart from the series.
    bars.setBars(values, reversed, 1.0);
    QVERIFY2(target.loadCsv(bars.toCsv(), &error), qPrintable(error));
    QCOMPARE(bits(target.barsXList()), bits(values));
    QCOMPARE(bits(target.barsYList()), bits(reversed));
}

// The counter tab's largest trace: four inputs of 3,600,000 points.
void TestPlotFiles::counterTraceExceedsCap() {
    QList<double> x(3'600'000), y(3'600'000);
    for (qsizetype i = 0; i < x.size(); ++i) {
        x[i] = double(i) * 1e-3;
        y[i] = double(i % 1000);
    }
    BarChartWidget chart;
    chart.setSeries({x, x, x, x}, {y, y, y, y}, {"Ch 1", "Ch 2", "Ch 3", "Ch 4"}, {}, BarChartWidget::Lines);
    QVERIFY(!chart.withinLoadLimits());
    const QByteArray bytes = chart.toBinary();  // saving is never refused
    // 14,400,000 points at 16 bytes each are 230,400,000 bytes; the fields around them make the
    // file larger than that.
    QVERIFY(bytes.size() > 14'400'000 * 16);
    BarChartWidget target;
    QString error;
    QVERIFY(!target.loadBinary(bytes, &error));
    QCOMPARE(error, kBinaryCap);
    // One input alone, 3,600,000 points, is under the cap: it is the sum over the four that
    // exceeds it.
    chart.setSeries({x}, {y}, {}, {}, BarChartWidget::Lines);
    QVERIFY(chart.withinLoadLimits());
}

// The largest text the caller passes, 256 MiB of line breaks: refused
// without a list of lines.
void TestPlotFiles::newlinesAreRefused() {
    // 268,435,456 characters, which QString holds in 512 MiB at two bytes each. A list with an
    // entry per line would come on top of that. Blank lines are skipped, so the text ends as one
    // without data.
    const QString text(256 * 1024 * 1024, QLatin1Char('\n'));
    BarChartWidget chart;
    QString error;
    QVERIFY(!chart.loadCsv(text, &error));
    QCOMPARE(error, QStringLiteral("The selected CSV file does not contain plot data."));
}

QTEST_MAIN(TestPlotFiles)
#include "test_plot_files.moc"
