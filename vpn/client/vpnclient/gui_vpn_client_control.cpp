/*
 * Builds the process's one control object with its link to the service, and turns what that link
 * delivers into Qt signals. The first vpnClientControl() creates a static GuiVpnClientFactory. The
 * factory opens the logs, reads the service address setting and builds the link through the
 * replaceable builder, using UnreachableLink when the builder is empty or returns null. It then
 * creates the GuiVpnClientControl, which forwards operations to the link's worker, and starts the
 * link last. Each delivered status goes through OnStatusChanged, which clears a standing refusal
 * when the state is not 7 and emits a tagged copy. Teardown runs in reverse, cancelling any
 * pending certificate question first.
 */
#include "client/vpnclient/gui_vpn_client_control.h"

#include <unistd.h>

#include <utility>

#include "client/vpnclient/gui_logs.h"
#include "client/vpnclient/host_confirmation.h"
#include "client/vpnclient/rpc/rpc_client.h"
#include "client/vpnclient/ut/debug_object.h"
#include "client/vpnclient/ut/ut_holdall.h"
#include "client/vpnclient/ut/ut_system.h"
#include "log/log_man.h"
#include "vpncmgr/control_port.h"
#include "vpncmgr/service_log.h"

namespace vantrel::vpnclient {
namespace {

// The result of every UnreachableLink operation; the header promises 2 for a link that reaches no
// service.
constexpr int kUnreachable = 2;
// The lost-service state; OnStatusChanged takes every other state as proof that the link is up.
constexpr int32_t kStateServiceLost = 7;

// The link when none was set: no service, state 7 once at start.
class UnreachableLink : public ControlLink, private vpncmgr::VpnClientWorker {
public:
    // UnreachableLink is its own worker through private inheritance, so the control object's
    // operations land on the stubs below.
    vpncmgr::VpnClientWorker& worker() override { return *this; }
    // Reports state 7 at once, on the calling thread, and returns false like a failed first
    // connect; no threads are started.
    bool start(const std::string&, bool, vpncmgr::VpnClientCtrl* control) override {
        vpncmgr::VpnStatus lost;
        lost.state = kStateServiceLost;
        control->OnStatusChanged(lost);
        return false;
    }
    void disconnect() override {}
    uint64_t linkNumber() const override { return 0; }

private:
    int ReloadConfig() override { return kUnreachable; }
    // Cleared so that the caller is never left holding an older certificate.
    int GetServerCertificate(crypto::X509Ptr& out, uint32_t, vpncmgr::VpnClientCtrl*) override {
        out.reset();
        return kUnreachable;
    }
    int AcceptCertificate(uint32_t, int, vpncmgr::VpnClientCtrl*) override { return kUnreachable; }
    int GetStatus(vpncmgr::VpnStatus& out, vpncmgr::VpnClientCtrl*) override {
        // The whole record is reset before the state is set, so no field of an earlier status
        // leaks into the answer.
        out = vpncmgr::VpnStatus{};
        out.state = kStateServiceLost;
        return kUnreachable;
    }
    int Disconnect(uint32_t, bool) override { return kUnreachable; }
    int Connect(uint32_t&, const std::string&, uint16_t, const std::string&, const std::string&, bool,
                vpncmgr::VpnClientCtrl*) override {
        return kUnreachable;
    }
    int DetectRemoteCertificate(vpncmgr::DetectContextHolder&, const std::string&, uint16_t) override {
        return kUnreachable;
    }
    int GetDetectedRemoteCertificate(vpncmgr::DetectionInfo&, crypto::X509Ptr& certificate,
                                     const vpncmgr::DetectContextHolder&) override {
        certificate.reset();
        return kUnreachable;
    }
    int GetVersion(std::string&, std::string&) override { return kUnreachable; }
};

// The link to the service: the RPC client, on the service's control port.
std::unique_ptr<ControlLink> rpcLink(const std::string& host) {
    using Link = RpcControlLink<rpc::RpcClient, rpc::RpcObserver, rpc::RpcClientOptions>;
    rpc::RpcClientOptions options;
    options.host = host;
    // The port is always the control port; only the host comes from the setting.
    options.port = vpncmgr::controlPort();
    // A server other than the local service is trusted with a new or
    // changed certificate only on the user's word.
    HostConfirmation& confirmation = HostConfirmation::instance();
    // Runs on the RPC client's connecting thread, where confirm() may block until the user
    // answers.
    options.confirmHost = [&confirmation](const rpc::HostQuestion& question) { return confirmation.confirm(question); };
    return std::make_unique<Link>(options);
}

ControlLinkBuilder& linkBuilder() {
    // A function-local static, so it exists before the first vpnClientControl() whatever the call
    // order; setControlLinkBuilder assigns to it.
    static ControlLinkBuilder builder = rpcLink;
    return builder;
}

// The log manager, the link and the control object, built in this order and
// torn down in the reverse.
class GuiVpnClientFactory {
public:
    GuiVpnClientFactory() : logMan_(std::make_unique<log::LogMan>(std::string())) {
        if (!openGuiLogs(*logMan_)) {
            ut::CDebugObject::instance().error("Cannot open the logs in '%s'.", guiLogFolder().c_str());
        }
        const QString host =
            ut::UtHoldall::instance().readString(ut::kKeyServiceAddress, QString(ut::kDefaultServiceAddress));
        const std::string hostText = ut::utToStdString(host);
        // An empty builder and a null result both end in UnreachableLink, so link_ is never null
        // afterwards, which the rest of this constructor and the destructor rely on.
        link_ = linkBuilder() ? linkBuilder()(hostText) : nullptr;
        if (!link_) link_ = std::make_unique<UnreachableLink>();
        const std::string login = guiLoginName();
        ut::CDebugObject::instance().info("%s", login.c_str());
        // The worker belongs to link_, which the destructor releases only after control_.
        control_ = std::make_unique<GuiVpnClientControl>(login, &link_->worker(), link_.get());
        // A refused certificate keeps the link down: the windows, which show
        // the lost service already, say why.
        QObject::connect(&HostConfirmation::instance(), &HostConfirmation::signalRefused, control_->slot(),
                         [control = control_.get()] {
                             vpncmgr::VpnStatus lost;
                             lost.state = kStateServiceLost;
                             control->OnStatusChanged(lost);
                         });
        // Started last, so every delivery finds the control object and the refusal connection in
        // place.
        link_->start(login, true, control_.get());
    }

