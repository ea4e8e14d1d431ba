#pragma once

#include <openssl/types.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "utils/mutex.h"

namespace vantrel::vpn {

// Entry signatures. `context` is the pointer stored with the entry.
using LogFn = void (*)(void* context, const char* format, va_list args);
using ErrorFn = void (*)(void* context, int status, int detail, const char* format, va_list args);
// `engineContext` is the callback context the client service gave to connect.
using StatusFn = void (*)(void* context, void* engineContext, int status);
using SafeLanFn = void (*)(void* context, void* engineContext, bool safeLan);
// Returns 0 deny, 1 allow, 2 ask the user. The certificate stays the
// caller's; a callback that keeps it takes its own reference.
using CertificateCheckFn = int (*)(void* context, void* engineContext, X509* certificate);
// `certificate` is null after a failed fetch; the caller frees it after the call.
using RemoteCertificateFn = void (*)(void* context, void* callerContext, int status, X509* certificate);
using LocalInfoFn = void (*)(uint8_t* major, uint8_t* minor, uint8_t* revision, uint16_t* build);

// Runs posted work items one after another on its own "VPNCallbacks" thread.
class CallbackQueue {
public:
    CallbackQueue();
    // Stops the thread after the item it is running; items not yet run are dropped.
    ~CallbackQueue();
    CallbackQueue(const CallbackQueue&) = delete;
    CallbackQueue& operator=(const CallbackQueue&) = delete;

    // Items run in the order posted, each with its poster's
    // utils::logCaller(). An item that throws is dropped.
    void post(std::function<void()> item);

private:
    struct Item {
        std::optional<int64_t> caller;
        std::function<void()> run;
    };
    void run(std::stop_token stop);

    std::mutex mu_;  // guards items_; never held while an item runs
    std::condition_variable_any wake_;
    std::deque<Item> items_;
    std::jthread thread_;  // last: starts after the members above exist
};

// The tunnel's process-wide table of callbacks into the client service. The
// service sets the entries at start-up, before it creates the tunnel client;
// any thread may call them. A callback runs on the calling thread with the
// table's read lock held, so it must not set entries.
class LibVpnCallbacks {
public:
    // Log and error entries, by the component that writes through them.
    enum Source : int {
        kVpnSys = 0,         // log only
        kVpnMainDriver = 1,  // driver-call layer
        kVpnSsl = 2,         // certificate getter, SSL helper
        kVpnClient = 3,      // tunnel client
        kVpnCipher = 4,      // ciphers, SSL helper
        kVpnMainRoutes = 5,  // route list
    };
    static constexpr int kSourceCount = 6;

    LibVpnCallbacks() = default;
    LibVpnCallbacks(const LibVpnCallbacks&) = delete;
    LibVpnCallbacks& operator=(const LibVpnCallbacks&) = delete;

    // Setters take the write lock. An unknown source, or an error entry for
    // kVpnSys, is ignored.
    void setLog(Source source, LogFn fn, void* context);
    void setError(Source source, ErrorFn fn, void* context);
    void setStatus(StatusFn fn, void* context);
    void setSafeLan(SafeLanFn fn, void* context);
    void setCertificateCheck(CertificateCheckFn fn, void* context);
    void setRemoteCertificate(RemoteCertificateFn fn, void* context);
    void setLocalInfo(LocalInfoFn fn);

    // Calls take the read lock; an unset entry does nothing. Format and
    // arguments reach the entry unchanged.
    [[gnu::format(printf, 3, 4)]] void log(Source source, const char* format, ...);
    void vlog(Source source, const char* format, va_list args);
    [[gnu::format(printf, 5, 6)]] void error(Source source, int status, int detail, const char* format, ...);
    void verror(Source source, int status, int detail, const char* format, va_list args);
    void status(void* engineContext, int code);
    void safeLan(void* engineContext, bool safeLan);
    // 0 (deny) when no check is set.
    int checkCertificate(void* engineContext, X509* certificate);
    void remoteCertificate(void* callerContext, int status, X509* certificate);
    // Leaves the outputs untouched when unset.
    void localInfo(uint8_t* major, uint8_t* minor, uint8_t* revision, uint16_t* build);

    // The deferred-call queue; the tunnel itself posts nothing.
    void post(std::function<void()> item) { queue_.post(std::move(item)); }

private:
    template <typename Fn>
    struct Entry {
        Fn fn = nullptr;
        void* context = nullptr;
    };

    // Guards every entry below; read lock for calls, write lock for setters.
    // No other lock is taken under it except what the callbacks take.
    cell::VRwMutex mu_;
    Entry<LogFn> logs_[kSourceCount];
    Entry<ErrorFn> errors_[kSourceCount];
    Entry<StatusFn> status_;
    Entry<SafeLanFn> safeLan_;
    Entry<CertificateCheckFn> certificateCheck_;
    Entry<RemoteCertificateFn> remoteCertificate_;
    LocalInfoFn localInfo_ = nullptr;

    CallbackQueue queue_;
};

// The process's table, created on first use and destroyed at exit.
LibVpnCallbacks& libVpnCallbacks();

}  // namespace vantrel::vpn
