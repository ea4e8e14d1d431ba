#pragma once

#include <pthread.h>

#include <mutex>

#include "utils/mutex.h"

namespace vantrel::utils {

// Checks that the calling thread holds the lock a function's contract says
// its caller holds. Debug builds only: a miss prints where the check stands
// and aborts; with NDEBUG the calls compile to nothing. A std::mutex is
// judged by the owner glibc records in the pthread mutex under it (hardware
// lock elision, off unless its tunable is set, would leave that empty); the
// cell:: family by heldByCaller(). The call's place comes from default
// arguments (Debian 12's clang has no std::source_location).
#ifdef NDEBUG
inline void assertHeld(const std::mutex&) {}
inline void assertHeld(const cell::VMutex&) {}
inline void assertReadHeld(const cell::VRwMutex&) {}
#else
void assertHeld(const std::mutex& mu, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                const char* function = __builtin_FUNCTION());
// For the reader/writer kinds: held for writing by the caller.
void assertHeld(const cell::VMutex& mu, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                const char* function = __builtin_FUNCTION());
// Held for reading by some thread, or for writing by the caller: a reader
// lock does not record who reads.
void assertReadHeld(const cell::VRwMutex& mu, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                    const char* function = __builtin_FUNCTION());
#endif

// Whether the calling thread owns `mu`, by the owner glibc records in it.
bool heldByCaller(pthread_mutex_t* mu);

}  // namespace vantrel::utils
