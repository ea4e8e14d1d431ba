#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "utils/clock.h"
#include "utils/log_ration.h"

namespace vantrel::vpncore {

// The lines the data path writes about what arrives from outside, whose
// number any sender decides: a local user, a host that reaches the tunnel's
// port, a user's own VPN server. One kind per place; an event may write two
// lines of its kind (the replay window's verdict and the drop).
enum class PacketLine : uint8_t {
    kInvalidDatagram,   // too short, not a tunnel packet, unknown kind, a short registration
    kNoConnection,      // data from an address and port no connection has
    kUnexpectedSecret,  // a registration whose secret no connection of its address has
    kPortTaken,         // a registration from a connection's address and port with another secret
    kPortAlreadySet,    // a connection's secret from another port than the one bound
    kBadChecksum,       // an opened packet whose checksum is wrong
    kReplayed,          // a packet id the replay window refuses
    kIcmpRedirect,      // from the tunnel or from the adapter
    kNoRoute,           // an adapter frame to an address no VPN route takes
    kBadFrame,          // a malformed adapter frame
    kFrameTooLong,      // an adapter frame with no room for the packet trailer
    kCount,
};

// Whose lines those about a connection's packets are: the tunnel's, taken
// from the thread that added the connection (see utils::logCaller). No uid:
// the service's own.
struct LineOwner {
    std::optional<int64_t> uid;
    bool asAWhole = false;

    static LineOwner ofThisThread() { return {utils::logCaller(), utils::logCallerAsAWhole()}; }
};

// The format a kind's held-back count quotes, and whether its lines go to
// the error log (else the debug log).
const char* packetLineFormat(PacketLine kind);
bool packetLineIsError(PacketLine kind);

// Rations the lines of PacketLine. Outside senders: at most `perSender` of
// a kind from one sender (an IPv4 address) in a window, and `all` of every
// kind and outside sender together, so that neither one sender's flood nor
// a flood from many (spoofed) senders fills the log, while one sender's
// flood leaves room for the others' first lines. A tunnel's server (the
// address and port of a connection): `perSender` of a kind of its own,
// outside `all`, so that no outsider's flood holds its lines back. Anybody
// may send as its address and port: the kinds of what fails the tunnel's
// checks (a wrong checksum, a registration) are not those of what passed
// them (replayed ids, ICMP redirects), so a spoofer spends only the former.
// What is held back is counted per kind and handed over once a window has
// passed since the first line it holds back. At most `maxSenders` (kind,
// sender) pairs and `maxTunnels` servers are followed; past that, the idle
// ones are forgotten, and further senders share one ration per kind,
// further servers another. Windows are fixed: a span across two may hold
// twice the figures.
// Any thread; its lock is a leaf.
class PacketLineRations {
public:
    struct Settings {
        uint32_t perSender = 10;
        uint32_t all = 50;
        uint64_t windowMs = 10'000;
        std::size_t maxSenders = 64;
        std::size_t maxTunnels = 8;
    };
    struct Turn {
        bool log = false;
        bool firstHeld = false;  // the first line of its kind held back since the last hand-over
    };
    struct HeldBack {
        PacketLine kind;
        uint64_t count;
    };

    explicit PacketLineRations(const utils::Clock& clock) : PacketLineRations(clock, Settings{}) {}
    PacketLineRations(const utils::Clock& clock, const Settings& settings);
    PacketLineRations(const PacketLineRations&) = delete;
    PacketLineRations& operator=(const PacketLineRations&) = delete;

    // A line about what an outside `sender` sent.
    Turn take(PacketLine kind, uint32_t sender);
    // A line about what the server of a tunnel, at `address` and `port`, sent.
    Turn takeForTunnel(PacketLine kind, uint32_t address, uint16_t port);
    // The counts whose window has passed (with `all`, every count), each
    // handed over once.
    std::vector<HeldBack> takeEnded(bool all = false);
    // When the earliest count held now is due (ms of the clock); none while
    // nothing is held back.
    std::optional<uint64_t> nextEndMs();

    const Settings& settings() const { return settings_; }

private:
    struct Window {
        uint64_t startMs = 0;
        uint32_t used = 0;
    };
    struct Held {
        uint64_t count = 0;
        uint64_t sinceMs = 0;  // the first line held back
    };
    using Key = std::pair<uint8_t, uint32_t>;                                          // (kind, sender)
    using TunnelKey = std::pair<uint32_t, uint16_t>;                                   // (address, port)
    using Windows = std::array<Window, static_cast<std::size_t>(PacketLine::kCount)>;  // one per kind
    struct Tunnel {
        Windows windows{};
        uint64_t lastStartMs = 0;  // of its newest window
    };

    // A window at `nowMs`: a new one once the last one has ended.
    Window& current(Window& window, uint64_t nowMs) const;
    Window& senderWindow(PacketLine kind, uint32_t sender, uint64_t nowMs);
    Tunnel& tunnel(uint32_t address, uint16_t port, uint64_t nowMs);
    // A line in `own`'s window (and `all`'s, when there is one), or held back.
    Turn admit(PacketLine kind, Window& own, Window* all, uint64_t nowMs);

    const utils::Clock& clock_;
    const Settings settings_;
    std::mutex mu_;  // guards all below; a leaf lock
    std::map<Key, Window> senders_;
    Windows further_{};  // senders past maxSenders
    Window all_;         // the outside senders'
    std::map<TunnelKey, Tunnel> tunnels_;
    Tunnel furtherTunnels_;  // servers past maxTunnels
    std::array<Held, static_cast<std::size_t>(PacketLine::kCount)> held_{};
};

}  // namespace vantrel::vpncore
