#pragma once

#include <pthread.h>

#include <mutex>
#include <source_location>

#include "utils/mutex.h"

namespace vantrel::utils {

// Checks that the calling thread holds the lock a function's contract says
// its caller holds. Debug builds only: a miss prints where the check stands
// and aborts; with NDEBUG the calls compile to nothing. A std::mutex is
// judged by the owner glibc records in the pthread mutex under it (hardware
// lock elision, off unless its tunable is set, would leave that empty); the
// cell:: family by heldByCaller().
#ifdef NDEBUG
inline void assertHeld(const std::mutex&, std::source_location = std::source_location::current()) {}
inline void assertHeld(const cell::VMutex&, std::source_location = std::source_location::current()) {}
inline void assertReadHeld(const cell::VRwMutex&, std::source_location = std::source_location::current()) {}
#else
void assertHeld(const std::mutex& mu, std::source_location where = std::source_location::current());
// For the reader/writer kinds: held for writing by the caller.
void assertHeld(const cell::VMutex& mu, std::source_location where = std::source_location::current());
// Held for reading by some thread, or for writing by the caller: a reader
// lock does not record who reads.
void assertReadHeld(const cell::VRwMutex& mu, std::source_location where = std::source_location::current());
#endif

// Whether the calling thread owns `mu`, by the owner glibc records in it.
bool heldByCaller(pthread_mutex_t* mu);

}  // namespace vantrel::utils
