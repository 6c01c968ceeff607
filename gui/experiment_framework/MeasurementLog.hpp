#pragma once
// The continuous measurement log of an experiment tab: every row the tab hands
// over, and a snapshot of its plot every second, written as CSV text with "# "
// header lines or as a binary "QARNLOG" record stream, optionally split into
// parts of a fixed age and ended after a maximum duration.
//
// The class is plain (no QObject, no widgets) so it can be tested and
// benchmarked on its own; `ExperimentTab` owns one and forwards its log
// operations to it. State changes happen on the thread that owns the log (the
// GUI thread). File writes happen in order on one writer thread, so that a
// snapshot of a plot with millions of points (tens of MB of CSV text) is
// serialised and written without holding up the GUI thread; a row costs the
// GUI thread its encoding, a queue push and, when it asks for a flush, the
// wait until the writer has written it.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

namespace qarn::zandrel::gui {

// Time sources of the log, replaceable in tests.
class LogClock {
public:
    virtual ~LogClock() = default;
    // Local wall-clock time: file-name stamps, header, snapshot and footer times.
    virtual QDateTime now() const;
    // Monotonic milliseconds: age of a part and length of a log.
    virtual qint64 monotonicMs() const;

    static const LogClock& system();
};

// What a part's header holds; asked for each time a part opens.
struct MeasurementLogHeader {
    QString experiment;
    QString device;     // null when the log context was never set
    QString serial;
    QString source;
    QString transport;
    QByteArray settingsJson;  // the tab's configuration, compact JSON (UTF-8)
    QList<QString> csvHeader;
};

// What the log needs from its owner. Every function but logWriterFailed() is
// called on the owner's thread.
class MeasurementLogHost {
public:
    virtual ~MeasurementLogHost() = default;
    // Settings, read live: folder and format apply from the next part, the
    // two limits at the next check.
    virtual QString logDirectory() const = 0;
    virtual int logFormat() const = 0;  // 0 CSV, 1 binary
    virtual int logRotateSeconds() const = 0;
    virtual int logMaximumDurationSeconds() const = 0;
    // Full path of a part, before any "-N" a name clash adds.
    virtual QString logPartPath(const QString& directory, const QString& extension, int partIndex) const = 0;
    virtual MeasurementLogHeader logHeader() const = 0;
    virtual bool logHasPlot() const = 0;
    // A serialiser of the plot as it is now: plot CSV text (UTF-8) when
    // `binary` is false, else the plot data file. It runs on the writer
    // thread, so it must own (implicitly shared) copies of what it reads.
    virtual std::function<QByteArray()> logPlotSnapshot(bool binary) const = 0;
    // The log started or ended (by the owner's call, a limit or a failure).
    virtual void logStateChanged() = 0;
    // The log ended on a failure the user must hear of. Called from inside
    // a row or snapshot write, so the owner must not open a nested event
    // loop here: show the message once the current handler has returned.
    virtual void logFailed(const QString& message) = 0;
    // Called on the WRITER thread when a write failed; the owner must then
    // call MeasurementLog::checkWriter() on its own thread soon.
    virtual void logWriterFailed() = 0;
};

class MeasurementLog {
public:
    explicit MeasurementLog(MeasurementLogHost& host, const LogClock* clock = nullptr);
    // Ends an open log with its footer or end marker and waits until every
    // queued write has reached the file.
    ~MeasurementLog();
    MeasurementLog(const MeasurementLog&) = delete;
    MeasurementLog& operator=(const MeasurementLog&) = delete;

    void setClock(const LogClock* clock);
    const LogClock& clock() const { return *clock_; }

    // Starts a log whose parts go to the host's folder: part index 0, both
    // elapsed timers started, first part opened. On failure the log is not
    // running and *error holds the reason (empty when none is known).
    bool start(QString* error);
    // Ends the log: footer or end marker, then nothing more. A second call
    // writes nothing.
    void stop();

    bool isLogging() const { return logging_; }
    QString filePath() const { return filePath_; }
    int partIndex() const { return partIndex_; }
    bool isPartOpen() const { return partOpen_; }
    int openPartFormat() const { return partFormat_; }

    // With `flush`, and in flush(), the call returns once everything handed
    // over so far is in the file (a snapshot queued before included).
    void appendRow(const QList<QString>& row, bool flush);
    void appendRows(const QList<QList<QString>>& rows, bool flush);
    void appendText(const QString& text, bool flush);
    void appendSnapshot();
    void flush();

    // One part: opened with its header in the current format, never over an
    // existing file; closed with its footer or end marker.
    bool openPart(const QString& path, QString* error);
    void closePart();
    bool openNextPart(QString* error);
    // The checks before every write; false means the pending write is dropped.
    bool rolloverIfNeeded();
    QString extension() const;

    // Ends the log when the writer thread met a write error, and reports
    // every such error through the host. Called before each write and
    // whenever the host hears of a failure.
    void checkWriter();
    // Blocks until every queued write is on file (tests, benchmarks, the
    // destructor).
    void waitForWriter();
    // Number of snapshots queued or being made, not yet written (at most
    // two: one being made and the newest asked for since).
    int pendingSnapshots() const;

    static QString csvLine(const QList<QString>& fields);
    static QString isoTime(const QDateTime& time);
    // The file-name rule shared by logs and recordings (see the .cpp).
    static QString makeFilePath(const QDateTime& stamp, const QString& directory, const QString& stem,
                                const QString& serial, const QString& extension,
                                const QString& fallbackExtension, int partIndex);

private:
    class Writer;
    void queueBytes(const QByteArray& bytes);
    void waitUntilWritten();
    void endOnFailure(const QString& message);

    MeasurementLogHost& host_;
    const LogClock* clock_;
    std::unique_ptr<Writer> writer_;

    bool logging_ = false;
    bool partOpen_ = false;
    int partFormat_ = 0;  // format of the open part; never the live setting
    int partIndex_ = 0;
    QString filePath_;
    quint64 logId_ = 0;   // raised at every start; tags the writer's failures
    qint64 logStartMs_ = -1;   // -1: invalid
    qint64 partStartMs_ = -1;
};

}  // namespace qarn::zandrel::gui
