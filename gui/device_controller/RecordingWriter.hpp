#pragma once
// Time-tag recordings: every tag of a capture on disk as stream capture
// files (".qntime") whose payload is raw64 "ps" records, split into part
// files by time on request.
//
// The capture loop only encodes tags into byte buffers and queues them;
// AsyncDecodedQntimeWriter writes them on a thread of its own behind a
// bounded queue, so a slow disk holds the loop back only when the writer is
// far behind. A recording never replaces an earlier file: every file it
// writes is claimed by an exclusive create first, and a base name that is
// taken (itself or any of its part names) moves on to "-2", "-3", ...

#include <qarn/timing/stream_file.hpp>
#include <qarn/timing/stream_header.hpp>

#include <QString>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qarn::zandrel::gui {

// 3333 ps x 2^32: the period of the times a raw64 "ps" record carries.
inline constexpr int64_t kRaw64PsModulus = 14315125997568LL;

// Appends the raw64 "ps" record of one tag: 8 bytes, most significant
// first; input (channel & 3) in bits 62..61, the time modulo
// kRaw64PsModulus (negative times raised into 0..modulus-1) in bits 43..0.
inline void appendDecodedQntimeTag(std::vector<uint8_t>& out, int channel, int64_t timePs)
{
    int64_t r = timePs % kRaw64PsModulus;
    if (r < 0)
        r += kRaw64PsModulus;
    const uint64_t word = (static_cast<uint64_t>(channel & 3) << 61) | static_cast<uint64_t>(r);
    const uint8_t bytes[8] = {static_cast<uint8_t>(word >> 56), static_cast<uint8_t>(word >> 48),
                              static_cast<uint8_t>(word >> 40), static_cast<uint8_t>(word >> 32),
                              static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                              static_cast<uint8_t>(word >> 8),  static_cast<uint8_t>(word)};
    out.insert(out.end(), bytes, bytes + 8);
}

// The file of part `index` of the recording whose first part is `path`:
// index 0 or less gives `path` itself; index n gives "<stem>_partNNN<.suffix>"
// in the folder of `path` (made absolute), NNN = n + 1 with at least three
// digits. So the second file of a recording carries _part002.
QString recordingPartPath(const QString& path, int index);

// Creates `path` exclusively (it must not exist) and closes it again, empty.
// False when the file exists already; throws qarn::timing::Error (status -2)
// "StreamFileWriter: cannot open <path>" for any other failure.
bool claimNewFile(const std::string& path);

// Claims the base file of a new recording at `path` or, when `path` or any
// of its part names exists, at the first of "-2", "-3", ... inserted before
// the suffix whose base and part names are all free. Returns the claimed
// (empty) file's path; throws like claimNewFile.
std::string claimRecordingBasePath(const std::string& path);

// Claims one later part file: `path` itself or, when taken, the first free
// "-2", "-3", ... variant of it. Returns the claimed path.
std::string claimRecordingPartPath(const std::string& path);

class AsyncDecodedQntimeWriter {
public:
    // At most this many entries and payload bytes wait in the queue; an
    // empty queue takes any one entry.
    static constexpr std::size_t kMaxQueuedEntries = 512;
    static constexpr std::size_t kMaxPendingBytes = std::size_t{256} << 20;

    struct Entry {
        enum Kind : int32_t { Data = 0, OpenPart = 1, FinishRecording = 2 };
        Kind kind = Data;
        std::vector<uint8_t> bytes;  // Data: whole raw64 "ps" records
        QString path;                // OpenPart: file of the new part
        qarn::timing::StreamFileHeader header;  // OpenPart: its header
    };

    // Claims the first part's file (see claimRecordingBasePath), writes its
    // header on the calling thread, then starts the writer thread. Throws the
    // file writer's error when the first part cannot be created; then no
    // thread runs.
    AsyncDecodedQntimeWriter(const QString& path, const qarn::timing::StreamFileHeader& header);
    // close() with every error swallowed; entries never written are dropped.
    ~AsyncDecodedQntimeWriter();

    AsyncDecodedQntimeWriter(const AsyncDecodedQntimeWriter&) = delete;
    AsyncDecodedQntimeWriter& operator=(const AsyncDecodedQntimeWriter&) = delete;

    // The path the first part was written to (may differ from the asked-for
    // path by its "-n" mark).
    QString basePath() const { return basePath_; }

    // Moves `entry` into the queue; blocks while the queue is full (see the
    // limits). Throws the writer's stored error, before and while waiting,
    // and "time-tag file writer is closed" after close().
    void enqueue(Entry entry);
    // An empty buffer for the next Data entry with room for `bytes`: one the
    // writer thread has written and kept (at most kKeptBuffers), or a new
    // one. Data buffers thus go back and forth between the two threads
    // instead of being made on one and freed on the other for every entry,
    // hundreds a second at the full link, which fragments the allocator's
    // memory over a long recording.
    std::vector<uint8_t> takeBuffer(std::size_t bytes);
    static constexpr std::size_t kKeptBuffers = 8;
    // Ends the current part; Data entries are dropped until an OpenPart.
    void finishRecording();
    // Writes what is queued, closes the part (a failed final flush is an
    // error), joins the thread and rethrows the stored error. Harmless again.
    void close();

    // What the writer thread has written so far: the file of the current
    // (latest) part and the bytes handed to all parts' files, headers
    // included. Any thread.
    struct Progress {
        QString path;
        std::uint64_t bytes = 0;
    };
    Progress progress();

    // Test equipment: called on the writer thread before each entry is
    // handled. Set before the first enqueue.
    std::function<void(const Entry&)> beforeEntry;

private:
    void run();
    // Opens the part file `claimed` (already made by its claim) with its header
    // written through; removes the file again when that fails.
    void openPartFile(const std::string& claimed, const qarn::timing::StreamFileHeader& header);
    void fail(std::exception_ptr e);

    qarn::timing::StreamFileWriter file;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable spaceAvailable;
    std::deque<Entry> queue;
    std::vector<std::vector<uint8_t>> keptBuffers;  // written Data buffers, emptied
    std::size_t pendingBytes = 0;
    bool stopping = false;
    bool closed = false;
    std::exception_ptr error;
    QString basePath_;
    // Guarded by `mutex`; set by the writer thread (the constructor first).
    QString currentPath_;
    std::uint64_t closedPartsBytes_ = 0;  // parts closed before the current one
    std::uint64_t writtenBytes_ = 0;      // closedPartsBytes_ + the current part's
};

}  // namespace qarn::zandrel::gui
