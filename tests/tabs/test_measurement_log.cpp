// The measurement log on its own: file names, both formats, parts, limits and
// the write failures, driven through a plain host with an injected clock. The
// log writes on its own thread (std::thread, std::mutex); nothing here runs an
// event loop or another thread of Qt's (GoogleTest, not QtTest, whose watchdog
// thread TSan cannot follow), so this program also runs under ThreadSanitizer.

#include "MeasurementLog.hpp"
#include "qarnlog_reader.hpp"
#include "support/file_size_limit.hpp"
#include "tab_fixture.hpp"

#include <QJsonDocument>
#include <QJsonObject>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Readable failure messages for Qt's texts.
void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
void PrintTo(const QByteArray& b, std::ostream* os) { *os << '"' << b.toStdString() << '"'; }

using namespace qarn::zandrel::gui;
using namespace tabs_test;

namespace {

class TestHost : public MeasurementLogHost {
public:
    explicit TestHost(const FakeClock& clock) : clock_(clock) {}

    QString directory;
    int format = 0;
    int rotate = 0;
    int maxDuration = 0;
    QString stem = QStringLiteral("Counter");
    MeasurementLogHeader header{QStringLiteral("Counter"), {}, {}, {}, {}, QByteArray("{\"gate\":1}"),
                                {QStringLiteral("time_s"), QStringLiteral("ch1")}};
    bool hasPlot = true;
    QByteArray plotCsv = "series,x,y\nbars,1,2\n";
    QByteArray plotBinary = QByteArray("QARNPLT\x01\x00\x00\x00", 11);
    std::function<void()> beforeSnapshot;  // runs on the writer thread
    int stateChanges = 0;
    QStringList failures;
    std::atomic<int> writerFailures{0};

    QString logDirectory() const override { return directory; }
    int logFormat() const override { return format; }
    int logRotateSeconds() const override { return rotate; }
    int logMaximumDurationSeconds() const override { return maxDuration; }
    QString logPartPath(const QString& dir, const QString& ext, int index) const override {
        return MeasurementLog::makeFilePath(clock_.now(), dir, stem, header.serial, ext, QStringLiteral("csv"), index);
    }
    MeasurementLogHeader logHeader() const override { return header; }
    bool logHasPlot() const override { return hasPlot; }
    std::function<QByteArray()> logPlotSnapshot(bool binary) const override {
        const QByteArray data = binary ? plotBinary : plotCsv;
        auto before = beforeSnapshot;
        return [data, before] {
            if (before) before();
            return data;
        };
    }
    void logStateChanged() override { ++stateChanges; }
    void logFailed(const QString& message) override { failures << message; }
    void logWriterFailed() override { writerFailures.fetch_add(1); }

private:
    const FakeClock& clock_;
};

QList<QByteArray> lines(const QByteArray& text) {
    QList<QByteArray> out = text.split('\n');
    if (!out.isEmpty() && out.last().isEmpty()) out.removeLast();
    return out;
}

}  // namespace

class MeasurementLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        tmp = new QTemporaryDir;
        clock = new FakeClock;
        host = new TestHost(*clock);
        host->directory = tmp->path();
        log = new MeasurementLog(*host, clock);
    }
    void TearDown() override {
        delete log;
        delete host;
        delete clock;
        delete tmp;
    }

    QString startAndStop(const std::function<void()>& body) {
        QString error;
        if (!log->start(&error)) return QString();
        const QString path = log->filePath();
        body();
        log->stop();
        log->waitForWriter();
        return path;
    }

    QTemporaryDir* tmp = nullptr;
    FakeClock* clock = nullptr;
    TestHost* host = nullptr;
    MeasurementLog* log = nullptr;
};

TEST(MeasurementLogCsvLine, Table) {
    struct Case {
        const char* name;
        QList<QString> fields;
        QString line;
    };
    const Case cases[] = {
        {"empty list", {}, ""},
        {"plain", {"a", "1.5", ""}, "a,1.5,"},
        {"comma", {"a,b", "c"}, "\"a,b\",c"},
        {"double quote", {"say \"hi\""}, "\"say \"\"hi\"\"\""},
        {"line feed", {"a\nb"}, "\"a\nb\""},
        {"carriage return", {"a\rb", "x"}, "\"a\rb\",x"},
        {"spaces only", {"   ", " a "}, "   , a "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MeasurementLog::csvLine(c.fields), c.line);
    }
}

