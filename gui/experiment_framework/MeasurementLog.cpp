/*
 * Turns rows, free text and plot snapshots into CSV or binary log parts, formatting them on the
 * calling thread and writing them to disk on a worker thread. Starting a log opens a part, writes
 * its header directly and hands the file descriptor to the worker; from then on, data reaches the
 * file through a mutex-guarded queue whose order is the order in the file. Appending first checks
 * the time limits, which may end the log or begin a new part. Write errors wait in a list until
 * the log object collects them, and a log number tells it whether they concern the running log or
 * an earlier one.
 */
#include "MeasurementLog.hpp"

#include "UniqueFileName.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

namespace qarn::zandrel::gui {

namespace {

// Messages are looked up in the "ExperimentTab" translation context, so a changed text or context
// name no longer finds its existing translation.
QString logTr(const char* text) { return QCoreApplication::translate("ExperimentTab", text); }

// Qt's data-stream serialisation of version 20 (Qt 6.0), little-endian, for
// the few types the binary log uses. Written by hand so rows cost no stream
// object; the tests read the result back with QDataStream.
void putInt32(QByteArray& out, qint32 value) {
    // Shifting the unsigned value sends the lowest byte first whatever the machine's byte order:
    // 258 becomes 02 01 00 00, and -1 becomes FF FF FF FF.
    const quint32 v = static_cast<quint32>(value);
    const char bytes[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
    out.append(bytes, 4);
}

// The prefix counts bytes, not characters, and each UTF-16 unit follows low byte first: "ab" gives
// 4, then 61 00 62 00. A null text and an empty one stay distinct, as -1 and 0.
void putString(QByteArray& out, const QString& text) {
    if (text.isNull()) {
        putInt32(out, -1);  // 0xFFFFFFFF: a null text
        return;
    }
    putInt32(out, static_cast<qint32>(text.size() * 2));
    const qsizetype at = out.size();
    out.resize(at + text.size() * 2);
    // The pointer must be taken after the resize, which may move the buffer.
    char* p = out.data() + at;
    for (QChar c : text) {
        const char16_t u = c.unicode();
        *p++ = char(u & 0xFF);
        *p++ = char(u >> 8);
    }
}

// Uses the same length rule as putString, with -1 for null, but copies the bytes unchanged.
void putBytes(QByteArray& out, const QByteArray& bytes) {
    if (bytes.isNull()) {
        putInt32(out, -1);
        return;
    }
    putInt32(out, static_cast<qint32>(bytes.size()));
    out.append(bytes);
}

void putStringList(QByteArray& out, const QList<QString>& list) {
    putInt32(out, static_cast<qint32>(list.size()));
    for (const QString& s : list) putString(out, s);
}

// A binary row record: n > 0 and the fields. An empty row is written as one
// empty text, because n = 0 is reserved for the end of a part.
void putRowRecord(QByteArray& out, const QList<QString>& row) {
    if (row.isEmpty()) {
        putInt32(out, 1);
        putStringList(out, QList<QString>{QString(QLatin1String(""))});
        return;
    }
    // The count goes out twice, first as the record's tag and then as the list's own length: a row
    // of three fields is 3, 3 and the three texts.
    putInt32(out, static_cast<qint32>(row.size()));
    putStringList(out, row);
}

// Fills gaps in the CSV header only; the binary header stores the same fields as they are, empty
// or null.
QString orUnknown(const QString& text) { return text.isEmpty() ? QStringLiteral("(unknown)") : text; }

}  // namespace

// ---- clock --------------------------------------------------------------

QDateTime LogClock::now() const { return QDateTime::currentDateTime(); }

// The origin is set at the first call and shared by all instances, so a single reading means
// little and only differences count. Unlike now(), it is meant for durations, which a change of
// the wall clock should not disturb.
qint64 LogClock::monotonicMs() const {
    static QElapsedTimer origin = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return origin.elapsed();
}

const LogClock& LogClock::system() {
    static const LogClock clock;
    return clock;
}

// ---- writer thread ------------------------------------------------------

// Writes the queued jobs in order to plain file descriptors. One part file is
// current at a time; after a failed write the rest of that part's jobs are
// skipped and the failure waits for the owner's checkWriter().
class MeasurementLog::Writer {
public:
    // The path and log number are copied at the time of the error, because the owner may have
    // moved on to another part or log before it collects the failure. `error` is an errno value.
    struct Failure {
        quint64 logId;
        QString path;
        int error;
    };

