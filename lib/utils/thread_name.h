#pragma once

#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "utils/log_ration.h"

namespace vantrel::utils {

// Names the calling thread for debuggers and ps/top. The kernel keeps 15
// bytes; a longer name is cut. Never fails.
void setThreadName(const char* name);

// The one way the products start a std::jthread: the new thread names itself
// `name` (cut to 15 bytes) before it runs `fn`, so that no thread of ours runs
// unnamed; it takes over its creator's logCaller(). `fn` may take the
// thread's std::stop_token. Throws std::system_error when the thread cannot
// be created, as std::jthread does.
template <class Fn>
std::jthread startNamedThread(std::string name, Fn&& fn) {
    auto named = [name = std::move(name), fn = std::forward<Fn>(fn),
                  caller = logCaller()]([[maybe_unused]] std::stop_token stop) mutable {
        setThreadName(name.c_str());
        setLogCaller(caller);
        if constexpr (std::is_invocable_v<std::decay_t<Fn>&, std::stop_token>) {
            fn(std::move(stop));
        } else {
            fn();
        }
    };
    return std::jthread(std::move(named));
}

}  // namespace vantrel::utils