TEST_F(MeasurementLogTest, FilePathTable) {
    struct Case {
        const char* name;
        QString stem, serial, extension, fallback;
        int part;
        QString file;
    };
    const Case cases[] = {
        {"serial with blank and slash", "Counter", "AB 12/3", "csv", "csv", 0, "20260304_050607_counter_AB_12_3.csv"},
        {"no serial", "Counter", "", "csv", "csv", 0, "20260304_050607_counter.csv"},
        {"serial keeps _ and -", "Counter", " x_y-Z ", "csv", "csv", 0, "20260304_050607_counter_x_y-Z.csv"},
        {"part 1", "Counter", "AB 12/3", "csv", "csv", 1, "20260304_050607_counter_AB_12_3_part001.csv"},
        {"part 1000", "Counter", "", "qarnlog", "csv", 1000, "20260304_050607_counter_part1000.qarnlog"},
        {"empty extension takes the tab's", "Time tags", "", "", " QNTime ", 0, "20260304_050607_time_tags.qntime"},
        {"odd extension", "Counter", "", " .Q-N time! ", "csv", 0, "20260304_050607_counter.qntime"},
        {"extension of punctuation", "Counter", "", "...", "csv", 0, "20260304_050607_counter.csv"},
        {"both extensions empty", "Counter", "", "", "", 0, "20260304_050607_counter.csv"},
        {"stem of punctuation", "?!/ --", "", "csv", "csv", 0, "20260304_050607_measurement.csv"},
        {"stem runs and ends", "  _Multi  correlation__ ", "", "csv", "csv", 0, "20260304_050607_multi_correlation.csv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MeasurementLog::makeFilePath(clock->now(), QStringLiteral("/logs/here"), c.stem, c.serial, c.extension,
                                               c.fallback, c.part),
                  QStringLiteral("/logs/here/") + c.file);
    }
}

// Lines 1 to 9, rows, a snapshot, appended text and the footer, whole.
class MeasurementLogCsvTest : public MeasurementLogTest, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(MeasurementLogCsvTest, WholeFile) {
    const bool context = std::get<0>(GetParam());
    const bool csvHeader = std::get<1>(GetParam());
    if (context) {
        host->header.device = QStringLiteral("FT232H");
        host->header.serial = QStringLiteral("AB 12/3");
        host->header.source = QStringLiteral("Internal 1 MHz");
        host->header.transport = QStringLiteral("USB FIFO");
    }
    if (!csvHeader) host->header.csvHeader.clear();
    const QString path = startAndStop([&] {
        log->appendRow({"0.001000000", "12"}, true);
        clock->advance(1500);
        log->appendSnapshot();
        log->appendRow({"a,b", ""}, false);
        log->appendText(QStringLiteral("raw\n"), true);
        clock->advance(250);
    });
    ASSERT_TRUE(!path.isEmpty());
    const QString device = context ? "FT232H" : "(unknown)";
    const QString serial = context ? "AB 12/3" : "(unknown)";
    const QString source = context ? "Internal 1 MHz" : "(unknown)";
    const QString transport = context ? "USB FIFO" : "(unknown)";
    const QString expected = QStringLiteral(
        "# QARN Timing measurement log\n"
        "# Experiment: Counter\n"
        "# Started: 2026-03-04T05:06:07.089\n") +
                             "# Device: " + device + "\n# Serial: " + serial + "\n# Source: " + source +
                             "\n# Stream transport: " + transport + "\n" +
                             "# Settings JSON: {\"gate\":1}\n" + (csvHeader ? "time_s,ch1\n" : "\n") +
                             "0.001000000,12\n"
                             "# Plot snapshot: 2026-03-04T05:06:08.589\n"
                             "series,x,y\nbars,1,2\n"
                             "\"a,b\",\n"
                             "raw\n"
                             "# Stopped: 2026-03-04T05:06:08.839\n";
    ASSERT_EQ(QString::fromUtf8(readAll(path)), expected);
    const QString serialPart = context ? "_AB_12_3" : "";
    ASSERT_EQ(QFileInfo(path).fileName(), "20260304_050607_counter" + serialPart + ".csv");
}

INSTANTIATE_TEST_SUITE_P(ContextAndHeader, MeasurementLogCsvTest,
                         ::testing::Values(std::make_tuple(true, true), std::make_tuple(false, false)));

