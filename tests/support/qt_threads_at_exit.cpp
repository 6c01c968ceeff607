// Linked into every Qt test program: at exit, before the leak checker looks
// (it registered its own check earlier, so it runs later), waits until
// QtTest's watchdog thread and the thread pool's threads, joined before
// main returned, are gone (see pool_threads.hpp).
#include "support/pool_threads.hpp"

#include <cstdlib>

namespace {

void waitForQtThreadsAtExit()
{
    qarn::test::waitForThreadsNamed({"QtTest Watchdog", "Thread (pooled)"});
}

const int qtThreadsAwaitedAtExit = std::atexit(waitForQtThreadsAtExit);

}  // namespace
