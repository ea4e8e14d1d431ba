#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "client/vpnclient/rpc/rpc_transport.h"
#include "vpncmgr/vpn_status.h"

// How a client takes its session's events: the event socket read as they
// come within a share of the time, the keepalive that takes over the
// session what the socket lost, and the status read over the session when
// it must be. The tray program's link and vantrel-control both read
// through it.
namespace vantrel::vpnclient::rpc {

// Where the events go.
class EventSink {
public:
    virtual ~EventSink() = default;
    // One event payload (a status or a note packet), in order, each once.
    // False ends the wait.
    virtual bool onEvent(const std::vector<uint8_t>& payload) = 0;
    // The status read over the session: events are off, or some were lost
    // that the service could not make up. `news`: it differs from the one
    // read before, or events were lost. False ends the wait.
    virtual bool onStatusRead(const vpncmgr::VpnStatus& status, bool news) = 0;
    // `count` events neither way brought.
    virtual void onLost(uint64_t count) = 0;
    // Runs `exchange` on the session (the tray program under its exchange
    // lock); false when the link failed.
    virtual bool exchange(const std::function<int(RpcConnection&)>& exchange) = 0;
};

struct EventReaderOptions {
    std::chrono::milliseconds round{200};
    // The keepalive every this many rounds; after a sign of lost events at
    // most once a round.
    int keepaliveRounds = 5;
};

// Reads one connection's events. Not thread-safe: one thread runs it (the
// exchanges it makes go through the sink).
class EventReader {
public:
    using Clock = std::chrono::steady_clock;
    enum class Stop { kTime, kWoken, kEnded, kLinkFailed };

    // `link` and `sink` outlive the reader.
    EventReader(RpcConnection& link, EventSink& sink, EventReaderOptions options = {});

    // Takes the events until `until`, until `wakeFd` (-1: none) is
    // readable, the sink ends the wait, or an exchange fails; keeps the
    // session alive meanwhile. Whatever another user sends to the event
    // socket costs a bounded share of each round.
    Stop run(Clock::time_point until, int wakeFd = -1);
    // The keepalive now, and what it brings.
    Stop keepalive();

    // Of each round, the share the event socket may take: small where the
    // service makes up what the socket loses; large where it cannot (an
    // earlier version, which holds no events).
    static constexpr int kSharePerMille = 50;
    static constexpr int kSharePerMilleAlone = 750;

private:
    // Reads what waits within the round's budget; kTime when the socket is
    // empty or the budget is spent.
    Stop read();
    Stop readStatus(bool afterLoss);

    RpcConnection& link_;
    EventSink& sink_;
    const EventReaderOptions options_;
    Clock::time_point nextKeepalive_;
    Clock::time_point lastKeepalive_;
    Clock::time_point roundEnd_;
    Clock::duration spent_{};  // reading the socket this round
    std::optional<vpncmgr::VpnStatus> polled_;
};

}  // namespace vantrel::vpnclient::rpc
