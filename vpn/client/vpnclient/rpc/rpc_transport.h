#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cellbase/rpc_codec.h"
#include "cellbase/rpc_event_socket.h"
#include "client/vpnclient/rpc/known_hosts.h"
#include "vpncmgr/vpn_status.h"

// The client end of the control RPC: TCP with time-outs, TLS 1.2 or later,
// the certificate check, the login dialogue, queries and the event socket.
// Blocking calls, no lock of their own: RpcClient serialises them.
namespace vantrel::vpnclient::rpc {

// Transport codes (the database's error numbers).
inline constexpr int kErrNoMemory = 100;
inline constexpr int kErrNetwork = 101;
inline constexpr int kErrInconsistent = 102;
inline constexpr int kErrSsl = 103;
inline constexpr int kErrIncompatible = 700;
inline constexpr int kErrAuthentication = 702;

// Room for one event datagram, the protocol byte included.
inline constexpr std::size_t kEventRoom = 512;

struct TransportOptions {
    std::chrono::seconds connectTimeout{10};  // TCP connect
    std::chrono::seconds readTimeout{30};     // the TLS handshake, every read and write after it
    // The local service's published certificate; empty: defaultServiceCertPath().
    std::string serviceCertPath;
};

// One connection to a control server.
class RpcConnection {
public:
    ~RpcConnection();
    RpcConnection(const RpcConnection&) = delete;
    RpcConnection& operator=(const RpcConnection&) = delete;

    struct OpenResult {
        std::unique_ptr<RpcConnection> connection;  // null on failure
        int code = 0;                               // 0, 101, 103, 604, 703
        int systemError = 0;                        // errno of a failed TCP step
        std::string error;                          // why, for the log
        // A refused local service: the cause alone, for callers that word
        // their own message.
        std::string reason;
    };
    // Resolves `host` (a dotted quad is used as it is; text that is neither
    // one nor a host name, as utils::hostText reads them, fails without a
    // look-up), connects to
    // `port` (host order) within connectTimeout, runs the TLS handshake and
    // checks the certificate: the local service's against its published
    // copy, any other server's against `store` (asking `confirm`).
    static OpenResult open(const std::string& host, uint16_t port, const TransportOptions& options,
                           KnownHostsStore& store, const HostConfirmation& confirm);

    // The login dialogue with an empty password; opens a session and the
    // event socket, whose port it names over the session (without
    // `eventPort`: neither, and no event is taken). 0, 101, 700 or 702;
    // `info` holds the server's login information after step 4.
    int login(const std::string& user, const std::string& description, cellbase::LoginInfo& info,
              bool eventPort = true);
    // The failed login ended where the server refused the event port: a
    // server of an earlier version, which does not know that step. A new
    // connection can log in without it.
    bool endedAtEventPort() const { return endedAtEventPort_; }

    // Sends `text` and reads its result. 0, the reply's non-zero status, or
    // 101 (send or receive), 102 (inconsistent body). The request bytes are
    // wiped after sending.
    int query(std::string_view text, cellbase::WireResult& result);

    // One event payload (after the protocol byte and without the seal)
    // of those waiting; anything the service did not seal for this
    // session, of another protocol or longer than kEventRoom is dropped, and
    // so is a status older than one already returned. Events come in order
    // of their numbers: one taken after a gap that the service can make up
    // waits for the keepalive that fills or settles it. Reads until `until`
    // at most: nullopt when the socket is empty or the time is up.
    std::optional<std::vector<uint8_t>> receiveEvent(std::chrono::steady_clock::time_point until);

    // What a keepalive brought.
    struct Keepalive {
        // Events the socket had not taken, in order (as receiveEvent).
        std::vector<std::vector<uint8_t>> events;
        // Events neither way brought: the service no longer held them.
        uint64_t lost = 0;
        // The caller must read the status over the session: events are off,
        // the service keeps none to make up (an earlier version), or some
        // were lost.
        bool readStatus = false;
    };
    // The session's keepalive. With events on it names the first event the
    // socket lacks and takes the service's held events from it on, each
    // number once whichever way it comes; a service that holds its last
    // status apart always has it among them, so only events of another
    // kind can be lost. Numbers the socket gave up since the last
    // keepalive count as lost too. The query's status (see query()).
    int keepalive(Keepalive& out);
    // Whether the event socket saw a sign of lost events since the last
    // keepalive: a number skipped or given up, an event left for the
    // keepalive, or a datagram not sealed for it (whoever sends those may
    // crowd real ones out). The caller then should not wait for the next
    // keepalive.
    bool eventsMissed() const;
    // Whether the service makes up over the session what the event socket
    // loses (it holds the session's last events).
    bool eventsMadeUp() const;
    // For poll(): readable when an event may be waiting; -1 without a session.
    int eventFd() const;
    // Why events are off (the service did not take the event port, or the
    // session gave no key): the caller then reads the status itself; empty
    // while they are on.
    std::string eventRefusal() const;

    uint32_t sessionId() const { return sessionId_; }
    const std::string& fingerprint() const { return fingerprint_; }
    int systemError() const { return systemError_; }
    // A send or receive failed: the connection is of no further use (a
    // query's 101 may also be the server's own status).
    bool broken() const { return broken_; }

private:
    struct Impl;
    explicit RpcConnection(std::unique_ptr<Impl> impl);
    bool sendAll(const uint8_t* data, std::size_t n);
    bool readAll(uint8_t* data, std::size_t n);

    std::unique_ptr<Impl> impl_;
    uint32_t sessionId_ = 0;
    std::string fingerprint_;
    int systemError_ = 0;
    bool broken_ = false;
    bool endedAtEventPort_ = false;
};

// getStatus's answer: its row-0 result (0: `out` holds the status), or -1
// when the rows are not a status.
int decodeStatus(const cellbase::WireResult& result, vpncmgr::VpnStatus& out);

}  // namespace vantrel::vpnclient::rpc
