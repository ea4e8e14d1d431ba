#include "vpncore/timer.h"

#include "vpncore/pxfcommon.h"

namespace vantrel::vpncore {

Timer::Timer(ITimerConsumer& consumer, const utils::Clock& clock, std::chrono::milliseconds period)
    : consumer_(consumer), clock_(clock), period_(period) {}

void Timer::start() {
    if (!cell::startThread(&thread_, &Timer::threadMain, this, "vpncore::Timer")) {
        pxfcommon::logFailure(0, 0, "Timer: unable to create timer thread");
        throw pxfcommon::Exception("unable to start timer thread");
    }
    pxfcommon::log("Timer: timer thread started");
}

Timer::~Timer() {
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

void Timer::threadMain(void* self) { static_cast<Timer*>(self)->run(); }

void Timer::run() {
    // Every wait, also the one that stop ends (or skips), is followed by a tick.
    do {
        {
            std::unique_lock lock(mu_);
            event_.wait_for(lock, period_, [this] { return signalled_; });
            signalled_ = false;  // auto-reset
        }
        consumer_.onTimer(static_cast<int64_t>(clock_.nowMs() / 1000));
    } while (!stop_.load());
}

}  // namespace vantrel::vpncore
