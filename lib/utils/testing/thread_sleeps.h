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

}  // namespace vantrel::utils::testing