    explicit Writer(MeasurementLogHost& host) : host_(host), thread_([this] { run(); }) {}

    // The flag is set under the mutex so that the writer cannot miss it between testing its
    // condition and going to sleep. run() still works through the queued jobs before it returns,
    // and only after the join may this thread touch fd_.
    ~Writer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }

    // Ownership of `fd` passes to the writer, which closes it at the next Open or Close job or in
    // the destructor.
    void open(int fd, const QString& path, quint64 logId) {
        Job job;
        job.kind = Job::Open;
        job.fd = fd;
        job.path = path;
        job.logId = logId;
        push(std::move(job));
    }

    void bytes(const QByteArray& data) {
        Job job;
        job.kind = Job::Bytes;
        job.bytes = data;
        push(std::move(job));
    }

    // A snapshot that still waits in the queue (not yet taken by the writer)
    // is replaced by the newer one, which goes to the end: the queue holds
    // at most one plot besides the one being written, and the newest asked
    // for is always written.
    void produce(std::function<QByteArray()> fn) {
        Job job;
        job.kind = Job::Produce;
        job.fn = std::move(fn);
        std::function<QByteArray()> replaced;  // freed outside the lock
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto waiting =
                std::find_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.kind == Job::Produce; });
            if (waiting != jobs_.end()) {
                replaced = std::move(waiting->fn);
                jobs_.erase(waiting);
            } else {
                // Only a snapshot that replaces none raises the count, since a replacement takes
                // over the place already counted. With one being written and two more asked for
                // meanwhile, the count is 2, not 3.
                pendingSnapshots_.fetch_add(1);
            }
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    void close() {
        Job job;
        job.kind = Job::Close;
        push(std::move(job));
    }

    // An empty queue is not enough, because run() swaps all jobs out before it writes them; busy_
    // covers that time.
    void waitIdle() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
    }

    // The list is emptied as it is handed over, so each failure is reported once.
    std::vector<Failure> takeFailures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(failures_, {});
    }

    int pendingSnapshots() const { return pendingSnapshots_.load(); }

private:
    // One type serves all kinds: Open uses fd, path and logId, Bytes uses bytes, Produce uses fn,
    // and Close needs nothing more.
    struct Job {
        enum Kind { Open, Bytes, Produce, Close } kind = Bytes;
        int fd = -1;
        QString path;
        quint64 logId = 0;
        QByteArray bytes;
        std::function<QByteArray()> fn;
    };

    void push(Job&& job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    void run() {
        std::deque<Job> work;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Clearing busy_ and testing the queue under one lock means that waitIdle() sees
                // the writer as idle only when the previous batch is done and nothing new has
                // arrived.
                busy_ = false;
                if (jobs_.empty()) idle_.notify_all();
                wake_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
                if (jobs_.empty()) return;  // quit with nothing left to write
                // Taking the whole queue in one swap keeps the lock short, so callers adding rows
                // do not wait for the disk.
                work.swap(jobs_);
                busy_ = true;
            }
            // Consecutive rows go out in one system call.
            QByteArray pending;
            for (Job& job : work) {
                switch (job.kind) {
                case Job::Bytes:
                    pending.append(job.bytes);
                    break;
                case Job::Produce: {
                    // Rows queued before the plot must reach the file before it, so the gathered
                    // bytes go out first; Open and Close do the same for their part.
                    writeOut(pending);
                    pending.clear();
                    // The function runs on this thread and without the lock, so it must hold its
                    // own data and must not rely on objects the calling thread may change.
                    QByteArray data = job.fn();
                    job.fn = nullptr;  // free the plot's copies here, not later
                    writeOut(data);
                    // Lowered after the write, so the count includes the plot in progress. It also
                    // drops when the write was skipped after a failure.
                    pendingSnapshots_.fetch_sub(1);
                    break;
                }
                case Job::Open:
                    writeOut(pending);
                    pending.clear();
                    // The old part is closed before path_ and logId_ change, so that an error from
                    // the close is reported under the old part's name.
                    closeCurrent();
                    fd_ = job.fd;
                    path_ = job.path;
                    logId_ = job.logId;
                    // A failure condemns only its own part; the next one gets a fresh try.
                    failed_ = false;
                    break;
                case Job::Close:
                    writeOut(pending);
                    pending.clear();
                    closeCurrent();
                    break;
                }
            }
            writeOut(pending);
            work.clear();
        }
    }

    void writeOut(const QByteArray& data) {
        if (data.isEmpty() || fd_ < 0 || failed_) return;
        const char* p = data.constData();
        qsizetype left = data.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, static_cast<size_t>(left));
            if (n < 0 && errno == EINTR) continue;
            // A write may accept only some of the bytes: of 1000, perhaps 600, and the next pass
            // offers the remaining 400. A result of zero is treated as a full disk, since retrying
            // it could loop forever.
            if (n <= 0) {
                fail(n < 0 ? errno : ENOSPC);
                return;
            }
            p += n;
            left -= n;
        }
    }

    void closeCurrent() {
        if (fd_ < 0) return;
        // Some file systems report a write error only at close. A part that has already failed
        // gets no second report.
        if (::close(fd_) != 0 && !failed_) fail(errno);
        fd_ = -1;
    }

    // Called on the writer thread. The lock is released before the host is told, so that a host
    // that reaches back for the failures does not block on the same mutex.
    void fail(int error) {
        failed_ = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            failures_.push_back({logId_, path_, error});
        }
        host_.logWriterFailed();
    }

    MeasurementLogHost& host_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    std::vector<Failure> failures_;
    // Atomic because pendingSnapshots() reads it without taking the mutex.
    std::atomic<int> pendingSnapshots_{0};
    bool busy_ = false;
    bool quit_ = false;
    // Writer thread only.
    int fd_ = -1;
    QString path_;
    quint64 logId_ = 0;
    bool failed_ = false;
    std::thread thread_;  // last: starts after every member above exists
};

