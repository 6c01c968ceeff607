// What the histogram views compute before drawing: working bin, bars, g2 per
// bar, Y range, rate text.
#include "CorrelationDisplay.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace qarn::zandrel::gui;

TEST(CorrelationDisplay, WorkingBin) {
    struct Row {
        qint64 range, bin, expected;
        bool coarsened;
    };
    const std::vector<Row> rows = {
        {10, 4, 4, false},       {1000, 6, 6, false},          {80000, 8, 8, false},
        // Coarsened bins are whole 8 ps tag quanta: 9 ps would put two quanta
        // into one bin in eight.
        {80001, 8, 16, true},    {40001, 4, 8, true},          {1000000000, 8, 100000, true},
        {1000000000000, 8, 100000000, true}, {1000000, 1000000, 1000000, false},
    };
    for (const Row& r : rows) {
        const WorkingBin w = workingBin(r.range, r.bin);
        EXPECT_EQ(w.binPs, r.expected) << r.range << " " << r.bin;
        EXPECT_EQ(w.coarsened, r.coarsened) << r.range << " " << r.bin;
    }
}

TEST(CorrelationDisplay, GroupBars) {
    // 8003 fine bins: three per bar, the last bar two.
    const std::size_t n = 8003;
    const qint64 c = 4001, b = 8;
    std::vector<quint64> counts(n, 5);
    counts[n - 1] = 7;
    std::vector<double> levels(n, 5.0);
    levels[n - 1] = 7.0;
    const HistogramBars raw = groupBars(counts.data(), n, c, b, nullptr);
    EXPECT_EQ(raw.binsPerBar, 3);
    ASSERT_EQ(raw.xs.size(), 2668);
    EXPECT_DOUBLE_EQ(raw.xs.first(), (-4001.0 - 3999.0) * 8 / 2 / 1000);
    EXPECT_DOUBLE_EQ(raw.xs.last(), (4000.0 + 4001.0) * 8 / 2 / 1000);
    EXPECT_DOUBLE_EQ(raw.ys.last(), 12.0);
    EXPECT_DOUBLE_EQ(raw.maxY, 15.0);
    // g2: each bar over its own expected pairs, the short last bar included.
    const HistogramBars g2 = groupBars(counts.data(), n, c, b, &levels);
    for (const double y : g2.ys) EXPECT_DOUBLE_EQ(y, 1.0);
    // Up to 4000 fine bins: one bar each, at its lag.
    const std::vector<quint64> small = {1, 2, 3, 4, 5};
    const HistogramBars one = groupBars(small.data(), small.size(), 2, 600, nullptr);
    EXPECT_EQ(one.binsPerBar, 1);
    EXPECT_EQ(one.xs, (QList<double>{-1.2, -0.6, 0.0, 0.6, 1.2}));
    EXPECT_EQ(one.ys, (QList<double>{1, 2, 3, 4, 5}));
    // A bar without expected pairs reads 0, not infinity.
    const std::vector<double> none(5, 0.0);
    for (const double y : groupBars(small.data(), 5, 2, 600, &none).ys) EXPECT_EQ(y, 0.0);
}

TEST(CorrelationDisplay, HistogramTop) {
    EXPECT_DOUBLE_EQ(histogramTop(0.0, true), 1.5);
    EXPECT_DOUBLE_EQ(histogramTop(2.0, true), 2.4);
    EXPECT_DOUBLE_EQ(histogramTop(0.5, false), 1.0);
    EXPECT_DOUBLE_EQ(histogramTop(10.0, false), 12.0);
}

TEST(CorrelationDisplay, FormatRate) {
    const std::vector<std::pair<double, const char*>> rows = {
        {0.0, "0.000 Hz"},       {9.99, "9.990 Hz"},    {10.0, "10.0 Hz"},     {999.96, "1000.0 Hz"},
        {1000.0, "1.000 kHz"},   {2500000.0, "2.500 MHz"}, {-3.0, "-3.000 Hz"}, {std::nan(""), "nan Hz"},
    };
    for (const auto& [hz, text] : rows) EXPECT_EQ(formatRate(hz).toStdString(), text) << hz;
}

}  // namespace
