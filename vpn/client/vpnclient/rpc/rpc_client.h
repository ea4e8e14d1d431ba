#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/vpnclient/rpc/event_reader.h"
#include "client/vpnclient/rpc/known_hosts.h"
#include "client/vpnclient/rpc/rpc_transport.h"
#include "utils/unique_fd.h"
#include "vpncmgr/vpn_client_ctrl.h"
#include "vpncmgr/vpn_status.h"

// The tray program's link to the service: every control operation as one
// "select" query over the TLS control channel, status pushes read from the
// event socket on "Notify_thread", a keepalive about once a second (sooner
// after a sign of lost pushes) that takes over the session the pushes the
// socket lost, and a reconnect on "Reconnect_thread" whenever an exchange
// fails.
namespace vantrel::vpnclient::rpc {

// The link to the service.
enum class RpcLinkState : int {
    kDisconnecting = 0,
    kDisconnected = 1,
    kConnecting = 2,
    kConnected = 3,
    kFailed = 4,  // failed or lost; "Reconnect_thread" tries again
};

// The API the client speaks: id 10, version 0.5.
inline constexpr uint16_t kExpectedApiId = 10;
inline constexpr uint16_t kExpectedApiMajor = 0;
inline constexpr uint16_t kExpectedApiMinor = 5;

// Results of the operations besides the service's own row-0 result.
inline constexpr int kRpcDone = 0;
inline constexpr int kRpcRefused = 1;  // by the service, or a query text too long
inline constexpr int kRpcFailed = 2;   // the exchange failed or the answer cannot be read

// Receives what the service pushes. Called on "Notify_thread" (pushes) and on
// "Reconnect_thread" (a status of zeros with state 7 when the link is lost,
// the real status after a reconnect). Every call is about the link
// RpcClient::linkNumber() counts while it runs: state 7 is about the link
// lost, and comes before anything about the next. Must return promptly and must not call
// RpcClient::disconnect, RpcClient::start or the destructor (they wait for
// these threads); calling the ten operations is allowed. A Qt receiver should
// turn each call into a queued signal.
class RpcObserver {
public:
    virtual ~RpcObserver() = default;
    virtual void OnStatusChanged(const vpncmgr::VpnStatus& status) = 0;
    // The text as the service sent it, without its NUL.
    virtual void OnNotification(const std::string& text) = 0;
};

struct RpcClientOptions {
    std::string host = "127.0.0.1";
    // Host order; outside 1-65535 the client refuses to start.
    int port = 43434;
    TransportOptions transport;  // time-outs, the service's published certificate
    // The known-hosts store; null: the user's known_hosts.cfg (its former
    // place taken over).
    std::shared_ptr<KnownHostsStore> knownHosts;
    // Asked (on the connecting thread, with the exchange mutex held) before a
    // server other than the local service is trusted with a new or changed
    // certificate; empty refuses. Operations called meanwhile fail at once.
    HostConfirmation confirmHost;
    // "Notify_thread"'s round and "Reconnect_thread"'s pause; tests may
    // shorten them.
    std::chrono::milliseconds notifyRound{200};
    std::chrono::milliseconds reconnectPause{1000};
    // Keepalive every this many rounds.
    int keepaliveRounds = 5;
};

// The worker of the tray program's control object. Every operation may be
// called from any thread; one mutex serialises every exchange. Operations
// return kRpcDone (0), kRpcRefused (1), kRpcFailed (2) or the service's
// row-0 result. While the link is not connected every operation returns 2
// at once and sends nothing. A failed exchange (send, receive, a non-zero
// database error in the reply, a reply that cannot be parsed) marks the link
// lost: state 4, the observer gets state 7, "Reconnect_thread" retries every
// reconnectPause until it succeeds or disconnect() is called. The `sender`
// arguments of the worker interface are not used.
class RpcClient : public vpncmgr::VpnClientWorker {
public:
    explicit RpcClient(RpcClientOptions options = {});
    // Calls disconnect().
    ~RpcClient() override;
    RpcClient(const RpcClient&) = delete;
    RpcClient& operator=(const RpcClient&) = delete;

    // Connects and logs in as `loginName` (the tray program: "sessionId=" and
    // its uid; see defaultLoginName), description "ownerEligible" when
    // `ownerEligible`; on failure starts "Reconnect_thread" (the observer
    // gets state 7 at once). `observer` (may be null) must outlive
    // disconnect(). False when the first connect failed or the port is out of
    // range (then nothing is started). Call once, before the operations.
    bool start(const std::string& loginName, bool ownerEligible, RpcObserver* observer);
    // One connect attempt (replacing the current connection); true when
    // connected and logged in. Used by start() and "Reconnect_thread".
    bool connect(const std::string& loginName, bool ownerEligible);
    // Stops both threads and closes the connection; state 1 afterwards. Safe
    // to call more than once. Not from the observer's callbacks.
    void disconnect();

