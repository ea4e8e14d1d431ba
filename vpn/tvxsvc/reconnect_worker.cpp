/*
 * Callers change the flags under mu_ and then signal(), so signalled_ and the caller records only
 * change under that lock. run() first does a pending status push, then either works out how long
 * to wait for the planned second or hands a due plan to the reconnect job together with its
 * generation. Both jobs run with mu_ released. A cancel bumps the generation, so the engine can
 * tell through planStillDue() whether a plan handed out before the cancel is stale.
 */
#include "tvxsvc/reconnect_worker.h"

#include <chrono>
#include <system_error>

#include "utils/thread_name.h"
#include "vpncmgr/service_log.h"

namespace vantrel::tvxsvc {

using vpncmgr::logDebug;
using vpncmgr::logError;
using enum vpncmgr::LogCategory;

ReconnectWorker::ReconnectWorker(const utils::Clock& clock, Jobs jobs) : clock_(clock), jobs_(std::move(jobs)) {
    try {
        thread_ = utils::startNamedThread("VPNClientWorkerThread", [this] { run(); });
    } catch (const std::system_error&) {
        // thread_ stays empty, so stop() skips the join and later plans are stored but never run.
        logError("WorkerThread", "Cannot create worker thread.");
    }
}

ReconnectWorker::~ReconnectWorker() { stop(); }

void ReconnectWorker::signal() {
    signalCaller_.add();
    signalled_ = true;
    wakeEvent_.notify_one();
}

void ReconnectWorker::markStatusPending() {
    std::lock_guard lock(mu_);
    statusCaller_.add();
    statusPending_ = true;
    signal();
}

void ReconnectWorker::planReconnect(int seconds) {
    std::lock_guard lock(mu_);
    logDebug(kLogEngine, "WorkerThread - replan reconnect in %ds.", seconds);
    const int64_t now = nowSeconds();
    // Worked example with now 1010 and a stored 1030: 5 seconds gives 1015 and replaces it, while
    // 30 gives 1040 and 1030 is kept. A stored 1010, not later than now, is replaced by any
    // candidate.
    const int64_t candidate = now + seconds;
    // The stored time counts even without a live plan: of two plans the
    // earlier wins, unless the stored one is already stale.
    if (!(plannedTime_ > now && plannedTime_ < candidate)) plannedTime_ = candidate;
    planned_ = true;
    signal();
}

void ReconnectWorker::cancelReconnect() {
    std::lock_guard lock(mu_);
    planned_ = false;
    // Any plan already handed out carries the old number and now fails planStillDue().
    ++generation_;
}

bool ReconnectWorker::planStillDue(uint64_t plan) const {
    std::lock_guard lock(mu_);
    return plan == generation_;
}

void ReconnectWorker::wakeForTest() {
    std::lock_guard lock(mu_);
    signal();
}

void ReconnectWorker::stop() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
        signal();
    }
    if (thread_.joinable()) thread_.join();
}

std::optional<int64_t> ReconnectWorker::plannedTime() const {
    std::lock_guard lock(mu_);
    if (!planned_) return std::nullopt;
    return plannedTime_;
}

void ReconnectWorker::run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
        if (statusPending_) {
            statusPending_ = false;
            // The push runs unlocked so marks and plans go on meanwhile; a mark made during it
            // sets statusPending_ again, and the next round pushes once more.
            const utils::LogCallerScope caller(statusCaller_.take());
            lock.unlock();
            logDebug(kLogEngine, "WorkerThread - sending status.");
            if (jobs_.pushStatus) jobs_.pushStatus();
            lock.lock();
        }
        std::optional<std::chrono::milliseconds> wait;  // none: without limit
        std::optional<uint64_t> due;
        if (planned_) {
            const int64_t now = nowSeconds();
            if (plannedTime_ > now) {
                wait = clock_.realSpan(std::chrono::seconds(plannedTime_ - now));
                logDebug(kLogEngine, "WorkerThread - wait %llds.", static_cast<long long>(plannedTime_ - now));
            } else {
                planned_ = false;
                // planned_ is cleared at hand-out, so one plan runs at most once.
                due = generation_;
            }
        }
        if (due) {
            lock.unlock();
            // The engine takes its own lock; this one must not be held.
            if (jobs_.reconnect) jobs_.reconnect(*due);
            lock.lock();
            // A zero wait makes the loop look again at once, for a status or plan the reconnect
            // itself may have set, and wait_for returns at once with signalled_.
            wait = std::chrono::milliseconds(0);
        }
        if (stop_) break;
        bool signalled = false;
        if (wait) {
            signalled = wakeEvent_.wait_for(lock, *wait, [&] { return signalled_; });
        } else {
            wakeEvent_.wait(lock, [&] { return signalled_; });
            signalled = true;
        }
        // On a timeout no wake was asked for, so signalCaller_ is left for the next one.
        signalled_ = false;
        const utils::LogCallerScope caller(signalled ? signalCaller_.take() : std::nullopt);
        logDebug(kLogEngine, signalled ? "WorkerThread signaled." : "WorkerThread wake-up.");
    }
}

}  // namespace vantrel::tvxsvc
