#include "PlotDataFile.hpp"

#include <QCoreApplication>
#include <QDataStream>
#include <QHash>
#include <QIODevice>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qarn::zandrel::gui::plotfile {

namespace {

QString tr(const char *text) {
    return QCoreApplication::translate("BarChartWidget", text);
}

QString notPlotData() {
    return tr("The selected file is not QARN plot data.");
}
QString incomplete() {
    return tr("The QARN plot file is incomplete or unsupported.");
}
QString binaryListCap(const char *what) {
    return tr("The QARN plot file holds more than 100,000 %1; larger plots cannot be loaded.").arg(tr(what));
}
QString binaryPointCap() {
    return tr("The QARN plot file holds more than 5,000,000 points in its bars, series or overlays; "
              "larger plots cannot be loaded.");
}

constexpr char kMagic[7] = {'Q', 'A', 'R', 'N', 'P', 'L', 'T'};
constexpr qint32 kVersion = 1;
constexpr int kColorBytes = 11;

qsizetype totalSize(const QList<QList<double>> &lists) {
    qsizetype n = 0;
    for (const QList<double> &l : lists)
        n += l.size();
    return n;
}

// Reads the plot data file's fields from a byte array. Every count is held
// against the remaining bytes first (a count the file cannot hold means a
// truncated or forged file) and then against its cap, and only then is
// anything allocated. The first failure stops the reading.
class Reader {
public:
    enum class Failure { None, Incomplete, PointCap, ListCap };

    explicit Reader(const QByteArray &bytes)
        : p_(reinterpret_cast<const uchar *>(bytes.constData())), end_(p_ + bytes.size()) {}

    Failure failure() const { return failure_; }
    // The list whose count passed the list cap (Failure::ListCap).
    const char *overList() const { return overList_; }
    bool ok() const { return failure_ == Failure::None; }

    bool fail(Failure f = Failure::Incomplete) {
        if (failure_ == Failure::None)
            failure_ = f;
        return false;
    }

    qsizetype remaining() const { return end_ - p_; }

    bool skip(qsizetype n) {
        if (remaining() < n)
            return fail();
        p_ += n;
        return true;
    }

    bool u32(quint32 &v) {
        if (remaining() < 4)
            return fail();
        v = qFromLittleEndian<quint32>(p_);
        p_ += 4;
        return true;
    }

    bool i32(qint32 &v) {
        quint32 u = 0;
        if (!u32(u))
            return false;
        v = static_cast<qint32>(u);
        return true;
    }

    bool mode(int &v) {
        if (remaining() < 1)
            return fail();
        const quint8 m = *p_++;
        if (m > 2)
            return fail();
        v = m;
        return true;
    }

    bool f64(double &v) {
        if (remaining() < 8)
            return fail();
        v = std::bit_cast<double>(qFromLittleEndian<quint64>(p_));
        p_ += 8;
        return true;
    }

    // A count followed by `count` elements of at least `elementBytes` each.
    // Over `cap`: the failure `overCap`; for a list cap, `list` names the list.
    bool count(qsizetype &n, qsizetype elementBytes, qsizetype cap, Failure overCap = Failure::Incomplete,
               const char *list = nullptr) {
        quint32 c = 0;
        if (!u32(c))
            return false;
        if (static_cast<qsizetype>(c) > remaining() / elementBytes)
            return fail();
        if (static_cast<qsizetype>(c) > cap) {
            if (overCap == Failure::ListCap && failure_ == Failure::None)
                overList_ = list;
            return fail(overCap);
        }
        n = static_cast<qsizetype>(c);
        return true;
    }

    bool string(QString &s) {
        quint32 n = 0;
        if (!u32(n))
            return false;
        if (n == 0xFFFFFFFFu) {
            s = QString();
            return true;
        }
        if (n % 2 != 0 || static_cast<qsizetype>(n) > remaining())
            return fail();
        const qsizetype units = static_cast<qsizetype>(n / 2);
        if (units == 0) {
            s = QStringLiteral("");  // empty, not null: it is written back as count 0
            return true;
        }
        s = QString(units, Qt::Uninitialized);
        QChar *out = s.data();
        for (qsizetype i = 0; i < units; ++i)
            out[i] = QChar(qFromLittleEndian<quint16>(p_ + 2 * i));
        p_ += n;
        return true;
    }

