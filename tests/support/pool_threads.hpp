// Qt's own threads that end just before a program's exit. The global thread
// pool's threads and QtTest's watchdog thread are joined before main
// returns, but the system takes a joined thread down a moment later; a
// thread still ending when the leak checker looks at exit holds the last
// reference to its thread data, which is then reported (152 bytes inside
// Qt Core). These wait until the system has taken such threads down.
#pragma once

#include <QThreadPool>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

namespace qarn::test {

// Waits until no thread of this process has one of `names` (its system
// name, /proc/self/task/<id>/comm), for at most ten seconds: the system
// ends them in milliseconds even on a busy machine, and a thread that never
// ends is left for the leak checker to name.
inline void waitForThreadsNamed(std::initializer_list<std::string_view> names)
{
    const auto anyAlive = [names] {
        std::error_code ignored;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && std::find(names.begin(), names.end(), name) != names.end())
                return true;
        }
        return false;
    };
    for (int waited = 0; waited < 1000 && anyAlive(); ++waited)
        ::usleep(10000);
}

// Ends the global thread pool's threads and waits until they are gone.
inline void endPoolThreads()
{
    QThreadPool::globalInstance()->waitForDone();
    waitForThreadsNamed({"Thread (pooled)"});
}

}  // namespace qarn::test
