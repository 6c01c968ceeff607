// The time-tag recording writer on its own thread: entries written in order
// across part files, the queue's two limits holding a producer back while
// the writer thread is slowed, data after the end of a recording dropped,
// close and its errors, and recordings that never replace an earlier file.
// Also run under ThreadSanitizer (label "threads").
#include "CaptureRecordings.hpp"
#include "RecordingWriter.hpp"

#include "support/file_size_limit.hpp"

#include <qarn/timing/stream_file.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using qarn::zandrel::gui::appendDecodedQntimeTag;
using qarn::zandrel::gui::AsyncDecodedQntimeWriter;
using qarn::zandrel::gui::recordingPartPath;
using Entry = AsyncDecodedQntimeWriter::Entry;
using namespace std::chrono_literals;

// Holds the writer thread at its next entry until released.
class Gate {
public:
    void hold(const Entry&)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    void waitArrived(int n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return arrived_ >= n; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool open_ = false;
};

class RecordingWriter : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = "/tmp/qarn-recording-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    QString path(const std::string& name) const { return QString::fromStdString(dir + "/" + name); }

    static qarn::timing::StreamFileHeader header(const std::string& created)
    {
        qarn::timing::StreamFileHeader h;
        h.format = qarn::timing::Format::raw64;
        h.raw64_tag_format = "ps";
        h.channel_mask = 5;
        h.created_utc = created;
        return h;
    }

    static Entry data(int64_t firstPs, int count)
    {
        Entry e;
        for (int i = 0; i < count; ++i)
            appendDecodedQntimeTag(e.bytes, i & 3, firstPs + i);
        return e;
    }

    static Entry openPart(const QString& file, const std::string& created)
    {
        Entry e;
        e.kind = Entry::OpenPart;
        e.path = file;
        e.header = header(created);
        return e;
    }

    // Tag times of a recording file, and its header.
    static std::vector<int64_t> times(const QString& file, qarn::timing::StreamFileHeader* header = nullptr)
    {
        qarn::timing::StreamFileReader reader;
        reader.open(file.toStdString());
        if (header)
            *header = reader.header;
        std::vector<int64_t> out;
        for (const auto& t : reader.decode_next_tags(size_t{1} << 24, 1 << 20))
            out.push_back(t.time_ps);
        return out;
    }

    static std::vector<int64_t> range(int64_t first, int count)
    {
        std::vector<int64_t> out;
        for (int i = 0; i < count; ++i)
            out.push_back(first + i);
        return out;
    }

