/*
 * Runs certificate checks on one worker thread fed by a queue under mu_: enqueue appends a job and
 * signals wake_, and run wakes, keeps only the newest job, checks it with mu_ released and passes
 * it to checked_. start must come before any answer. stop sets stop_ under the lock, wakes and
 * joins the thread, then drops whatever is still queued.
 */
#include "client/vpnclient/certs/check_cert_manager.h"

#include <utility>

#include "utils/thread_name.h"

namespace vantrel::vpnclient::certs {

CheckCertManager::CheckCertManager(Checked checked, CertCheckOptions options, DebugLine debug)
    : checked_(std::move(checked)), options_(std::move(options)), debug_(std::move(debug)) {}

CheckCertManager::~CheckCertManager() { stop(); }

void CheckCertManager::start() {
    // Already running: no second thread is started, and stop_ is left as it is.
    if (thread_.joinable()) return;
    {
        std::lock_guard lock(mu_);
        stop_ = false;
    }
    thread_ = utils::startNamedThread("CheckCertMgr", [this] { run(); });
}

void CheckCertManager::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard lock(mu_);
    queue_.clear();
}

bool CheckCertManager::running() const { return thread_.joinable(); }

void CheckCertManager::enqueue(std::unique_ptr<CheckCertificate> job) {
    if (!job) return;
    {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_all();
}

void CheckCertManager::run() {
    for (;;) {
        std::unique_ptr<CheckCertificate> job;
        {
            std::unique_lock lock(mu_);
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            // stop_ wins over waiting jobs, so anything still queued at stop goes unchecked.
            if (stop_) return;
            // Only the newest question is answered; older ones get no signal.
            job = std::move(queue_.back());
            queue_.clear();
        }
        job->checkOk = job->check(options_, debug_);
        if (checked_) checked_(*job);
    }
}

}  // namespace vantrel::vpnclient::certs
