/*
 * Keeps the table of formats and log choices for each PacketLine, and the rationing behind them.
 * Each take finds or creates a window for a sender, a tunnel or a shared overflow slot, restarts
 * it once its time has passed, then admits the line or counts it as held back for its kind.
 * takeEnded and nextEndMs read those held counts so that a caller can report them once a window is
 * over. Every public method holds mu_ and reads the clock under it.
 */
#include "vpncore/packet_lines.h"

#include <algorithm>
#include <new>

namespace vantrel::vpncore {
namespace {

struct KindRow {
    const char* format;
    bool error;
};

// In the order of PacketLine.
constexpr KindRow kKinds[] = {
    {"Invalid VPN packet from %d.%d.%d.%d, ...", true},
    {"Unable to handle VPN data packet from %d.%d.%d.%d:%d: connection not found", true},
    {"Received unexpected secret from %d.%d.%d.%d:%d", false},
    {"Unable to set port for VPN connection from %d.%d.%d.%d:%d - connection already exists", true},
    {"Received unexpected secret from %d.%d.%d.%d:%d: port is already set to %d", false},
    {"VPN[%d.%d.%d.%d:%d]: packet checksum 0x%04X is incorrect, should be 0x%04X", false},
    {"VPN replay attack protection: ...", true},
    {"dropping ICMP redirect", false},
    {"Unable to send IP packet, %d.%d.%d.%d -> %d.%d.%d.%d: no route to host", false},
    {"Received driver ... packet is ...", true},
    {"Unable to process packet from VPN driver - packet too long (%d)", true},
};
static_assert(std::size(kKinds) == static_cast<std::size_t>(PacketLine::kCount));

// Clamps out-of-range kinds such as kCount to the last row, so no lookup reads past the table.
std::size_t indexOf(PacketLine kind) { return std::min(static_cast<std::size_t>(kind), std::size(kKinds) - 1); }

}  // namespace

const char* packetLineFormat(PacketLine kind) { return kKinds[indexOf(kind)].format; }

bool packetLineIsError(PacketLine kind) { return kKinds[indexOf(kind)].error; }

PacketLineRations::PacketLineRations(const utils::Clock& clock, const Settings& settings)
    : clock_(clock), settings_(settings) {}

PacketLineRations::Window& PacketLineRations::current(Window& window, uint64_t nowMs) const {
    // An unused window restarts at the first line rather than at clock 0. For example, with
    // windowMs 10000, a window started at 1000 restarts when a line comes at 11000.
    if (window.used == 0 || nowMs - window.startMs >= settings_.windowMs) window = Window{nowMs, 0};
    return window;
}

PacketLineRations::Window& PacketLineRations::senderWindow(PacketLine kind, uint32_t sender, uint64_t nowMs) {
    const Key key{static_cast<uint8_t>(kind), sender};
    if (auto it = senders_.find(key); it != senders_.end()) return it->second;
    // When the map is full, pairs whose window has ended are dropped first. If it is still full,
    // or the insert cannot allocate, the sender shares further_'s window for its kind.
    if (senders_.size() >= settings_.maxSenders) {
        std::erase_if(senders_, [&](const auto& entry) { return nowMs - entry.second.startMs >= settings_.windowMs; });
    }
    if (senders_.size() >= settings_.maxSenders) return further_[indexOf(kind)];
    try {
        return senders_.try_emplace(key).first->second;
    } catch (const std::bad_alloc&) {
        return further_[indexOf(kind)];
    }
}

PacketLineRations::Tunnel& PacketLineRations::tunnel(uint32_t address, uint16_t port, uint64_t nowMs) {
    const TunnelKey key{address, port};
    if (auto it = tunnels_.find(key); it != tunnels_.end()) return it->second;
    // Tunnels are judged idle by lastStartMs, so one is dropped only when its newest window, and
    // therefore every window it has, has ended.
    if (tunnels_.size() >= settings_.maxTunnels) {
        std::erase_if(tunnels_,
                      [&](const auto& entry) { return nowMs - entry.second.lastStartMs >= settings_.windowMs; });
    }
    if (tunnels_.size() >= settings_.maxTunnels) return furtherTunnels_;
    try {
        return tunnels_.try_emplace(key).first->second;
    } catch (const std::bad_alloc&) {
        return furtherTunnels_;
    }
}

PacketLineRations::Turn PacketLineRations::admit(PacketLine kind, Window& own, Window* all, uint64_t nowMs) {
    Turn turn;
    // A line must fit both its own figure and, for outside senders, all_. Neither is counted when
    // the line is held back, so a held-back line uses up no room.
    if (own.used < settings_.perSender && (!all || all->used < settings_.all)) {
        ++own.used;
        if (all) ++all->used;
        turn.log = true;
        return turn;
    }
    Held& held = held_[indexOf(kind)];
    // The first held-back line since the last hand-over starts the window that takeEnded waits
    // out.
    turn.firstHeld = held.count == 0;
    if (turn.firstHeld) held.sinceMs = nowMs;
    ++held.count;
    return turn;
}

PacketLineRations::Turn PacketLineRations::take(PacketLine kind, uint32_t sender) {
    std::lock_guard lock(mu_);
    // Read under the lock, so that no window starts after `now`.
    const uint64_t now = clock_.nowMs();
    return admit(kind, current(senderWindow(kind, sender, now), now), &current(all_, now), now);
}

PacketLineRations::Turn PacketLineRations::takeForTunnel(PacketLine kind, uint32_t address, uint16_t port) {
    std::lock_guard lock(mu_);
    const uint64_t now = clock_.nowMs();
    Tunnel& t = tunnel(address, port, now);
    Window& own = current(t.windows[indexOf(kind)], now);
    t.lastStartMs = std::max(t.lastStartMs, own.startMs);
    return admit(kind, own, nullptr, now);
}

std::vector<PacketLineRations::HeldBack> PacketLineRations::takeEnded(bool all) {
    std::lock_guard lock(mu_);
    const uint64_t now = clock_.nowMs();
    std::vector<HeldBack> ended;
    for (std::size_t i = 0; i < held_.size(); ++i) {
        Held& held = held_[i];
        // Counts are reset after they are handed over, so each held-back count is reported exactly
        // once.
        if (held.count == 0 || (!all && now - held.sinceMs < settings_.windowMs)) continue;
        ended.push_back(HeldBack{static_cast<PacketLine>(i), held.count});
        held = Held{};
    }
    return ended;
}

std::optional<uint64_t> PacketLineRations::nextEndMs() {
    std::lock_guard lock(mu_);
    std::optional<uint64_t> next;
    for (const Held& held : held_) {
        // This is the earliest end among nonzero counts; the result stays empty when nothing is
        // held back.
        if (held.count != 0) next = std::min(next.value_or(UINT64_MAX), held.sinceMs + settings_.windowMs);
    }
    return next;
}

}  // namespace vantrel::vpncore
