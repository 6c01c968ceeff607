// The capture's pieces that need no device: the display budget's thinning,
// the raw64 "ps" record of a tag, and the names of a recording's part files.
#include "CaptureSupport.hpp"
#include "RecordingWriter.hpp"

#include <qarn/timing/stream_decoder.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace {

using qarn::zandrel::gui::appendDecodedQntimeTag;
using qarn::zandrel::gui::BacklogTrim;
using qarn::zandrel::gui::DisplayBatchStorage;
using qarn::zandrel::gui::DisplayBudget;
using qarn::zandrel::gui::DisplayShare;
using qarn::zandrel::gui::kMaxDisplayBatchesInFlight;
using qarn::zandrel::gui::kRaw64PsModulus;
using qarn::zandrel::gui::recordingPartPath;
using qarn::zandrel::gui::UiTimeTag;
using namespace std::chrono_literals;

std::vector<size_t> shown(DisplayBudget& budget, size_t n, DisplayBudget::Clock::time_point now)
{
    std::vector<size_t> out;
    budget.select(n, now, [&out](size_t i) { out.push_back(i); });
    return out;
}

TEST(DisplayBudget, AllowancePerWindow)
{
    const struct {
        int perSecond;
        int64_t perWindow;
    } cases[] = {{0, 0}, {-5, 0}, {1, 1}, {19, 1}, {20, 2}, {25, 2}, {16000000, 1600000}};
    for (const auto& c : cases)
        EXPECT_EQ(DisplayBudget::allowancePerWindow(c.perSecond), c.perWindow) << c.perSecond;
}

TEST(DisplayBudget, NoBudgetShowsEveryTag)
{
    const auto t0 = DisplayBudget::Clock::now();
    for (int perSecond : {0, -1}) {
        DisplayBudget budget(perSecond, t0);
        EXPECT_EQ(shown(budget, 100000, t0 + 1ms).size(), 100000u);
        EXPECT_EQ(shown(budget, 7, t0 + 2ms), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6}));
    }
}

TEST(DisplayBudget, PicksEvenlyAndStopsWhenTheWindowIsFull)
{
    const auto t0 = DisplayBudget::Clock::now();
    DisplayBudget budget(40, t0);  // 4 a window
    EXPECT_EQ(shown(budget, 10, t0 + 1ms), (std::vector<size_t>{0, 2, 5, 7}));
    EXPECT_TRUE(shown(budget, 10, t0 + 50ms).empty());
    EXPECT_TRUE(shown(budget, 1, t0 + 99ms).empty());
    // 100 ms and 1 ns after the window began, a new one starts.
    EXPECT_EQ(shown(budget, 3, t0 + 100ms + 1ns), (std::vector<size_t>{0, 1, 2}));
    // The rest of its allowance, 1 of 2 tags.
    EXPECT_EQ(shown(budget, 2, t0 + 150ms), (std::vector<size_t>{0}));
    EXPECT_TRUE(shown(budget, 5, t0 + 200ms).empty());
}

TEST(DisplayBudget, APassWithinTheAllowanceShowsAllAndTheRestIsPickedLater)
{
    const auto t0 = DisplayBudget::Clock::now();
    DisplayBudget budget(100, t0);  // 10 a window
    EXPECT_EQ(shown(budget, 6, t0 + 1ms).size(), 6u);
    // 4 left for 6 tags: positions 0, 1.5, 3, 4.5.
    EXPECT_EQ(shown(budget, 6, t0 + 2ms), (std::vector<size_t>{0, 1, 3, 4}));
    EXPECT_TRUE(shown(budget, 6, t0 + 3ms).empty());
}

TEST(DisplayBudget, PickedIndexesStayInsideThePass)
{
    const auto t0 = DisplayBudget::Clock::now();
    DisplayBudget budget(16000000, t0);
    const std::vector<size_t> picks = shown(budget, 65536 * 30, t0 + 1ms);
    ASSERT_EQ(picks.size(), 1600000u);
    for (size_t k = 1; k < picks.size(); ++k)
        ASSERT_LT(picks[k - 1], picks[k]);
    EXPECT_LT(picks.back(), size_t{65536 * 30});
}

struct PassTag {
    uint8_t channel;
    int64_t time_ps;
};

