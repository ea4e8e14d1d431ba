/*
 * Starts raw pthreads that name themselves before running the caller's function, and joins them.
 * startThread heap-allocates the start record and hands it to the new thread, where threadEntry
 * owns it and frees it once the function returns.
 */
#include "utils/thread.h"

#include <cerrno>
#include <memory>
#include <string>

#include "utils/thread_name.h"

namespace vantrel::cell {
namespace {

struct StartRecord {
    ThreadFunction fn;
    void* arg;
    std::string name;
};

void* threadEntry(void* p) {
    std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(p));
    utils::setThreadName(record->name.c_str());
    record->fn(record->arg);
    return nullptr;
}

}  // namespace

bool startThread(ThreadHandle* handle, ThreadFunction fn, void* arg, const char* name) {
    auto record = std::make_unique<StartRecord>(StartRecord{fn, arg, name ? name : ""});
    pthread_t id;
    const int rc = pthread_create(&id, nullptr, threadEntry, record.get());
    if (rc != 0) {
        // pthread calls return their error code instead of setting errno, so it is copied there
        // for the caller.
        errno = rc;
        return false;
    }
    record.release();  // the thread frees it
    if (handle) {
        *handle = ThreadHandle{id, true};
    } else {
        pthread_detach(id);  // nobody will join it
    }
    return true;
}

bool joinThread(ThreadHandle& handle) {
    if (!handle) return true;
    const int rc = pthread_join(handle.id, nullptr);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    // Only a successful join clears the handle, so a failed join can be retried.
    handle = ThreadHandle{};
    return true;
}

}  // namespace vantrel::cell
