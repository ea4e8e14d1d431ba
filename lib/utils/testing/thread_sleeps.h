#pragma once

// How often threads of this process went to sleep (their voluntary context
// switches), for tests that show a thread waits for its event instead of
// taking rounds.

#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "utils/thread_name.h"

namespace vantrel::utils::testing {

// Thread `task`'s count, read from its /proc status; -1 when it is gone.
inline long sleepsOfTask(const std::filesystem::path& task) {
    std::ifstream status(task / "status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
    }
    return -1;
}

inline long sleepsOfThread(pid_t tid) { return sleepsOfTask("/proc/self/task/" + std::to_string(tid)); }

// Whether thread `tid` sleeps now, off the run queue: its wchan names where
// it waits. A thread that was preempted, or is runnable but not yet run
// (on a busy machine, for long), shows "0"; its next sleep is still ahead.
inline bool taskAsleep(const std::filesystem::path& task) {
    std::ifstream wchan(task / "wchan");
    std::string where;
    return std::getline(wchan, where) && !where.empty() && where != "0";
}

inline bool threadAsleep(pid_t tid) { return taskAsleep("/proc/self/task/" + std::to_string(tid)); }

// Summed over the threads named `name` (the full name; the kernel's is
// compared).
inline long sleepsOfThreads(const std::string& name) {
    const std::string kernel = kernelThreadName(name);
    long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        if (!std::getline(comm, n) || n != kernel) continue;
        total += std::max(0L, sleepsOfTask(task.path()));
    }
    return total;
}

// Whether there are threads named `name` and all of them sleep now (see
// threadAsleep).
inline bool threadsAsleep(const std::string& name) {
    const std::string kernel = kernelThreadName(name);
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string n;
        if (!std::getline(comm, n) || n != kernel) continue;
        if (!taskAsleep(task.path())) return false;
        any = true;
    }
    return any;
}

}  // namespace vantrel::utils::testing
