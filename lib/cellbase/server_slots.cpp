// The server's 32 slots: who gets one, and whose session ends when none is
// free. Each accepted client takes the lowest free slot, one is kept back
// for a client from 127.0.0.1, and a uid holds at most maxSessionsPerUid.
// A full table still serves root and any uid holding fewer sessions than
// another: the uid holding most gives up one session, whatever that session
// is doing, so that nobody can shut others out by keeping his own busy. Of
// uids holding as many, the one that came last gives way.

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <system_error>
#include <vector>

#include "cellbase/database.h"
#include "cellbase/internal/server_internal.h"
#include "platform/peer_uid.h"
#include "utils/log_ration.h"
#include "utils/thread_name.h"

namespace vantrel::cellbase {

namespace {

// How long a new client waits for the session ended to make room for it:
// one woken out of its socket is gone at once, one running a query when
// that is done.
constexpr auto kEvictionWait = std::chrono::seconds(5);

}  // namespace

int chooseEvictionVictim(std::span<const SlotView> slots, const std::optional<uid_t>& uid) {
    if (!uid) return -1;  // nobody to weigh against
    struct Holder {
        std::optional<uid_t> uid;
        int sessions = 0;
        uint64_t heldSince = 0;
    };
    std::vector<Holder> holders;
    int own = 0;
    for (const SlotView& s : slots) {
        if (s.uid == uid) {
            ++own;
            continue;
        }
        auto it = std::find_if(holders.begin(), holders.end(), [&](const Holder& h) { return h.uid == s.uid; });
        if (it == holders.end()) it = holders.insert(holders.end(), Holder{s.uid, 0, s.heldSince});
        ++it->sessions;
        it->heldSince = std::min(it->heldSince, s.heldSince);
    }
    const Holder* chosen = nullptr;
    for (const Holder& h : holders) {
        // Root's own sessions are never ended for anybody.
        if (h.uid == uid_t{0}) continue;
        if (*uid != 0 && h.sessions <= own) continue;
        // Of uids holding as many, the one there last: logging out and in
        // only puts a uid further back.
        if (!chosen || h.sessions > chosen->sessions ||
            (h.sessions == chosen->sessions && h.heldSince > chosen->heldSince)) {
            chosen = &h;
        }
    }
    if (!chosen) return -1;
    int victim = -1;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const SlotView& s = slots[i];
        if (s.uid != chosen->uid) continue;
        if (victim < 0 || s.lag < slots[victim].lag ||
            (s.lag == slots[victim].lag && s.arrival < slots[victim].arrival)) {
            victim = static_cast<int>(i);
        }
    }
    return victim;
}

void CellbaseServer::acceptClient(utils::UniqueFd fd, const sockaddr_in& peer) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len);
    if (settings_.acceptFilter && !settings_.acceptFilter(peer.sin_addr.s_addr, local.sin_addr.s_addr)) {
        return;
    }
    platform::PeerUidLookup& lookup =
        settings_.peerUidLookup ? *settings_.peerUidLookup : platform::systemPeerUidLookup();
    const std::optional<uid_t> uid = lookup.clientUid(peer, local);
    const bool loopback = isLoopback(peer.sin_addr.s_addr);
    std::unique_lock lock(clientMu_);
    bool full = false;
    CellbaseClientHandler* slot = allocateSession(loopback, uid, full);
    if (!slot && full) {
        CellbaseClientHandler* victim = evictionVictim(uid);
        if (!victim) return;
        evict(*victim);
        {
            // What one user's logins cause is rationed as his.
            const utils::LogCallerScope caller(static_cast<int64_t>(*uid));
            cbLog(CB_LOG_PROBLEM, "", "Session with ID %u of uid %lld ended to make room for a client of uid %lld",
                  victim->record.serial, static_cast<long long>(victim->uid ? *victim->uid : -1),
                  static_cast<long long>(*uid));
        }
        slotFreed_.wait_for(lock, kEvictionWait, [&] { return !victim->inUse || !running_; });
        if (!running_) return;
        slot = allocateSession(loopback, uid, full);
    }
    if (!slot) return;
    slot->peer = peer;
    slot->uid = uid;
    slot->record.peerAddress = peer.sin_addr.s_addr;
    slot->record.peerPort = peer.sin_port;
    slot->record.peerUid = uid ? static_cast<int64_t>(*uid) : -1;
    slot->conn = std::make_unique<CellbaseConnection>(*this, std::move(fd));
    slot->conn->peer = peer;
    slot->conn->local = local;
    try {
        slot->thread =
            utils::startNamedThread("cellbase:s" + std::to_string(slot->index), [this, slot] { slot->serve(*this); });
    } catch (const std::system_error&) {
        slot->conn.reset();
        slot->inUse = false;
        slot->reserved = false;
    }
}

