#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace vantrel::utils {

// The kernel keeps 15 bytes of a thread's name (ps -L, top -H, perf).
inline constexpr std::size_t kKernelThreadNameMax = 15;

// The short name the kernel gets for a thread named `name`: `name` itself
// when it fits; else `name` without a trailing "Thread" or "_thread"
// ("VPNClientWorkerThread" -> "VPNClientWorker", "Reconnect_thread" ->
// "Reconnect"); else its first and last 7 bytes joined by '~', so that a
// number at the end still tells threads apart. Never splits a UTF-8 character.
std::string kernelThreadName(std::string_view name);

// Names the calling thread: `name` in full for logs and currentThreadName(),
// kernelThreadName(name) for the kernel. Never fails.
void setThreadName(const char* name);

// The calling thread's name as given to setThreadName (also through
// startNamedThread and cell::startThread); for a thread named otherwise,
// the kernel's name.
std::string currentThreadName();

// The one way the products start a std::jthread: the new thread names itself
// `name` (setThreadName) before it runs `fn`, so that no thread of ours runs
// unnamed. It starts as the program's own (no utils::logCaller()), whoever
// created it. `fn` may take the thread's std::stop_token. Throws
// std::system_error when the thread cannot be created, as std::jthread does.
template <class Fn>
std::jthread startNamedThread(std::string name, Fn&& fn) {
    auto named = [name = std::move(name), fn = std::forward<Fn>(fn)]([[maybe_unused]] std::stop_token stop) mutable {
        setThreadName(name.c_str());
        if constexpr (std::is_invocable_v<std::decay_t<Fn>&, std::stop_token>) {
            fn(std::move(stop));
        } else {
            fn();
        }
    };
    return std::jthread(std::move(named));
}

}  // namespace vantrel::utils
