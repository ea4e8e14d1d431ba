/*
 * Carries the behaviour behind the control classes. A detection context stores its certificate
 * result under its own mutex. Each client forwards every operation to its worker, naming itself as
 * the sender, and gives 1 when it has no worker. The owner-deciding worker builds GetStatuses from
 * one GetStatus call per client. The Subject keeps its observer list under one process-wide lock
 * that is shared by every Subject.
 */
#include "vpncmgr/vpn_client_ctrl.h"

#include <algorithm>

#include "utils/assert_held.h"

namespace vantrel::vpncmgr {

// --- DetectCertificateContext ---------------------------------------------------------------

void DetectCertificateContext::setResult(X509* certificate, int error) {
    // X509_dup runs before mu_ is taken, so copying never happens under the lock. A null
    // certificate, or a copy that fails, leaves a null copy.
    crypto::X509Ptr copy(certificate ? X509_dup(certificate) : nullptr);
    std::lock_guard lock(mu_);
    certificate_ = std::move(copy);
    error_ = error;
    // The state follows from the stored copy, not from `error`: a certificate that comes with a
    // non-zero error still counts as loaded, and a failed copy counts as failed.
    state_ = certificate_ ? kLoaded : kFailed;
}

int DetectCertificateContext::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

int DetectCertificateContext::error() const {
    std::lock_guard lock(mu_);
    return error_;
}

crypto::X509Ptr DetectCertificateContext::certificate() const {
    std::lock_guard lock(mu_);
    // Each caller gets its own copy, made under the lock because setResult may replace
    // certificate_ at any time.
    return crypto::X509Ptr(state_ == kLoaded && certificate_ ? X509_dup(certificate_.get()) : nullptr);
}

// --- VpnClientWorker ------------------------------------------------------------------------------

int VpnClientWorker::NotifyVCC(const std::string&, bool, VpnClientCtrl*) { return 1; }

// The base keeps no client pointers, so it has nothing to forget.
void VpnClientWorker::forgetClient(const VpnClientCtrl*) {}

// --- VCWMux -----------------------------------------------------------------------------------------

void VCWMux::GetStatuses(std::span<VpnClientCtrl* const> clients, std::span<VpnStatus> out) {
    // Stops at the shorter of the two spans, so any extra entries in `out` are left untouched.
    for (std::size_t i = 0; i < clients.size() && i < out.size(); ++i) GetStatus(out[i], clients[i]);
}

// --- VpnClientCtrl ----------------------------------------------------------------------------------

VpnClientCtrl::VpnClientCtrl(bool ownerEligible, std::string userName, VpnClientWorker* worker)
    : worker_(worker), ownerEligible_(ownerEligible), userName_(std::move(userName)) {}

VpnClientCtrl::~VpnClientCtrl() {
    // Only the pointer's identity is of use here: by the time this destructor runs, the derived
    // part is already destroyed, so the worker must not call the client's virtual methods.
    if (worker_) worker_->forgetClient(this);
}

// Like every forwarder below, this gives 1 when the client was built without a worker.
int VpnClientCtrl::NotifyVCC(const std::string& text, bool broadcast) {
    return worker_ ? worker_->NotifyVCC(text, broadcast, this) : 1;
}

int VpnClientCtrl::ReloadConfig() { return worker_ ? worker_->ReloadConfig() : 1; }

int VpnClientCtrl::GetServerCertificate(crypto::X509Ptr& out, uint32_t vpnId) {
    return worker_ ? worker_->GetServerCertificate(out, vpnId, this) : 1;
}

int VpnClientCtrl::AcceptCertificate(uint32_t vpnId, int allow) {
    return worker_ ? worker_->AcceptCertificate(vpnId, allow, this) : 1;
}

int VpnClientCtrl::GetStatus(VpnStatus& out) { return worker_ ? worker_->GetStatus(out, this) : 1; }

int VpnClientCtrl::Disconnect(uint32_t vpnId, bool persistent) {
    return worker_ ? worker_->Disconnect(vpnId, persistent) : 1;
}

int VpnClientCtrl::Connect(uint32_t& vpnId, const std::string& server, uint16_t port, const std::string& user,
                           const std::string& password, bool persistent) {
    return worker_ ? worker_->Connect(vpnId, server, port, user, password, persistent, this) : 1;
}

int VpnClientCtrl::DetectRemoteCertificate(const std::string& server, uint16_t port) {
    if (!worker_) return 1;
    // The lock is held across the worker call because the worker replaces detectContext_ through
    // the reference, and a reader must not copy the holder halfway through that change.
    std::lock_guard lock(detectMu_);
    return worker_->DetectRemoteCertificate(detectContext_, server, port);
}

int VpnClientCtrl::GetDetectedRemoteCertificate(DetectionInfo& info, crypto::X509Ptr& certificate) {
    if (!worker_) return 1;
    DetectContextHolder context;
    {
        std::lock_guard lock(detectMu_);
        // Only the shared holder is copied under the lock. The query then runs unlocked on a
        // context that stays alive even if a new detection replaces it meanwhile.
        context = detectContext_;
    }
    return worker_->GetDetectedRemoteCertificate(info, certificate, context);
}

DetectContextHolder VpnClientCtrl::detectContext() {
    std::lock_guard lock(detectMu_);
    return detectContext_;
}

int VpnClientCtrl::GetVersion(std::string& driverVersion, std::string& serviceVersion) {
    return worker_ ? worker_->GetVersion(driverVersion, serviceVersion) : 1;
}

// --- Subject --------------------------------------------------------------------------------------------

cell::GmMutex& Subject::globalGmMutex() {
    // Created on first use (during start-up, before other threads), destroyed at exit.
    static cell::GmMutex mutex;
    // Function-local static, built on the first call; every Subject shares this one lock.
    return mutex;
}

void Subject::attach(Observer* observer) {
    cell::WriteGuard hold(globalGmMutex());
    // No check for duplicates is made, so one observer can be added twice; detach removes every
    // copy.
    observers_.push_back(observer);
}

void Subject::detach(Observer* observer) {
    // Unlike attach and notify, detach does not take the lock itself; it only asserts that the
    // caller holds it.
    utils::assertHeld(globalGmMutex());
    std::erase(observers_, observer);
}

void Subject::notify() {
    cell::WriteGuard hold(globalGmMutex());
    // The write lock is held through the whole loop, so attach on another thread cannot change the
    // list while it is being walked.
    for (Observer* observer : observers_) observer->update();
}

}  // namespace vantrel::vpncmgr
