/*
 * Stands in for the link to the service in tests. A test builds a Shared block, hands it to the
 * link and keeps its own pointer, so it can read what start and disconnect recorded, push status
 * through the control it sees there, and change what linkNumber reports. The link serves as its
 * own worker, so every service call gets the fixed answers below, and GetStatus copies out
 * whatever the test put in status.
 */
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/vpnclient/gui_vpn_client_control.h"
#include "vpncmgr/vpn_client_ctrl.h"

namespace vantrel::vpnclient::testing {

// A link to no service: remembers what it was started with, delivers what
// the test pushes (on whatever thread the test pushes from), and answers
// GetStatus with the status the test set.
class FakeControlLink : public ControlLink, public vpncmgr::VpnClientWorker {
public:
    struct Shared {
        std::string host;
        std::string loginName;
        bool ownerEligible = false;
        // Atomic because the test may push and read on a thread other than the one that starts and
        // ends the link.
        std::atomic<int> disconnects{0};
        std::atomic<vpncmgr::VpnClientCtrl*> control{nullptr};
        std::atomic<uint64_t> link{1};  // what linkNumber() says: a test counts its reconnects
    };

    explicit FakeControlLink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    vpncmgr::VpnClientWorker& worker() override { return *this; }
    // Always succeeds. The control stays in Shared until disconnect clears it, so a test can push
    // through it only between the two calls.
    bool start(const std::string& loginName, bool ownerEligible, vpncmgr::VpnClientCtrl* control) override {
        shared_->loginName = loginName;
        shared_->ownerEligible = ownerEligible;
        shared_->control = control;
        return true;
    }
    void disconnect() override {
        ++shared_->disconnects;
        shared_->control = nullptr;
    }
    uint64_t linkNumber() const override { return shared_->link; }

    int ReloadConfig() override { return 0; }
    // Returns 1 with an emptied certificate, as GetDetectedRemoteCertificate does, so no
    // certificate is ever handed out.
    int GetServerCertificate(crypto::X509Ptr& out, uint32_t, vpncmgr::VpnClientCtrl*) override {
        out.reset();
        return 1;
    }
    int AcceptCertificate(uint32_t, int, vpncmgr::VpnClientCtrl*) override { return 0; }
    int GetStatus(vpncmgr::VpnStatus& out, vpncmgr::VpnClientCtrl*) override {
        out = status;
        return 0;
    }
    int Disconnect(uint32_t, bool) override { return 0; }
    int Connect(uint32_t& vpnId, const std::string&, uint16_t, const std::string&, const std::string&, bool,
                vpncmgr::VpnClientCtrl*) override {
        // Every connect gets the id 1.
        vpnId = 1;
        return 0;
    }
    int DetectRemoteCertificate(vpncmgr::DetectContextHolder&, const std::string&, uint16_t) override { return 0; }
    int GetDetectedRemoteCertificate(vpncmgr::DetectionInfo&, crypto::X509Ptr& certificate,
                                     const vpncmgr::DetectContextHolder&) override {
        certificate.reset();
        return 1;
    }
    int GetVersion(std::string& driver, std::string& service) override {
        driver = "driver";
        service = "6.6.0.5729";
        return 0;
    }

    vpncmgr::VpnStatus status;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace vantrel::vpnclient::testing
