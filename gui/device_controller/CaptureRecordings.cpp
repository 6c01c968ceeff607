/*
 * Writes the tags of one running capture to any number of recording files at once. Start and end
 * requests from other threads wait in a mutex-guarded inbox until the capture task takes them
 * over. On each pass the tags are encoded into every running recording's own byte buffer, and full
 * or old buffers go as entries to that recording's writer. Part changes travel through the same
 * queue as the data, so the order of entries decides which file a tag lands in. Failures of the
 * primary recording are mostly thrown on to the caller, while those of the others are only
 * reported.
 */
#include "CaptureRecordings.hpp"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

namespace qarn::zandrel::gui {

namespace {

std::string utcNowText()
{
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString();
}

QString trText(const char* text)
{
    return QCoreApplication::translate("qarn::zandrel::gui::DeviceController", text);
}

}  // namespace

// Trimming removes the blank that would be left at the end when the application has no version
// set.
std::string recordingApplicationText()
{
    return QStringLiteral("%1 %2")
        .arg(QCoreApplication::applicationName(), QCoreApplication::applicationVersion())
        .trimmed()
        .toStdString();
}

// ---- RecordingInbox ----------------------------------------------------------

void RecordingInbox::open()
{
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    starts_.clear();
    ends_.clear();
    waiting_.store(false);
}

std::vector<UiTimeTagRecordingConfig> RecordingInbox::close()
{
    // Closing and emptying happen under one lock, so a racing start request is either handed back
    // here or refused by requestStart(), and none is lost in between.
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
    ends_.clear();
    waiting_.store(false);
    return std::exchange(starts_, {});
}

bool RecordingInbox::requestStart(const UiTimeTagRecordingConfig& config)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_)
        return false;
    starts_.push_back(config);
    waiting_.store(true);
    return true;
}

void RecordingInbox::requestEnd(quint64 id)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!open_)
        return;
    // An end that meets its own start still in the queue cancels it: start 7 followed by end 7
    // before the next take() leaves nothing for the capture to do. Once the start was taken, the
    // id goes to ends_ instead.
    const auto unbegun = std::find_if(starts_.begin(), starts_.end(),
                                      [id](const UiTimeTagRecordingConfig& c) { return c.id == id; });
    if (unbegun != starts_.end()) {
        starts_.erase(unbegun);
    } else {
        ends_.push_back(id);
    }
    // Worked out afresh, because erasing a start may have left both lists empty.
    waiting_.store(!starts_.empty() || !ends_.empty());
}

void RecordingInbox::take(std::vector<UiTimeTagRecordingConfig>& starts, std::vector<quint64>& ends)
{
    // This check avoids the lock on passes without requests. A request that arrives just after it
    // leaves the flag set, so the next call picks it up.
    if (!waiting_.load())
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    starts.insert(starts.end(), starts_.begin(), starts_.end());
    ends.insert(ends.end(), ends_.begin(), ends_.end());
    starts_.clear();
    ends_.clear();
    waiting_.store(false);
}

// ---- CaptureRecordings -------------------------------------------------------

struct CaptureRecordings::Recording {
    UiTimeTagRecordingConfig config;
    bool primary = false;
    std::unique_ptr<AsyncDecodedQntimeWriter> writer;
    QString basePath;  // the first part's file as claimed
    // 0 is the base file; the count goes up before a part is named, so the first part after it
    // gets 1.
    int partIndex = 0;
    Clock::time_point start;
    // Moves on by whole rotation lengths, while `start` stays put for the maximum duration.
    Clock::time_point partStart;
    Clock::time_point lastEntry;
    std::vector<uint8_t> records;  // gathered, not yet queued
};

CaptureRecordings::CaptureRecordings(const qarn::timing::StreamFileHeader& header, std::size_t entryBytes,
                                     Clock::duration entryAge, std::size_t reserveBytes, Report report)
    : header_(header), entryBytes_(entryBytes), entryAge_(entryAge), reserveBytes_(reserveBytes),
      report_(std::move(report))
{
}

// Defaulted here and not in the header, because destroying the unique_ptrs needs the complete
// Recording type.
CaptureRecordings::~CaptureRecordings() = default;

QString CaptureRecordings::errorText(const std::exception_ptr& e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& error) {
        return QString::fromStdString(error.what());
    } catch (...) {
        return trText("unknown error");
    }
}

