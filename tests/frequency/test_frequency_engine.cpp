// The frequency engine without a window: bins, base, drift, period errors,
// history, resumes, time going back, tags left out by the capture, log rows
// and the period-error histogram.

#include "FrequencyEngine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace qarn::zandrel::gui {
namespace {

// Feeds scripted tag streams to the frequency engine and compares its rows, histories and period
// errors with values worked out by hand. Stream behaviour sits in one table: a case pairs controls
// with a function, and the loop below the table builds a new EngineRun for it, so no state passes
// from one case to the next. EngineRun collects what the engine's callbacks report while tags go
// in singly or as a batch. The later tests call the log, histogram, ring and control functions
// directly. Times are whole picoseconds, and this constant turns milliseconds into that unit.
constexpr qint64 kMs = 1'000'000'000;  // ps

// An engine with the records it completed and the bases it detected.
struct EngineRun {
    FrequencyEngine engine;
    std::vector<FrequencyBinRecord> rows;
    std::vector<double> detected;

    // The callbacks are set first, so that one fired during the set-up would be recorded too. Both
    // lambdas hold `this`: a copied or moved EngineRun would still write into the old object's
    // vectors, so build it in place and pass it by reference, as the table does.
    explicit EngineRun(const FrequencyControls& controls) {
        engine.binCompleted = [this](const FrequencyBinRecord& r) { rows.push_back(r); };
        engine.baseDetected = [this](double f) { detected.push_back(f); };
        engine.applyControls(controls);
        engine.resetAll();
    }
    // Tags from `from` to `to` (both included) every `step` ps.
    void feed(qint64 from, qint64 to, qint64 step) {
        // The step must be above 0 or the loop never ends. A feed of 0 to 99 ms by 1 ms sends 100
        // tags; up to 100 ms it sends 101, and the last one closes a 100 ms bin.
        for (qint64 t = from; t <= to; t += step) engine.addTag(t);
    }
    // Copies the ring oldest first, so that a test can compare the whole sequence or its length
    // with a plain vector.
    std::vector<qint64> errors() const {
        std::vector<qint64> out;
        for (std::size_t i = 0; i < engine.periodErrors().size(); ++i)
            out.push_back(engine.periodErrors().at(i));
        return out;
    }
};

// Sets the base alone. The expected numbers in the table also rest on the defaults left in place:
// bins of 0.1 s and the first input.
FrequencyControls manualBase(double hz) {
    FrequencyControls c;
    c.autoBase = false;
    c.baseHz = hz;
    return c;
}

// The capture loop's display share: passes of `passTags` tags, a budget per
// 100 ms window of stream time, a partial pass spread evenly; each kept tag
// carries the number of tags left out just before it.
struct MarkedTag {
    qint64 t;
    // Counts from the previous kept tag; 0 means that the two were neighbours in the stream. It
    // becomes the second argument of addTag, which must not take the gap for a period.
    quint64 leftOutBefore;
};
// Needs passTags of at least 1. For example, a 10 MHz stream in passes of 30,000 tags takes 3 ms a
// pass. With a budget of 100,000, passes 1 to 3 are kept whole, pass 4 keeps 10,000 tags, and
// passes 5 to 33 keep none. Pass 34 ends near 102 ms and opens the next window. The result holds
// long unbroken runs, thin stretches and wide holes.
std::vector<MarkedTag> thinLikeTheCapture(const std::vector<qint64>& stream, std::size_t passTags,
                                          qint64 budgetPerWindow) {
    std::vector<MarkedTag> out;
    qint64 windowStart = stream.empty() ? 0 : stream.front();
    qint64 passed = 0;
    quint64 leftOut = 0;
    for (std::size_t first = 0; first < stream.size(); first += passTags) {
        const std::size_t n = std::min(passTags, stream.size() - first);
        const qint64 now = stream[first + n - 1];  // the pass is taken when its last tag arrived
        qint64 allowance;
        // In whole picoseconds this means 100 ms or more. The new window starts at this pass's
        // last tag and not on a 100 ms grid, and this same pass already draws on the new budget.
        if (now - windowStart > 100 * kMs - 1) {
            allowance = budgetPerWindow;
            passed = 0;
            windowStart = now;
        } else {
            allowance = passed >= budgetPerWindow ? 0 : budgetPerWindow - passed;
        }
        std::vector<bool> keep(n, false);
        if (static_cast<std::size_t>(allowance) >= n) {
            keep.assign(n, true);
            passed += static_cast<qint64>(n);
        } else if (allowance > 0) {
            // Here the allowance is below n, so the step is above 1 and the picks differ: 10,000
            // out of 30,000 gives a step of 3 and keeps tags 0, 3, 6 and so on. The min holds a
            // position that rounding carried too far at the last tag.
            double position = 0.0;
            for (qint64 k = 0; k < allowance; ++k) {
                keep[std::min<std::size_t>(static_cast<std::size_t>(position), n - 1)] = true;
                position += static_cast<double>(n) / static_cast<double>(allowance);
            }
            passed += allowance;
        }
        // leftOut is carried from pass to pass, so the first tag kept after several dropped passes
        // reports them in one sum. Tags dropped after the last kept one end up in no mark.
        for (std::size_t i = 0; i < n; ++i) {
            if (!keep[i]) {
                ++leftOut;
                continue;
            }
            out.push_back({stream[first + i], leftOut});
            leftOut = 0;
        }
    }
    return out;
}

struct Case {
    std::string name;
    FrequencyControls controls;
    // Returns void, as the ASSERT_ macros require. A failed ASSERT_ leaves this function alone,
    // and the loop goes on with the next case.
    std::function<void(EngineRun&)> check;  // feeds the run and checks it
};

// One rule runs through the table: a bin is closed by the first tag at or past its start plus the
// bin width, and that tag is also the first of the next bin. A feed therefore has to reach one tag
// beyond a bin before its row can be checked.
TEST(FrequencyEngine, Cases) {
    const std::vector<Case> cases = {
        {"tags every 1 ms in 0.1 s bins give 1000 Hz; the tag at 100 ms closes the first bin",
         manualBase(1000),
         [](EngineRun& r) {
             r.feed(0, 99 * kMs, kMs);
             // The 100 tags so far span only 99 ms, less than the bin width, so nothing has closed
             // the bin.
             EXPECT_TRUE(r.rows.empty());
             r.engine.addTag(100 * kMs);
             ASSERT_EQ(r.rows.size(), 1u);
             // The closing tag is not part of the bin: 100 tags from 0 to 99 ms hold 99 periods in
             // 0.099 s, which is 1000 Hz.
             EXPECT_NEAR(r.rows[0].frequencyHz, 1000.0, 1e-9);
             EXPECT_EQ(r.rows[0].tagsInBin, 100);
             EXPECT_EQ(r.rows[0].firstPs, 0);
             EXPECT_EQ(r.rows[0].lastPs, 99 * kMs);
             EXPECT_DOUBLE_EQ(r.rows[0].tagSpanS, 0.099);
             EXPECT_DOUBLE_EQ(r.rows[0].timeS, 0.0495);  // the middle of 0 .. 99 ms
             EXPECT_EQ(r.rows[0].sample, 1u);
             EXPECT_EQ(r.engine.binStartPs(), 100 * kMs);
             EXPECT_EQ(r.engine.binTagCount(), 1);
         }},
        {"tags of other inputs change nothing, not even the previous tag", manualBase(1000),
         [](EngineRun& r) {
             QList<UiTimeTag> batch;
             for (qint64 k = 0; k <= 100; ++k) {
                 batch.append(UiTimeTag{0, k * kMs});
                 batch.append(UiTimeTag{2, k * kMs + 7});  // would break every period
             }
             r.engine.onTagsBatch(batch);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_NEAR(r.rows[0].frequencyHz, 1000.0, 1e-9);
             // The last tag of the batch is the other input's, at 100 ms + 7 ps; had it been
             // stored, this would read 7 ps more.
             EXPECT_EQ(r.engine.previousTagPs(), 100 * kMs);
             EXPECT_EQ(r.errors(), std::vector<qint64>(100, 0));
         }},
        {"a stream break marked on another input: the lost 31 ms are neither a period nor timed",
         manualBase(1000),
         [](EngineRun& r) {
             QList<UiTimeTag> batch;
             for (qint64 k = 0; k <= 120; ++k) {
                 if (k >= 30 && k < 60) continue;  // the instrument lost these
                 if (k == 60) {
                     UiTimeTag mark{2, k * kMs - 100};
                     mark.streamBreakBefore = true;
                     batch.append(mark);
                 }
                 batch.append(UiTimeTag{0, k * kMs});
             }
             r.engine.onTagsBatch(batch);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_NEAR(r.rows[0].frequencyHz, 1000.0, 1e-9);  // 989.9 Hz with the gap as a period
             EXPECT_DOUBLE_EQ(r.rows[0].tagSpanS, 0.068);          // 0..29 and 60..99 ms
             EXPECT_EQ(r.engine.streamBreaks(), 1u);
             // Measured between tags of the measured input, 60 - 29 = 31 ms. The marking tag lies
             // 100 ps before 60 ms, and its own time does not enter.
             EXPECT_EQ(r.engine.lostTimePs(), 31 * kMs);
             // A stream break is counted apart from tags that the capture left out on purpose.
             EXPECT_EQ(r.engine.tagsLeftOut(), 0u);
             EXPECT_EQ(r.errors().size(), 29u + 60u);  // no error across the break
         }},
        {"a single-tag bin gives no row and the next bin starts at its closing tag",
         manualBase(1000),
         [](EngineRun& r) {
             r.engine.addTag(0);
             r.engine.addTag(150 * kMs);
             EXPECT_TRUE(r.rows.empty());
             // Sample numbers count rows, not bins, so the first bin that gives a row is still
             // sample 1.
             EXPECT_EQ(r.engine.sampleCount(), 0u);
             // Bins do not lie on a fixed grid: the next one starts at 150 ms, not at 100 ms.
             EXPECT_EQ(r.engine.binStartPs(), 150 * kMs);
             r.feed(151 * kMs, 250 * kMs, kMs);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(r.rows[0].sample, 1u);
             EXPECT_EQ(r.rows[0].firstPs, 150 * kMs);
         }},
        {"a bin whose tags share one time gives no row", manualBase(1000),
         [](EngineRun& r) {
             r.engine.addTag(5 * kMs);
             r.engine.addTag(5 * kMs);
             r.engine.addTag(5 * kMs);
             r.engine.addTag(105 * kMs);
             // Three tags at 5 ms have a span of 0, and no frequency can be formed from that.
             EXPECT_TRUE(r.rows.empty());
             EXPECT_TRUE(r.engine.historyTimes().empty());
             EXPECT_EQ(r.engine.binStartPs(), 105 * kMs);
             // No period between equal times; one from 5 to 105 ms.
             EXPECT_EQ(r.errors(), std::vector<qint64>{99 * kMs});
         }},
        {"the automatic base is the first bin's frequency; errors start after its closing tag",
         FrequencyControls{},
         [](EngineRun& r) {
             r.feed(0, 100 * kMs, kMs);
             ASSERT_EQ(r.rows.size(), 1u);
             EXPECT_EQ(r.rows[0].baseHz, r.rows[0].frequencyHz);
             const QList<QString> row = frequencyLogRow(r.rows[0]);
             // Base and frequency must agree to the last printed digit, so that the row that sets
             // the base shows a drift of exactly 0.
             EXPECT_EQ(row[6], row[5]);
             EXPECT_EQ(row[7], QStringLiteral("0.000000000"));
             EXPECT_EQ(r.detected, std::vector<double>{r.rows[0].frequencyHz});
             EXPECT_FALSE(r.engine.awaitingAutoBase());
             // The base is known only once the tag at 100 ms has closed the bin, so the 100
             // periods up to and including that tag had nothing to be compared with.
             EXPECT_TRUE(r.errors().empty());
             r.engine.addTag(101 * kMs);
             EXPECT_EQ(r.errors(), std::vector<qint64>{0});
         }},
        {"a manual base of 1000 Hz and exact 1 ms periods give errors of 0", manualBase(1000),
         [](EngineRun& r) {
             r.feed(0, 250 * kMs, kMs);
             // 251 tags make 250 periods, and the first of them is already compared, because a
             // manual base is known from the start.
             EXPECT_EQ(r.errors(), std::vector<qint64>(250, 0));
             ASSERT_EQ(r.rows.size(), 2u);
             EXPECT_NEAR(r.rows[1].driftPpm, 0.0, 1e-6);
         }},
        {"a manual base of 0 takes no period error and gives drift 0", manualBase(0),
         [](EngineRun& r) {
             r.feed(0, 250 * kMs, kMs);
             // A base of 0 has no nominal period, so there is nothing to subtract. Bins still
             // close and give rows.
             EXPECT_TRUE(r.errors().empty());
             ASSERT_EQ(r.rows.size(), 2u);
             EXPECT_EQ(r.rows[0].baseHz, 0.0);
             EXPECT_EQ(r.rows[0].driftPpm, 0.0);
         }},
        {"1,000,001 periods keep the newest 1,000,000", manualBase(1000),
         [](EngineRun& r) {
             qint64 t = 0;
             r.engine.addTag(t);
             // The bound is included, so the loop makes 1,000,001 periods, one more than the ring
             // holds. The last error is 1,000,000 % 3 = 1.
             for (qint64 k = 0; k <= 1'000'000; ++k) {  // period k has error k % 3
                 t += kMs + k % 3;
                 r.engine.addTag(t);
             }
             const PeriodErrorRing& e = r.engine.periodErrors();
             ASSERT_EQ(e.size(), 1'000'000u);
             EXPECT_EQ(e.at(0), 1);  // period 0 dropped
             EXPECT_EQ(e.at(1), 2);
             EXPECT_EQ(e.at(e.size() - 1), 1'000'000 % 3);
         }},
        {"a history of 10 bins drops the oldest; a lower setting trims at once",
         [] {
             FrequencyControls c = manualBase(1000);
             c.historyBins = 10;
             return c;
         }(),
         [](EngineRun& r) {
             r.feed(0, 1100 * kMs, kMs);  // 11 bins
             ASSERT_EQ(r.rows.size(), 11u);
             ASSERT_EQ(r.engine.historyTimes().size(), 10u);
             // The second bin is now the oldest: tags from 100 to 199 ms have their middle at
             // 149.5 ms.
             EXPECT_DOUBLE_EQ(r.engine.historyTimes().front(), 0.1495);
             FrequencyControls c = manualBase(1000);
             c.historyBins = 300;
             r.engine.applyControls(c);
             r.feed(1101 * kMs, 2000 * kMs, kMs);
             // The 10 bins kept so far plus the 9 closed at 1200 to 2000 ms. Raising the limit
             // does not bring back the bin already dropped.
             EXPECT_EQ(r.engine.historyTimes().size(), 19u);
             c.historyBins = 5;  // at least 10
             r.engine.applyControls(c);
             EXPECT_EQ(r.engine.historyBins(), 10);
             EXPECT_EQ(r.engine.historyTimes().size(), 10u);
             // The three histories are read by the same index, so they have to be trimmed
             // together.
             EXPECT_EQ(r.engine.historyFrequencies().size(), 10u);
             EXPECT_EQ(r.engine.historyDrifts().size(), 10u);
             EXPECT_DOUBLE_EQ(r.engine.historyTimes().back(), 1.9495);
         }},
        {"a resume drops the open bin, takes no period error, and shows the gap",
         manualBase(1000),
         [](EngineRun& r) {
             r.feed(0, 150 * kMs, kMs);  // bin 1 done, bin 2 open since 100 ms
             const std::size_t errorsBefore = r.errors().size();
             r.engine.resume();
             r.feed(10'000 * kMs, 10'100 * kMs, kMs);
             // 101 tags after the resume make 100 periods; the step from 150 ms to 10,000 ms is
             // not one of them.
             EXPECT_EQ(r.errors().size(), errorsBefore + 100);  // none for the first tag
             ASSERT_EQ(r.rows.size(), 2u);
             EXPECT_EQ(r.rows[1].firstPs, 10'000 * kMs);  // the bin open at the pause is gone
             EXPECT_DOUBLE_EQ(r.rows[1].timeS, 10.0495);   // origin kept: the gap shows
             // The dropped bin used up no sample number.
             EXPECT_EQ(r.rows[1].sample, 2u);
         }},
        {"a backward tag starts a segment continuing from the last bin", manualBase(1000),
         [](EngineRun& r) {
             r.feed(0, 150 * kMs, kMs);
             const std::size_t errorsBefore = r.errors().size();
             r.feed(40 * kMs, 140 * kMs, kMs);  // the stream stepped back 111 ms
             EXPECT_EQ(r.errors().size(), errorsBefore + 100);
             ASSERT_EQ(r.rows.size(), 2u);
             EXPECT_EQ(r.rows[1].firstPs, 40 * kMs);
             EXPECT_EQ(r.rows[1].tagsInBin, 100);  // the bin open at the step is dropped
             // The last closed bin ended at 0.1 s, and the new segment carries on from there: 0.1
             // + 0.0495 s, the middle of its 100 tags.
             EXPECT_DOUBLE_EQ(r.rows[1].timeS, 0.1495);
             EXPECT_NEAR(r.rows[1].frequencyHz, 1000.0, 1e-9);
         }},
        {"the first tag after a resume whose tag time restarted starts a segment",
         manualBase(1000),
         [](EngineRun& r) {
             r.feed(0, 350 * kMs, kMs);  // three bins, times 0.1 .. 0.3
             r.engine.resume();
             r.feed(0, 100 * kMs, kMs);
             ASSERT_EQ(r.rows.size(), 4u);
             EXPECT_EQ(r.rows[3].firstPs, 0);
             // The three closed bins end at 0.3 s and the restarted time adds 0.0495 s. Without a
             // new segment this point would land at 0.0495 s, before the older ones.
             EXPECT_DOUBLE_EQ(r.rows[3].timeS, 0.3495);
             std::vector<double> times(r.engine.historyTimes().begin(),
                                       r.engine.historyTimes().end());
             EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
         }},
        {"a 10 MHz input thinned by the capture reads its frequency", manualBase(10e6),
         [](EngineRun& r) {
             // 0.35 s of a 10 MHz clock with +-8 ps of tag quantisation noise.
             std::vector<qint64> stream;
             // 7919 leaves 2 when divided by 3, so the offsets repeat as -8, +8, 0 ps. Period
             // errors are then +16, -8 and -8 ps, which is where the limit of 16 below comes from.
             for (qint64 k = 0; k < 3'500'000; ++k) stream.push_back(k * 100'000 + (k * 7919 % 3 - 1) * 8);
             const std::vector<MarkedTag> kept = thinLikeTheCapture(stream, 30'000, 100'000);
             // Guards the set-up: four windows of 100,000 tags keep 400,000 out of 3,500,000.
             // Without real thinning the checks below would prove little.
             ASSERT_LT(kept.size(), stream.size() / 5);
             quint64 leftOut = 0;
             for (const MarkedTag& m : kept) {
                 r.engine.addTag(m.t, m.leftOutBefore);
                 leftOut += m.leftOutBefore;
             }
             EXPECT_EQ(r.engine.tagsLeftOut(), leftOut);
             ASSERT_GE(r.rows.size(), 2u);
             for (const FrequencyBinRecord& row : r.rows) {
                 EXPECT_NEAR(row.driftPpm, 0.0, 0.01) << "bin " << row.sample;
                 EXPECT_LT(row.tagSpanS, 0.05);  // only the unbroken runs are timed
             }
             for (qint64 e : r.errors()) EXPECT_LE(std::abs(e), 16);  // none across a hole
         }},
        {"an input 10 ppm above a manual base reads 10.000 ppm", manualBase(1e6),
         [](EngineRun& r) {
             const double period = 1e6 / (1.0 + 10e-6);
             // Each time is rounded from k * period and not summed up, so the rounding stays
             // within half a picosecond. Over a 0.1 s bin that is far below the third decimal of a
             // ppm.
             for (qint64 k = 0; k <= 350'000; ++k) r.engine.addTag(std::llround(k * period));
             ASSERT_EQ(r.rows.size(), 3u);
             for (const FrequencyBinRecord& row : r.rows)
                 EXPECT_EQ(QString::number(row.driftPpm, 'f', 3), QStringLiteral("10.000"));
         }},
        {"a linear drift gives its slope", manualBase(1e6),
         [](EngineRun& r) {
             // f(t) = f0 (1 + s t) with s = 2 ppm/s: tag k where the phase
             // f0 (t + s t^2 / 2) reaches k.
             const double f0 = 1e6, s = 2e-6;
             for (qint64 k = 0; k <= 3'050'000; ++k) {
                 // t = (sqrt(1 + 2 s k / f0) - 1) / s, written without the cancellation.
                 const double t = 2.0 * k / f0 / (1.0 + std::sqrt(1.0 + 2.0 * s * k / f0));
                 r.engine.addTag(std::llround(t * 1e12));
             }
             const auto& x = r.engine.historyTimes();
             const auto& y = r.engine.historyDrifts();
             ASSERT_EQ(x.size(), 30u);
             double mx = 0, my = 0;
             // The sums below form a least-squares slope: the means come first, then sxy / sxx
             // over the distances from them.
             for (std::size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
             mx /= x.size(), my /= x.size();
             double sxy = 0, sxx = 0;
             for (std::size_t i = 0; i < x.size(); ++i)
                 sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
             EXPECT_NEAR(sxy / sxx, 2.0, 0.002);  // ppm per s
             // Each bin at its time reads the drift the input had then: the
             // line through the origin, not half a bin (0.1 ppm) behind it.
             for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(y[i], 2.0 * x[i], 1e-3) << "bin " << i;
         }},
    };
    // The trace adds the case's name to a failure, since the lines inside the lambdas do not say
    // which case ran.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRun run(c.controls);
        c.check(run);
    }
}

// The records are filled by position, in the same order as the header's columns. The second one
// takes the largest unsigned and signed 64-bit numbers, which would lose digits if they passed
// through a double.
TEST(FrequencyEngine, LogRows) {
    EXPECT_EQ(frequencyLogHeader(),
              (QList<QString>{"sample", "time_s", "channel", "tags_in_bin", "tag_span_s",
                              "frequency_hz", "base_hz", "drift_ppm", "first_timestamp_ps",
                              "last_timestamp_ps"}));
    struct RowCase {
        FrequencyBinRecord record;
        QList<QString> texts;
    };
    const std::vector<RowCase> cases = {
        {{1, 0.1, 1, 100, 0.099, 1000.0000000000001, 1000.0000000000001, 0.0, 0, 99'000'000'000},
         {"1", "0.100000000", "1", "100", "0.099000000000", "1000.000000000", "1000.000000000",
          "0.000000000", "0", "99000000000"}},
        {{18446744073709551615ull, 12345.25, 4, 3, 1e-12, 1234.5, 0.0, -12.25, -5,
          9223372036854775807},
         {"18446744073709551615", "12345.250000000", "4", "3", "0.000000000001",
          "1234.500000000", "0.000000000", "-12.250000000", "-5", "9223372036854775807"}},
    };
    for (const RowCase& c : cases) {
        const QList<QString> row = frequencyLogRow(c.record);
        EXPECT_EQ(row, c.texts);
        // The same numbers as Qt's own fixed-point formatting.
        EXPECT_EQ(row[1], QString::number(c.record.timeS, 'f', 9));
        EXPECT_EQ(row[4], QString::number(c.record.tagSpanS, 'f', 12));
        EXPECT_EQ(row[7], QString::number(c.record.driftPpm, 'f', 9));
        // The CSV log's line holds the same texts.
        QByteArray line("x\n");
        // The buffer already holds "x\n", which shows that the line is appended and that existing
        // content stays.
        appendFrequencyCsvLine(line, c.record);
        EXPECT_EQ(QString::fromLatin1(line), "x\n" + c.texts.join(',') + "\n");
    }
}

// The layout has 2 * (h / binPs) + 1 bins in whole-number division, and an error e falls in the
// bin floor((e + binPs / 2) / binPs) counted from the centre. For +5004 and 10 ps that is 5009 /
// 10 = 500, the last bin; +5005 gives 501 and is left out. The 1 us case would need 2,000,001 bins
// at 1 ps, hence the wider ones.
TEST(FrequencyEngine, PeriodHistogram) {
    struct HistCase {
        qint64 h, b;
        qint64 binPs;
        std::size_t bins;
        std::vector<qint64> errors;
        std::vector<std::pair<std::size_t, quint64>> expected;  // (bin, count); others 0
    };
    const std::vector<HistCase> cases = {
        // +5004 is in the last bin [4995, 5005); +5005 and -5006 in none.
        {5000, 10, 10, 1001, {5004, 5005, -5005, -5006, 0}, {{1000, 1}, {0, 1}, {500, 1}}},
        // Equal half-open bins: the zero bin holds -5 .. +4, ten values.
        {5000, 10, 10, 1001, {-6, -5, -4, -1, 0, 1, 4, 5}, {{499, 1}, {500, 6}, {501, 1}}},
        // A half-range of 1 us with 1 ps bins widens them to 200 ps over +-1000 ns.
        {1'000'000, 1, 200, 10001, {-1'000'100, -1'000'101, 999'999, 1'000'099, 1'000'100, 99, 100},
         {{0, 1}, {10000, 2}, {5000, 1}, {5001, 1}}},
        // k = 1: three bins at -10, 0 and +10 ps.
        {15, 10, 10, 3, {-15, -16, 14, 15}, {{0, 1}, {2, 1}}},
        // An odd width: bins [-1, 2) around 0.
        {9, 3, 3, 7, {-2, -1, 1, 2, 10, 11}, {{2, 1}, {3, 2}, {4, 1}, {6, 1}}},
    };
    for (const HistCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.h) + " / " + std::to_string(c.b));
        // Larger than the longest error list, so no value is overwritten before it is counted.
        PeriodErrorRing ring(100);
        for (qint64 e : c.errors) ring.push(e);
        PeriodHistogram hist = periodHistogramLayout(c.h, c.b);
        fillPeriodHistogram(hist, ring);
        EXPECT_EQ(hist.binPs, c.binPs);
        ASSERT_EQ(hist.counts.size(), c.bins);
        EXPECT_EQ(hist.centreIndex, static_cast<int>(c.bins / 2));
        // The whole vector is compared, so an out-of-range error that was put into an edge bin
        // would show up as well.
        std::vector<quint64> expected(c.bins, 0);
        for (auto [bin, count] : c.expected) expected[bin] = count;
        EXPECT_EQ(hist.counts, expected);
    }
}

// Six values in a ring of four overwrite 1 and 2. The storage then starts in the middle, and the
// pieces must still come oldest first when joined.
TEST(FrequencyEngine, PeriodErrorRingKeepsOrderAcrossTheWrap) {
    PeriodErrorRing ring(4);
    for (qint64 v = 1; v <= 6; ++v) ring.push(v);
    std::vector<qint64> seen;
    ring.forEachPiece([&](const qint64* p, std::size_t n) { seen.insert(seen.end(), p, p + n); });
    EXPECT_EQ(seen, (std::vector<qint64>{3, 4, 5, 6}));
    EXPECT_EQ(ring.at(0), 3);
    EXPECT_EQ(ring.at(3), 6);
}

TEST(FrequencyEngine, ControlsAndBase) {
    FrequencyEngine e;
    FrequencyControls c;
    c.channel = 3;
    c.binSeconds = 0.0000015;  // 1.5 us
    c.histRangeNs = 0.0000001; // below 1 ps: at least 1
    c.histBinPs = 2.5;         // halves away from zero
    EXPECT_TRUE(e.applyControls(c));
    // Channels count from 1 in the controls and from 0 in the engine.
    EXPECT_EQ(e.sourceChannel(), 2);
    EXPECT_EQ(e.binDurationPs(), 1'500'000);
    EXPECT_EQ(e.halfRangePs(), 1);
    EXPECT_EQ(e.histBinPs(), 3);
    EXPECT_EQ(e.baseHz(), 0.0);  // detection pending
    // The return value tells whether anything changed, so the same controls a second time give
    // false.
    EXPECT_FALSE(e.applyControls(c));

    // Unticked: the manual base; NaN and negative bases are 0.
    c.autoBase = false;
    e.setAwaitingAutoBase(false);
    c.baseHz = 250.0;
    e.applyControls(c);
    EXPECT_EQ(e.baseHz(), 250.0);
    c.baseHz = std::nan("");
    e.applyControls(c);
    EXPECT_EQ(e.baseHz(), 0.0);
    c.baseHz = 250.0;
    e.applyControls(c);
    // A reset keeps a manual base and does not start a detection.
    e.resetAll();
    EXPECT_EQ(e.baseHz(), 250.0);
    EXPECT_FALSE(e.awaitingAutoBase());

    // A non-finite or non-positive frequency never becomes the base.
    c.autoBase = true;
    e.setAwaitingAutoBase(true);
    e.applyControls(c);
    // Detection must stay pending after each of these values, so that a later good bin can still
    // supply the base.
    for (double f : {0.0, -1.0, std::nan(""), double(INFINITY)}) {
        e.captureAutoBase(f);
        EXPECT_TRUE(e.awaitingAutoBase());
        EXPECT_EQ(e.baseHz(), 0.0);
    }
    e.captureAutoBase(123.0);
    EXPECT_EQ(e.baseHz(), 123.0);
    // With the automatic base a reset forgets the detected 123 Hz and waits for a new first bin.
    e.resetAll();
    EXPECT_TRUE(e.awaitingAutoBase());
    EXPECT_EQ(e.baseHz(), 0.0);
}

}  // namespace
}  // namespace qarn::zandrel::gui
