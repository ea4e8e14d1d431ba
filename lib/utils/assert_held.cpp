#include "utils/assert_held.h"

#include <cstdio>
#include <cstdlib>

namespace vantrel::utils {

bool heldByCaller(pthread_mutex_t* mu) {
    // The owner's kernel thread id, written by glibc under the mutex's own
    // protocol; read atomically, as another thread may be taking it.
    return __atomic_load_n(&mu->__data.__owner, __ATOMIC_RELAXED) == cell::currentThreadId();
}

#ifndef NDEBUG
namespace {

[[noreturn]] void notHeld(const char* what, const char* file, unsigned line, const char* function) {
    std::fprintf(stderr, "%s:%u: %s: lock not held by the caller (%s)\n", file, line, function, what);
    std::abort();
}

}  // namespace

void assertHeld(const std::mutex& mu, const char* file, unsigned line, const char* function) {
    if (!heldByCaller(const_cast<std::mutex&>(mu).native_handle())) notHeld("std::mutex", file, line, function);
}

void assertHeld(const cell::VMutex& mu, const char* file, unsigned line, const char* function) {
    if (!mu.heldByCaller()) notHeld("cell mutex", file, line, function);
}

void assertReadHeld(const cell::VRwMutex& mu, const char* file, unsigned line, const char* function) {
    if (!mu.heldForReading()) notHeld("cell reader/writer mutex, for reading", file, line, function);
}
#endif

}  // namespace vantrel::utils
