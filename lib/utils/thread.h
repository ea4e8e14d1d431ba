#pragma once

#include <pthread.h>

namespace vantrel::cell {

// A started thread that has not been joined yet. Empty when default-built.
struct ThreadHandle {
    pthread_t id{};
    bool valid = false;
    explicit operator bool() const { return valid; }
};

using ThreadFunction = void (*)(void* arg);

// Starts `fn(arg)` on a new thread, which first names itself `name` (cut to 15
// bytes, as utils::startNamedThread does) and works as the program's own (no
// utils::logCaller()). On success stores the handle in
// `*handle` and returns true; with a null `handle` the thread runs on unjoined
// and frees itself when it ends. On failure returns false with errno set;
// nothing leaks.
bool startThread(ThreadHandle* handle, ThreadFunction fn, void* arg, const char* name);

// Waits without limit for the thread to end. An empty handle gives true; a
// failed wait gives false and leaves the handle as it was. Clears `handle`.
bool joinThread(ThreadHandle& handle);

}  // namespace vantrel::cell
