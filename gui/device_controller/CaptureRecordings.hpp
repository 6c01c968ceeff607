#pragma once
// The recordings of one time-tag capture: the one asked for with its start
// and any asked for while it runs, by a tab that joins the running stream.
// Each is a recording of its own (a base file and its parts, see
// RecordingWriter.hpp) holding every tag the capture took from the moment
// it began until it ends: at the capture's end, at its maximum duration, or
// when the tab that asked for it leaves the stream.
//
// Requests reach the capture task through a RecordingInbox; the capture
// task alone drives CaptureRecordings and reports where each recording
// stands (UiRecordingStatus) through its report function.

#include "RecordingWriter.hpp"
#include "UiRecords.hpp"

#include <qarn/timing/stream_header.hpp>
#include <qarn/timing/types.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qarn::zandrel::gui {

// The recordings' "application" header text: the program's name and
// version as the application object holds them ("Qarn Timing 0.3.0").
std::string recordingApplicationText();

// Recordings asked for while a capture runs. Open from the capture's start
// until its task ends; the GUI thread asks, the capture task takes.
class RecordingInbox {
public:
    // GUI thread, before the capture task starts: requests are taken now.
    void open();
    // Capture task, at its end: no more requests are taken; returns the
    // recordings asked for that the capture never began.
    std::vector<UiTimeTagRecordingConfig> close();
    // Any thread. False (nothing kept) when no capture takes recordings.
    bool requestStart(const UiTimeTagRecordingConfig& config);
    // Any thread. A recording still waiting to begin is dropped unbegun.
    void requestEnd(quint64 id);
    // Capture task: moves the requests so far into `starts` and `ends`.
    // Cheap when there are none.
    void take(std::vector<UiTimeTagRecordingConfig>& starts, std::vector<quint64>& ends);

private:
    std::mutex mutex_;
    bool open_ = false;
    std::vector<UiTimeTagRecordingConfig> starts_;
    std::vector<quint64> ends_;
    std::atomic<bool> waiting_{false};  // starts_ or ends_ holds something
};

class CaptureRecordings {
public:
    using Clock = std::chrono::steady_clock;
    using Report = std::function<void(const UiRecordingStatus&)>;
    // Running statuses go out at most this often per recording.
    static constexpr auto kProgressInterval = std::chrono::milliseconds(250);

    // `header`: the header of every recording file of this capture (its
    // creation time is set per file). A recording gathers its records into
    // writer entries of `entryBytes` or `entryAge` (entryBytes 0: one entry
    // per record() call with tags); `reserveBytes`: room made in each
    // entry's buffer up front.
    CaptureRecordings(const qarn::timing::StreamFileHeader& header, std::size_t entryBytes,
                      Clock::duration entryAge, std::size_t reserveBytes, Report report);
    // Closes what is still open; errors are dropped.
    ~CaptureRecordings();

    CaptureRecordings(const CaptureRecordings&) = delete;
    CaptureRecordings& operator=(const CaptureRecordings&) = delete;

    // Test equipment: applied to every writer made, before its first entry.
    std::function<void(AsyncDecodedQntimeWriter&)> equip;

    // Begins the recording `config` (an empty path begins nothing). The
    // `primary` one is the capture's own: a failure of it (here or later)
    // ends the capture and is thrown; any other recording that fails is
    // reported Failed and dropped while the capture goes on.
    void start(const UiTimeTagRecordingConfig& config, Clock::time_point now, bool primary);
    // The capture's clock starts at `now`: the recordings begun so far (the
    // primary one, made before the stream starts) count their rotation and
    // maximum duration from here.
    void startClock(Clock::time_point now);
    // Ends the recording `id`: its records so far are written and its file
    // closed (on this thread), then it is reported Ended.
    void end(quint64 id);
    // Begins and ends what the inbox asked for.
    void takeRequests(RecordingInbox& inbox, Clock::time_point now);
    // Records one pass's tags (n may be 0) into every recording that runs;
    // parts change and recordings reach their maximum duration here first.
    // A recording at its maximum duration is written, closed and reported
    // Ended (or Failed) here, once, and is gone from the capture after.
    void record(const qarn::timing::TimeTag* tags, std::size_t n, Clock::time_point now);
    // Reports every running recording, once kProgressInterval has passed.
    void reportProgress(Clock::time_point now);
    // Writes what is gathered, closes every writer and reports each Ended
    // (or Failed). Throws the primary recording's error, if any.
    void closeAll();
    // A recording takes tags now.
    bool any() const;

private:
    struct Recording;
    void flush(Recording& r, Clock::time_point now);
    void openDueParts(Recording& r, Clock::time_point until, Clock::time_point now);
    void report(Recording& r, UiRecordingStatus::State state, const QString& message = {});
    // A non-primary recording's error: reported, then dropped.
    void drop(std::size_t index, const QString& message);
    static QString errorText(const std::exception_ptr& e);

    qarn::timing::StreamFileHeader header_;
    std::size_t entryBytes_;
    Clock::duration entryAge_;
    std::size_t reserveBytes_;
    Report report_;
    Clock::time_point lastProgress_{};
    std::vector<std::unique_ptr<Recording>> recordings_;
};

}  // namespace qarn::zandrel::gui
