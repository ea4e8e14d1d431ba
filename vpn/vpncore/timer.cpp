#include "vpncore/timer.h"

#include <algorithm>

#include "vpncore/pxfcommon.h"

namespace vantrel::vpncore {

Timer::Timer(ITimerConsumer& consumer, const utils::Clock& clock, std::chrono::milliseconds longestWait)
    : consumer_(consumer), clock_(clock), longestWait_(longestWait) {}

void Timer::start() {
    if (!cell::startThread(&thread_, &Timer::threadMain, this, "vpncore::Timer")) {
        pxfcommon::logFailure(0, 0, "Timer: unable to create timer thread");
        throw pxfcommon::Exception("unable to start timer thread");
    }
    pxfcommon::log("Timer: timer thread started");
}

Timer::~Timer() { stop(); }

void Timer::stop() {
    if (!thread_) return;
    {
        std::lock_guard lock(mu_);
        stop_.store(true);
        signalled_ = true;
    }
    event_.notify_all();
    pxfcommon::log("Timer: waiting for the timer thread to stop");
    cell::joinThread(thread_);
    pxfcommon::log("Timer: timer thread stopped");
}

void Timer::wake() {
    {
        std::lock_guard lock(mu_);
        if (signalled_) return;
        signalled_ = true;
    }
    event_.notify_one();
}

void Timer::threadMain(void* self) { static_cast<Timer*>(self)->run(); }

void Timer::run() {
    // Nothing is due before the consumer has been asked.
    int64_t due = ITimerConsumer::kNothingDue;
    // Every wait, also the one that stop ends (or skips), is followed by a tick.
    do {
        {
            std::unique_lock lock(mu_);
            const auto woken = [this] { return signalled_; };
            std::chrono::milliseconds wait = kNoLimit;
            if (due != ITimerConsumer::kNothingDue) {
                const uint64_t now = clock_.nowMs();
                const uint64_t dueMs = static_cast<uint64_t>(due) * 1000;
                // At least a millisecond: a scaled clock's span can round to 0.
                wait = dueMs > now ? std::max(clock_.realSpan(std::chrono::milliseconds(dueMs - now)),
                                              std::chrono::milliseconds(1))
                                   : std::chrono::milliseconds(0);
            }
            if (longestWait_ != kNoLimit && (wait == kNoLimit || wait > longestWait_)) wait = longestWait_;
            if (due != ITimerConsumer::kNothingDue || wait != kNoLimit) {
                if (wait.count() > 0) event_.wait_for(lock, wait, woken);
            } else {
                event_.wait(lock, woken);
            }
            signalled_ = false;  // auto-reset
        }
        const int64_t now = static_cast<int64_t>(clock_.nowMs() / 1000);
        due = consumer_.onTimer(now);
        ticks_.fetch_add(1, std::memory_order_relaxed);
        // A consumer that asks for a second already here gets the next one.
        if (due != ITimerConsumer::kNothingDue && due <= now) due = now + 1;
    } while (!stop_.load());
}

}  // namespace vantrel::vpncore
