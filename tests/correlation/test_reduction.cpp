// Deterministic tag thinning shared by the correlation tabs.
#include "TagReduction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using qarn::zandrel::gui::keepReducedTag;

std::string pattern(int channel, quint64 stride, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += keepReducedTag(channel, static_cast<quint64>(i), stride) ? '1' : '0';
    return s;
}

TEST(TagReduction, KeepTest) {
    // The selection of stride 3 on inputs 0 and 3 (SplitMix64 of the input's
    // key and the sequence number), worked out independently.
    EXPECT_EQ(pattern(0, 3, 24), "001100010000101000010001");
    EXPECT_EQ(pattern(3, 3, 24), "001000000010100000001010");
    for (const quint64 stride : {0ULL, 1ULL}) EXPECT_EQ(pattern(2, stride, 16), std::string(16, '1'));
    for (const int channel : {-1, 4, 255}) EXPECT_EQ(pattern(channel, 1, 8), std::string(8, '0'));
    // About one tag in `stride` passes, on every input.
    for (int channel = 0; channel < 4; ++channel) {
        for (const quint64 stride : {2ULL, 7ULL, 64ULL}) {
            const int n = 200000;
            int kept = 0;
            for (int i = 0; i < n; ++i) kept += keepReducedTag(channel, static_cast<quint64>(i), stride);
            const double expected = static_cast<double>(n) / static_cast<double>(stride);
            EXPECT_NEAR(kept, expected, 5.0 * std::sqrt(expected)) << channel << " / " << stride;
        }
    }
}

}  // namespace
