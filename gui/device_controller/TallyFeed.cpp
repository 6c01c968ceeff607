#include "TallyFeed.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace qarn::zandrel::gui {

namespace {
// Pass buffers kept for reuse; more are given back once a backlog clears.
constexpr std::size_t kSpareBuffers = 8;
}  // namespace

TallyFeed::TallyFeed(const StreamTallies& board, std::size_t maxQueuedTags)
    : board_(board), maxQueuedTags_(std::max<std::size_t>(maxQueuedTags, 1))
{
}

TallyFeed::~TallyFeed()
{
    finish();
}

void TallyFeed::offer(const qarn::timing::TimeTag* tags, std::size_t n)
{
    if (finished_)
        return;
    const std::uint64_t before = seen_;
    board_.refresh(local_, seen_);
    const bool changed = seen_ != before;
    if (changed)
        current_ = std::make_shared<const Tallies>(local_);
    const bool counting = current_ && !current_->empty();
    if (!counting) {
        // Nobody counts: nothing is missed either. A thread that ran lets go
        // of the tallies it held.
        missed_ = {};
        breaks_.clear();
        if (changed && thread_.joinable())
            push(nullptr, 0);
        return;
    }
    if (n == 0 && !changed && breaks_.empty())
        return;
    bool room;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        room = queuedTags_ + n <= maxQueuedTags_ || n == 0;
    }
    if (!room) {
        // The tally thread is this far behind: this pass is not counted, and
        // the tallies are told what they miss before the next one they get.
        std::int64_t lo = std::numeric_limits<std::int64_t>::max();
        std::int64_t hi = std::numeric_limits<std::int64_t>::min();
        for (std::size_t i = 0; i < n; ++i) {
            lo = std::min(lo, tags[i].time_ps);
            hi = std::max(hi, tags[i].time_ps);
        }
        if (missed_.count == 0) {
            missed_.fromPs = lo;
            missed_.toPs = hi;
        } else {
            missed_.fromPs = std::min(missed_.fromPs, lo);
            missed_.toPs = std::max(missed_.toPs, hi);
        }
        missed_.count += n;
        missedTotal_.fetch_add(n, std::memory_order_relaxed);
        return;
    }
    push(tags, n);
}

void TallyFeed::push(const qarn::timing::TimeTag* tags, std::size_t n)
{
    Pass pass;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queuedTags_ += n;
        if (!spare_.empty()) {
            pass.tags = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    // Copied outside the lock: the tally thread only waits for the queue.
    pass.tags.assign(tags, tags + n);
    pass.tallies = current_;
    pass.missedBefore = std::exchange(missed_, Missed{});
    pass.breaksBefore.swap(breaks_);
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(pass));
    }
    ready_.notify_one();
}

void TallyFeed::noteStreamBreak(std::int64_t afterPs)
{
    if (!finished_)
        breaks_.push_back(afterPs);
}

void TallyFeed::finish()
{
    if (finished_)
        return;
    finished_ = true;
    if (!thread_.joinable())
        return;
    if ((missed_.count != 0 || !breaks_.empty()) && current_)
        push(nullptr, 0);  // the last missed stretch and breaks are announced too
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    ready_.notify_one();
    thread_.join();
}

void TallyFeed::run()
{
    for (;;) {
        Pass pass;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
            if (queue_.empty())
                return;  // done, and every pass counted
            pass = std::move(queue_.front());
            queue_.pop_front();
        }
        if (beforeCount)
            beforeCount();
        if (pass.tallies) {
            const Missed& missed = pass.missedBefore;
            for (const std::shared_ptr<StreamTally>& tally : *pass.tallies) {
                if (missed.count != 0)
                    tally->passMissed(missed.count, missed.fromPs, missed.toPs);
                for (const std::int64_t afterPs : pass.breaksBefore)
                    tally->streamBroke(afterPs);
                tally->countPass(pass.tags.data(), pass.tags.size());
            }
        }
        const std::size_t n = pass.tags.size();
        pass.tags.clear();
        pass.tallies.reset();  // a detached tally may end here
        std::lock_guard<std::mutex> lock(mutex_);
        queuedTags_ -= n;
        if (spare_.size() < kSpareBuffers)
            spare_.push_back(std::move(pass.tags));
    }
}

}  // namespace qarn::zandrel::gui
