// The stream benchmarks' "held" verdict: a delivered stream against the
// instrument's record of the whole run, with losses planted at the head,
// the tail, the middle and on one input, with and without the truth's
// checksums.
#include "stream_check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace stream_bench;

namespace {

struct Tag {
  uint32_t channel;
  int64_t time_ps;
};

constexpr int64_t kMs = 1000000000;  // ps

// Four periodic inputs at 1 MHz each, out of step, over 100 ms.
std::vector<Tag> sent_stream() {
  std::vector<Tag> out;
  for (int64_t t = 0; t < 100 * kMs; t += 1000000)
    for (uint32_t c = 0; c < 4; ++c) out.push_back({c, t + 60 * c + 8 * (t / 1000000 % 7)});
  return out;
}

// The record of `sent` with the host's link open from 5 ms and the cut at
// 90 ms; `truth` gets the checksums when asked for.
SentRecord record_of(const std::vector<Tag>& sent, StreamTally* truth) {
  SentRecord r;
  for (const Tag& t : sent) {
    ++r.counts[t.channel][stretch_of(t.time_ps)];
    if (truth) truth->add(t.channel, t.time_ps);
  }
  r.truth = truth;
  r.from_ps = 5 * kMs;
  r.to_ps = 90 * kMs;
  return r;
}

// What a sound host delivers: from its link's opening on, less each input's
// first 600 tags there (its decoder waits for a sync group), on an axis a
// whole period off, and past the cut (the host read on).
std::vector<Tag> delivered_soundly(const std::vector<Tag>& sent) {
  std::vector<Tag> out;
  uint64_t joining[4] = {};
  for (const Tag& t : sent) {
    if (t.time_ps < 5 * kMs) continue;
    if (joining[t.channel]++ < 600) continue;
    out.push_back({t.channel, t.time_ps + kP});
  }
  return out;
}

StreamTally tally(const std::vector<Tag>& tags, bool sums) {
  StreamTally t(sums);
  for (const Tag& g : tags) t.add(g.channel, g.time_ps);
  return t;
}

}  // namespace

TEST(StreamCheck, APlantedLossAnywhereFailsTheCheckWithAndWithoutChecksums) {
  using Plant = std::function<void(std::vector<Tag>&)>;
  struct Case {
    const char* name;
    Plant plant;
    bool held;
  };
  auto drop_if = [](std::function<bool(const Tag&)> lost) {
    return [lost](std::vector<Tag>& tags) { std::erase_if(tags, lost); };
  };
  const Case cases[] = {
      {"nothing lost", [](std::vector<Tag>&) {}, true},
      {"head: the first 20 ms after the link opened", drop_if([](const Tag& t) { return t.time_ps < kP + 25 * kMs; }),
       false},
      {"head: 1,500 more tags of one input than the decoder's join",
       [](std::vector<Tag>& tags) {
         int n = 0;
         std::erase_if(tags, [&n](const Tag& t) { return t.channel == 2 && n++ < 1500; });
       },
       false},
      {"tail: only the first 10 % delivered", drop_if([](const Tag& t) { return t.time_ps >= kP + 10 * kMs; }), false},
      {"tail: the last 2.5 % before the cut on one input",
       drop_if([](const Tag& t) { return t.channel == 3 && t.time_ps >= kP + 8775 * kMs / 100; }), false},
      {"tail: one tag of one input just before the cut",
       [](std::vector<Tag>& tags) {
         for (auto it = tags.begin(); it != tags.end(); ++it) {
           if (it->channel == 1 && it->time_ps >= kP + 88 * kMs) {
             tags.erase(it);
             return;
           }
         }
       },
       false},
      {"middle: one tag", [](std::vector<Tag>& tags) { tags.erase(tags.begin() + static_cast<long>(tags.size() / 2)); },
       false},
      {"middle: one tag added", [](std::vector<Tag>& tags) { tags.push_back({0, kP + 50 * kMs + 1}); }, false},
      {"one input never delivered", drop_if([](const Tag& t) { return t.channel == 0; }), false},
      {"only after the cut: lost", drop_if([](const Tag& t) { return t.time_ps >= kP + 91 * kMs; }), true},
  };
  const std::vector<Tag> sent = sent_stream();
  for (const bool sums : {true, false}) {
    StreamTally truth_tally;
    const SentRecord record = record_of(sent, sums ? &truth_tally : nullptr);
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.name) + (sums ? ", with checksums" : ", counts only"));
      std::vector<Tag> got = delivered_soundly(sent);
      k.plant(got);
      const CheckResult r = check_delivery(record, tally(got, sums));
      EXPECT_EQ(r.held(), k.held) << "missing " << r.missing << " extra " << r.extra << " head " << r.head_missing;
    }
  }
}

TEST(StreamCheck, ChecksumsCatchATagWithAnotherTimeAndATruthThatRanShort) {
  const std::vector<Tag> sent = sent_stream();
  StreamTally truth_tally;
  const SentRecord record = record_of(sent, &truth_tally);
  std::vector<Tag> got = delivered_soundly(sent);
  got[got.size() / 2].time_ps += 8;
  EXPECT_FALSE(check_delivery(record, tally(got, true)).held());

  // A truth record that lost a tag is no truth: its counts disagree with
  // the instrument's.
  StreamTally short_truth;
  for (size_t i = 0; i < sent.size(); ++i)
    if (i != sent.size() / 2) short_truth.add(sent[i].channel, sent[i].time_ps);
  SentRecord with_short = record_of(sent, nullptr);
  with_short.truth = &short_truth;
  const CheckResult r = check_delivery(with_short, tally(delivered_soundly(sent), true));
  EXPECT_FALSE(r.held());
  EXPECT_EQ(r.truth_short, 1u);
}

TEST(StreamCheck, AHostReadsOnUntilEveryInputReachedTheCut) {
  const std::vector<Tag> sent = sent_stream();
  const SentRecord record = record_of(sent, nullptr);
  std::vector<Tag> got = delivered_soundly(sent);
  EXPECT_TRUE(delivered_through(record, ends_of(tally(got, false)), record.to_ps));
  std::erase_if(got, [](const Tag& t) { return t.channel == 2 && t.time_ps >= kP + 88 * kMs; });
  EXPECT_FALSE(delivered_through(record, ends_of(tally(got, false)), record.to_ps));
}

TEST(StreamCheck, TheCutOfAStreamReadUpToAByteLeavesOutTheStretchOfThatByte) {
  StreamTally truth;
  // Stretch s holds one tag per input starting at byte 100 s + input.
  for (int64_t s = 0; s < 10; ++s)
    for (uint32_t c = 0; c < 4; ++c) truth.add(c, (s << kStretchBits) + 10 * c, static_cast<uint64_t>(100 * s + c));
  EXPECT_EQ(cut_before_byte(truth, 500), int64_t{5} << kStretchBits);
  EXPECT_EQ(cut_before_byte(truth, 502), int64_t{5} << kStretchBits);  // inputs 2 and 3 of stretch 5 not read
  EXPECT_EQ(cut_before_byte(truth, 504), int64_t{6} << kStretchBits);
  EXPECT_EQ(cut_before_byte(truth, 5000), INT64_MAX);
}
