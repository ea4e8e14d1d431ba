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

[[noreturn]] void notHeld(const char* what, const std::source_location& where) {
    std::fprintf(stderr, "%s:%u: %s: lock not held by the caller (%s)\n", where.file_name(),
                 static_cast<unsigned>(where.line()), where.function_name(), what);
    std::abort();
}

}  // namespace

void assertHeld(const std::mutex& mu, std::source_location where) {
    if (!heldByCaller(const_cast<std::mutex&>(mu).native_handle())) notHeld("std::mutex", where);
}

void assertHeld(const cell::VMutex& mu, std::source_location where) {
    if (!mu.heldByCaller()) notHeld("cell mutex", where);
}

void assertReadHeld(const cell::VRwMutex& mu, std::source_location where) {
    if (!mu.heldForReading()) notHeld("cell reader/writer mutex, for reading", where);
}
#endif

}  // namespace vantrel::utils