// ---- log ------------------------------------------------------------------

MeasurementLog::MeasurementLog(MeasurementLogHost& host, const LogClock* clock)
    : host_(host), clock_(clock ? clock : &LogClock::system()) {}

// The footer and close jobs are queued first, and destroying the writer then waits until they are
// done. The host must still exist here, since the writer may call it while draining.
MeasurementLog::~MeasurementLog() {
    if (logging_) closePart();
    logging_ = false;
    writer_.reset();  // drains the queue and joins
}

// The clock is not owned and must outlive its use; null returns to the system clock. Start times
// already noted came from the previous clock, so a change during a log shifts its time limits.
void MeasurementLog::setClock(const LogClock* clock) { clock_ = clock ? clock : &LogClock::system(); }

// Quotes a field only if it holds a comma, a quote or a line break, and doubles quotes inside it:
// the fields 5 and a "b" give 5,"a ""b""". No line end is added, so callers append their own.
QString MeasurementLog::csvLine(const QList<QString>& fields) {
    QString out;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0) out += QLatin1Char(',');
        const QString& f = fields[i];
        bool quote = false;
        for (QChar c : f) {
            if (c == QLatin1Char(',') || c == QLatin1Char('"') || c == QLatin1Char('\n') || c == QLatin1Char('\r')) {
                quote = true;
                break;
            }
        }
        if (!quote) {
            out += f;
            continue;
        }
        out += QLatin1Char('"');
        for (QChar c : f) {
            if (c == QLatin1Char('"')) out += QLatin1Char('"');
            out += c;
        }
        out += QLatin1Char('"');
    }
    return out;
}

// The quotes around T make it a literal letter. The text carries no zone offset, so with
// LogClock::now() it reads as local time.
QString MeasurementLog::isoTime(const QDateTime& time) {
    return time.toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
}

namespace {

// Lower-case, every run of characters outside a-z and 0-9 one "_", no "_" at
// either end.
QString fileStem(const QString& text) {
    // `gap` means that the last character added was "_", which collapses runs: "Rb-87 / Test!"
    // becomes "rb_87_test_", and the end is then trimmed to "rb_87_test".
    const QString lower = text.trimmed().toLower();
    QString out;
    bool gap = false;
    for (QChar c : lower) {
        const bool keep = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
        if (keep) {
            out += c;
            gap = false;
        } else if (!gap) {
            out += QLatin1Char('_');
            gap = true;
        }
    }
    out = out.trimmed();
    while (out.startsWith(QLatin1Char('_'))) out.remove(0, 1);
    while (out.endsWith(QLatin1Char('_'))) out.chop(1);
    return out;
}

// Unlike fileStem, this keeps case, "-" and "_" and does not trim "_" at the ends: "SN 12/#4"
// becomes "SN_12_4".
QString serialPart(const QString& serial) {
    QString out;
    bool gap = false;
    for (QChar c : serial.trimmed()) {
        const bool keep = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                          (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('_') || c == QLatin1Char('-');
        if (keep) {
            out += c;
            gap = false;
        } else if (!gap) {
            out += QLatin1Char('_');
            gap = true;
        }
    }
    return out;
}

QString extensionPart(const QString& extension, const QString& fallback) {
    QString ext = extension.trimmed().toLower();
    // The fallback is used only for a blank extension. One with no usable character, such as
    // "...", goes straight to "csv", while ".CSV" loses its dot and gives "csv".
    if (ext.isEmpty()) ext = fallback.trimmed().toLower();
    QString out;
    for (QChar c : ext) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'))) out += c;
    }
    return out.isEmpty() ? QStringLiteral("csv") : out;
}

}  // namespace