    // The order matters: waiters in confirm() are released before the link is stopped, and no
    // delivery can reach control_ after disconnect(). The logs close last, so the teardown itself
    // can still log.
    ~GuiVpnClientFactory() {
        // A connect waiting for the user's word holds the link's lock.
        if (HostConfirmation* confirmation = HostConfirmation::existing()) confirmation->cancel();
        link_->disconnect();
        control_.reset();
        link_.reset();
        vpncmgr::closeLogs(*logMan_);
    }

    GuiVpnClientFactory(const GuiVpnClientFactory&) = delete;
    GuiVpnClientFactory& operator=(const GuiVpnClientFactory&) = delete;

    GuiVpnClientControl& control() { return *control_; }

private:
    std::unique_ptr<log::LogMan> logMan_;
    std::unique_ptr<ControlLink> link_;
    std::unique_ptr<GuiVpnClientControl> control_;
};

}  // namespace

// Registering here guarantees the meta-type exists before any queued signalStatusChanged.
GuiVpnClientControlSlot::GuiVpnClientControlSlot() : QObject(nullptr) { registerVpnStatusMetaType(); }

GuiVpnClientControl::GuiVpnClientControl(std::string loginName, vpncmgr::VpnClientWorker* worker,
                                         const ControlLink* link)
    : VpnClientCtrl(true, std::move(loginName), worker),
      slot_(std::make_unique<GuiVpnClientControlSlot>()),
      link_(link) {}

// The signal object goes first, before the VpnClientCtrl base is torn down.
GuiVpnClientControl::~GuiVpnClientControl() { slot_.reset(); }

void GuiVpnClientControl::OnStatusChanged(const vpncmgr::VpnStatus& status) {
    // Any other status comes from the service: the link is up.
    if (status.state != kStateServiceLost) {
        // existing() is null when no HostConfirmation was ever made, for example with
        // UnreachableLink.
        if (HostConfirmation* confirmation = HostConfirmation::existing()) confirmation->linkUp();
    }
    VpnStatus copy;
    // Copies the base part only; resultCode is then set explicitly and operation stays empty.
    static_cast<vpncmgr::VpnStatus&>(copy) = status;
    copy.resultCode = kResultStatus;
    // Read at delivery time, so the copy names the link counted while it is being delivered.
    copy.link = linkNumber();
    // Emitted on the caller's thread; receivers in the GUI thread with automatic connections get
    // it queued.
    emit slot_->signalStatusChanged(copy);
}

uint64_t GuiVpnClientControl::linkNumber() const { return link_ ? link_->linkNumber() : 0; }

void GuiVpnClientControl::OnNotification(const std::string& text) {
    // Latin-1 maps each byte to one character, so no byte is lost; for example, byte 0xE4 becomes
    // U+00E4. The explicit length also keeps embedded NULs.
    emit slot_->signalNotification(QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())));
}

// Takes effect only before the first vpnClientControl(), since the factory calls the builder once.
void setControlLinkBuilder(ControlLinkBuilder builder) { linkBuilder() = std::move(builder); }

// For example, uid 1000 gives "sessionId=1000".
std::string guiLoginName() { return "sessionId=" + std::to_string(::getuid()); }

GuiVpnClientControl& vpnClientControl() {
    // Built once on first call, with thread-safe static initialisation, and destroyed at process
    // exit.
    static GuiVpnClientFactory factory;
    return factory.control();
}

}  // namespace vantrel::vpnclient
