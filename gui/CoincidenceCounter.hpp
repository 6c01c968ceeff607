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
    // time, no allocation. A channel outside 0..3 changes nothing.
    void addTag(int channel, qint64 timePs)
    {
        if (channel < 0 || channel > 3)
            return;
        const int c = channel;
        ++counts.singles[c];

        bool matched[4] = {false, false, false, false};
        for (int j = 0; j < 4; ++j) {
            if (j == c || !hasLast[j])
                continue;
            const int p = c < j ? pairIndex(c, j) : pairIndex(j, c);
            if (within(timePs, lastTimePs[j], pairWindowPs[p])) {
                ++counts.pairs[p];
                ++counts.windowEvents;
                matched[j] = true;
            }
        }

        // Triples and the quadruple judge the partners against each other on
        // their stored last times, not on this tag's time.
        bool others[3];
        int n = 0;
        int idx[3];
        for (int j = 0; j < 4; ++j)
            if (j != c)
                idx[n++] = j;
        bool allPairsPass = true;
        for (int x = 0; x < 3; ++x) {
            for (int y = x + 1; y < 3; ++y) {
                const int a = idx[x];
                const int b = idx[y];
                const bool pass = matched[a] && matched[b]
                    && within(lastTimePs[a], lastTimePs[b], pairWindowPs[pairIndex(a, b)]);
                if (pass)
                    ++counts.triples[3 - (6 - c - a - b)];
                allPairsPass = allPairsPass && pass;
            }
            others[x] = matched[idx[x]];
        }
        if (others[0] && others[1] && others[2] && allPairsPass)
            ++counts.quadruple;

        lastTimePs[c] = timePs;
        hasLast[c] = true;
    }

    qint64 pairWindowPs[6] = {0, 0, 0, 0, 0, 0};
    qint64 offsetPs[4] = {0, 0, 0, 0};
    qint64 lastTimePs[4] = {0, 0, 0, 0};
    bool hasLast[4] = {false, false, false, false};
    Counts counts;

private:
    // |a - b| <= windowPs without signed overflow for any two times.
    static bool within(qint64 a, qint64 b, qint64 windowPs)
    {
        const quint64 diff = a >= b ? quint64(a) - quint64(b) : quint64(b) - quint64(a);
        return windowPs >= 0 && diff <= quint64(windowPs);
    }
};

}  // namespace qarn::zandrel::gui
