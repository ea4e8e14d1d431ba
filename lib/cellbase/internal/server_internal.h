#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "cellbase/rpc_codec.h"
#include "cellbase/server.h"
#include "cellbase/session_manager.h"
#include "platform/peer_uid.h"
#include "ssl/ssl_context.h"
#include "ssl/ssl_socket.h"
#include "utils/log_ration.h"
#include "utils/unique_fd.h"

namespace vantrel::cellbase {

class CellbaseServer;

// Transfer results.
enum : int { kIoFailed = 0, kIoDone = 1, kIoStopped = 2, kIoTimedOut = 3 };

// One client's TLS connection with the server's guarded I/O: a wait ends
// when the client sends or leaves, the connection timer runs out or the
// server's stop or an eviction shuts the socket down (shutdownNow), never
// by polling. After the handshake the socket does not block: a client that
// sends part of a TLS record cannot hold a read past the timer.
class CellbaseConnection {
public:
    CellbaseConnection(CellbaseServer& server, utils::UniqueFd fd);

    // Handshake within the connection timer. False on any failure.
    bool handshake();
    // Reads or writes exactly `length` bytes: kIoDone, kIoFailed, kIoStopped
    // or kIoTimedOut.
    int read(uint8_t* buffer, std::size_t length);
    // Sleeps until the client sends something (kIoDone), leaves, the stop
    // comes or the timer runs out; `idle` is set while it sleeps.
    int awaitInput(std::atomic<bool>& idle);
    // Sends `length` bytes straight through the session: one TLS write, in
    // records of up to 16 KB, however long the reply.
    int write(const uint8_t* buffer, std::size_t length);
    int writeByte(uint8_t b) { return write(&b, 1); }
    // The same mapped to login results (CB_AUTH_READ_FAILED (65),
    // CB_AUTH_SESSION (1), CB_AUTH_SHUTDOWN (68), CB_AUTH_TIMEOUT (66)).
    static int forLogin(int io);

    // Milliseconds of utils::tickCount64; -1 in either: no limit.
    void setTimer(int64_t startTick, int64_t timeoutMs);
    // The timer for the rest of a request that has begun to come, or for a
    // reply: the server's stall limit from now, within the timer last set.
    void startStallTimer();
    // Wakes every wait and I/O of the session at once; any thread.
    void shutdownNow();
    // Ends the TLS session and closes the socket; the session's thread.
    void close();
    // The session's event key (kEventKeyLabel); false without a session.
    bool exportEventKey(EventKey& key) { return sock_.exportKeyingMaterial(kEventKeyLabel, key); }

    sockaddr_in peer{};
    sockaddr_in local{};

private:
    // Milliseconds left until the timer runs out; -1 without a timer.
    int64_t remainingMs() const;
    // Sleeps until the socket is ready for `events` (kIoDone, also when it
    // failed: the next transfer says so), the timer runs out or the stop.
    int waitReady(short events);

    CellbaseServer& server_;
    ssl::VSslSocket sock_;
    std::mutex fdMu_;  // guards rawFd_: the socket's number while it is open; a leaf lock
    int rawFd_ = -1;
    utils::UniqueFd pendingFd_;  // until the handshake takes it
    int64_t deadline_ = -1;      // tick at which the timer runs out; -1: none
    int64_t limit_ = -1;         // the deadline of the last setTimer
};

// A sealed event as sent, kept for the session's keepalive.
struct HeldEvent {
    uint64_t sequence = 0;
    uint16_t length = 0;
    std::array<uint8_t, kMaxEventPayload> payload{};
};

// A session's held events: the last kHeldEvents that are not statuses,
// and the last kHeldStatuses statuses apart, so that however fast statuses
// change none of the others is pushed out by them.
struct HeldEvents {
    // Each ring's n-th put at [n % its size].
    std::array<HeldEvent, kHeldEvents> others;
    uint64_t othersPut = 0;
    std::array<HeldEvent, kHeldStatuses> statuses;
    uint64_t statusesPut = 0;
    // The lowest number from which no event but a superseded status was
    // dropped for room.
    uint64_t keptFrom = 0;

