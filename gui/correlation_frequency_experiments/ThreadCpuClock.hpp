#pragma once
// The clock both correlation engines measure their own work cost on.

#include <QtGlobal>

#include <chrono>
#include <ctime>

namespace qarn::zandrel::gui {

// The calling thread's CPU time in ns: what the engine's work costs, not the
// time other programs on a busy machine hold its CPU. Falls back to the
// steady clock where the thread's CPU clock cannot be read.
inline qint64 threadCpuNowNs() {
    timespec t{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0)
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return static_cast<qint64>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace qarn::zandrel::gui