// stamp "_" stem ["_" serial] ["_partNNN"] "." extension, inside `directory`.
QString MeasurementLog::makeFilePath(const QDateTime& stamp, const QString& directory, const QString& stem,
                                     const QString& serial, const QString& extension,
                                     const QString& fallbackExtension, int partIndex) {
    QString name = stamp.toString(QStringLiteral("yyyyMMdd_HHmmss"));
    name += QLatin1Char('_');
    const QString s = fileStem(stem);
    name += s.isEmpty() ? QStringLiteral("measurement") : s;
    const QString serialText = serialPart(serial);
    if (!serialText.isEmpty()) name += QLatin1Char('_') + serialText;
    // Part 0 has no suffix, so a log that never rotates has a plain name; part 2 gets "_part002".
    // The width is a minimum, and part 1000 keeps all four digits.
    if (partIndex >= 1) name += QStringLiteral("_part%1").arg(partIndex, 3, 10, QLatin1Char('0'));
    name += QLatin1Char('.') + extensionPart(extension, fallbackExtension);
    return QDir(directory).filePath(name);
}

QString MeasurementLog::extension() const {
    return host_.logFormat() == 1 ? QStringLiteral("qarnlog") : QStringLiteral("csv");
}

// Failures are collected before the number changes, while they can still be matched to the log
// they belong to. A running log is stopped first, and if the first part cannot be opened the
// object returns to its idle state.
bool MeasurementLog::start(QString* error) {
    checkWriter();
    if (logging_) stop();
    partIndex_ = 0;
    // A new number keeps a late write error of the previous log from ending this one.
    ++logId_;
    logStartMs_ = clock_->monotonicMs();
    logging_ = true;
    if (!openNextPart(error)) {
        logging_ = false;
        logStartMs_ = -1;
        return false;
    }
    host_.logStateChanged();
    return true;
}

// Only queues the footer and the close, so the file may still be growing when this returns;
// waitForWriter() waits for the rest. The host is notified even if no log was running.
void MeasurementLog::stop() {
    if (logging_) closePart();
    logging_ = false;
    filePath_.clear();
    logStartMs_ = -1;
    partStartMs_ = -1;
    host_.logStateChanged();
}

bool MeasurementLog::openNextPart(QString* error) {
    // Directory and format are asked for again at each part, so a setting changed during a log
    // takes effect at the next part.
    const QString path = host_.logPartPath(host_.logDirectory(), extension(), partIndex_);
    if (!openPart(path, error)) return false;
    partStartMs_ = clock_->monotonicMs();
    return true;
}