    void put(uint64_t sequence, std::span<const uint8_t> payload, bool isStatus);
};

// One session slot.
struct CellbaseClientHandler {
    int index = 0;
    // Guarded by the server's clientMu_.
    bool inUse = false;
    bool reserved = false;  // held by a client from 127.0.0.1
    std::optional<uid_t> uid;
    uint64_t arrival = 0;  // the server's count of slots taken when this one was
    // The arrival of the first session of the uid's unbroken hold: while a
    // uid keeps at least one slot, its new sessions carry it on.
    uint64_t heldSince = 0;
    sockaddr_in peer{};
    std::atomic<bool> established{false};  // logged in with a session
    // Waits for its client with nothing of a request in hand: the handshake
    // and the login dialogue, or idle between requests.
    std::atomic<bool> waiting{false};
    // Runs a query: told to end, it ends only once the query has.
    std::atomic<bool> inQuery{false};
    // Told to end for another client: it leaves at once, without the
    // refusal pause. Set under the server's pauseMu_ too.
    std::atomic<bool> evicted{false};
    std::atomic<uint16_t> udpPort{0};  // network order; 0: none
    // Named over the session (CB_CMD_EVENT_PORT): events to it are sealed
    // under eventKey with eventSequence counting, and UDP registrations,
    // which anybody can send as anybody, no longer move it. Guarded by the
    // server's clientMu_.
    bool sealedEvents = false;
    EventKey eventKey{};
    uint64_t eventSequence = 0;
    // The sealed events sent last, so that the client can take over its
    // session what the datagrams lost. Made when the session names its
    // event port. Guarded by the server's clientMu_.
    std::unique_ptr<HeldEvents> heldEvents;
    // The socket that was proven to hold udpPort when the port was taken:
    // events go there only while that very socket still holds it; once it
    // is gone (eventSocketGone), none go out until a registration proves
    // another (a sealed session ignores them). Guarded by the server's
    // clientMu_.
    platform::SocketIdentity eventSocket{};
    bool eventSocketGone = false;
    // Owes the settings' earlierClientEvent: a session that named no port
    // in its login, until it has had it. Guarded by the server's clientMu_.
    bool earlierClientEventOwed = false;
    CellbaseSession record;  // the session thread's while it runs
    std::unique_ptr<CellbaseConnection> conn;
    std::jthread thread;  // joined before the slot is reused or the server stops

    // No event port, key wiped. Under the server's clientMu_.
    void forgetEvents();
    void serve(CellbaseServer& server);
    int authenticate(CellbaseServer& server);
    bool processQuery(CellbaseServer& server, uint32_t length);
};

class CellbaseServer {
public:
    CellbaseServer();
    // Stops a server still running: its threads end before it goes.
    ~CellbaseServer();
    CellbaseServer(const CellbaseServer&) = delete;
    CellbaseServer& operator=(const CellbaseServer&) = delete;

    int32_t start(CellbaseServerSettings& settings);
    int32_t stop();
    int32_t sendEvent(const void* data, std::size_t length, const CellbaseSession* session);
    // cellbase_server_held_events.
    std::unique_ptr<cellbase_result> heldEvents(const CellbaseSession* session, uint64_t from);

    bool running() const { return running_.load(); }
    // Sleeps `ms` unless the server stops or `cut` (the session's eviction
    // flag) is set first; false when it ended early.
    bool pause(int64_t ms, const std::atomic<bool>* cut = nullptr);
    const CellbaseServerSettings& settings() const { return settings_; }
    // The stall limit in real milliseconds.
    int64_t stallMs() const { return stallMs_; }
    // The pause after a refused login in real milliseconds.
    int64_t refusalPauseMs() const { return refusalPauseMs_; }
    ssl::SslContext& context() { return ctx_; }
    SessionManager& sessions() { return sessions_; }
    std::string fingerprint();
    // The slot's end: end hook, slot freed. The session thread's last step.
    void clientStop(CellbaseClientHandler& slot);
    // Takes `port` (network order) as the event port of `slot`'s session,
    // named over its TLS session: the socket that datagrams to it at the
    // session's address reach must be of the session's uid. False when it
    // is not (or nobody's), or the session's key cannot be had. The
    // session's thread, in its login dialogue.
    bool takeEventPort(CellbaseClientHandler& slot, uint16_t port);
    // The session of `slot` has started: a client of an earlier version
    // whose registration came first gets its event now. The session's
    // thread.
    void sessionEstablished(CellbaseClientHandler& slot);
    // Whether one more line about a refused login may go to the log: they
    // are rationed per uid (utils::logCaller()), so that anybody's logins
    // cannot push the log's history out. Logs the sums of those left out
    // first. Any session thread.
    bool refusalLineAllowed();

private:
    bool prepareCertificate();
    bool generateCertificate(const std::string& keyPath, const std::string& certPath);
    bool loadSslContext(ssl::SslContext& ctx, const std::string& keyPath, const std::string& certPath);
    bool createSockets(CellbaseServerSettings& settings);
    // Takes sockets bound elsewhere; the port comes from them.
    bool adoptSockets(utils::UniqueFd stream, utils::UniqueFd datagram, CellbaseServerSettings& settings);
    void closeSockets();
    void acceptLoop();
    void acceptClient(utils::UniqueFd fd, const sockaddr_in& peer);
    // A free slot for the client, or null; `full` tells that only the lack
    // of room refused it (not the uid's own limit).
    CellbaseClientHandler* allocateSession(bool loopback, const std::optional<uid_t>& uid, bool& full);
    // The session to end so that a client of `uid` can have a slot of a full
    // table (chooseEvictionVictim), or null. Under clientMu_.
    CellbaseClientHandler* evictionVictim(const std::optional<uid_t>& uid);
    // Tells `victim` to end at once, whatever it is doing. Under clientMu_.
    void evict(CellbaseClientHandler& victim);
    void drainRegistrations();
    // Sends earlierClientEvent to `slot` when it owes it and can take it.
    // Under clientMu_, on a thread that may use udpFd_ (the accept thread,
    // or with udpMu_).
    void sendEarlierClientEvent(CellbaseClientHandler& slot);
    // Who takes datagrams at `to` from the server's UDP socket; with
    // udpMu_ or on the accept thread.
    std::optional<platform::SocketIdentity> eventReceiver(const sockaddr_in& to);