// The binary header and records; texts of a context never set are null.
class MeasurementLogBinaryTest : public MeasurementLogTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MeasurementLogBinaryTest, HeaderAndRecords) {
    const bool context = GetParam();
    host->format = 1;
    if (context) {
        host->header.device = QStringLiteral("Dev");
        host->header.serial = QStringLiteral("S1");
        host->header.source = QString(QLatin1String(""));  // set, but empty: not null
        host->header.transport = QStringLiteral("UART");
    }
    const QString path = startAndStop([&] {
        log->appendRow({"1", "two"}, true);
        log->appendRow({}, true);  // must not look like the end marker
        log->appendRows({{"3"}, {"4", "5", "6"}}, true);
        log->appendText(QStringLiteral("note"), true);
        clock->advance(1000);
        log->appendSnapshot();
        log->appendRow({"7"}, true);
    });
    ASSERT_TRUE(path.endsWith(".qarnlog"));
    const QByteArray bytes = readAll(path);
    const QarnLog f = readQarnLog(bytes);
    ASSERT_TRUE(f.ok) << qPrintable(f.error);
    ASSERT_EQ(f.experiment, "Counter");
    ASSERT_EQ(f.started, "2026-03-04T05:06:07.089");
    ASSERT_EQ(f.settings, QByteArray("{\"gate\":1}"));
    ASSERT_EQ(f.header, (QList<QString>{"time_s", "ch1"}));
    if (context) {
        ASSERT_EQ(f.device, "Dev");
        ASSERT_EQ(f.serial, "S1");
        ASSERT_TRUE(!f.source.isNull() && f.source.isEmpty());
        ASSERT_EQ(f.transport, "UART");
    } else {
        ASSERT_TRUE(f.device.isNull() && f.serial.isNull() && f.source.isNull() && f.transport.isNull());
        // The null text is the count 0xFFFFFFFF right after "started".
        const int at = 7 + 4 + 4 + 2 * 7 + 4 + 2 * 23;
        ASSERT_EQ(bytes.mid(at, 4), QByteArray("\xFF\xFF\xFF\xFF"));
    }
    ASSERT_TRUE(f.ended);
    ASSERT_EQ(f.trailingBytes, 0);
    ASSERT_EQ(f.records.size(), 7);
    ASSERT_EQ(f.records[0].fields, (QList<QString>{"1", "two"}));
    ASSERT_EQ(f.records[1].n, 1);
    ASSERT_EQ(f.records[1].fields, (QList<QString>{""}));
    ASSERT_EQ(f.records[2].fields, (QList<QString>{"3"}));
    ASSERT_EQ(f.records[3].fields, (QList<QString>{"4", "5", "6"}));
    ASSERT_EQ(f.records[4].fields, (QList<QString>{"note"}));
    ASSERT_EQ(f.records[5].n, -1);
    ASSERT_EQ(f.records[5].time, "2026-03-04T05:06:08.089");
    ASSERT_EQ(f.records[5].plot, host->plotBinary);
    ASSERT_EQ(f.records[6].fields, (QList<QString>{"7"}));
}

INSTANTIATE_TEST_SUITE_P(Context, MeasurementLogBinaryTest, ::testing::Bool());

// A new part after the rotation time: own stamp, _part001, own header;
// the first part ends with its footer.
TEST_F(MeasurementLogTest, Rotation) {
    host->rotate = 10;
    host->header.serial = QStringLiteral("AB 12/3");
    QString error;
    ASSERT_TRUE(log->start(&error));
    const QString first = log->filePath();
    log->appendRow({"early"}, true);
    clock->advance(9999);
    log->appendRow({"still first"}, true);
    ASSERT_EQ(log->filePath(), first);
    clock->advance(1);
    log->appendRow({"late"}, true);
    const QString second = log->filePath();
    ASSERT_EQ(QFileInfo(second).fileName(), "20260304_050617_counter_AB_12_3_part001.csv");
    ASSERT_EQ(log->partIndex(), 1);
    log->stop();
    log->waitForWriter();
    const QList<QByteArray> a = lines(readAll(first));
    ASSERT_EQ(a.mid(9), (QList<QByteArray>{"early", "still first", "# Stopped: 2026-03-04T05:06:17.089"}));
    const QList<QByteArray> b = lines(readAll(second));
    ASSERT_EQ(b.value(2), "# Started: 2026-03-04T05:06:17.089");
    ASSERT_EQ(b.mid(9), (QList<QByteArray>{"late", "# Stopped: 2026-03-04T05:06:17.089"}));
}