bool MeasurementLog::openPart(const QString& path, QString* error) {
    const int format = host_.logFormat() == 1 ? 1 : 0;
    QFile file;
    // The path actually opened can differ from the one asked for, so everything after this uses
    // `opened`.
    const QString opened = openUniqueFile(file, path);
    if (opened.isEmpty()) {
        if (error) *error = logTr("Could not open log file:\n%1").arg(path);
        return false;
    }

    const MeasurementLogHeader header = host_.logHeader();
    const QString started = isoTime(clock_->now());
    QByteArray bytes;
    if (format == 1) {
        // The explicit length leaves out the terminating zero. The fields that follow carry no
        // names, so a reader depends on their exact order.
        bytes.append("QARNLOG", 7);
        putInt32(bytes, 1);
        putString(bytes, header.experiment);
        putString(bytes, started);
        putString(bytes, header.device);
        putString(bytes, header.serial);
        putString(bytes, header.source);
        putString(bytes, header.transport);
        putBytes(bytes, header.settingsJson);
        putStringList(bytes, header.csvHeader);
    } else {
        QString text;
        text += QStringLiteral("# QARN Timing measurement log\n");
        text += QStringLiteral("# Experiment: ") + header.experiment + QLatin1Char('\n');
        text += QStringLiteral("# Started: ") + started + QLatin1Char('\n');
        text += QStringLiteral("# Device: ") + orUnknown(header.device) + QLatin1Char('\n');
        text += QStringLiteral("# Serial: ") + orUnknown(header.serial) + QLatin1Char('\n');
        text += QStringLiteral("# Source: ") + orUnknown(header.source) + QLatin1Char('\n');
        text += QStringLiteral("# Stream transport: ") + orUnknown(header.transport) + QLatin1Char('\n');
        // Only the start of the line is marked with "#", so the JSON, like the other header texts,
        // must not contain line breaks.
        text += QStringLiteral("# Settings JSON: ") + QString::fromUtf8(header.settingsJson) + QLatin1Char('\n');
        text += csvLine(header.csvHeader) + QLatin1Char('\n');
        bytes = text.toUtf8();
    }
    // The header is written here, synchronously, so that a part that cannot
    // take even its header is refused at once with its reason.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        // The reason is saved first because close() resets the error text.
        const QString reason = file.errorString();
        file.close();
        QFile::remove(opened);
        if (error) *error = logTr("Could not write log header:\n%1").arg(opened) + QLatin1Char('\n') + reason;
        return false;
    }
    // QFile closes its own descriptor, so the writer needs a duplicate. Both share one file
    // offset, which makes the writer continue right after the flushed header.
    const int fd = ::dup(file.handle());
    file.close();
    if (fd < 0) {
        if (error) *error = logTr("Could not open log file:\n%1").arg(opened);
        return false;
    }
    // The thread starts with the first part that opens and is reused by later parts and logs.
    if (!writer_) writer_ = std::make_unique<Writer>(host_);
    writer_->open(fd, opened, logId_);
    partOpen_ = true;
    partFormat_ = format;
    filePath_ = opened;
    return true;
}

// The footer follows the format the part was opened with, not the current setting: a count of 0 in
// binary, a "# Stopped" line in CSV. Without an open part nothing happens.
void MeasurementLog::closePart() {
    if (!partOpen_) return;
    QByteArray footer;
    if (partFormat_ == 1) {
        putInt32(footer, 0);
    } else {
        footer = (QStringLiteral("# Stopped: ") + isoTime(clock_->now()) + QLatin1Char('\n')).toUtf8();
    }
    writer_->bytes(footer);
    writer_->close();
    partOpen_ = false;
}

// Returns whether a row may be written now. The limits are tested only when something is appended,
// so a log without new data passes them unnoticed until the next call.
bool MeasurementLog::rolloverIfNeeded() {
    checkWriter();
    if (!logging_) return false;
    const qint64 nowMs = clock_->monotonicMs();
    const int maxSeconds = host_.logMaximumDurationSeconds();
    // The total limit comes before rotation, so no new part is opened just to be ended. The 64-bit
    // product matters for long limits: 30 days is 2,592,000,000 ms, more than an int holds. Zero
    // or less means no limit.
    if (maxSeconds > 0 && logStartMs_ >= 0 && nowMs - logStartMs_ >= qint64(maxSeconds) * 1000) {
        stop();
        return false;
    }
    const int rotateSeconds = host_.logRotateSeconds();
    // The new part's time counts from its own opening, so a pause of ten rotation periods yields
    // one new part, not ten.
    if (rotateSeconds > 0 && partStartMs_ >= 0 && nowMs - partStartMs_ >= qint64(rotateSeconds) * 1000) {
        closePart();
        ++partIndex_;
        QString error;
        if (!openNextPart(&error)) {
            endOnFailure(error.isEmpty() ? logTr("Could not create the next log file.") : error);
            return false;
        }
    }
    return true;
}

void MeasurementLog::queueBytes(const QByteArray& bytes) {
    if (partOpen_) writer_->bytes(bytes);
}