    bool doubles(QList<double> &list, qsizetype cap, Failure overCap, const char *what = nullptr) {
        qsizetype n = 0;
        if (!count(n, 8, cap, overCap, what))
            return false;
        list.resize(n);
        double *out = list.data();
        for (qsizetype i = 0; i < n; ++i)
            out[i] = std::bit_cast<double>(qFromLittleEndian<quint64>(p_ + 8 * i));
        p_ += 8 * n;
        return true;
    }

    // A list of lists; `pointBudget` is what the inner lists may still hold
    // together (the point cap), or -1 for no cap beyond the file's size.
    bool doubleLists(QList<QList<double>> &lists, qsizetype listCap, qsizetype pointBudget) {
        qsizetype n = 0;
        if (!count(n, 4, listCap, Failure::ListCap, QT_TRANSLATE_NOOP("BarChartWidget", "series and overlays")))
            return false;
        lists.resize(n);
        for (QList<double> &inner : lists) {
            const qsizetype cap = pointBudget < 0 ? kMaxPoints * 64 : pointBudget;
            if (!doubles(inner, cap, Failure::PointCap))
                return false;
            if (pointBudget >= 0)
                pointBudget -= inner.size();
        }
        return true;
    }

    bool strings(QList<QString> &list, const char *what) {
        qsizetype n = 0;
        if (!count(n, 4, kMaxLists, Failure::ListCap, what))
            return false;
        list.resize(n);
        for (QString &s : list)
            if (!string(s))
                return false;
        return true;
    }

    bool colors(QList<QColor> &list, const char *what) {
        qsizetype n = 0;
        if (!count(n, kColorBytes, kMaxLists, Failure::ListCap, what))
            return false;
        list.resize(n);
        for (QColor &c : list) {
            // The colour specs Qt writes: 0 invalid, 1 RGB, 2 HSV, 3 CMYK,
            // 4 HSL, 5 extended RGB. The components go through Qt's own
            // reader, which knows each spec's layout.
            const qint8 spec = static_cast<qint8>(*p_);
            if (spec < 0 || spec > 5)
                return fail();
            QByteArray chunk = QByteArray::fromRawData(reinterpret_cast<const char *>(p_), kColorBytes);
            QDataStream in(chunk);
            in.setVersion(QDataStream::Qt_6_0);
            in.setByteOrder(QDataStream::LittleEndian);
            in >> c;
            if (in.status() != QDataStream::Ok)
                return fail();
            p_ += kColorBytes;
        }
        return true;
    }

private:
    const uchar *p_;
    const uchar *end_;
    Failure failure_ = Failure::None;
    const char *overList_ = "";
};

// Plot CSV name: line breaks become blanks (the reader splits lines before
// it looks at quotes); a name holding a comma or a double quote, or whose
// first non-blank character is "#" (which would make its rows comments), is
// quoted with inner quotes doubled. Other names are written as they are.
QString csvName(QString name) {
    for (QChar &c : name)
        if (c == u'\n' || c == u'\r')
            c = u' ';
    const QStringView trimmed = QStringView(name).trimmed();
    const bool quote = name.contains(u',') || name.contains(u'"') || trimmed.startsWith(u'#');
    if (!quote)
        return name;
    name.replace(u'"', QStringLiteral("\"\""));
    return u'"' + name + u'"';
}

// A trimmed field as a number. A plain ASCII number goes through
// std::from_chars, which reads back exactly the double toCsv wrote (the
// shortest text of it, "inf", "-inf", "nan" and "-nan" included); whatever
// from_chars does not take whole (a "+" sign, out of range, anything else)
// is left to Qt's own parser (C locale, "." only), so files of other
// programs still load.
double toNumber(QStringView field, bool *ok) {
    char buf[64];
    const qsizetype n = field.size();
    if (n > 0 && n < qsizetype(sizeof buf)) {
        bool ascii = true;
        for (qsizetype i = 0; i < n && ascii; ++i) {
            const char16_t c = field[i].unicode();
            ascii = c < 0x80;
            buf[i] = static_cast<char>(c);
        }
        if (ascii) {
            double d = 0.0;
            const auto r = std::from_chars(buf, buf + n, d);
            if (r.ec == std::errc() && r.ptr == buf + n) {
                *ok = true;
                return d;
            }
        }
    }
    return field.toDouble(ok);
}

// The shortest text that reads back as the same double (every finite
// value, the largest included, and the infinities and NaNs a chart may hold).
void appendNumber(QString &out, double v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out += QLatin1String(buf, static_cast<int>(r.ptr - buf));
}

}  // namespace