// The first write at the limit ends the log instead of being written; a
// rotation of 0 keeps one file however long the log runs.
TEST_F(MeasurementLogTest, DurationLimit) {
    host->maxDuration = 10;
    QString error;
    ASSERT_TRUE(log->start(&error));
    const QString path = log->filePath();
    clock->advance(9999);
    log->appendRow({"in time"}, true);
    clock->advance(1);
    log->appendRows({}, true);  // an empty list writes and checks nothing
    ASSERT_TRUE(log->isLogging());
    const int changes = host->stateChanges;
    log->appendRow({"too late"}, true);
    ASSERT_TRUE(!log->isLogging());
    ASSERT_TRUE(log->filePath().isEmpty());
    ASSERT_EQ(host->stateChanges, changes + 1);
    log->appendRow({"after"}, true);
    log->waitForWriter();
    ASSERT_EQ(lines(readAll(path)).mid(9),
             (QList<QByteArray>{"in time", "# Stopped: 2026-03-04T05:06:17.089"}));
    ASSERT_EQ(filesIn(tmp->path()).size(), 1);
    ASSERT_TRUE(host->failures.isEmpty());
}

TEST_F(MeasurementLogTest, SecondStopWritesNothing) {
    QString error;
    ASSERT_TRUE(log->start(&error));
    const QString path = log->filePath();
    log->stop();
    log->waitForWriter();
    const QByteArray once = readAll(path);
    log->stop();
    log->appendRow({"x"}, true);
    log->waitForWriter();
    ASSERT_EQ(readAll(path), once);
    ASSERT_EQ(once.count("# Stopped:"), 1);
}

// Starting again while a log runs ends the first one (footer) and begins
// anew at part index 0; a restart within the same second keeps both
// files, the second one numbered.
TEST_F(MeasurementLogTest, RestartKeepsEarlierLog) {
    host->rotate = 1;
    QString error;
    ASSERT_TRUE(log->start(&error));
    const QString first = log->filePath();
    log->appendRow({"one"}, true);
    ASSERT_TRUE(log->start(&error));  // same second, still running
    const QString second = log->filePath();
    ASSERT_EQ(log->partIndex(), 0);
    log->appendRow({"two"}, true);
    log->stop();
    ASSERT_TRUE(log->start(&error));  // stopped and started again in the same second
    const QString third = log->filePath();
    log->appendRow({"three"}, true);
    log->stop();
    log->waitForWriter();
    ASSERT_EQ(QFileInfo(first).fileName(), "20260304_050607_counter.csv");
    ASSERT_EQ(QFileInfo(second).fileName(), "20260304_050607_counter-2.csv");
    ASSERT_EQ(QFileInfo(third).fileName(), "20260304_050607_counter-3.csv");
    const QList<QByteArray> expected[] = {{"one"}, {"two"}, {"three"}};
    const QString paths[] = {first, second, third};
    for (int i = 0; i < 3; ++i) {
        const QList<QByteArray> l = lines(readAll(paths[i]));
        ASSERT_EQ(l.mid(9, 1), expected[i]);
        ASSERT_TRUE(l.last().startsWith("# Stopped: "));
    }
}

// Rows, snapshots and the footer follow the open part's format; the new
// format applies from the next part.
TEST_F(MeasurementLogTest, FormatChangeMidLog) {
    host->rotate = 5;
    QString error;
    ASSERT_TRUE(log->start(&error));
    const QString csvPath = log->filePath();
    host->format = 1;
    log->appendRow({"csv row"}, true);
    log->appendSnapshot();
    log->waitForWriter();  // the snapshot is written before the next one is asked for
    clock->advance(5000);
    log->appendRow({"binary row"}, true);
    const QString binPath = log->filePath();
    ASSERT_TRUE(binPath.endsWith("_part001.qarnlog"));
    host->format = 0;
    log->appendSnapshot();
    log->stop();
    log->waitForWriter();
    const QList<QByteArray> c = lines(readAll(csvPath));
    ASSERT_EQ(c.mid(9), (QList<QByteArray>{"csv row", "# Plot snapshot: 2026-03-04T05:06:07.089", "series,x,y",
                                          "bars,1,2", "# Stopped: 2026-03-04T05:06:12.089"}));
    const QarnLog b = readQarnLog(readAll(binPath));
    ASSERT_TRUE(b.ok) << qPrintable(b.error);
    ASSERT_TRUE(b.ended);
    ASSERT_EQ(b.records.size(), 2);
    ASSERT_EQ(b.records[0].fields, (QList<QString>{"binary row"}));
    ASSERT_EQ(b.records[1].plot, host->plotBinary);
}