// Passes of a full batch each (the most the capture loop takes), the first
// after a batch short by one tag: one batch a pass, posted at its end, in the
// storage it was taken with (room for a batch and a pass, never regrown),
// every tag in order. At the limit of batches in flight a pass shows nothing
// and its tags are carried as left out by the next shown tag.
TEST(DisplayShare, OneBatchAPassInStorageThatNeverGrowsUpToTheLimit)
{
    const int batch = 1000;
    const auto t0 = DisplayShare::Clock::now();
    DisplayShare share(0, batch, t0);
    std::vector<PassTag> tags;
    int64_t nextTime = 0;
    const auto pass = [&](std::size_t n, DisplayShare::Clock::time_point now, auto& post) {
        tags.clear();
        for (std::size_t i = 0; i < n; ++i)
            tags.push_back(PassTag{static_cast<uint8_t>(i % 4), nextTime++});
        share.offer(tags.data(), tags.size(), now, post);
    };
    std::vector<QList<UiTimeTag>> posted;
    const auto post = [&](QList<UiTimeTag> b, int inFlight) {
        EXPECT_LE(inFlight, kMaxDisplayBatchesInFlight);
        EXPECT_EQ(b.capacity(), 2 * batch);  // never regrown
        posted.push_back(std::move(b));
    };

    pass(batch - 1, t0 + 1ms, post);
    EXPECT_TRUE(posted.empty());
    for (int k = 0; k < 4; ++k)
        pass(batch, t0 + 2ms, post);
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0].size(), 2 * batch - 1);
    int64_t expected = 0;
    for (const auto& b : posted) {
        for (const UiTimeTag& tag : b) {
            EXPECT_EQ(tag.timePs, expected++);
            EXPECT_EQ(tag.tagsLeftOutBefore, 0u);
        }
    }

    // At the limit the next pass is left out; with room again the next
    // batch's first tag carries it.
    pass(batch, t0 + 3ms, post);
    EXPECT_EQ(posted.size(), 4u);
    share.inFlight()->store(kMaxDisplayBatchesInFlight - 1);
    pass(batch, t0 + 4ms, post);
    ASSERT_EQ(posted.size(), 5u);
    EXPECT_EQ(posted[4].front().timePs, expected + batch);
    EXPECT_EQ(posted[4].front().tagsLeftOutBefore, static_cast<uint32_t>(batch));
    EXPECT_EQ(posted[4].size(), batch);
}

// The storage of every batch a capture can have at once (those in flight,
// the one the GUI thread runs, which it takes out of the count in flight
// before it runs it, and the one being gathered) is made with the share;
// posting up to the limit while the GUI thread runs a batch takes no other.
// A batch handed back by the GUI thread lends its storage to a later batch
// unless a tab still shares it; at most kKeep lists are kept.
TEST(DisplayShare, BatchStorageIsMadeAtTheStartAndReusedUnlessATabSharesIt)
{
    const int batch = 100;
    const auto t0 = DisplayShare::Clock::now();
    DisplayShare share(0, batch, t0);
    DisplayBatchStorage& storage = *share.storage();
    const std::size_t made = storage.made();
    EXPECT_EQ(made, static_cast<std::size_t>(kMaxDisplayBatchesInFlight) + 2);
    EXPECT_EQ(storage.kept(), made - 1);  // one is being gathered
    std::vector<PassTag> tags;
    for (int i = 0; i < batch; ++i)
        tags.push_back(PassTag{0, i});
    std::vector<QList<UiTimeTag>> posted;
    const auto post = [&](QList<UiTimeTag> b, int) { posted.push_back(std::move(b)); };

    for (int k = 0; k < kMaxDisplayBatchesInFlight; ++k)
        share.offer(tags.data(), tags.size(), t0, post);
    ASSERT_EQ(posted.size(), static_cast<std::size_t>(kMaxDisplayBatchesInFlight));
    // The GUI thread starts on the first (as its posted job does: out of the
    // count, then run), and the capture posts one more meanwhile.
    share.inFlight()->fetch_sub(1);
    share.offer(tags.data(), tags.size(), t0, post);
    ASSERT_EQ(posted.size(), static_cast<std::size_t>(kMaxDisplayBatchesInFlight) + 1);
    EXPECT_EQ(storage.kept(), 0u);  // the last kept list now gathers the next batch
    EXPECT_EQ(storage.made(), made);
    for (const auto& b : posted) {
        EXPECT_EQ(b.size(), batch);
        EXPECT_EQ(b.capacity(), 2 * batch);
        EXPECT_EQ(b.back().timePs, batch - 1);
    }

    // The GUI thread runs them; a tab keeps a share of the first.
    const QList<UiTimeTag> keptByATab = posted[0];
    std::vector<const UiTimeTag*> handedBack;
    for (auto& b : posted) {
        if (b.constData() != keptByATab.constData())
            handedBack.push_back(b.constData());
        storage.giveBack(b);
        EXPECT_TRUE(b.isEmpty());
    }
    EXPECT_EQ(storage.kept(), static_cast<std::size_t>(kMaxDisplayBatchesInFlight));
    EXPECT_EQ(keptByATab.size(), batch);
    share.inFlight()->store(0);
    posted.clear();
    share.offer(tags.data(), tags.size(), t0, post);  // posts the gathering list, takes a handed-back one
    share.offer(tags.data(), tags.size(), t0, post);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_NE(std::find(handedBack.begin(), handedBack.end(), posted[1].constData()), handedBack.end());
    EXPECT_EQ(posted[1].size(), batch);
    EXPECT_EQ(posted[1].back().timePs, batch - 1);

    for (std::size_t k = 0; k < DisplayBatchStorage::kKeep + 3; ++k) {
        QList<UiTimeTag> list;
        list.reserve(batch);
        list.append(UiTimeTag{1, 2});
        storage.giveBack(list);
    }
    EXPECT_EQ(storage.kept(), DisplayBatchStorage::kKeep);
    EXPECT_TRUE(storage.take(batch).isEmpty());
    EXPECT_GE(storage.take(batch).capacity(), batch);
}