CellbaseClientHandler* CellbaseServer::allocateSession(bool loopback, const std::optional<uid_t>& uid, bool& full) {
    int used = 0;
    int sameUid = 0;
    bool localHolder = false;
    CellbaseClientHandler* free = nullptr;
    const uint64_t arrival = arrivals_ + 1;
    uint64_t heldSince = arrival;
    for (auto& slot : slots_) {
        if (slot->inUse) {
            ++used;
            localHolder = localHolder || slot->reserved;
            if (slot->uid == uid) heldSince = std::min(heldSince, slot->heldSince);
            // One on its way out no longer counts against its uid.
            if (uid && slot->uid == uid && !slot->evicted) ++sameUid;
        } else if (!free) {
            free = slot.get();
        }
    }
    full = false;
    if (settings_.maxSessionsPerUid > 0 && sameUid >= settings_.maxSessionsPerUid) return nullptr;
    full = true;
    if (!free) return nullptr;
    // The last slot waits for a client from 127.0.0.1 while none holds one.
    if (used == kMaxSessions - 1 && !localHolder && !loopback) return nullptr;
    full = false;
    // The previous session of the slot has freed it and is about to return.
    if (free->thread.joinable()) free->thread.join();
    free->conn.reset();
    free->forgetEvents();
    free->earlierClientEventOwed = !settings_.earlierClientEvent.empty();
    free->established = false;
    free->waiting = true;  // its handshake and login wait for the client
    free->inQuery = false;
    free->evicted = false;
    free->record = CellbaseSession{};
    free->record.serial = serial_++;
    free->arrival = ++arrivals_;
    free->heldSince = heldSince;
    free->record.startTime = static_cast<int64_t>(time(nullptr));
    free->inUse = true;
    free->reserved = loopback;
    return free;
}

CellbaseClientHandler* CellbaseServer::evictionVictim(const std::optional<uid_t>& uid) {
    std::vector<SlotView> views;
    std::vector<CellbaseClientHandler*> held;
    for (auto& slot : slots_) {
        // One already told to end is on its way out.
        if (!slot->inUse || slot->evicted) continue;
        views.push_back({slot->uid, slot->arrival, slot->heldSince, slot->waiting ? 0 : slot->inQuery ? 2 : 1});
        held.push_back(slot.get());
    }
    const int victim = chooseEvictionVictim(views, uid);
    return victim < 0 ? nullptr : held[static_cast<std::size_t>(victim)];
}

void CellbaseServer::evict(CellbaseClientHandler& victim) {
    {
        // A session about to sleep in its refusal pause either sees the flag
        // or is asleep for the notification.
        std::lock_guard pauseLock(pauseMu_);
        victim.evicted = true;
    }
    pauseCv_.notify_all();
    // Wakes whatever wait or transfer it is in: the handshake, the login, the
    // rest of a request, a reply the client does not read. What it has
    // half written goes no further; the socket stays its thread's to close.
    if (victim.conn) victim.conn->shutdownNow();
}

void CellbaseServer::clientStop(CellbaseClientHandler& slot) {
    sessions_.sessionEnded(&slot.record);
    if (CellbaseDatabase* db = cellbase_database(); db && running_) {
        // The database forgets the session's searches; most embedders
        // register no such function.
        std::unique_ptr<cellbase_result> ignored;
        db->callFunction("clearSearch", 0, nullptr, &slot.record, slot.record.rights, ignored);
    }
    {
        std::lock_guard lock(clientMu_);
        slot.established = false;
        slot.waiting = false;
        slot.inQuery = false;
        slot.evicted = false;
        slot.forgetEvents();
        slot.uid.reset();
        slot.record = CellbaseSession{};
        slot.inUse = false;
        slot.reserved = false;
    }
    slotFreed_.notify_all();
}

}  // namespace vantrel::cellbase
