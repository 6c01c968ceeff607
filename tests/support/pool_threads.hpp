// Ends the global thread pool's threads before a program's exit and waits
// until the system has taken them down. Left to the exit, a pooled thread
// still ending there holds the last reference to its thread data while the
// leak checker looks, which it then reports (152 bytes inside Qt Core).
#pragma once

#include <QThreadPool>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace qarn::test {

inline void endPoolThreads()
{
    QThreadPool::globalInstance()->waitForDone();
    const auto pooledThreadAlive = [] {
        std::error_code ignored;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name == "Thread (pooled)")
                return true;
        }
        return false;
    };
    for (int waited = 0; waited < 200 && pooledThreadAlive(); ++waited)
        ::usleep(10000);
}

}  // namespace qarn::test