    static std::string readAll(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir;
};

TEST_F(RecordingWriter, WritesPartsInQueueOrder)
{
    const QString base = path("rec.qntime");
    {
        AsyncDecodedQntimeWriter writer(base, header("2025-01-01T12:00:00.000Z"));
        EXPECT_EQ(writer.basePath(), base);
        writer.enqueue(data(1000, 300));
        writer.enqueue(data(2000, 5));
        writer.enqueue(openPart(recordingPartPath(base, 1), "2025-01-01T12:00:01.000Z"));
        writer.enqueue(data(3000, 7));
        writer.enqueue(openPart(recordingPartPath(base, 2), "2025-01-01T12:00:02.000Z"));
        writer.close();
    }
    qarn::timing::StreamFileHeader h;
    std::vector<int64_t> expected = range(1000, 300);
    const std::vector<int64_t> more = range(2000, 5);
    expected.insert(expected.end(), more.begin(), more.end());
    EXPECT_EQ(times(base, &h), expected);
    EXPECT_EQ(h.created_utc, "2025-01-01T12:00:00.000Z");
    EXPECT_EQ(h.channel_mask, 5);
    EXPECT_EQ(times(path("rec_part002.qntime"), &h), range(3000, 7));
    EXPECT_EQ(h.created_utc, "2025-01-01T12:00:01.000Z");
    // A part opened last and closed empty is still a valid file.
    EXPECT_TRUE(times(path("rec_part003.qntime"), &h).empty());
    EXPECT_EQ(h.created_utc, "2025-01-01T12:00:02.000Z");
}

// Data buffers go back to the producer once written: after the writer has
// written them, takeBuffer hands out their storage, empty, at most
// kKeptBuffers of them; a kept buffer too small for the asked size is not
// handed out. What was written is whole and in order.
TEST_F(RecordingWriter, WrittenDataBuffersComeBackEmptyForTheNextEntries)
{
    const QString base = path("rec.qntime");
    AsyncDecodedQntimeWriter writer(base, header("2025-01-01T12:00:00.000Z"));
    const int entries = static_cast<int>(AsyncDecodedQntimeWriter::kKeptBuffers) + 4;
    // The entries' buffers have a capacity no new buffer of takeBuffer(4096)
    // has, which tells a kept one from a new one.
    const std::size_t entryCapacity = 5000;
    std::vector<int64_t> expected;
    for (int k = 0; k < entries; ++k) {
        Entry e;
        e.bytes.reserve(entryCapacity);
        for (int i = 0; i < 10; ++i) {
            appendDecodedQntimeTag(e.bytes, i & 3, 1000 * k + i);
            expected.push_back(1000 * k + i);
        }
        writer.enqueue(std::move(e));
    }
    writer.close();
    EXPECT_EQ(times(writer.basePath()), expected);

    std::size_t fromWriter = 0;
    for (int k = 0; k < entries; ++k) {
        const std::vector<uint8_t> b = writer.takeBuffer(4096);
        EXPECT_TRUE(b.empty());
        EXPECT_GE(b.capacity(), 4096u);
        fromWriter += b.capacity() == entryCapacity;
    }
    EXPECT_EQ(fromWriter, AsyncDecodedQntimeWriter::kKeptBuffers);

    // A kept buffer smaller than asked is dropped, not handed out.
    AsyncDecodedQntimeWriter second(path("second.qntime"), header("2025-01-01T12:00:00.000Z"));
    Entry small = data(0, 4);
    small.bytes.shrink_to_fit();
    second.enqueue(std::move(small));
    second.close();
    EXPECT_GE(second.takeBuffer(1 << 20).capacity(), std::size_t{1} << 20);
}

TEST_F(RecordingWriter, DataAfterTheEndOfTheRecordingIsDroppedUntilANewPart)
{
    const QString base = path("rec.qntime");
    AsyncDecodedQntimeWriter writer(base, header("a"));
    writer.enqueue(data(10, 4));
    writer.finishRecording();
    writer.enqueue(data(500, 4));  // accepted, never written
    writer.enqueue(openPart(recordingPartPath(base, 1), "b"));
    writer.enqueue(data(900, 2));
    writer.close();
    EXPECT_EQ(times(base), range(10, 4));
    EXPECT_EQ(times(path("rec_part002.qntime")), range(900, 2));
}

TEST_F(RecordingWriter, CloseTwiceAndEnqueueAfterClose)
{
    AsyncDecodedQntimeWriter writer(path("rec.qntime"), header("a"));
    writer.enqueue(data(0, 3));
    writer.close();
    EXPECT_NO_THROW(writer.close());
    try {
        writer.enqueue(data(0, 1));
        FAIL() << "enqueue after close";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "time-tag file writer is closed");
    }
    EXPECT_EQ(times(path("rec.qntime")), range(0, 3));
}

