#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crypto/openssl_ptr.h"
#include "tvxsvc/tunnel_api.h"
#include "utils/mutex.h"
#include "utils/thread.h"

namespace vantrel::tvxsvc {

// The connection's state as clients see it.
enum VpnState : int {
    kVpnDisconnected = 0,
    kVpnConnecting = 1,
    kVpnCheckingCertificate = 2,  // reported only
    kVpnConnected = 3,
    kVpnDisconnecting = 4,  // reported only
    kVpnError = 5,
    kVpnLostService = 7,  // the tray program's own
};

// What the state machine tells the engine. Called with the state machine's
// lock held (onRemoteCertificateRead without it), so an implementation takes
// no engine lock (only the worker's).
class VpnFsmEngine {
public:
    virtual ~VpnFsmEngine() = default;
    // A new state, or with `safeLan` set only the safe-LAN flag changed.
    virtual void statusChanged(std::optional<bool> safeLan, int state) = 0;
    // The server certificate of a session being set up: 0 deny, 1 allow, 2
    // ask the owner. The certificate stays the caller's.
    virtual int CheckCertificate(X509* certificate) = 0;
    // Marks a status as pending in the worker and wakes it.
    virtual void statusPending() = 0;
    // A certificate getter finished: `certificate` (null after a failure)
    // stays the caller's; `context` is what the getter was started with.
    virtual void onRemoteCertificateRead(int error, void* context, X509* certificate) = 0;
};

// The service's one link to the tunnel: owns the session client, keeps the
// stored state (0, 1, 3, 5) and the last error code, holds the server
// certificate that waits for the owner's answer, runs disconnects on a
// thread of their own and turns the tunnel's callbacks into states and
// engine notifications.
//
// Every member is guarded by globalGmMutex() (re-entrant). Lock order: the
// engine's lock, then globalGmMutex(), then the worker's lock. The tunnel's
// callbacks take only globalGmMutex() (and, through the engine, the
// worker's); nothing calls into the session client's certificate answer or
// its disconnect with globalGmMutex() held by this object.
class VpnFSM {
public:
    // `tunnel` must outlive the object.
    explicit VpnFSM(TunnelApi& tunnel = libVpnTunnel());
    // Runs shutdown() when it has not run.
    ~VpnFSM();
    VpnFSM(const VpnFSM&) = delete;
    VpnFSM& operator=(const VpnFSM&) = delete;

    // The state machine module's lock; the engine holds it around
    // Disconnect and while it registers itself.
    static cell::GmMutex& globalGmMutex();

    // Fills the tunnel's callback table, opens the driver-call layer and
    // creates the session client. Stored state kVpnDisconnected (0) on
    // success; kVpnError (5) on failure with the layer's or the client's code
    // in the error code.
    bool init();
    // Frees the pending certificate, waits for a running disconnect, deletes
    // the session client, closes the driver-call layer when it is open and
    // empties the callback entries that point here. Safe to call again.
    void shutdown();

    // `port` in network byte order. Refused unless the stored state is
    // kVpnDisconnected (0) or kVpnError (5).
    bool Connect(const std::string& server, uint16_t port, const std::string& user, const std::string& password,
                 uint16_t vpnId);
    // Starts the disconnect thread; true also when one runs already.
    bool Disconnect();
    // Hands the answer (1 allows) to the waiting session; false outside state 2.
    bool AcceptCertificate(int allow);
    // In state 2 an independent copy of the pending certificate (freed by
    // the caller) in `out` when given; false outside state 2.
    bool GetCertificate(crypto::X509Ptr* out);
    // The reported state; the error code in `*errorCode` when given.
    int GetStatus(int* errorCode);
    // Whose lines the current tunnel's are from now on (nullopt: the
    // service's own).
    void setTunnelLogCaller(std::optional<int64_t> uid);

    // Set by the engine's constructor, cleared (null) by its destructor.
    void setEngine(VpnFsmEngine* engine);

    // The tunnel's callbacks (on the tunnel's threads).
    void onStatusChanged(int code);
    int onCertificate(X509* certificate);
    void onSafeLan(bool safeLan);
    void onRemoteCertificateRead(int error, void* context, X509* certificate);

private:
    int reportedState() const;
    // The error line of a tunnel status, naming what was tried.
    void logTunnelError(int code) const;
    // The debug line and the engine's statusChanged, when an engine is set.
    void notify(int state);
    void registerCallbacks();
    void unregisterCallbacks();
    static void disconnectMain(void* self);
    void runDisconnect();

    TunnelApi& tunnel_;

    // All below guarded by globalGmMutex().
    int state_ = kVpnDisconnected;
    int errorCode_ = 0;
    bool disconnecting_ = false;
    // Shared so that a disconnect or a certificate answer in flight keeps
    // the client alive while shutdown lets it go.
    std::shared_ptr<TunnelSession> client_;
    VpnFsmEngine* engine_ = nullptr;
    crypto::X509Ptr pendingCertificate_;
    // The last disconnect thread, joined before the next one starts and at
    // shutdown, so that none outlives the client or this object.
    cell::ThreadHandle disconnectThread_;
    std::optional<int64_t> disconnectCaller_;  // whose call started the thread, for its lines
    // What the last connect tried, for the line that says how it ended.
    std::string tunnelServer_;
    std::string tunnelUser_;
    uint16_t tunnelPort_ = 0;  // host byte order
    uint16_t tunnelId_ = 0;
    bool callbacksRegistered_ = false;
    bool shutDown_ = false;
};

}  // namespace vantrel::tvxsvc
