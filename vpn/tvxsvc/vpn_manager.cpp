/*
 * Groups the service's clients by login name, fans status and notifications out to them, and
 * passes ownership of the connection on when its owner's client leaves. Each method that touches
 * the user map takes globalGmMutex() for its whole body, which serializes the map, the remembered
 * final records and the calls into the engine. update() gets every client's view from the engine
 * in one call before pushing any. It hides the VPN user name where it may not be shown and skips a
 * repeat of an identical disconnected record. removeVcc asks the engine for the owner, then clears
 * it, hands it on or disconnects.
 */
#include "tvxsvc/vpn_manager.h"

#include <cstring>
#include <vector>

#include "tvxsvc/vpn_fsm.h"
#include "vpncmgr/service_log.h"

namespace vantrel::tvxsvc {

using vpncmgr::logDebug;
using enum vpncmgr::LogCategory;

cell::GmMutex& VpnManager::globalGmMutex() {
    static cell::GmMutex mu;
    return mu;
}

VpnManager::VpnManager(Subject& subject, VCWMux& engine, const utils::Clock& clock)
    : subject_(subject), engine_(engine), vccLines_(clock) {
    // Creates the function-local lock before the manager attaches itself and updates can arrive.
    globalGmMutex();
    subject_.attach(this);
}

VpnManager::~VpnManager() {
    // The subject's lock comes first in the lock order, so it is taken before detaching.
    cell::WriteGuard hold(Subject::globalGmMutex());
    subject_.detach(this);
}

void VpnManager::update() {
    cell::WriteGuard hold(globalGmMutex());
    std::vector<VpnClientCtrl*> clients;
    for (const auto& [user, theirs] : users_) clients.insert(clients.end(), theirs.begin(), theirs.end());
    // Every view before any goes out: a client told of a state may act on
    // it (a disconnect right after "connected"), and the others must still
    // be told of that state.
    std::vector<VpnStatus> views(clients.size());
    engine_.GetStatuses(clients, views);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        VpnClientCtrl* const client = clients[i];
        VpnStatus& status = views[i];
        hideUser(client, status);
        // Disconnected records are compared in their encoded wire form: a client's first one is
        // always sent, and an identical repeat is skipped. Any other state forgets the record, so
        // after connecting (1), a disconnected record equal to the earlier one goes out again.
        if (status.state == kVpnDisconnected) {
            std::array<uint8_t, vpncmgr::kVpnStatusWireSize> record;
            vpncmgr::encodeVpnStatus(status, record);
            const auto [last, added] = lastFinal_.try_emplace(client, record);
            if (!added && last->second == record) continue;
            last->second = record;
        } else {
            lastFinal_.erase(client);
        }
        client->OnStatusChanged(status);
    }
}

// When lines were dropped since the last allowed one, their count is logged first, whether or not
// this turn may log.
bool VpnManager::vccLineAllowed() {
    const utils::LogRation::Turn turn = vccLines_.take();
    if (turn.notLogged != 0) {
        logDebug(kLogVpnMgr, "%llu VCC line(s) not logged.", static_cast<unsigned long long>(turn.notLogged));
    }
    return turn.log;
}

void VpnManager::addVcc(const std::string& userName, VpnClientCtrl* client) {
    cell::WriteGuard hold(globalGmMutex());
    auto it = users_.find(userName);
    if (it != users_.end()) {
        if (vccLineAllowed()) logDebug(kLogVpnMgr, "New VCC created for user %s.", userName.c_str());
    } else {
        it = users_.emplace(userName, std::set<VpnClientCtrl*>{}).first;
        if (vccLineAllowed()) logDebug(kLogVpnMgr, "New VCC created with new user %s.", userName.c_str());
    }
    it->second.insert(client);
}