bool withinLoadLimits(const PlotData &d) {
    return d.barsX.size() <= kMaxPoints && d.barsY.size() <= kMaxPoints && totalSize(d.seriesX) <= kMaxPoints &&
           totalSize(d.overlayX) <= kMaxPoints && d.seriesX.size() + d.overlayX.size() <= kMaxLists &&
           d.seriesY.size() + d.overlayY.size() <= kMaxLists && d.seriesNames.size() <= kMaxLists &&
           d.seriesColors.size() <= kMaxLists && d.overlayNames.size() <= kMaxLists &&
           d.overlayColors.size() <= kMaxLists && d.statLines.size() <= kMaxLists &&
           d.statColors.size() <= kMaxLists && d.markerValues.size() <= kMaxLists &&
           d.markerLabels.size() <= kMaxLists && d.markerColors.size() <= kMaxLists;
}

namespace {

// The bytes Qt's data stream (version Qt_6_0, little-endian, double
// precision) writes for these fields, appended directly: a data stream
// writes one number at a time, which made saving millions of points slow.
// Colours, eleven bytes each and few, still go through the data stream.
class Writer {
public:
    explicit Writer(qsizetype reserve) { bytes_.reserve(reserve); }

    void raw(const char *data, qsizetype n) { bytes_.append(data, n); }
    void u32(quint32 v) {
        char buf[4];
        qToLittleEndian(v, buf);
        bytes_.append(buf, 4);
    }
    void i8(int v) { bytes_.append(static_cast<char>(static_cast<qint8>(v))); }
    void f64(double v) {
        char buf[8];
        qToLittleEndian(std::bit_cast<quint64>(v), buf);
        bytes_.append(buf, 8);
    }
    void string(const QString &s) {
        if (s.isNull()) {
            u32(0xFFFFFFFFu);
            return;
        }
        u32(static_cast<quint32>(s.size() * 2));
        for (QChar c : s) {
            char buf[2];
            qToLittleEndian(c.unicode(), buf);
            bytes_.append(buf, 2);
        }
    }
    void doubles(const QList<double> &list) {
        u32(static_cast<quint32>(list.size()));
        const qsizetype at = bytes_.size();
        bytes_.resize(at + 8 * list.size());
        char *out = bytes_.data() + at;
        for (qsizetype i = 0; i < list.size(); ++i)
            qToLittleEndian(std::bit_cast<quint64>(list[i]), out + 8 * i);
    }
    void doubleLists(const QList<QList<double>> &lists) {
        u32(static_cast<quint32>(lists.size()));
        for (const QList<double> &l : lists)
            doubles(l);
    }
    void strings(const QList<QString> &list) {
        u32(static_cast<quint32>(list.size()));
        for (const QString &s : list)
            string(s);
    }
    void colors(const QList<QColor> &list) {
        u32(static_cast<quint32>(list.size()));
        for (const QColor &c : list) {
            QByteArray chunk;
            QDataStream out(&chunk, QIODevice::WriteOnly);
            out.setVersion(QDataStream::Qt_6_0);
            out.setByteOrder(QDataStream::LittleEndian);
            out << c;
            bytes_.append(chunk);
        }
    }
    QByteArray take() { return std::move(bytes_); }

private:
    QByteArray bytes_;
};

}  // namespace

