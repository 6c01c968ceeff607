// The time-tag recording writer alone: raw64 "ps" records of full capture
// batches (65,536 tags, 512 KiB an entry) queued as fast as the producer can.
//
// BM_WriterSustained/target: 1 GiB to tmpfs (/dev/shm, target 0) or to the
// disk of the temporary folder (target 1). Counters: MBps through close;
// blocked_ms, the producer's time inside enqueue (waiting for room), and
// max_enqueue_ms, its longest single wait.
// BM_WriterRotation/target: 256 MiB with a new part every 16 entries (8 MiB
// parts). rotation_ms: mean time the writer thread spends changing parts
// (closing one file with its last flush, claiming and opening the next);
// max_rotation_ms the longest.
#include "RecordingWriter.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using qarn::zandrel::gui::AsyncDecodedQntimeWriter;
using qarn::zandrel::gui::appendDecodedQntimeTag;
using qarn::zandrel::gui::recordingPartPath;
using Clock = std::chrono::steady_clock;
using Entry = AsyncDecodedQntimeWriter::Entry;

constexpr size_t kBatchTags = 65536;

std::string folderFor(bool disk)
{
    std::string pattern = disk ? "/var/tmp/qarn-bench-writer-XXXXXX" : "/dev/shm/qarn-bench-writer-XXXXXX";
    if (!mkdtemp(pattern.data()))
        return {};
    return pattern;
}

std::vector<uint8_t> batch(int64_t first)
{
    std::vector<uint8_t> out;
    out.reserve(8 * kBatchTags);
    for (size_t i = 0; i < kBatchTags; ++i)
        appendDecodedQntimeTag(out, static_cast<int>(i & 3), first + static_cast<int64_t>(i) * 62);
    return out;
}

qarn::timing::StreamFileHeader header()
{
    qarn::timing::StreamFileHeader h;
    h.format = qarn::timing::Format::raw64;
    h.raw64_tag_format = "ps";
    h.created_utc = "2025-01-01T12:00:00.000Z";
    return h;
}

void BM_WriterSustained(benchmark::State& state)
{
    const bool disk = state.range(0) != 0;
    const std::vector<uint8_t> model = batch(0);
    constexpr size_t kEntries = 2048;  // 1 GiB
    for (auto _ : state) {
        const std::string dir = folderFor(disk);
        if (dir.empty()) {
            state.SkipWithError("no folder");
            return;
        }
        double blocked = 0, longest = 0;
        const auto start = Clock::now();
        {
            AsyncDecodedQntimeWriter writer(QString::fromStdString(dir + "/rec.qntime"), header());
            for (size_t i = 0; i < kEntries; ++i) {
                Entry e;
                e.bytes = model;  // the copy stands in for the loop's encoding
                const auto t0 = Clock::now();
                writer.enqueue(std::move(e));
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                blocked += ms;
                longest = std::max(longest, ms);
            }
            writer.close();
        }
        const double s = std::chrono::duration<double>(Clock::now() - start).count();
        state.counters["MBps"] = static_cast<double>(kEntries * model.size()) / s / 1e6;
        state.counters["blocked_ms"] = blocked;
        state.counters["max_enqueue_ms"] = longest;
        std::filesystem::remove_all(dir);
    }
}

void BM_WriterRotation(benchmark::State& state)
{
    const bool disk = state.range(0) != 0;
    const std::vector<uint8_t> model = batch(0);
    constexpr size_t kEntries = 512;  // 256 MiB
    constexpr size_t kPartEntries = 16;
    for (auto _ : state) {
        const std::string dir = folderFor(disk);
        if (dir.empty()) {
            state.SkipWithError("no folder");
            return;
        }
        const QString base = QString::fromStdString(dir + "/rec.qntime");
        std::vector<double> rotations;
        {
            AsyncDecodedQntimeWriter writer(base, header());
            // Writer thread: an entry's start ends the previous entry's work.
            Clock::time_point openedAt{};
            bool inRotation = false;
            writer.beforeEntry = [&](const Entry& e) {
                const auto now = Clock::now();
                if (inRotation)
                    rotations.push_back(std::chrono::duration<double, std::milli>(now - openedAt).count());
                inRotation = e.kind == Entry::OpenPart;
                openedAt = now;
            };
            int part = 0;
            for (size_t i = 0; i < kEntries; ++i) {
                if (i > 0 && i % kPartEntries == 0) {
                    Entry open;
                    open.kind = Entry::OpenPart;
                    open.path = recordingPartPath(base, ++part);
                    open.header = header();
                    writer.enqueue(std::move(open));
                }
                Entry e;
                e.bytes = model;
                writer.enqueue(std::move(e));
            }
            writer.close();
        }
        double sum = 0, longest = 0;
        for (double r : rotations) {
            sum += r;
            longest = std::max(longest, r);
        }
        state.counters["rotations"] = static_cast<double>(rotations.size());
        state.counters["rotation_ms"] = rotations.empty() ? 0 : sum / static_cast<double>(rotations.size());
        state.counters["max_rotation_ms"] = longest;
        std::filesystem::remove_all(dir);
    }
}

BENCHMARK(BM_WriterSustained)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriterRotation)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
