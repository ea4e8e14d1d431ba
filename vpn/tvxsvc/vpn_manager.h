#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "utils/clock.h"
#include "utils/log_ration.h"
#include "utils/mutex.h"
#include "vpncmgr/vpn_client_ctrl.h"
#include "vpncmgr/vpn_status.h"

namespace vantrel::tvxsvc {

using vpncmgr::Observer;
using vpncmgr::Subject;
using vpncmgr::VCWMux;
using vpncmgr::VpnClientCtrl;
using vpncmgr::VpnStatus;

// The service's clients grouped by login name: passes ownership of the
// connection when a client leaves and fans status and notifications out.
// Never owns a client; the RPC session does.
//
// Lock order: Subject::globalGmMutex() (or the RPC server's session list),
// then globalGmMutex(), then the engine's locks. OnStatusChanged and
// OnNotification run with globalGmMutex() held.
class VpnManager final : public Observer {
public:
    // Attaches itself to `subject`; both must outlive the manager, as must
    // `clock` (the ration of the lines about clients that come and go).
    VpnManager(Subject& subject, VCWMux& engine, const utils::Clock& clock = utils::steadyClock());
    // Detaches itself under the subject's lock.
    ~VpnManager() override;
    VpnManager(const VpnManager&) = delete;
    VpnManager& operator=(const VpnManager&) = delete;

    static cell::GmMutex& globalGmMutex();

    // Pushes each client its own view of the status (the worker thread).
    void update() override;

    void addVcc(const std::string& userName, VpnClientCtrl* client);
    // Removes `client`; when it owned the connection, hands it to another
    // eligible client of its login or disconnects. False when unknown.
    bool removeVcc(VpnClientCtrl* client);
    // `text` to every other client (broadcast) or to the other clients of
    // the sender's login. Always 0.
    int notifyVCC(const std::string& text, bool broadcast, VpnClientCtrl* sender);

    // `client`'s own view of the connection. The VPN user name is shown
    // only to the owner's login and to root: not to other logins, and to
    // nobody but root when the connection has no owner (the owner left, the
    // machine's persistent connection).
    int statusFor(VpnClientCtrl* client, VpnStatus& out);

    // Whether `sender` may end connection `vpnId`: no owner, or an owner of
    // the sender's login.
    bool ownerSharesLogin(const VpnClientCtrl* sender);

    VCWMux& engine() { return engine_; }

private:
    // Whether the connection has ended, or failed with no redial planned
    // (as anyone but its owner sees it).
    bool attemptEnded();
    // Leaves the VPN user name only where statusFor shows it.
    static void hideUser(const VpnClientCtrl* client, VpnStatus& status);

    Subject& subject_;
    VCWMux& engine_;
    // Guarded by globalGmMutex().
    std::map<std::string, std::set<VpnClientCtrl*>> users_;
    // The last "disconnected" record pushed to each client, guarded by
    // globalGmMutex(). Every change only marks a push, and the push sends
    // the state of that moment: a disconnect's own mark and the later ones
    // of its end (the session's last callbacks, the disconnect thread) would
    // each send the same final record again, which a client waiting for
    // its next connection's status takes for that one's answer. A record
    // equal to the one a client already has for its ended connection is
    // not sent again.
    std::map<const VpnClientCtrl*, std::array<uint8_t, vpncmgr::kVpnStatusWireSize>> lastFinal_;
    // Any local user can log in and out at will: the lines about clients
    // that come and go are rationed, so that they cannot push the log's
    // history out. Logs the sum of those left out first.
    bool vccLineAllowed();
    utils::LogRation vccLines_;
};

}  // namespace vantrel::tvxsvc
