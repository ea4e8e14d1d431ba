#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "utils/clock.h"
#include "utils/log_ration.h"

namespace vantrel::tvxsvc {

// The engine's background thread "VPNClientWorkerThread": pushes the status
// to the clients after a change, so that neither the tunnel's callbacks nor
// the RPC handlers wait on the network, and runs a planned reconnect when
// its time has come. Times are whole seconds of `clock`.
class ReconnectWorker {
public:
    struct Jobs {
        // Sends every client its own status.
        std::function<void()> pushStatus;
        // A planned reconnect is due; `plan` goes to planStillDue().
        std::function<void(uint64_t plan)> reconnect;
    };

    // Starts the thread; `clock` must outlive the worker. When the thread
    // cannot start the error goes to the error log and the worker only keeps
    // plans.
    ReconnectWorker(const utils::Clock& clock, Jobs jobs);
    // stop().
    ~ReconnectWorker();
    ReconnectWorker(const ReconnectWorker&) = delete;
    ReconnectWorker& operator=(const ReconnectWorker&) = delete;

    // A status change waits to be pushed; wakes the thread.
    void markStatusPending();
    // Plans a reconnect in `seconds`. Of two plans the earlier time wins
    // while the stored time still lies in the future; a stored time not
    // later than the current second is replaced.
    void planReconnect(int seconds);
    // Drops the plan; a reconnect that fell due but has not run yet does
    // not run either (planStillDue() turns false).
    void cancelReconnect();
    // Whether the reconnect handed out as `plan` was not cancelled since.
    // The engine asks under its lock, which every cancel also holds.
    bool planStillDue(uint64_t plan) const;
    // Makes the thread look at the clock again (after a test moved it).
    void wakeForTest();
    // Ends the thread after its current round (a running push or reconnect
    // finishes first); plans are kept but no longer run. Safe to call again.
    void stop();

    // The live plan's time in clock seconds, if any.
    std::optional<int64_t> plannedTime() const;

private:
    void run();
    int64_t nowSeconds() const { return static_cast<int64_t>(clock_.nowMs() / 1000); }
    void signal();

    const utils::Clock& clock_;
    const Jobs jobs_;

    mutable std::mutex mu_;  // guards all below; the innermost lock (after the engine's and the state machine's)
    std::condition_variable wakeEvent_;
    bool signalled_ = false;  // auto-reset: consumed by the wait that sees it
    // Who asked for the wake-up and for the push: their lines count for a
    // uid whose call asked (see utils::logCaller).
    utils::LogCallerOfRequests signalCaller_;
    utils::LogCallerOfRequests statusCaller_;
    bool stop_ = false;
    bool statusPending_ = false;
    bool planned_ = false;
    int64_t plannedTime_ = 0;
    uint64_t generation_ = 0;  // moves on every cancel

    std::jthread thread_;  // last member: starts after the rest exists
};

}  // namespace vantrel::tvxsvc