// A producer's enqueue on its own thread; done() tells whether it returned.
class Producer {
public:
    Producer(AsyncDecodedQntimeWriter& writer, Entry entry)
        : thread_([this, &writer, e = std::move(entry)]() mutable {
              writer.enqueue(std::move(e));
              done_.store(true);
          })
    {
    }
    ~Producer() { thread_.join(); }
    bool done() const { return done_.load(); }
    // Still blocked after a while: a negative can only be seen over time.
    bool stillBlockedAfter(std::chrono::milliseconds ms) const
    {
        std::this_thread::sleep_for(ms);
        return !done_.load();
    }
    void waitDone() const
    {
        while (!done_.load())
            std::this_thread::yield();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST_F(RecordingWriter, AFullQueueOf512EntriesHoldsTheProducer)
{
    Gate gate;
    AsyncDecodedQntimeWriter writer(path("rec.qntime"), header("a"));
    writer.beforeEntry = [&gate](const Entry& e) { gate.hold(e); };
    writer.enqueue(data(0, 1));
    gate.waitArrived(1);  // taken: the queue is empty again
    for (size_t i = 0; i < AsyncDecodedQntimeWriter::kMaxQueuedEntries; ++i)
        writer.enqueue(data(static_cast<int64_t>(i + 1), 1));
    {
        Producer blocked(writer, data(100000, 1));
        EXPECT_TRUE(blocked.stillBlockedAfter(100ms));
        gate.open();
        blocked.waitDone();
    }
    writer.close();
    EXPECT_EQ(times(path("rec.qntime")).size(), AsyncDecodedQntimeWriter::kMaxQueuedEntries + 2);
}

TEST_F(RecordingWriter, AnOversizedEntryIsTakenByAnEmptyQueueAndHoldsTheNextOne)
{
    Gate gate;
    AsyncDecodedQntimeWriter writer(path("rec.qntime"), header("a"));
    writer.beforeEntry = [&gate](const Entry& e) { gate.hold(e); };
    // The recording ended: the big entry is dropped, not written to disk.
    writer.finishRecording();
    gate.waitArrived(1);
    Entry big;
    big.bytes.resize(AsyncDecodedQntimeWriter::kMaxPendingBytes + 8);
    writer.enqueue(std::move(big));  // returns: the queue was empty
    {
        Producer blocked(writer, data(0, 1));
        EXPECT_TRUE(blocked.stillBlockedAfter(100ms));
        gate.open();
        blocked.waitDone();
    }
    writer.close();
    EXPECT_TRUE(times(path("rec.qntime")).empty());
}

TEST_F(RecordingWriter, TheFirstPartThatCannotBeCreatedThrows)
{
    const QString file = path("missing/rec.qntime");
    try {
        AsyncDecodedQntimeWriter writer(file, header("a"));
        FAIL() << "created in a missing folder";
    } catch (const qarn::timing::Error& e) {
        EXPECT_EQ(std::string(e.what()), "StreamFileWriter: cannot open " + file.toStdString());
        EXPECT_EQ(e.status, -2);
    }
}

// The final flush of a part fails (a full disk): buffered data up to 1 MiB
// never reached the file, which close or the next enqueue reports, again
// and again.
TEST_F(RecordingWriter, AFailedFlushOfAPartIsAStickyError)
{
    const struct {
        const char* name;
        bool rotate;
    } cases[] = {{"at close", false}, {"at a new part", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString base = path(std::string("flush-") + (c.rotate ? "rotate" : "close") + ".qntime");
        std::string message;
        {
            AsyncDecodedQntimeWriter writer(base, header("a"));
            qarn_test::FileSizeLimit limit(4096);
            // Entries under 1 KiB wait in the file's 1 MiB buffer: 8000 bytes.
            for (int i = 0; i < 10; ++i)
                writer.enqueue(data(100 * i, 100));
            if (c.rotate) {
                writer.enqueue(openPart(recordingPartPath(base, 1), "b"));
                // The failure surfaces at a later enqueue once the thread met it.
                for (int i = 0; message.empty() && i < 100000; ++i) {
                    try {
                        writer.enqueue(data(0, 1));
                        std::this_thread::yield();
                    } catch (const std::exception& e) {
                        message = e.what();
                    }
                }
            } else {
                try {
                    writer.close();
                } catch (const std::exception& e) {
                    message = e.what();
                }
            }
            EXPECT_EQ(message, "StreamFileWriter: failed to write buffered data to " + base.toStdString() +
                                   ": File too large");
            for (int again = 0; again < 2; ++again) {
                try {
                    writer.close();
                    ADD_FAILURE() << "close after the error returned normally";
                } catch (const std::exception& e) {
                    EXPECT_EQ(std::string(e.what()), message);
                }
            }
            try {
                writer.enqueue(data(0, 1));
                ADD_FAILURE() << "enqueue after the error returned normally";
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), message);
            }
        }
        EXPECT_FALSE(std::filesystem::exists(recordingPartPath(base, 1).toStdString()));
    }
}

TEST_F(RecordingWriter, AFailedWriteEndsTheThreadWithoutWritingTheRest)
{
    const QString base = path("rec.qntime");
    AsyncDecodedQntimeWriter writer(base, header("a"));
    qarn_test::FileSizeLimit limit(64 * 1024);
    Entry big;
    big.bytes.resize(size_t{3} << 20);  // beyond the file's 1 MiB buffer: written at once
    writer.enqueue(std::move(big));
    std::string message;
    try {
        writer.close();
    } catch (const std::exception& e) {
        message = e.what();
    }
    // The cause and the file follow the writer's own text.
    EXPECT_EQ(message, "StreamFileWriter: payload write failed: File too large (" + base.toStdString() + ")");
}

// A disk that takes no byte more: the header cannot be written, so the
// recording fails at once, at its start or at a new part, and no empty file
// stays behind for the start.
TEST_F(RecordingWriter, AHeaderThatCannotReachTheDiskFailsTheStartOrThePart)
{
    const QString base = path("nospace.qntime");
    {
        qarn_test::FileSizeLimit limit(8);
        try {
            AsyncDecodedQntimeWriter writer(base, header("a"));
            FAIL() << "started on a full disk";
        } catch (const qarn::timing::Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "StreamFileWriter: failed to write header: File too large (" + base.toStdString() + ")");
            EXPECT_EQ(e.status, -2);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(base.toStdString()));

    AsyncDecodedQntimeWriter writer(base, header("a"));
    writer.enqueue(data(0, 3));
    const std::string part = recordingPartPath(base, 1).toStdString();
    std::string message;
    {
        // The first part's data fits when it is flushed at the change; the
        // longer header of the second does not.
        qarn_test::FileSizeLimit limit(static_cast<rlim_t>(std::filesystem::file_size(base.toStdString())) + 24);
        writer.enqueue(openPart(recordingPartPath(base, 1), std::string(100, 'b')));
        try {
            writer.close();
        } catch (const std::exception& e) {
            message = e.what();
        }
    }
    EXPECT_EQ(message, "StreamFileWriter: failed to write header: File too large (" + part + ")");
    EXPECT_EQ(times(base), range(0, 3));
    EXPECT_FALSE(std::filesystem::exists(part));
}

// ---- Never over an earlier file -------------------------------------------

TEST_F(RecordingWriter, ATakenBaseOrPartNameMovesTheRecordingToANumberedName)
{
    const struct {
        const char* name;
        std::string asked;
        std::vector<std::string> existing;
        std::string expected;
    } cases[] = {
        {"free", "a.qntime", {}, "a.qntime"},
        {"base taken", "b.qntime", {"b.qntime"}, "b-2.qntime"},
        {"a part taken", "c.qntime", {"c_part002.qntime"}, "c-2.qntime"},
        {"a late part taken", "d.qntime", {"d_part0417.qntime"}, "d-2.qntime"},
        {"numbered ones taken too", "e.qntime", {"e.qntime", "e-2.qntime", "e-3_part005.qntime"}, "e-4.qntime"},
        {"other names do not count", "f.qntime",
         {"f_partX.qntime", "f_part02.qntime", "f_part002.txt", "f-2.qntime"}, "f.qntime"},
        {"no suffix", "g", {"g_part002"}, "g-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& name : c.existing)
            std::ofstream(dir + "/" + name) << "earlier " << name;
        AsyncDecodedQntimeWriter writer(path(c.asked), header("new"));
        EXPECT_EQ(writer.basePath(), path(c.expected));
        writer.enqueue(data(0, 2));
        writer.close();
        EXPECT_EQ(times(path(c.expected)), range(0, 2));
        for (const auto& name : c.existing)
            EXPECT_EQ(readAll(dir + "/" + name), "earlier " + name);
    }
}

TEST_F(RecordingWriter, ATakenPartNameIsNotOverwritten)
{
    const QString base = path("rec.qntime");
    AsyncDecodedQntimeWriter writer(base, header("a"));
    writer.enqueue(data(0, 2));
    // Another program made the next part's file after the recording began.
    std::ofstream(dir + "/rec_part002.qntime") << "theirs";
    writer.enqueue(openPart(recordingPartPath(base, 1), "b"));
    writer.enqueue(data(100, 3));
    writer.close();
    EXPECT_EQ(readAll(dir + "/rec_part002.qntime"), "theirs");
    EXPECT_EQ(times(path("rec_part002-2.qntime")), range(100, 3));
}

TEST_F(RecordingWriter, TwoWritersStartedTogetherOnOneNameKeepBothRecordings)
{
    const QString base = path("same.qntime");
    constexpr int kWriters = 4;
    std::vector<std::thread> threads;
    std::vector<QString> used(kWriters);
    std::atomic<int> ready{0};
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            ready.fetch_add(1);
            while (ready.load() < kWriters)
                std::this_thread::yield();
            AsyncDecodedQntimeWriter writer(base, header("a"));
            used[w] = writer.basePath();
            writer.enqueue(data(1000 * w, 10 + w));
            writer.close();
        });
    }
    for (auto& t : threads)
        t.join();
    for (int w = 0; w < kWriters; ++w) {
        for (int other = 0; other < w; ++other)
            EXPECT_NE(used[w], used[other]);
        EXPECT_EQ(times(used[w]), range(1000 * w, 10 + w)) << used[w].toStdString();
    }
}

