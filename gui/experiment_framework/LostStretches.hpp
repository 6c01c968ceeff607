// The stretches of tag time the instrument lost in stream breaks, for the
// tabs that divide counts by measured time: from the newest tag before a
// break to the first tag after it nothing was measured. A gate (or any
// interval) takes the lost time inside it, and stretches that end by the
// interval's end are forgotten, since they concern no later interval.
#pragma once

#include <QtGlobal>

#include <algorithm>
#include <deque>
#include <utility>

namespace qarn::zandrel::gui {

class LostStretches {
public:
    // Nothing lost so far.
    void clear()
    {
        pending_.clear();
        totalPs_ = 0;
    }
    // Forgets the stretches not yet taken, keeping the total.
    void forgetPending() { pending_.clear(); }
    // Notes the stretch from `fromPs` (the newest tag before a break) to
    // `toPs` (the first tag after it); an empty or reversed one is none.
    void add(qint64 fromPs, qint64 toPs)
    {
        if (toPs <= fromPs)
            return;
        pending_.push_back({fromPs, toPs});
        totalPs_ += toPs - fromPs;
    }
    // The lost time within [fromPs, toPs); forgets the stretches ending by
    // `toPs`.
    qint64 takeWithin(qint64 fromPs, qint64 toPs)
    {
        qint64 lost = 0;
        for (const auto& [a, b] : pending_) {
            const qint64 lo = std::max(a, fromPs), hi = std::min(b, toPs);
            if (hi > lo)
                lost += hi - lo;
        }
        forgetUntil(toPs);
        return lost;
    }
    // Forgets the stretches ending by `toPs`.
    void forgetUntil(qint64 toPs)
    {
        while (!pending_.empty() && pending_.front().second <= toPs)
            pending_.pop_front();
    }
    bool nonePending() const { return pending_.empty(); }
    // All the time lost since the last clear.
    qint64 totalPs() const { return totalPs_; }

private:
    std::deque<std::pair<qint64, qint64>> pending_;  // [from, to), oldest first
    qint64 totalPs_ = 0;
};

}  // namespace qarn::zandrel::gui
