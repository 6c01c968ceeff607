#pragma once
// Counting where every tag passes. A tab's counts must not depend on how
// many tags the window has time to draw, so the tabs that count hand the
// capture a tally of their own: the capture hands every pass, before the
// display share is thinned, to the tallies' own thread (TallyFeed), which
// feeds each tally every tag, and the tab takes the results on its own
// thread. Only the drawing is thinned.
//
// StreamTally is what the capture sees; StreamTallies is the board on which
// the GUI thread pins the running tabs' tallies and from which the capture
// picks them up (one atomic read per pass while nothing changes).

#include <qarn/timing/types.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qarn::zandrel::gui {

class StreamTally {
public:
    virtual ~StreamTally() = default;
    // Tally thread: one pass of tags in stream order, every tag the
    // reader delivered. Must not allocate per tag.
    virtual void countPass(const qarn::timing::TimeTag* tags, std::size_t n) = 0;

    // Tally thread: `count` tags between the previous pass and the next one,
    // of raw tag times in [fromPs, toPs], were not counted (the tallies fell
    // too far behind the capture). The gates they touch must say so.
    void passMissed(std::uint64_t count, std::int64_t fromPs, std::int64_t toPs)
    {
        tagsNotCounted_.fetch_add(count, std::memory_order_relaxed);
        onMissed(count, fromPs, toPs);
    }
    // Tally thread: the stream broke after the tag at raw time afterPs; the
    // first tag past it is the first after the break, and the tag time
    // between them was lost (not measured).
    void streamBroke(std::int64_t afterPs) { onStreamBreak(afterPs); }
    // Any thread: the tags passMissed announced since the tally was made.
    std::uint64_t tagsNotCounted() const { return tagsNotCounted_.load(std::memory_order_relaxed); }

    // Whether a capture feeds this tally (set by StreamTallies on the GUI
    // thread): the tab then counts nothing from its display share.
    bool attached() const { return attached_.load(std::memory_order_relaxed); }

protected:
    virtual void onMissed(std::uint64_t count, std::int64_t fromPs, std::int64_t toPs)
    {
        (void)count;
        (void)fromPs;
        (void)toPs;
    }
    virtual void onStreamBreak(std::int64_t afterPs) { (void)afterPs; }

private:
    friend class StreamTallies;
    std::atomic<bool> attached_{false};
    std::atomic<std::uint64_t> tagsNotCounted_{0};
};

class StreamTallies {
public:
    // GUI thread. Attaching twice keeps one entry.
    void attach(const std::shared_ptr<StreamTally>& tally)
    {
        if (!tally)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        tally->attached_ = true;
        if (std::find(tallies_.begin(), tallies_.end(), tally) == tallies_.end())
            tallies_.push_back(tally);
        version_.fetch_add(1, std::memory_order_release);
    }
    void detach(const StreamTally* tally)
    {
        if (!tally)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto end = std::remove_if(tallies_.begin(), tallies_.end(),
                                        [tally](const std::shared_ptr<StreamTally>& t) { return t.get() == tally; });
        if (end != tallies_.end()) {
            tallies_.erase(end, tallies_.end());
            const_cast<StreamTally*>(tally)->attached_ = false;
            version_.fetch_add(1, std::memory_order_release);
        }
    }
    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return tallies_.size();
    }

    // Capture thread: the capture's own copy of the board, refreshed when it
    // changed since `seen`. The copy keeps a detached tally alive until the
    // next refresh, so a tab may drop its tally at any time.
    void refresh(std::vector<std::shared_ptr<StreamTally>>& local, std::uint64_t& seen) const
    {
        const std::uint64_t now = version_.load(std::memory_order_acquire);
        if (now == seen)
            return;
        std::lock_guard<std::mutex> lock(mutex_);
        local = tallies_;
        seen = version_.load(std::memory_order_relaxed);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<StreamTally>> tallies_;
    std::atomic<std::uint64_t> version_{1};
};

// The hand-over between a tally's GUI side and its tally thread: the steps
// the GUI queues (settings, starts and stops), which the tally applies at its
// next pass, and the finished gates the tally hands back. A fresh start opens
// a new epoch: gates closed under an older one are the tab's past and are
// dropped. `Step` carries an `epoch` field the mailbox stamps.
template <class Step, class Gate>
class TallyMailbox {
public:
    // GUI side: queue a step. `freshStart` opens a new epoch first and drops
    // the gates not yet taken.
    void post(Step step, bool freshStart)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (freshStart) {
            ++epoch_;
            ready_.clear();
        }
        step.epoch = epoch_;
        steps_.push_back(std::move(step));
        stepsPending_.store(true, std::memory_order_release);
    }
    // GUI side: the gates handed since the last call, oldest first.
    void takeGates(std::vector<Gate>& out)
    {
        out.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        out.swap(ready_);
    }

    // Tally thread: swaps the queued steps into `into` (left empty by the
    // caller) and says whether any were waiting; one atomic read when none.
    bool takeSteps(std::vector<Step>& into)
    {
        if (!stepsPending_.load(std::memory_order_acquire))
            return false;
        std::lock_guard<std::mutex> lock(mutex_);
        into.swap(steps_);
        stepsPending_.store(false, std::memory_order_relaxed);
        return true;
    }
    // Tally thread: hands the gates closed under `appliedEpoch`, unless a
    // fresh start came since.
    void handGates(std::uint64_t appliedEpoch, const std::vector<Gate>& closed)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (appliedEpoch == epoch_)
            ready_.insert(ready_.end(), closed.begin(), closed.end());
    }

private:
    std::mutex mutex_;
    std::vector<Step> steps_;
    std::atomic<bool> stepsPending_{false};
    std::uint64_t epoch_ = 0;
    std::vector<Gate> ready_;
};

}  // namespace qarn::zandrel::gui