void CaptureRecordings::report(Recording& r, UiRecordingStatus::State state, const QString& message)
{
    UiRecordingStatus status;
    status.id = r.config.id;
    status.state = state;
    status.message = message;
    // There is no writer yet when start() fails before or while making one; the status then
    // carries just the id, state and message.
    if (r.writer) {
        const AsyncDecodedQntimeWriter::Progress progress = r.writer->progress();
        status.path = progress.path;
        status.bytes = progress.bytes;
    }
    if (report_)
        report_(status);
}

void CaptureRecordings::start(const UiTimeTagRecordingConfig& config, Clock::time_point now, bool primary)
{
    const QString path = config.path.trimmed();
    if (path.isEmpty())
        return;
    auto r = std::make_unique<Recording>();
    r->config = config;
    r->primary = primary;
    r->start = r->partStart = r->lastEntry = now;
    try {
        const QString folder = QFileInfo(path).absolutePath();
        if (!folder.isEmpty() && !QDir().mkpath(folder))
            throw std::runtime_error(trText("Could not create time-tag output folder: %1").arg(folder).toStdString());
        // header_ is shared by all recordings, so the time is set right before each file's header
        // is copied or used.
        header_.created_utc = utcNowText();
        r->writer = std::make_unique<AsyncDecodedQntimeWriter>(path, header_);
        if (equip)
            equip(*r->writer);
        r->basePath = r->writer->basePath();
    } catch (...) {
        // The recording has not joined recordings_ yet, so a failure has nothing to erase there.
        report(*r, UiRecordingStatus::Failed, errorText(std::current_exception()));
        if (primary)
            throw;
        return;
    }
    r->records.reserve(reserveBytes_);
    report(*r, UiRecordingStatus::Running);
    recordings_.push_back(std::move(r));
}

// Without this, the wait for the stream would count as recording time: made at 0 s with a 10 s
// limit and a stream that starts at 3 s, a recording runs until 13 s.
void CaptureRecordings::startClock(Clock::time_point now)
{
    for (const std::unique_ptr<Recording>& r : recordings_)
        r->start = r->partStart = r->lastEntry = now;
}

void CaptureRecordings::flush(Recording& r, Clock::time_point now)
{
    // Set even when nothing is gathered, so the age of the next entry counts from this call.
    r.lastEntry = now;
    if (r.records.empty())
        return;
    AsyncDecodedQntimeWriter::Entry data;
    data.bytes = std::move(r.records);
    // The moved-from buffer is replaced at once by one from the writer, so later tags have room to
    // be appended.
    r.records = r.writer->takeBuffer(reserveBytes_);
    r.writer->enqueue(std::move(data));
}

// Parts fall due on the recording's own schedule, every rotateSeconds from
// its start, not when a pass happens to come: a pass that comes late (a
// starved capture thread, a slow stream start) opens every part that fell
// due up to `until`, those it skipped holding their header alone, and the
// parts after them keep the schedule. What was gathered before goes to the
// part it was gathered in.
void CaptureRecordings::openDueParts(Recording& r, Clock::time_point until, Clock::time_point now)
{
    if (r.config.rotateSeconds <= 0)
        return;
    const auto length = std::chrono::seconds(r.config.rotateSeconds);
    // With a rotation of 10 s and `until` 25 s after the start, this opens parts 1 and 2 and
    // leaves partStart at 20 s. Only the first round has records to flush; the second finds the
    // buffer empty.
    while (until - r.partStart >= length) {
        // Must come before the OpenPart entry, or tags gathered for the old part would be written
        // to the new one.
        flush(r, now);
        ++r.partIndex;
        header_.created_utc = utcNowText();
        AsyncDecodedQntimeWriter::Entry part;
        part.kind = AsyncDecodedQntimeWriter::Entry::OpenPart;
        part.path = recordingPartPath(r.basePath, r.partIndex);
        part.header = header_;
        r.writer->enqueue(std::move(part));
        // Adds the length instead of taking `now`, so late passes do not shift the schedule.
        r.partStart += length;
    }
}

void CaptureRecordings::drop(std::size_t index, const QString& message)
{
    // Reported before the erase, since the report still reads the path and size from the writer.
    report(*recordings_[index], UiRecordingStatus::Failed, message);
    recordings_.erase(recordings_.begin() + static_cast<std::ptrdiff_t>(index));  // its writer is closed
}

