#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "vpncmgr/vpn_client_ctrl.h"

// Clients for tests of the engine: a client that records the states pushed
// to it and an observer that pushes each listed client its own status, as
// the client manager does.
namespace vantrel::vpncmgr::testing {

class RecordingClient : public VpnClientCtrl {
public:
    using VpnClientCtrl::VpnClientCtrl;
    void OnStatusChanged(const VpnStatus& status) override {
        std::lock_guard lock(mu_);
        states_.push_back(status.state);
    }
    void OnNotification(const std::string&) override {}
    // Every state pushed, in order.
    std::vector<int> states() const {
        std::lock_guard lock(mu_);
        return states_;
    }
    // The last state pushed, or -1.
    int last() const {
        std::lock_guard lock(mu_);
        return states_.empty() ? -1 : states_.back();
    }

private:
    mutable std::mutex mu_;  // guards states_
    std::vector<int> states_;
};

class StatusPusher final : public Observer {
public:
    // `engine` must outlive the pusher.
    explicit StatusPusher(VCWMux& engine) : engine_(engine) {}
    void add(VpnClientCtrl* client) {
        cell::WriteGuard hold(Subject::globalGmMutex());
        clients_.push_back(client);
    }
    void update() override {
        for (VpnClientCtrl* c : clients_) {
            VpnStatus status;
            engine_.GetStatus(status, c);
            c->OnStatusChanged(status);
        }
    }

private:
    VCWMux& engine_;
    std::vector<VpnClientCtrl*> clients_;  // guarded by Subject::globalGmMutex()
};

// True when `seen` runs through `order` without going back (pushes may
// merge, never reorder).
inline bool inOrder(const std::vector<int>& seen, const std::vector<int>& order) {
    auto next = order.begin();
    for (int state : seen) {
        next = std::find(next, order.end(), state);
        if (next == order.end()) return false;
    }
    return true;
}

}  // namespace vantrel::vpncmgr::testing