    std::atomic<bool> running_{false};
    std::mutex startMu_;   // serialises start and stop; taken before udpMu_ and clientMu_
    std::mutex clientMu_;  // guards the slots' allocation fields; taken after startMu_, before a connection's fdMu_
    std::condition_variable slotFreed_;  // with clientMu_: a slot was freed, or the server stops
    std::array<std::unique_ptr<CellbaseClientHandler>, kMaxSessions> slots_;
    ssl::SslContext ctx_;
    CellbaseServerSettings settings_;  // written only while no other thread runs
    int64_t stallMs_ = 0;              // as settings_
    int64_t refusalPauseMs_ = 0;       // as settings_
    SessionManager sessions_;
    utils::UniqueFd listenFd_;
    std::mutex udpMu_;    // guards udpFd_; taken before clientMu_, never with startMu_ wanted after it
    std::mutex drainMu_;  // one drain of the registrations at a time; taken before clientMu_
    utils::UniqueFd udpFd_;
    utils::UniqueFd wakeFd_;  // eventfd: wakes the accept thread at a stop
    std::jthread acceptThread_;
    std::atomic<uint32_t> serial_{0};
    uint64_t arrivals_ = 0;     // slots taken; never wraps. Guarded by clientMu_
    std::mutex fingerprintMu_;  // guards fingerprint_; a leaf lock
    std::string fingerprint_;
    std::mutex pauseMu_;  // with pauseCv_, wakes pauses at a stop or an eviction; a leaf lock
    std::condition_variable pauseCv_;
    std::unique_ptr<utils::LogRations> refusalLines_;  // made by a start, before any session
};

// An address in network order.
inline bool isLoopback(uint32_t networkAddress) { return networkAddress == htonl(INADDR_LOOPBACK); }

// What the choice of a session to end sees of one slot in use.
struct SlotView {
    std::optional<uid_t> uid;  // nullopt: the kernel named none
    uint64_t arrival = 0;      // the older, the lower
    uint64_t heldSince = 0;    // the arrival that began its uid's unbroken hold
    // How soon it is gone once told: 0 waits for its client, 1 moves part
    // of a request or a reply (woken at once), 2 runs a query (gone when
    // the query is).
    int lag = 0;
};

// The session to end so that a client of `uid` gets a slot of a full table:
// one of the uid holding most sessions, whatever its sessions are doing;
// never root's, nor one of a uid holding no more than `uid` does unless
// `uid` is root. Of uids holding as many, the one whose unbroken hold began
// last gives way: a user who was there first keeps his sessions however
// often others log out and in, or over how many uids they spread. Of that
// uid's sessions, the one gone soonest, then the oldest. Its index in
// `slots`, or -1 (also for a client without a uid).
int chooseEvictionVictim(std::span<const SlotView> slots, const std::optional<uid_t>& uid);

// The process's server.
std::shared_ptr<CellbaseServer> serverInstance();
// Hands the line to the log hook when its mask holds `category`.
[[gnu::format(printf, 3, 4)]] void cbLog(uint32_t category, const char* user, const char* format, ...);

}  // namespace vantrel::cellbase
