#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/vpnclient/certs/cert_chain.h"
#include "client/vpnclient/certs/check_cert.h"

namespace vantrel::vpnclient::certs {

// The thread that checks server certificates away from the GUI thread (a
// check may wait seconds for an OCSP responder). Of the jobs waiting it
// checks only the newest: the others are discarded without a result, so
// that only the latest question about a connection is answered.
class CheckCertManager {
public:
    // Called on the check thread with each checked job; the tray program
    // hands it to the GUI thread as a copy.
    using Checked = std::function<void(const CheckCertificate& job)>;

    // The checks take their trust and settings from `options` (the system's
    // by default), their debug lines go to `debug`.
    explicit CheckCertManager(Checked checked, CertCheckOptions options = {}, DebugLine debug = {});
    // Stops and joins the thread; queued jobs are discarded.
    ~CheckCertManager();
    CheckCertManager(const CheckCertManager&) = delete;
    CheckCertManager& operator=(const CheckCertManager&) = delete;

    // Starts the thread; a second start of a running thread does nothing.
    void start();
    // Ends the thread after the check in progress, if any, and joins it;
    // queued jobs are discarded. Does nothing when not running.
    void stop();
    bool running() const;

    // Queues `job` (ownership passes here) and wakes the thread.
    void enqueue(std::unique_ptr<CheckCertificate> job);

private:
    void run();

    const Checked checked_;
    const CertCheckOptions options_;
    const DebugLine debug_;
    std::mutex mu_;  // guards queue_ and stop_; a leaf lock, never held during a check
    std::condition_variable wake_;
    std::vector<std::unique_ptr<CheckCertificate>> queue_;
    bool stop_ = false;
    std::jthread thread_;  // started and joined by the owner's thread only
};

}  // namespace vantrel::vpnclient::certs