QByteArray toBinary(const PlotData &d) {
    const qsizetype points = d.barsX.size() + d.barsY.size() + totalSize(d.seriesX) + totalSize(d.seriesY) +
                             totalSize(d.overlayX) + totalSize(d.overlayY);
    Writer w(points * 8 + 4096);
    w.raw(kMagic, sizeof kMagic);
    w.u32(static_cast<quint32>(kVersion));
    w.string(d.xLabel);
    w.string(d.yLabel);
    w.i8(d.seriesMode);
    w.f64(d.barWidth);
    w.doubles(d.barsX);
    w.doubles(d.barsY);
    w.doubleLists(d.seriesX);
    w.doubleLists(d.seriesY);
    w.strings(d.seriesNames);
    w.colors(d.seriesColors);
    w.i8(d.overlayMode);
    w.doubleLists(d.overlayX);
    w.doubleLists(d.overlayY);
    w.strings(d.overlayNames);
    w.colors(d.overlayColors);
    w.strings(d.statLines);
    w.colors(d.statColors);
    w.doubles(d.markerValues);
    w.strings(d.markerLabels);
    w.colors(d.markerColors);
    return w.take();
}

bool fromBinary(const QByteArray &bytes, PlotData &out, QString *error) {
    auto failWith = [&](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (bytes.size() < qsizetype(sizeof kMagic) || std::memcmp(bytes.constData(), kMagic, sizeof kMagic) != 0)
        return failWith(notPlotData());

    Reader r(bytes);
    PlotData d;
    qint32 version = 0;
    r.skip(sizeof kMagic);
    qsizetype barCount = 0;
    // Fields in file order; each step runs only while all before it passed.
    const bool read =
        r.i32(version) && (version == kVersion || r.fail()) && r.string(d.xLabel) && r.string(d.yLabel) &&
        r.mode(d.seriesMode) && r.f64(d.barWidth) &&
        r.doubles(d.barsX, kMaxPoints, Reader::Failure::PointCap) && ((barCount = d.barsX.size()), true) &&
        r.doubles(d.barsY, kMaxPoints * 64, Reader::Failure::Incomplete) &&
        (d.barsY.size() == barCount || r.fail()) &&
        r.doubleLists(d.seriesX, kMaxLists, kMaxPoints) &&
        r.doubleLists(d.seriesY, kMaxLists, -1) && (d.seriesY.size() == d.seriesX.size() || r.fail()) &&
        r.strings(d.seriesNames, QT_TRANSLATE_NOOP("BarChartWidget", "series names")) &&
        r.colors(d.seriesColors, QT_TRANSLATE_NOOP("BarChartWidget", "series colours")) && r.mode(d.overlayMode) &&
        r.doubleLists(d.overlayX, kMaxLists - d.seriesX.size(), kMaxPoints) &&
        r.doubleLists(d.overlayY, kMaxLists - d.seriesX.size(), -1) &&
        (d.overlayY.size() == d.overlayX.size() || r.fail()) &&
        r.strings(d.overlayNames, QT_TRANSLATE_NOOP("BarChartWidget", "overlay names")) &&
        r.colors(d.overlayColors, QT_TRANSLATE_NOOP("BarChartWidget", "overlay colours")) &&
        r.strings(d.statLines, QT_TRANSLATE_NOOP("BarChartWidget", "statistics lines")) &&
        r.colors(d.statColors, QT_TRANSLATE_NOOP("BarChartWidget", "statistics colours")) &&
        r.doubles(d.markerValues, kMaxLists, Reader::Failure::ListCap, QT_TRANSLATE_NOOP("BarChartWidget", "markers")) &&
        r.strings(d.markerLabels, QT_TRANSLATE_NOOP("BarChartWidget", "marker labels")) &&
        r.colors(d.markerColors, QT_TRANSLATE_NOOP("BarChartWidget", "marker colours"));
    if (!read) {
        switch (r.failure()) {
        case Reader::Failure::PointCap:
            return failWith(binaryPointCap());
        case Reader::Failure::ListCap:
            return failWith(binaryListCap(r.overList()));
        default:
            return failWith(incomplete());
        }
    }
    // Bytes after the last field are not looked at.
    for (qsizetype i = 0; i < d.seriesX.size(); ++i)
        if (d.seriesX[i].size() != d.seriesY[i].size())
            return failWith(tr("The QARN plot file contains mismatched series."));
    for (qsizetype i = 0; i < d.overlayX.size(); ++i)
        if (d.overlayX[i].size() != d.overlayY[i].size())
            return failWith(tr("The QARN plot file contains mismatched overlay series."));
    out = std::move(d);
    return true;
}

QString toCsv(const PlotData &d) {
    QString out = QStringLiteral("series,x,y\n");
    auto row = [&](const QString &name, double x, double y) {
        out += name;
        out += u',';
        appendNumber(out, x);
        out += u',';
        appendNumber(out, y);
        out += u'\n';
    };
    if (d.seriesMode != 0) {
        const qsizetype count = std::min(d.seriesX.size(), d.seriesY.size());
        for (qsizetype i = 0; i < count; ++i) {
            const QString name = csvName(i < d.seriesNames.size() ? d.seriesNames[i]
                                                                   : QStringLiteral("series_%1").arg(i + 1));
            const qsizetype n = std::min(d.seriesX[i].size(), d.seriesY[i].size());
            for (qsizetype j = 0; j < n; ++j)
                row(name, d.seriesX[i][j], d.seriesY[i][j]);
        }
    } else {
        const QString name = QStringLiteral("bars");
        const qsizetype n = std::min(d.barsX.size(), d.barsY.size());
        for (qsizetype j = 0; j < n; ++j)
            row(name, d.barsX[j], d.barsY[j]);
    }
    const qsizetype count = std::min(d.overlayX.size(), d.overlayY.size());
    for (qsizetype i = 0; i < count; ++i) {
        const QString name = csvName(i < d.overlayNames.size() ? d.overlayNames[i]
                                                                : QStringLiteral("overlay_%1").arg(i + 1));
        const qsizetype n = std::min(d.overlayX[i].size(), d.overlayY[i].size());
        for (qsizetype j = 0; j < n; ++j)
            row(name, d.overlayX[i][j], d.overlayY[i][j]);
    }
    return out;
}

bool fromCsv(QStringView text, PlotCsvGroups &out, QString *error) {
    auto failWith = [&](const QString &message) {
        if (error)
            *error = message;
        return false;
    };
    auto atLine = [](const char *message, qsizetype line) {
        return tr(message).arg(line);
    };

    PlotCsvGroups groups;
    QHash<QString, qsizetype> index;
    qsizetype lastGroup = -1;
    QList<double> *groupX = nullptr;
    QList<double> *groupY = nullptr;
    qsizetype points = 0;
    bool headerSeen = false;

    // One line at a time, as views into the text: no list of lines, so a
    // text of nothing but line breaks costs no memory.
    const qsizetype size = text.size();
    qsizetype pos = 0;
    qsizetype lineNo = 0;
    QString owned[3];
    while (true) {
        // Blank lines cost one pass over their characters (a file of
        // nothing but line breaks is refused in a fraction of a second).
        for (qsizetype p = pos; p < size; ++p) {
            const char16_t c = text[p].unicode();
            if (c == u'\n') {
                pos = p + 1;
                ++lineNo;
            } else if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\v' && c != u'\f') {
                break;
            }
        }
        qsizetype nl = text.indexOf(u'\n', pos);
        const bool lastLine = nl < 0;
        if (lastLine)
            nl = size;
        const QStringView line = text.sliced(pos, nl - pos);
        pos = nl + 1;
        ++lineNo;

        const QStringView trimmed = line.trimmed();
        if (!trimmed.isEmpty() && !trimmed.startsWith(u'#')) {
            // Split into fields. Unquoted fields stay views into the line;
            // a field with quotes is collected into `owned`.
            QStringView fields[3];
            bool isOwned[3] = {false, false, false};
            qsizetype fieldCount = 0;
            qsizetype i = 0;
            const qsizetype n = line.size();
            bool quotingError = false;
            while (true) {
                const qsizetype start = i;
                QString *collect = nullptr;
                QString scratch;
                if (fieldCount < 3) {
                    owned[fieldCount].clear();
                    collect = &owned[fieldCount];
                } else {
                    collect = &scratch;
                }
                bool usedQuotes = false;
                bool empty = true;  // nothing collected yet in this field
                while (i < n && line[i] != u',') {
                    const QChar c = line[i];
                    if (c == u'"') {
                        if (!empty) {
                            quotingError = true;
                            break;
                        }
                        // Quoted part: "" is one quote, a single " closes.
                        if (!usedQuotes)
                            collect->append(line.sliced(start, i - start));
                        usedQuotes = true;
                        ++i;
                        bool closed = false;
                        while (i < n) {
                            if (line[i] == u'"') {
                                if (i + 1 < n && line[i + 1] == u'"') {
                                    collect->append(u'"');
                                    i += 2;
                                    continue;
                                }
                                ++i;
                                closed = true;
                                break;
                            }
                            collect->append(line[i]);
                            ++i;
                        }
                        if (!closed) {
                            quotingError = true;
                            break;
                        }
                        empty = collect->isEmpty();
                        continue;
                    }
                    if (usedQuotes)
                        collect->append(c);
                    empty = false;
                    ++i;
                }
                if (quotingError)
                    break;
                if (fieldCount < 3) {
                    isOwned[fieldCount] = usedQuotes;
                    if (!usedQuotes)
                        fields[fieldCount] = line.sliced(start, i - start);
                }
                ++fieldCount;
                if (i >= n)
                    break;
                ++i;  // the comma
            }
            if (quotingError)
                return failWith(atLine("Invalid CSV quoting on line %1.", lineNo));
            for (int f = 0; f < 3 && f < fieldCount; ++f)
                if (isOwned[f])
                    fields[f] = owned[f];

            const QStringView xField = fieldCount == 3 ? fields[1].trimmed() : QStringView();
            const QStringView yField = fieldCount == 3 ? fields[2].trimmed() : QStringView();
            if (fieldCount == 3 && xField.size() == 1 && yField.size() == 1 &&
                fields[0].trimmed().compare(u"series", Qt::CaseInsensitive) == 0 &&
                xField.compare(u"x", Qt::CaseInsensitive) == 0 && yField.compare(u"y", Qt::CaseInsensitive) == 0) {
                headerSeen = true;
            } else {
                if (!headerSeen || fieldCount != 3)
                    return failWith(atLine("Expected plot CSV columns series, x, y on line %1.", lineNo));
                bool okX = false, okY = false;
                const double x = toNumber(xField, &okX);
                const double y = toNumber(yField, &okY);
                if (!okX || !okY)
                    return failWith(atLine("Invalid numeric value on line %1.", lineNo));
                // Rows of one series usually follow each other: the last
                // group is tried before the hash.
                if (lastGroup < 0 || QStringView(groups.names[lastGroup]) != fields[0]) {
                    const QString name = fields[0].toString();
                    auto it = index.constFind(name);
                    if (it == index.constEnd()) {
                        if (groups.names.size() >= kMaxLists)
                            return failWith(tr("Plot file contains more than 100,000 series; larger plots "
                                               "cannot be loaded."));
                        lastGroup = groups.names.size();
                        index.insert(name, lastGroup);
                        groups.names.append(name);
                        groups.x.append(QList<double>());
                        groups.y.append(QList<double>());
                    } else {
                        lastGroup = it.value();
                    }
                    // Adding a group may move the lists; take them again.
                    groupX = &groups.x[lastGroup];
                    groupY = &groups.y[lastGroup];
                }
                if (++points > kMaxPoints)
                    return failWith(tr("Plot file contains more than 5,000,000 points; larger plots cannot be "
                                       "loaded."));
                groupX->append(x);
                groupY->append(y);
            }
        }
        if (lastLine)
            break;
    }
    if (!headerSeen || points == 0)
        return failWith(tr("The selected CSV file does not contain plot data."));
    out = std::move(groups);
    return true;
}

}  // namespace qarn::zandrel::gui::plotfile