void MeasurementLog::appendRow(const QList<QString>& row, bool flush) {
    // This must come before partFormat_ is read, since a rotation may change the format. A row
    // that triggers rotation goes into the new part; one that meets the total limit is dropped.
    if (!rolloverIfNeeded()) return;
    QByteArray bytes;
    if (partFormat_ == 1) {
        putRowRecord(bytes, row);
    } else {
        bytes = (csvLine(row) + QLatin1Char('\n')).toUtf8();
    }
    queueBytes(bytes);
    if (flush) waitUntilWritten();
}

void MeasurementLog::appendRows(const QList<QList<QString>>& rows, bool flush) {
    // Each row passes the checks as a single row does, so a limit or a new
    // part takes effect between two rows of one call; an empty list writes
    // nothing and checks nothing.
    for (const QList<QString>& row : rows) {
        // Leaves out the remaining rows and the final wait; rows already queued are still written.
        if (!rolloverIfNeeded()) return;
        QByteArray bytes;
        if (partFormat_ == 1) {
            putRowRecord(bytes, row);
        } else {
            bytes = (csvLine(row) + QLatin1Char('\n')).toUtf8();
        }
        queueBytes(bytes);
    }
    if (flush) waitUntilWritten();
}

// In a binary part the text becomes a row with one field. In CSV it is written as it is, so the
// caller supplies any "#" and line end.
void MeasurementLog::appendText(const QString& text, bool flush) {
    if (!rolloverIfNeeded()) return;
    QByteArray bytes;
    if (partFormat_ == 1) {
        putInt32(bytes, 1);
        putStringList(bytes, QList<QString>{text});
    } else {
        bytes = text.toUtf8();
    }
    queueBytes(bytes);
    if (flush) waitUntilWritten();
}

void MeasurementLog::appendSnapshot() {
    checkWriter();
    if (!logging_ || !host_.logHasPlot()) return;
    if (!rolloverIfNeeded()) return;
    // The format of the part it goes into, whatever the setting says now.
    const bool binary = partFormat_ == 1;
    std::function<QByteArray()> plot = host_.logPlotSnapshot(binary);
    if (!plot) return;
    // The time is taken here, so it tells when the plot was asked for, not when the writer got to
    // it.
    const QString time = isoTime(clock_->now());
    // Everything is captured by value because this runs later on the writer thread; it must not
    // read the log's members.
    writer_->produce([binary, time, plot = std::move(plot)]() {
        QByteArray out;
        if (binary) {
            // The tag -1 sets a snapshot apart from rows, whose count is above 0, and from the 0
            // that ends a part.
            putInt32(out, -1);
            putString(out, time);
            putBytes(out, plot());
        } else {
            out = (QStringLiteral("# Plot snapshot: ") + time + QLatin1Char('\n')).toUtf8();
            out += plot();
        }
        return out;
    });
}

void MeasurementLog::flush() { waitUntilWritten(); }

void MeasurementLog::waitUntilWritten() {
    // A flush means the data is in the file when the call returns: wait for
    // the writer to reach it, then report what it met on the way.
    if (partOpen_) writer_->waitIdle();
    // Collecting after the wait lets an error in this very data end the log before the call
    // returns.
    checkWriter();
}

// All state is reset before the host is called, so its callbacks already see a stopped log. The
// close job is still needed for the writer to release the descriptor.
void MeasurementLog::endOnFailure(const QString& message) {
    const bool wasLogging = logging_;
    if (partOpen_) {
        writer_->close();  // the part cannot take a footer any more
        partOpen_ = false;
    }
    logging_ = false;
    filePath_.clear();
    logStartMs_ = -1;
    partStartMs_ = -1;
    if (wasLogging) host_.logStateChanged();
    host_.logFailed(message);
}

void MeasurementLog::checkWriter() {
    if (!writer_) return;
    for (const Writer::Failure& f : writer_->takeFailures()) {
        const QString message = logTr("Could not write log file:\n%1").arg(f.path) + QLatin1Char('\n') +
                                QString::fromLocal8Bit(std::strerror(f.error));
        // Once the first failure has ended the log, logging_ is false, so further ones in the same
        // batch are only reported.
        if (f.logId == logId_ && logging_) {
            endOnFailure(message);
        } else {
            host_.logFailed(message);  // the end of an earlier log failed
        }
    }
}

// Waits without collecting failures; they stay with the writer until the next checkWriter().
void MeasurementLog::waitForWriter() {
    if (writer_) writer_->waitIdle();
}

int MeasurementLog::pendingSnapshots() const { return writer_ ? writer_->pendingSnapshots() : 0; }

}  // namespace qarn::zandrel::gui