// A part that cannot be opened at a rotation ends the log with a message;
// the parts written so far stay complete.
TEST_F(MeasurementLogTest, RotationFailure) {
    host->rotate = 1;
    QString error;
    ASSERT_TRUE(log->start(&error));
    const QString first = log->filePath();
    QFile blocker(tmp->filePath("not_a_folder"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    host->directory = blocker.fileName();
    clock->advance(1000);
    log->appendRow({"dropped"}, true);
    ASSERT_TRUE(!log->isLogging());
    ASSERT_TRUE(log->filePath().isEmpty());
    ASSERT_EQ(host->failures.size(), 1);
    ASSERT_TRUE(host->failures[0].startsWith("Could not open log file:\n" + blocker.fileName() + "/"));
    log->waitForWriter();
    ASSERT_TRUE(lines(readAll(first)).last().startsWith("# Stopped: "));
}

// A full device: the write fails on the writer thread, and the next check
// ends the log with the path and the system's reason: without a flush the
// next write's, with one at once (the flush waits for the write).
TEST_F(MeasurementLogTest, WriteFailureEndsLog) {
    for (const bool flush : {false, true}) {
        SCOPED_TRACE(flush ? "flushed" : "not flushed");
        QString error;
        ASSERT_TRUE(log->start(&error));
        const QString path = log->filePath();
        const qint64 headerSize = QFileInfo(path).size();
        {
            qarn_test::FileSizeLimit limit(static_cast<rlim_t>(headerSize + 64));
            // One row past the limit: a second append would already see the
            // failure and end the log before the check below.
            log->appendRow({QString(200, QLatin1Char('x'))}, flush);
            log->waitForWriter();
        }
        ASSERT_EQ(host->writerFailures.load(), 1);
        ASSERT_EQ(log->isLogging(), !flush);  // nothing is decided on the writer thread
        log->appendRow({"next"}, true);
        ASSERT_TRUE(!log->isLogging());
        ASSERT_EQ(host->failures.size(), 1);
        ASSERT_EQ(host->failures[0], "Could not write log file:\n" + path + "\nFile too large");
        log->stop();
        log->waitForWriter();
        ASSERT_EQ(host->failures.size(), 1);
        TearDown();  // a fresh log, host and folder for the next row
        SetUp();
    }
}

// Snapshots asked for while one is being made: the newest is written after
// it, the one it overtook in the queue is not, so the queue holds one plot
// besides the one being made and the latest plot always reaches the file.
TEST_F(MeasurementLogTest, SnapshotsAskedForWhileOneIsMadeLeaveTheNewest) {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    bool release = false;
    std::atomic<int> produced{0};
    host->beforeSnapshot = [&] {
        std::unique_lock<std::mutex> lock(m);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        produced.fetch_add(1);
    };
    QString error;
    ASSERT_TRUE(log->start(&error));
    const QString path = log->filePath();
    const auto stamp = [&] { return "# Plot snapshot: " + MeasurementLog::isoTime(clock->now()).toUtf8(); };
    const QByteArray first = stamp();
    log->appendSnapshot();
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return started; });
    }
    log->appendRow({"row"}, false);
    clock->advance(1000);
    const QByteArray overtaken = stamp();
    log->appendSnapshot();
    clock->advance(1000);
    const QByteArray newest = stamp();
    log->appendSnapshot();
    ASSERT_EQ(log->pendingSnapshots(), 2);
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    log->stop();
    log->waitForWriter();
    ASSERT_EQ(produced.load(), 2);
    ASSERT_EQ(log->pendingSnapshots(), 0);
    const QByteArray text = readAll(path);
    ASSERT_EQ(text.count("# Plot snapshot:"), 2);
    ASSERT_TRUE(text.contains(first));
    ASSERT_FALSE(text.contains(overtaken));
    ASSERT_TRUE(text.indexOf("row\n") < text.indexOf(newest));
}

// A flush, asked for with a row or on its own, returns once the row is in
// the file, also behind a snapshot that takes a while to make (the delay
// only widens the window in which an unflushed row is still queued).
TEST_F(MeasurementLogTest, FlushReachesTheFile) {
    host->beforeSnapshot = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    for (const bool flushCall : {false, true}) {
        QString error;
        ASSERT_TRUE(log->start(&error));
        const QString path = log->filePath();
        log->appendSnapshot();
        log->appendRow({flushCall ? "later" : "row"}, !flushCall);
        if (flushCall) log->flush();
        ASSERT_TRUE(readAll(path).contains(flushCall ? "later\n" : "row\n")) << flushCall;
        log->stop();
        log->waitForWriter();
        clock->advance(2000);  // the next log gets a file of its own
    }
}

// Destroying the log with a part open leaves a complete file.
TEST_F(MeasurementLogTest, DestroyedWhileLogging) {
    host->format = 1;
    QString error;
    ASSERT_TRUE(log->start(&error));
    const QString path = log->filePath();
    log->appendRow({"last"}, false);
    delete log;
    log = nullptr;
    const QarnLog f = readQarnLog(readAll(path));
    ASSERT_TRUE(f.ok && f.ended);
    ASSERT_EQ(f.records.size(), 1);
}
