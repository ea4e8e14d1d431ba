/*
 * Implements FakeServiceHost around one mutex and one condition variable. Every call that reports
 * or delivers something notifies changed_, which wakes both waitControl in the code under test and
 * the waitFor helpers in the test. Controls queue in controls_ and are handed out only while the
 * controls are open.
 */
#include "platform/testing/fake_service_host.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace vantrel::platform::testing {

bool FakeServiceHost::isStartPending(const std::string& serviceName) {
    std::lock_guard lock(mu_);
    // Each name asked about is recorded, so a test can check which service was queried.
    askedNames_.push_back(serviceName);
    return startPending_;
}

void FakeServiceHost::setStatus(const ServiceStatus& status) {
    std::lock_guard lock(mu_);
    statuses_.push_back(status);
    changed_.notify_all();
}

bool FakeServiceHost::openControls() {
    std::lock_guard lock(mu_);
    // Fails with EBUSY both when the test asked for failure and on a second open without
    // closeControls between.
    if (openFails_ || open_) {
        errno = EBUSY;
        return false;
    }
    open_ = true;
    return true;
}

uint32_t FakeServiceHost::waitControl(int timeoutMs) {
    std::unique_lock lock(mu_);
    ++waits_;
    // Wakes for a wake request, or for a queued control while open; a negative timeout waits
    // without limit.
    const auto ready = [this] { return woken_ || (open_ && !controls_.empty()); };
    if (timeoutMs < 0) {
        changed_.wait(lock, ready);
    } else {
        changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    }
    // A wake request is consumed and returns kControlNone even when controls are queued; they stay
    // for the next call. Closed or timed out also gives kControlNone.
    if (std::exchange(woken_, false) || !open_ || controls_.empty()) return kControlNone;
    const uint32_t control = controls_.front();
    controls_.pop_front();
    return control;
}

int FakeServiceHost::waits() const {
    std::lock_guard lock(mu_);
    return waits_;
}

void FakeServiceHost::wakeControlWait() {
    {
        std::lock_guard lock(mu_);
        // Set under the lock, so a waiter testing its predicate cannot miss it between check and
        // wait.
        woken_ = true;
    }
    changed_.notify_all();
}

void FakeServiceHost::closeControls() {
    std::lock_guard lock(mu_);
    // Queued controls are kept; after openControls they can be delivered again.
    open_ = false;
}

void FakeServiceHost::printStatus(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    changed_.notify_all();
}

void FakeServiceHost::setStartPending(bool pending) {
    std::lock_guard lock(mu_);
    startPending_ = pending;
}

void FakeServiceHost::setOpenFails(bool fails) {
    std::lock_guard lock(mu_);
    openFails_ = fails;
}

void FakeServiceHost::sendControl(uint32_t control) {
    std::lock_guard lock(mu_);
    controls_.push_back(control);
    changed_.notify_all();
}

std::vector<ServiceStatus> FakeServiceHost::statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
}

std::vector<std::string> FakeServiceHost::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::vector<std::string> FakeServiceHost::askedNames() const {
    std::lock_guard lock(mu_);
    return askedNames_;
}

bool FakeServiceHost::waitForState(uint32_t state, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Statuses already recorded are checked first, so a state reported before the call counts.
    return changed_.wait_for(lock, timeout, [&] {
        return std::any_of(statuses_.begin(), statuses_.end(),
                           [&](const ServiceStatus& s) { return s.state == state; });
    });
}

bool FakeServiceHost::waitForLine(const std::string& line, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout,
                             [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
}

}  // namespace vantrel::platform::testing
