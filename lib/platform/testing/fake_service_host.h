#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/service_host.h"

namespace vantrel::platform::testing {

// Records every status and status line; a test delivers controls with
// sendControl and chooses the mode with setStartPending.
class FakeServiceHost final : public ServiceHost {
public:
    bool isStartPending(const std::string& serviceName) override;
    void setStatus(const ServiceStatus& status) override;
    bool openControls() override;
    uint32_t waitControl(int timeoutMs) override;
    void wakeControlWait() override;
    void closeControls() override;
    void printStatus(const std::string& line) override;

    void setStartPending(bool pending);
    void setOpenFails(bool fails);
    void sendControl(uint32_t control);

    std::vector<ServiceStatus> statuses() const;
    std::vector<std::string> lines() const;
    std::vector<std::string> askedNames() const;
    // How many times waitControl was called.
    int waits() const;
    // Waits until a status with `state` was reported; false after `timeout`.
    bool waitForState(uint32_t state, std::chrono::milliseconds timeout) const;
    // Waits until `line` was printed; false after `timeout`.
    bool waitForLine(const std::string& line, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex mu_;  // guards all below
    mutable std::condition_variable changed_;
    bool startPending_ = false;
    bool openFails_ = false;
    bool open_ = false;
    std::deque<uint32_t> controls_;
    bool woken_ = false;
    int waits_ = 0;
    std::vector<ServiceStatus> statuses_;
    std::vector<std::string> lines_;
    std::vector<std::string> askedNames_;
};

}  // namespace vantrel::platform::testing