// A recording that reaches its maximum duration is written and closed
// there and reports one end: Ended with the file's size, or Failed when its
// last write fails. The capture's end reports nothing more for it, and that
// failure ends nothing else, not even for the capture's own recording.
TEST_F(RecordingWriter, ARecordingAtItsMaximumDurationEndsOnceWholeOrWithItsFailure)
{
    using qarn::zandrel::gui::CaptureRecordings;
    using qarn::zandrel::gui::UiRecordingStatus;
    using qarn::zandrel::gui::UiTimeTagRecordingConfig;
    for (const bool primary : {true, false}) {
        for (const bool failing : {false, true}) {
            SCOPED_TRACE(std::string(primary ? "primary" : "joined") + (failing ? ", failing" : ""));
            std::vector<UiRecordingStatus> statuses;
            std::atomic<bool> failNext{false};
            // Records gather until the limit: its flush holds the last data.
            CaptureRecordings recordings(header("a"), std::size_t{1} << 20, 1h, 0,
                                         [&](const UiRecordingStatus& status) { statuses.push_back(status); });
            recordings.equip = [&](AsyncDecodedQntimeWriter& writer) {
                writer.beforeEntry = [&](const Entry&) {
                    if (failNext.load())
                        throw std::runtime_error("the disk went away");
                };
            };
            UiTimeTagRecordingConfig config;
            config.id = 5;
            config.path = path(std::string("limit_") + (primary ? "p" : "j") + (failing ? "f" : "") + ".qntime");
            config.maximumDurationSeconds = 2;
            const auto t0 = CaptureRecordings::Clock::now();
            recordings.start(config, t0, primary);
            recordings.startClock(t0);
            const std::vector<qarn::timing::TimeTag> tags{{0, 100}, {1, 200}, {2, 300}};
            recordings.record(tags.data(), tags.size(), t0 + 1s);
            ASSERT_EQ(statuses.size(), 1u);
            EXPECT_EQ(statuses[0].state, UiRecordingStatus::Running);

            failNext = failing;
            EXPECT_NO_THROW(recordings.record(tags.data(), 0, t0 + 2s));
            ASSERT_EQ(statuses.size(), 2u);
            EXPECT_EQ(statuses[1].id, 5u);
            EXPECT_FALSE(recordings.any());
            if (failing) {
                EXPECT_EQ(statuses[1].state, UiRecordingStatus::Failed);
                EXPECT_EQ(statuses[1].message, QStringLiteral("the disk went away"));
            } else {
                EXPECT_EQ(statuses[1].state, UiRecordingStatus::Ended);
                EXPECT_EQ(times(config.path), (std::vector<int64_t>{100, 200, 300}));
                EXPECT_EQ(statuses[1].bytes, std::filesystem::file_size(config.path.toStdString()));
            }
            // Nothing more: neither from tags after the limit nor at the end.
            recordings.record(tags.data(), tags.size(), t0 + 3s);
            recordings.reportProgress(t0 + 4s);
            EXPECT_NO_THROW(recordings.closeAll());
            EXPECT_EQ(statuses.size(), 2u);
        }
    }
}

