#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

#include "client/vpnclient/gui_status.h"
#include "vpncmgr/vpn_client_ctrl.h"

// The GUI's one control object: the windows call the ten control operations
// on it, and it turns what the RPC client's threads deliver (status records,
// notification texts) into Qt signals that reach the windows queued in the
// GUI thread.
namespace vantrel::vpnclient {

// The signals windows connect to (automatic connection: queued into the GUI
// thread, since they are emitted on the RPC client's threads). Lives in the
// thread that built the control object, the GUI thread.
class GuiVpnClientControlSlot : public QObject {
    Q_OBJECT
public:
    // Registers the meta-type "VpnStatus".
    GuiVpnClientControlSlot();

signals:
    void signalStatusChanged(VpnStatus status);
    void signalNotification(QString text);
};

class ControlLink;

class GuiVpnClientControl : public vpncmgr::VpnClientCtrl {
public:
    // Owner-eligible, with `loginName` as its user name; `worker` and
    // `link` (may be null: no link is counted) must outlive it.
    GuiVpnClientControl(std::string loginName, vpncmgr::VpnClientWorker* worker, const ControlLink* link = nullptr);
    ~GuiVpnClientControl() override;

    // On the calling thread (the RPC client's): a copy with resultCode 1000,
    // no operation and the link's number, emitted once.
    void OnStatusChanged(const vpncmgr::VpnStatus& status) override;
    // The number of the link to the service now (ControlLink::linkNumber).
    uint64_t linkNumber() const;
    // The text read as 8-bit (Latin-1), emitted once.
    void OnNotification(const std::string& text) override;

    GuiVpnClientControlSlot* slot() const { return slot_.get(); }

private:
    std::unique_ptr<GuiVpnClientControlSlot> slot_;
    const ControlLink* link_ = nullptr;
};

// What the factory needs of the link to the service (the RPC client).
class ControlLink {
public:
    virtual ~ControlLink() = default;
    // The worker the control object forwards the operations to.
    virtual vpncmgr::VpnClientWorker& worker() = 0;
    // Connects and logs in as `loginName`, keeps retrying in the background
    // when that fails, and from now on delivers status and notifications to
    // `control` on its own threads. False when the first connect failed.
    virtual bool start(const std::string& loginName, bool ownerEligible, vpncmgr::VpnClientCtrl* control) = 0;
    // Stops the link's threads; no delivery afterwards.
    virtual void disconnect() = 0;
    // Counts the links made to the service (0 before the first): a
    // connection's id holds only on the link it came over. What the link
    // delivers is about the link counted while it delivers; the lost
    // status (state 7) about the link lost, before anything of the next.
    virtual uint64_t linkNumber() const = 0;
};

// A ControlLink over an RPC client of type Client whose start() takes an
// Observer (with OnStatusChanged and OnNotification) and whose constructor
// takes Options with a `host`.
template <class Client, class Observer, class Options>
class RpcControlLink : public ControlLink, private Observer {
public:
    explicit RpcControlLink(const Options& options) : client_(options) {}
    ~RpcControlLink() override { client_.disconnect(); }
    vpncmgr::VpnClientWorker& worker() override { return client_; }
    bool start(const std::string& loginName, bool ownerEligible, vpncmgr::VpnClientCtrl* control) override {
        control_ = control;
        return client_.start(loginName, ownerEligible, this);
    }
    void disconnect() override { client_.disconnect(); }
    uint64_t linkNumber() const override { return client_.linkNumber(); }

private:
    void OnStatusChanged(const vpncmgr::VpnStatus& status) override {
        if (control_) control_->OnStatusChanged(status);
    }
    void OnNotification(const std::string& text) override {
        if (control_) control_->OnNotification(text);
    }

    Client client_;
    vpncmgr::VpnClientCtrl* control_ = nullptr;  // set by start(), before the client's threads run
};

// Builds the link to the service at `host`.
using ControlLinkBuilder = std::function<std::unique_ptr<ControlLink>(const std::string& host)>;

// Sets how the first vpnClientControl() builds its link; call before it.
// By default the link is the RPC client on the control port
// (vpncmgr::controlPort()); a builder that returns null gives a link that
// reaches no service: every operation fails with 2 and the windows see
// state 7 (lost connection with the service).
void setControlLinkBuilder(ControlLinkBuilder builder);

// The login name the GUI sends: "sessionId=" and the user's uid.
std::string guiLoginName();

// The process-wide control object, built on first use from the GUI thread:
// the GUI's logs, the link to the service address of the setting
// "/serviceAddress" (default "127.0.0.1"), the control object logged in as
// guiLoginName(). Torn down at process exit: link stopped, control object,
// link, logs.
GuiVpnClientControl& vpnClientControl();

}  // namespace vantrel::vpnclient
