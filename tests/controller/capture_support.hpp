#pragma once
// Helpers of the capture suites: a pacer for manual-clock instruments, a
// byte source that keeps a copy of every stream byte the reader read (so
// decoding the copy gives exactly the tags the reader decoded), and tags
// read back from recordings. Include after the simulator's headers.

#include <qarn_sim/instrument.hpp>

#include "RecordingWriter.hpp"

#include <qarn/qarn_timing.h>
#include <qarn/timing/stream_decoder.hpp>
#include <qarn/timing/stream_file.hpp>
#include <qarn/timing/tag_stream_reader.hpp>

#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace capture_test {

using namespace std::chrono_literals;
using qarn::timing::StreamFileHeader;
using qarn::timing::TagStreamReader;
using qarn::timing::TimeTag;
using qarn::zandrel::gui::kRaw64PsModulus;

// Moves a manual-clock instrument with the wall clock, at most 1 ms a step,
// so a model slower than the wall clock (under a sanitizer) slows the
// stream down instead of starving the host's reads.
class Pacer {
public:
    explicit Pacer(qarn::sim::Instrument& instrument) : instrument_(instrument)
    {
        thread_ = std::thread([this] {
            auto last = std::chrono::steady_clock::now();
            while (!quit_.load()) {
                const auto now = std::chrono::steady_clock::now();
                const double ns = std::chrono::duration<double, std::nano>(now - last).count();
                last = now;
                instrument_.advance_clock(std::min<int64_t>(static_cast<int64_t>(ns * 999.9), 999900000));
                std::this_thread::sleep_for(200us);
            }
        });
    }
    ~Pacer()
    {
        quit_ = true;
        thread_.join();
    }

private:
    qarn::sim::Instrument& instrument_;
    std::atomic<bool> quit_{false};
    std::thread thread_;
};

// Every stream byte the reader read, and the header it decodes by.
struct ByteCopy {
    std::mutex mutex;
    std::vector<uint8_t> bytes;
    std::vector<size_t> pieces;  // the size of each read, in order
    StreamFileHeader header;
    std::atomic<bool> fail{false};  // the next read fails with -2 "on cue"
    std::atomic<int> reads{0};
    std::atomic<size_t> kept{0};  // bytes in `bytes`

    void install(TagStreamReader& reader, const StreamFileHeader& h)
    {
        header = h;
        zr_device* handle = reader.device->handle;
        reader.byte_source = [this, handle](uint8_t* buffer, size_t capacity, size_t& count, uint32_t timeoutMs,
                                            std::string& detail) -> zr_status {
            reads.fetch_add(1);
            if (fail.load()) {
                detail = "on cue";
                return ZR_IO_ERROR;
            }
            const zr_status s = zr_read_stream_bytes(handle, buffer, capacity, &count, timeoutMs);
            if (s == ZR_OK) {
                keep(buffer, count);
            } else if (s != ZR_TIMEOUT) {
                detail = zr_last_error(handle);
            }
            return s;
        };
    }
    void keep(const uint8_t* data, size_t n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        bytes.insert(bytes.end(), data, data + n);
        pieces.push_back(n);
        kept.fetch_add(n);
    }
    std::vector<TimeTag> decoded()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Fed in the pieces the reader fed: each read, a decode slice at a
        // time. Where a packed-delta stream first locks can depend on how
        // its first bytes were cut, and these checks are about the capture
        // keeping every tag the reader decoded, not about the decoder.
        qarn::timing::StreamDecoder decoder(header);
        std::vector<TimeTag> out;
        size_t at = 0;
        for (const size_t n : pieces) {
            for (size_t done = 0; done < n; done += TagStreamReader::kDecodeSliceBytes) {
                const size_t slice = std::min(n - done, TagStreamReader::kDecodeSliceBytes);
                const std::vector<TimeTag> part = decoder.feed(bytes.data() + at + done, slice);
                out.insert(out.end(), part.begin(), part.end());
            }
            at += n;
        }
        return out;
    }
};

struct Tag {
    int channel;
    int64_t folded;  // time modulo the raw64 "ps" period
    bool operator==(const Tag&) const = default;
};

int64_t fold(int64_t t)
{
    const int64_t r = t % kRaw64PsModulus;
    return r < 0 ? r + kRaw64PsModulus : r;
}

std::vector<Tag> folded(const std::vector<TimeTag>& tags)
{
    std::vector<Tag> out;
    out.reserve(tags.size());
    for (const auto& t : tags)
        out.push_back({t.channel, fold(t.time_ps)});
    return out;
}

// The tags of one recording file and its header.
std::vector<Tag> readRecording(const QString& path, StreamFileHeader* header = nullptr)
{
    qarn::timing::StreamFileReader reader;
    reader.open(path.toStdString());
    if (header)
        *header = reader.header;
    return folded(reader.decode_next_tags(size_t{1} << 28, 1 << 20));
}

}  // namespace capture_test
