#pragma once

// Software coincidence counter: singles, pair, triple and fourfold
// coincidences among the four inputs, counted from time tags on the host.
//
// Each tag is compared with the most recent tag of every other input; a pair
// coincides when the two offset-adjusted times lie within that pair's window
// (inclusive). The counters are cumulative; callers cut them into gates by
// taking differences between snapshots. The class knows nothing of gates,
// widgets or rates, and is used on one thread only.
//
// Callers feed tags in ascending offset-adjusted time; for equal times they
// feed the lower input first, so the counts do not depend on the order a sort
// happens to leave.

#include <QtGlobal>

namespace qarn::zandrel::gui {

class CoincidenceCounter {
public:
    // Pair numbers: 0 = inputs 0-1, 1 = 0-2, 2 = 0-3, 3 = 1-2, 4 = 1-3, 5 = 2-3.
    // Triple numbers: 3 minus the input the triple leaves out.
    struct Counts {
        quint64 singles[4] = {0, 0, 0, 0};
        quint64 pairs[6] = {0, 0, 0, 0, 0, 0};
        quint64 triples[4] = {0, 0, 0, 0};
        quint64 quadruple = 0;
        // Pair coincidences summed over all six pairs.
        quint64 windowEvents = 0;
    };

    // Pair number of inputs a < b (row a, column b); -1 on and below the
    // diagonal and outside 0..3.
    static int pairIndex(int a, int b)
    {
        static constexpr int table[4][4] = {
            {-1, 0, 1, 2},
            {-1, -1, 3, 4},
            {-1, -1, -1, 5},
            {-1, -1, -1, -1},
        };
        if (a < 0 || a > 3 || b < 0 || b > 3)
            return -1;
        return table[a][b];
    }

    // Clears last times and counters; windows and offsets stay.
    void reset()
    {
        for (int i = 0; i < 4; ++i) {
            lastTimePs[i] = 0;
            hasLast[i] = false;
        }
        counts = Counts{};
    }

    // Six windows (ps, pair order, not negative) and four offsets (ps, may be
    // negative; the caller adds them to tag times before ordering).
    void configure(const qint64 (&windowsPs)[6], const qint64 (&offsetsPs)[4])
    {
        for (int i = 0; i < 6; ++i)
            pairWindowPs[i] = windowsPs[i];
        for (int i = 0; i < 4; ++i)
            offsetPs[i] = offsetsPs[i];
    }

    // Counts one tag whose time already includes its input's offset. Constant
    // time, no allocation. A channel outside 0..3 changes nothing. Inlined
    // into the merges that call it for every tag of the stream.
    [[gnu::always_inline]] void addTag(int channel, qint64 timePs)
    {
        if (channel < 0 || channel > 3)
            return;
        const int c = channel;
        ++counts.singles[c];

        // Bit j: this tag coincides with input j's last tag.
        unsigned matched = 0;
        for (int k = 0; k < 3; ++k) {
            const int j = kOthers[c][k];
            if (hasLast[j] && within(timePs, lastTimePs[j], pairWindowPs[kPairs[c][k]]))
                matched |= 1u << j;
        }
        // Most tags coincide with nothing; a triple needs two partners.
        if (matched != 0) {
            for (int k = 0; k < 3; ++k) {
                if (matched & (1u << kOthers[c][k])) {
                    ++counts.pairs[kPairs[c][k]];
                    ++counts.windowEvents;
                }
            }
            if (matched & (matched - 1))
                countTriples(c, matched);
        }

        lastTimePs[c] = timePs;
        hasLast[c] = true;
    }
    qint64 pairWindowPs[6] = {0, 0, 0, 0, 0, 0};
    qint64 offsetPs[4] = {0, 0, 0, 0};
    qint64 lastTimePs[4] = {0, 0, 0, 0};
    bool hasLast[4] = {false, false, false, false};
    Counts counts;

private:
    // The other three inputs of each input, ascending, and their pair numbers.
    static constexpr int kOthers[4][3] = {{1, 2, 3}, {0, 2, 3}, {0, 1, 3}, {0, 1, 2}};
    static constexpr int kPairs[4][3] = {{0, 1, 2}, {0, 3, 4}, {1, 3, 5}, {2, 4, 5}};

    // Triples and the quadruple of a tag of input c that coincides with the
    // last tags of the inputs in `matched` (at least two). They judge the
    // partners against each other on their stored last times, not on this
    // tag's time.
    void countTriples(int c, unsigned matched)
    {
        const int* idx = kOthers[c];
        bool allPairsPass = true;
        for (int x = 0; x < 3; ++x) {
            for (int y = x + 1; y < 3; ++y) {
                const int a = idx[x];
                const int b = idx[y];
                const bool pass = (matched & (1u << a)) && (matched & (1u << b))
                    && within(lastTimePs[a], lastTimePs[b], pairWindowPs[pairIndex(a, b)]);
                if (pass)
                    ++counts.triples[3 - (6 - c - a - b)];
                allPairsPass = allPairsPass && pass;
            }
        }
        if (matched == (15u & ~(1u << c)) && allPairsPass)
            ++counts.quadruple;
    }

    // |a - b| <= windowPs without signed overflow for any two times.
    static bool within(qint64 a, qint64 b, qint64 windowPs)
    {
        const quint64 diff = a >= b ? quint64(a) - quint64(b) : quint64(b) - quint64(a);
        return windowPs >= 0 && diff <= quint64(windowPs);
    }
};

}  // namespace qarn::zandrel::gui