// The allocator's free pages go back once per backlog that took blocks
// beyond the queue's storage, when it has drained; never while it lasts,
// and never for a backlog the kept storage held.
TEST(BacklogTrim, OncePerGrownBacklogWhenItHasDrained)
{
    struct Pass {
        std::size_t made, left;
    };
    const struct {
        const char* name;
        std::vector<Pass> passes;
        int trims;
    } cases[] = {
        {"a backlog within the kept storage", {{100, 5000}, {100, 90000}, {100, 10}}, 0},
        {"a grown backlog, drained", {{100, 5000}, {140, 90000}, {160, 40000}, {160, 2000}, {160, 0}}, 1},
        {"still draining", {{140, 90000}, {140, 3000}}, 0},
        {"two grown backlogs", {{120, 9000}, {120, 100}, {120, 0}, {150, 9000}, {150, 50}}, 2},
    };
    for (const auto& c : cases) {
        int trims = 0;
        BacklogTrim trim(100, 1000, [&trims] { ++trims; });
        for (const Pass& p : c.passes)
            trim.afterPass(p.made, p.left);
        EXPECT_EQ(trims, c.trims) << c.name;
    }
}

std::vector<uint8_t> encoded(int channel, int64_t timePs)
{
    std::vector<uint8_t> out;
    appendDecodedQntimeTag(out, channel, timePs);
    return out;
}

TEST(RecordEncoding, Table)
{
    const struct {
        int channel;
        int64_t timePs;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {2, 0, {0x40, 0, 0, 0, 0, 0, 0, 0}},
        {1, 1, {0x20, 0, 0, 0, 0, 0, 0, 1}},
        // -1 ps: the modulus (0xD05 << 32) minus one.
        {0, -1, {0x00, 0x00, 0x0D, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
        {0, kRaw64PsModulus, {0, 0, 0, 0, 0, 0, 0, 0}},
        {3, kRaw64PsModulus + 0x0102030405LL, {0x60, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05}},
        // Only the input's two bits are kept: bit 63 and bits 60..44 stay 0.
        {7, -kRaw64PsModulus - 2, {0x60, 0x00, 0x0D, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encoded(c.channel, c.timePs), c.bytes) << c.channel << " " << c.timePs;
}

TEST(RecordEncoding, AppendsAndDecodesBackAsRaw64Ps)
{
    std::vector<uint8_t> bytes{0xAA};
    appendDecodedQntimeTag(bytes, 1, 5);
    EXPECT_EQ(bytes.size(), 9u);
    EXPECT_EQ(bytes[0], 0xAA);

    // A run crossing the wrap of the record's time decodes to the same times.
    const std::vector<std::pair<int, int64_t>> tags = {
        {0, 1000}, {1, 2000}, {3, kRaw64PsModulus - 10}, {3, kRaw64PsModulus + 10}, {3, kRaw64PsModulus + 99}};
    const std::vector<int64_t> expected = {1000, 2000, kRaw64PsModulus - 10, kRaw64PsModulus + 10,
                                           kRaw64PsModulus + 99};
    std::vector<uint8_t> records;
    for (const auto& [channel, time] : tags)
        appendDecodedQntimeTag(records, channel, time);
    qarn::timing::StreamFileHeader header;
    header.format = qarn::timing::Format::raw64;
    header.raw64_tag_format = "ps";
    qarn::timing::StreamDecoder decoder(header);
    const auto decoded = decoder.feed(records.data(), records.size());
    ASSERT_EQ(decoded.size(), tags.size());
    for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_EQ(decoded[i].channel, tags[i].first);
        EXPECT_EQ(decoded[i].time_ps, expected[i]) << i;
    }
}

TEST(RecordingPartPath, Table)
{
    const struct {
        const char* path;
        int index;
        const char* expected;
    } cases[] = {
        {"/data/rec_20250101_120000.qntime", 0, "/data/rec_20250101_120000.qntime"},
        {"/data/rec_20250101_120000.qntime", -3, "/data/rec_20250101_120000.qntime"},
        {"/data/rec_20250101_120000.qntime", 1, "/data/rec_20250101_120000_part002.qntime"},
        {"/data/rec_20250101_120000.qntime", 998, "/data/rec_20250101_120000_part999.qntime"},
        {"/data/rec_20250101_120000.qntime", 999, "/data/rec_20250101_120000_part1000.qntime"},
        {"/data/rec", 1, "/data/rec_part002"},
        {"/data/rec.v2.qntime", 2, "/data/rec.v2_part003.qntime"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(recordingPartPath(QString::fromUtf8(c.path), c.index), QString::fromUtf8(c.expected))
            << c.path << " " << c.index;
}

TEST(RecordingPartPath, ARelativePathGetsItsAbsoluteFolder)
{
    const QString part = recordingPartPath(QStringLiteral("sub/rec.qntime"), 1);
    EXPECT_TRUE(part.startsWith(QLatin1Char('/'))) << part.toStdString();
    EXPECT_TRUE(part.endsWith(QStringLiteral("/sub/rec_part002.qntime"))) << part.toStdString();
}

}  // namespace