bool VpnManager::removeVcc(VpnClientCtrl* client) {
    cell::WriteGuard hold(globalGmMutex());
    // Looked up by the client's current login name; a client missing from that login's set yields
    // false.
    auto it = users_.find(client->userName());
    if (it == users_.end() || !it->second.contains(client)) {
        logDebug(kLogVpnMgr, "User while removing VCC was not found.");
        return false;
    }
    const std::string& user = it->first;
    if (vccLineAllowed()) logDebug(kLogVpnMgr, "VCC for user %s is removing.", user.c_str());
    uint32_t vpnId = 0;
    // GetOwner fills vpnId, which the ChangeOwner and Disconnect calls below pass back.
    VpnClientCtrl* const owner = engine_.GetOwner(vpnId);
    std::set<VpnClientCtrl*>& clients = it->second;
    clients.erase(client);
    lastFinal_.erase(client);
    // If someone else owns the connection, it stays with them. If the leaving client owns it, the
    // first remaining eligible client of the same login, in set order, or null.
    VpnClientCtrl* successor = owner;
    if (owner == client) {
        successor = nullptr;
        for (VpnClientCtrl* c : clients) {
            if (c->ownerEligible()) {
                successor = c;
                break;
            }
        }
    }
    if (owner == client && attemptEnded()) {
        // An attempt that has ended (or failed, with no redial planned) is
        // nobody's to take over or end: another client of the login would
        // be shown its error as new, and ending it again would tell every
        // client "disconnecting".
        engine_.ChangeOwner(nullptr, vpnId);
    } else if (successor && successor != owner) {
        logDebug(kLogVpnMgr, "Changing owner to different VCC, user %s has it.", user.c_str());
        engine_.ChangeOwner(successor, vpnId);
    } else if (!successor && owner) {
        logDebug(kLogVpnMgr, "Disconnected call: VCC is removing, user %s has no other VCC.", user.c_str());
        engine_.Disconnect(vpnId, false);
        engine_.ChangeOwner(nullptr, vpnId);
    }
    // `user` refers into the node erased here and is not used after it.
    if (clients.empty()) {
        if (vccLineAllowed()) logDebug(kLogVpnMgr, "All VCC of user %s were removed.", user.c_str());
        users_.erase(it);
    }
    return true;
}

int VpnManager::notifyVCC(const std::string& text, bool broadcast, VpnClientCtrl* sender) {
    cell::WriteGuard hold(globalGmMutex());
    // With a null sender, a broadcast reaches every client; without broadcast, a null sender
    // reaches nobody.
    if (broadcast) {
        for (auto& [user, clients] : users_) {
            for (VpnClientCtrl* c : clients) {
                if (c != sender) c->OnNotification(text);
            }
        }
        return 0;
    }
    if (!sender) return 0;
    const auto it = users_.find(sender->userName());
    if (it == users_.end()) return 0;
    for (VpnClientCtrl* c : it->second) {
        if (c != sender) c->OnNotification(text);
    }
    return 0;
}

// Called by removeVcc with globalGmMutex() held; asks for the status as no particular client
// (null) sees it.
bool VpnManager::attemptEnded() {
    VpnStatus now;
    engine_.GetStatus(now, nullptr);
    return now.state == kVpnDisconnected;
}

int VpnManager::statusFor(VpnClientCtrl* client, VpnStatus& out) {
    cell::WriteGuard hold(globalGmMutex());
    // The engine's result is returned unchanged, and the name is hidden only after the engine has
    // filled `out`.
    const int result = engine_.GetStatus(out, client);
    hideUser(client, out);
    return result;
}

void VpnManager::hideUser(const VpnClientCtrl* client, VpnStatus& status) {
    // sameUser: an owner exists and has the client's login. The name comes
    // from the owner or from root's persistent.cfg.
    if (!status.sameUser && !(client && client->actsForRoot())) std::memset(status.user, 0, sizeof status.user);
}

// True when there is no owner; false for a null sender when there is one; otherwise whether the
// owner is in the set of the sender's login. The const_cast serves only the set lookup.
bool VpnManager::ownerSharesLogin(const VpnClientCtrl* sender) {
    cell::WriteGuard hold(globalGmMutex());
    uint32_t vpnId = 0;
    const VpnClientCtrl* const owner = engine_.GetOwner(vpnId);
    if (!owner) return true;
    if (!sender) return false;
    const auto it = users_.find(sender->userName());
    return it != users_.end() && it->second.contains(const_cast<VpnClientCtrl*>(owner));
}

}  // namespace vantrel::tvxsvc
