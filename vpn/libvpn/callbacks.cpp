/*
 * Implements a process-wide callback table and a single-thread work queue. Setters store a
 * function pointer and its context under the table's write lock. Each call method takes the read
 * lock, looks up its entry and forwards its arguments; an unset entry does nothing, except that
 * checkCertificate then returns 0. Log and error entries are indexed by Source and bounds-checked
 * first. The queue owns a jthread that runs items first in, first out, applying each poster's log
 * caller while the item runs, and each table owns one queue, which starts when the table is built.
 */
#include "libvpn/callbacks.h"

#include <utility>

#include "utils/log_ration.h"
#include "utils/thread_name.h"

namespace vantrel::vpn {
namespace {

// Source is an int-based enum, so any int can be cast to it; this rejects negatives and anything
// from kSourceCount up, e.g. 6 fails and 5 passes.
bool validSource(int source) { return source >= 0 && source < LibVpnCallbacks::kSourceCount; }

}  // namespace

CallbackQueue::CallbackQueue()
    : thread_(utils::startNamedThread("VPNCallbacks", [this](std::stop_token stop) { run(stop); })) {}

CallbackQueue::~CallbackQueue() {
    thread_.request_stop();
    thread_.join();
}

void CallbackQueue::post(std::function<void()> item) {
    {
        std::lock_guard lock(mu_);
        items_.push_back(Item{utils::logCaller(), std::move(item)});
    }
    wake_.notify_one();
}

void CallbackQueue::run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    // The stop_token wait returns false once stop is requested, which ends the loop, and returns
    // true only with items present; the predicate also absorbs spurious wakeups.
    while (wake_.wait(lock, stop, [this] { return !items_.empty(); })) {
        // Drains the backlog before waiting again, but rechecks stop between items so the
        // destructor waits for at most the item already running.
        while (!items_.empty() && !stop.stop_requested()) {
            Item item = std::move(items_.front());
            items_.pop_front();
            // Unlocked while the item runs, so post from other threads, or from the item itself,
            // does not block on mu_.
            lock.unlock();
            try {
                // Applies the poster's caller captured in post for the length of this item only.
                const utils::LogCallerScope caller(item.caller);
                item.run();
            } catch (...) {
                // Nobody to report to on this thread; the item is dropped.
            }
            lock.lock();
        }
    }
}

void LibVpnCallbacks::setLog(Source source, LogFn fn, void* context) {
    if (!validSource(source)) return;
    cell::WriteGuard hold(mu_);
    logs_[source] = {fn, context};
}

void LibVpnCallbacks::setError(Source source, ErrorFn fn, void* context) {
    // kVpnSys never gets an error entry, so its errors_ slot stays null and verror for it does
    // nothing.
    if (!validSource(source) || source == kVpnSys) return;
    cell::WriteGuard hold(mu_);
    errors_[source] = {fn, context};
}

void LibVpnCallbacks::setStatus(StatusFn fn, void* context) {
    cell::WriteGuard hold(mu_);
    status_ = {fn, context};
}

void LibVpnCallbacks::setSafeLan(SafeLanFn fn, void* context) {
    cell::WriteGuard hold(mu_);
    safeLan_ = {fn, context};
}

void LibVpnCallbacks::setCertificateCheck(CertificateCheckFn fn, void* context) {
    cell::WriteGuard hold(mu_);
    certificateCheck_ = {fn, context};
}

void LibVpnCallbacks::setRemoteCertificate(RemoteCertificateFn fn, void* context) {
    cell::WriteGuard hold(mu_);
    remoteCertificate_ = {fn, context};
}

void LibVpnCallbacks::setLocalInfo(LocalInfoFn fn) {
    cell::WriteGuard hold(mu_);
    localInfo_ = fn;
}

void LibVpnCallbacks::log(Source source, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlog(source, format, args);
    va_end(args);
}

void LibVpnCallbacks::vlog(Source source, const char* format, va_list args) {
    if (!validSource(source)) return;
    cell::ReadGuard hold(mu_);
    // Checking fn and calling it both happen under the read lock, so a setter cannot swap the
    // entry in between.
    const Entry<LogFn>& e = logs_[source];
    if (e.fn) e.fn(e.context, format, args);
}

void LibVpnCallbacks::error(Source source, int status, int detail, const char* format, ...) {
    va_list args;
    va_start(args, format);
    verror(source, status, detail, format, args);
    va_end(args);
}

void LibVpnCallbacks::verror(Source source, int status, int detail, const char* format, va_list args) {
    if (!validSource(source)) return;
    cell::ReadGuard hold(mu_);
    const Entry<ErrorFn>& e = errors_[source];
    if (e.fn) e.fn(e.context, status, detail, format, args);
}

void LibVpnCallbacks::status(void* engineContext, int code) {
    cell::ReadGuard hold(mu_);
    if (status_.fn) status_.fn(status_.context, engineContext, code);
}

void LibVpnCallbacks::safeLan(void* engineContext, bool safeLan) {
    cell::ReadGuard hold(mu_);
    if (safeLan_.fn) safeLan_.fn(safeLan_.context, engineContext, safeLan);
}

int LibVpnCallbacks::checkCertificate(void* engineContext, X509* certificate) {
    cell::ReadGuard hold(mu_);
    // With no check set the answer is deny.
    if (!certificateCheck_.fn) return 0;
    return certificateCheck_.fn(certificateCheck_.context, engineContext, certificate);
}

void LibVpnCallbacks::remoteCertificate(void* callerContext, int status, X509* certificate) {
    cell::ReadGuard hold(mu_);
    if (remoteCertificate_.fn) {
        remoteCertificate_.fn(remoteCertificate_.context, callerContext, status, certificate);
    }
}

void LibVpnCallbacks::localInfo(uint8_t* major, uint8_t* minor, uint8_t* revision, uint16_t* build) {
    cell::ReadGuard hold(mu_);
    if (localInfo_) localInfo_(major, minor, revision, build);
}

LibVpnCallbacks& libVpnCallbacks() {
    // Built on first use (thread-safe) and destroyed at exit, which stops the queue.
    static LibVpnCallbacks table;
    return table;
}

}  // namespace vantrel::vpn