    RpcLinkState linkState() const { return linkState_.load(); }
    // Counts the links made (1 after the first connect, one more with each
    // reconnect). A number the service hands out (a connection's id) holds
    // only on the link it came over: the service may have started again.
    uint64_t linkNumber() const { return linkNumber_.load(); }
    // The error text of the last failed connect (empty after a success):
    // for the debug list and the window's message; never holds a secret.
    std::string lastConnectError() const;
    // The transport code of the last failed connect (0 after a success).
    int lastConnectCode() const;

    int NotifyVCC(const std::string& text, bool broadcast, vpncmgr::VpnClientCtrl* sender = nullptr) override;
    int ReloadConfig() override;
    // `out` is cleared first; on 0 it holds the certificate (the caller's).
    int GetServerCertificate(crypto::X509Ptr& out, uint32_t vpnId, vpncmgr::VpnClientCtrl* sender = nullptr) override;
    int AcceptCertificate(uint32_t vpnId, int allow, vpncmgr::VpnClientCtrl* sender = nullptr) override;
    // On any failure `out` is zeros with state 7 and the result 2.
    int GetStatus(vpncmgr::VpnStatus& out, vpncmgr::VpnClientCtrl* sender = nullptr) override;
    int Disconnect(uint32_t vpnId, bool persistent) override;
    // `port` in network order. Server, user and password reach the service
    // as typed (quoted, control characters escaped); 1 without sending when
    // one holds a NUL or the query would be 1023 characters or more. The
    // password is wiped from the query buffers after sending, never logged.
    int Connect(uint32_t& vpnId, const std::string& server, uint16_t port, const std::string& user,
                const std::string& password, bool persistent, vpncmgr::VpnClientCtrl* sender = nullptr) override;
    // Replaces `holder`'s content with a new context for server and port
    // (network order), then asks the service to detect.
    int DetectRemoteCertificate(vpncmgr::DetectContextHolder& holder, const std::string& server,
                                uint16_t port) override;
    int GetDetectedRemoteCertificate(vpncmgr::DetectionInfo& info, crypto::X509Ptr& certificate,
                                     const vpncmgr::DetectContextHolder& holder) override;
    // Each text at most 31 characters.
    int GetVersion(std::string& driverVersion, std::string& serviceVersion) override;

    // The query texts the operations send, for tests.
    std::function<void(const std::string&)> onQueryForTest;
    // Called by connect() with the exchange mutex held, before it stops
    // "Notify_thread".
    std::function<void()> onConnectLockedForTest;
    // Counts the times "Notify_thread" began to wait for the exchange mutex.
    std::atomic<int> notifyLockWaitsForTest{0};

private:
    struct Rows;
    // mu_, taken on "Notify_thread" only while it is not asked to stop.
    std::unique_lock<std::recursive_mutex> lockExchange();
    // Runs `query` under the mutex; false when not connected or on a failed
    // exchange (then state 4 and "Reconnect_thread" started).
    bool runQuery(const std::string& query, Rows& rows);
    // The same for any exchange; `text` names it for onQueryForTest.
    bool runExchange(const std::string& text, const std::function<int(RpcConnection&)>& exchange);
    int queryCall(const std::string& query);
    // Logs in on connection_; false on failure (logged, unless it ended at
    // the event port of an earlier version).
    bool login(const std::string& loginName, bool ownerEligible, bool eventPort);
    class Sink;
    void stopNotifyThread();
    bool startReconnectThread();
    void notifyLoop(std::stop_token stop, RpcConnection* connection);
    void reconnectLoop(std::stop_token stop);
    void handleEvent(const std::vector<uint8_t>& payload);
    void report(const vpncmgr::VpnStatus& status);
    // False when stopped meanwhile.
    bool pause(std::chrono::milliseconds length, const std::stop_token& stop);

    const RpcClientOptions options_;
    const std::shared_ptr<KnownHostsStore> knownHosts_;
    const utils::UniqueFd wakeFd_;  // wakes "Notify_thread" for its stop
    std::atomic<bool> reconnectAllowed_{true};
    std::atomic<RpcLinkState> linkState_{RpcLinkState::kDisconnected};
    std::atomic<uint64_t> linkNumber_{0};  // counted up by connect(), with mu_ held and no "Notify_thread"
    std::string loginName_;                // set by start(), then only read
    bool ownerEligible_ = true;
    RpcObserver* observer_ = nullptr;  // set by start(), then only read

    // Serialises every exchange, connect and the link-state change of
    // disconnect; re-entrant for the status query after a reconnect. Guards
    // connection_, notifyThread_, lastError_, lastCode_. Taken before
    // threadsMu_ and pauseMu_.
    mutable std::recursive_mutex mu_;
    std::unique_ptr<RpcConnection> connection_;
    std::jthread notifyThread_;
    std::string lastError_;
    int lastCode_ = 0;

    std::mutex threadsMu_;  // guards reconnectThread_
    std::jthread reconnectThread_;
    std::mutex pauseMu_;  // with pauseCv_, the reconnect pause; a leaf lock
    std::condition_variable_any pauseCv_;
};

// "sessionId=" and the caller's uid.
std::string defaultLoginName();

}  // namespace vantrel::vpnclient::rpc