// Parts follow the recording's own schedule, not the passes: a pass that
// comes late opens every part that fell due meanwhile (those skipped hold
// their header alone), later parts keep the schedule, and a late pass past
// the maximum duration still opens the parts due before the end.
TEST_F(RecordingWriter, LatePassesOpenEveryPartThatFellDue)
{
    using qarn::zandrel::gui::CaptureRecordings;
    using qarn::zandrel::gui::UiTimeTagRecordingConfig;
    struct Case {
        const char* name;
        std::vector<std::chrono::milliseconds> passes;  // after the start; tags {1, 10 x pass index}
        std::vector<std::vector<int64_t>> parts;        // the tags of the base file and each part
    };
    const std::vector<Case> cases = {
        // Passes at 0.5 s and 2.5 s: the parts due at 1 s and 2 s are
        // opened, the pass's tags go to the second.
        {"one late pass", {500ms, 2500ms}, {{10}, {}, {20}}},
        // A pass at 1.9 s opens the part due at 1 s; the next is due at
        // 2 s, not at 2.9 s.
        {"the schedule is kept", {1900ms, 2100ms}, {{}, {10}, {20}}},
        // Maximum 3 s: a first pass at 3.2 s opens the parts due at 1 s and
        // 2 s, and ends the recording without its tags.
        {"late past the end", {3200ms, 3300ms}, {{}, {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureRecordings recordings(header("a"), 0, 0s, 0, {});
        UiTimeTagRecordingConfig config;
        config.id = 1;
        config.path = path(std::string("due_") + std::to_string(&c - cases.data()) + ".qntime");
        config.rotateSeconds = 1;
        config.maximumDurationSeconds = 3;
        const auto t0 = CaptureRecordings::Clock::now();
        recordings.start(config, t0, true);
        recordings.startClock(t0);
        for (std::size_t i = 0; i < c.passes.size(); ++i) {
            const std::vector<qarn::timing::TimeTag> tags{{1, 10 * static_cast<int64_t>(i + 1)}};
            recordings.record(tags.data(), tags.size(), t0 + c.passes[i]);
        }
        recordings.closeAll();
        for (std::size_t part = 0; part < c.parts.size(); ++part)
            EXPECT_EQ(times(recordingPartPath(config.path, static_cast<int>(part))), c.parts[part]) << "part " << part;
        EXPECT_FALSE(std::filesystem::exists(
            recordingPartPath(config.path, static_cast<int>(c.parts.size())).toStdString()));
    }
}

}  // namespace