// An id that is not running, such as one that already reached its maximum duration, is ignored.
void CaptureRecordings::end(quint64 id)
{
    for (std::size_t i = 0; i < recordings_.size(); ++i) {
        Recording& r = *recordings_[i];
        if (r.config.id != id)
            continue;
        try {
            flush(r, Clock::now());
            r.writer->close();
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            // Copied first, because drop() destroys the recording that `r` refers to.
            const bool primary = r.primary;
            drop(i, errorText(error));
            if (primary)
                std::rethrow_exception(error);
            return;
        }
        report(r, UiRecordingStatus::Ended);
        recordings_.erase(recordings_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
    }
}

void CaptureRecordings::takeRequests(RecordingInbox& inbox, Clock::time_point now)
{
    std::vector<UiTimeTagRecordingConfig> starts;
    std::vector<quint64> ends;
    inbox.take(starts, ends);
    for (const UiTimeTagRecordingConfig& config : starts)
        start(config, now, false);
    for (quint64 id : ends)
        end(id);
}

void CaptureRecordings::record(const qarn::timing::TimeTag* tags, std::size_t n, Clock::time_point now)
{
    // The index moves on only at the bottom of the loop: after an erase the next recording sits in
    // the same slot.
    for (std::size_t i = 0; i < recordings_.size();) {
        Recording& r = *recordings_[i];
        const UiTimeTagRecordingConfig& c = r.config;
        // A limit of 0 or less means none. This pass's tags are left out of a recording that has
        // reached its limit. With a limit of 60 s and a rotation of 20 s, parts open at 20 s and
        // 40 s but not at 60 s, as the bound passed below is one clock tick short of the end.
        if (c.maximumDurationSeconds > 0 && now - r.start >= std::chrono::seconds(c.maximumDurationSeconds)) {
            // What came before the limit is the recording's last data. It is
            // written and the file closed now, so that the recording's one
            // end status says whether the file is whole. A failure here is
            // reported and ends nothing else, not even for the primary
            // recording: the recording was over, and the capture's display
            // has nothing to gain from stopping.
            try {
                // The parts that fell due before the end, when this pass
                // came late (none falls due at the end itself).
                openDueParts(r, r.start + std::chrono::seconds(c.maximumDurationSeconds) - Clock::duration(1), now);
                flush(r, now);
                r.writer->close();
            } catch (...) {
                drop(i, errorText(std::current_exception()));
                continue;
            }
            report(r, UiRecordingStatus::Ended);
            recordings_.erase(recordings_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        try {
            // Runs before the tags are appended, so tags of a pass after the boundary go to the
            // new part, and also when n is 0, so parts change on a quiet stream too.
            openDueParts(r, now, now);
            if (n > 0) {
                for (std::size_t k = 0; k < n; ++k)
                    appendDecodedQntimeTag(r.records, tags[k].channel, tags[k].time_ps);
                if (entryBytes_ == 0 || r.records.size() >= entryBytes_ || now - r.lastEntry >= entryAge_)
                    flush(r, now);
            }
        } catch (...) {
            // The primary recording stays in recordings_ when its error is thrown, so a later
            // closeAll() still tries to close and report it.
            if (r.primary)
                throw;
            drop(i, errorText(std::current_exception()));
            continue;
        }
        ++i;
    }
}

void CaptureRecordings::reportProgress(Clock::time_point now)
{
    // One time serves all recordings, so they are reported together; with calls every 100 ms, a
    // report goes out on every third one.
    if (now - lastProgress_ < kProgressInterval)
        return;
    lastProgress_ = now;
    for (const std::unique_ptr<Recording>& r : recordings_)
        report(*r, UiRecordingStatus::Running);
}

void CaptureRecordings::closeAll()
{
    std::exception_ptr primaryError;
    for (const std::unique_ptr<Recording>& r : recordings_) {
        // Each recording has its own try block, so one that fails does not keep the rest from
        // being closed.
        try {
            flush(*r, Clock::now());
            r->writer->close();
            report(*r, UiRecordingStatus::Ended);
        } catch (...) {
            const std::exception_ptr error = std::current_exception();
            report(*r, UiRecordingStatus::Failed, errorText(error));
            if (r->primary && !primaryError)
                primaryError = error;
        }
    }
    // Cleared before the throw, so no recording is left running even when the primary one failed.
    recordings_.clear();
    if (primaryError)
        std::rethrow_exception(primaryError);
}

bool CaptureRecordings::any() const
{
    return !recordings_.empty();
}

}  // namespace qarn::zandrel::gui
