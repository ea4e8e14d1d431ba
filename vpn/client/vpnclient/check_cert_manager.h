#pragma once

#include <QObject>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/vpnclient/cert_chain.h"
#include "client/vpnclient/check_cert.h"

namespace vantrel::vpnclient {

// The thread that checks server certificates away from the GUI thread (a
// check may wait seconds for an OCSP responder). Of the jobs waiting it
// checks only the newest: the others are discarded without a result, so
// that only the latest question about a connection is answered.
class CheckCertManager : public QObject {
    Q_OBJECT

public:
    // The checks take their trust and settings from `options` (the system's
    // by default). Registers the "CheckCertificate" meta-type.
    explicit CheckCertManager(CertCheckOptions options = {});
    // Stops and joins the thread; queued jobs are discarded.
    ~CheckCertManager() override;
    CheckCertManager(const CheckCertManager&) = delete;
    CheckCertManager& operator=(const CheckCertManager&) = delete;

    // The process's manager, made on first use, joined and destroyed at exit.
    static CheckCertManager& instance();

    // Starts the thread; a second start of a running thread does nothing.
    void start();
    // Ends the thread after the check in progress, if any, and joins it;
    // queued jobs are discarded. Does nothing when not running.
    void stop();
    bool running() const;

    // Queues `job` (ownership passes here) and wakes the thread.
    void enqueue(std::unique_ptr<CheckCertificate> job);

signals:
    // Emitted on the check thread with the checked job; receivers in the
    // GUI thread get it through a queued connection, as a copy.
    void signalAcceptCert(const vantrel::vpnclient::CheckCertificate& job);

private:
    void run();

    const CertCheckOptions options_;
    std::mutex mu_;  // guards queue_ and stop_; a leaf lock, never held during a check
    std::condition_variable wake_;
    std::vector<std::unique_ptr<CheckCertificate>> queue_;
    bool stop_ = false;
    std::jthread thread_;  // started and joined by the owner's thread only
};

}  // namespace vantrel::vpnclient
