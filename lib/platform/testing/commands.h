#pragma once

// Test helpers: programs run in the calling thread's network namespace, and
// waiting for a condition. For tests only.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "utils/unique_fd.h"

namespace vantrel::platform::testing {

struct Output {
    int status = -1;
    std::string text;  // standard output and error
};

// Starts `argv` (no shell) with its standard output and error going into
// a new pipe, whose read end lands in `readEnd`. The pid, or 0.
inline pid_t spawnWithOutput(const std::vector<std::string>& argv, utils::UniqueFd& readEnd) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return 0;
    readEnd.reset(pipeFds[0]);
    utils::UniqueFd writeEnd(pipeFds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A program started as spawnWithOutput starts it, killed with SIGKILL when
// it still runs at the end; what it prints is read while a test waits for a
// text.
class ProgramWithOutput {
public:
    explicit ProgramWithOutput(const std::vector<std::string>& argv) : pid_(spawnWithOutput(argv, out_)) {}
    ~ProgramWithOutput() { kill9(); }
    ProgramWithOutput(const ProgramWithOutput&) = delete;
    ProgramWithOutput& operator=(const ProgramWithOutput&) = delete;

    void kill9() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }
    // Whether the output shows `text` within `seconds`.
    bool waitFor(const std::string& text, int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (text_.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{out_.get(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = read(out_.get(), buf, sizeof buf);
            if (n <= 0) break;
            text_.append(buf, static_cast<std::size_t>(n));
        }
        return text_.find(text) != std::string::npos;
    }
    const std::string& output() const { return text_; }

protected:
    // For a start of its own (other descriptors passed): it sets out_ and pid_.
    ProgramWithOutput() = default;

    utils::UniqueFd out_;
    pid_t pid_ = 0;
    std::string text_;
};

// Runs `argv` (no shell) and collects what it prints.
inline Output run(const std::vector<std::string>& argv) {
    Output out;
    utils::UniqueFd readEnd;
    const pid_t pid = spawnWithOutput(argv, readEnd);
    if (pid == 0) return out;
    char buffer[4096];
    for (ssize_t n; (n = read(readEnd.get(), buffer, sizeof buffer)) > 0;) out.text.append(buffer, n);
    int status = 0;
    waitpid(pid, &status, 0);
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Runs `argv` and records a failure when it does not succeed.
inline void mustRun(const std::vector<std::string>& argv) {
    const Output out = run(argv);
    std::string line;
    for (const std::string& a : argv) line += a + " ";
    EXPECT_EQ(out.status, 0) << line << "\n" << out.text;
}

// Polls `condition` every 10 ms until it holds or `timeout` has passed. The
// default is a deadline only a fault reaches, also on a loaded two-core
// machine under a sanitizer.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace vantrel::platform::testing
