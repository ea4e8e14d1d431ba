#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "tvxsvc/vpn_fsm.h"

namespace vantrel::tvxsvc::testing {

// The engine's side for tests of the state machine: records what it is told
// and answers certificate checks with `certificateAnswer`.
class RecordingEngine final : public VpnFsmEngine {
public:
    struct Status {
        std::optional<bool> safeLan;
        int state;
        bool operator==(const Status&) const = default;
    };

    std::atomic<int> certificateAnswer{2};

    void statusChanged(std::optional<bool> safeLan, int state) override {
        std::lock_guard lock(mu_);
        statuses_.push_back({safeLan, state});
    }
    int CheckCertificate(X509*) override { return certificateAnswer.load(); }
    void statusPending() override { ++pending_; }
    void onRemoteCertificateRead(int error, void* context, X509* certificate) override {
        std::lock_guard lock(mu_);
        remote_ = {error, context, certificate != nullptr};
    }

    // Every notification, in order.
    std::vector<Status> statuses() const {
        std::lock_guard lock(mu_);
        return statuses_;
    }
    // The states of the notifications without a safe-LAN value.
    std::vector<int> states() const {
        std::vector<int> out;
        for (const Status& s : statuses()) {
            if (!s.safeLan) out.push_back(s.state);
        }
        return out;
    }
    // The safe-LAN values told.
    std::vector<bool> safeLans() const {
        std::vector<bool> out;
        for (const Status& s : statuses()) {
            if (s.safeLan) out.push_back(*s.safeLan);
        }
        return out;
    }
    int pending() const { return pending_.load(); }
    // The last remote certificate result: error, context, whether a certificate came.
    std::tuple<int, void*, bool> remote() const {
        std::lock_guard lock(mu_);
        return remote_;
    }

private:
    mutable std::mutex mu_;  // guards statuses_, remote_
    std::vector<Status> statuses_;
    std::tuple<int, void*, bool> remote_{-1, nullptr, false};
    std::atomic<int> pending_{0};
};

}  // namespace vantrel::tvxsvc::testing
