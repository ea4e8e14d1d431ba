#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "crypto/openssl_ptr.h"
#include "utils/mutex.h"
#include "vpncmgr/vpn_status.h"

// The control classes that join clients to the one VPN connection: the
// worker interface whose ten operations every client calls (the engine in
// the service, the RPC client in the tray program), the client base class
// and the observer list through which the engine's status reaches the
// clients.
namespace vantrel::vpncmgr {

// The result of one client's remote-certificate detection. Shared by the
// client and the running detection, so it outlives whichever goes first.
class DetectCertificateContext {
public:
    enum State : int { kPending = 0, kLoaded = 1, kFailed = 2 };

    DetectCertificateContext(std::string server, uint16_t port) : server_(std::move(server)), port_(port) {}

    // Stores a copy of `certificate` (null stays null) and `error`: loaded
    // when a copy is stored, else failed.
    void setResult(X509* certificate, int error);

    const std::string& server() const { return server_; }
    uint16_t port() const { return port_; }  // network byte order
    int state() const;
    int error() const;
    // A copy of the certificate when loaded, else null.
    crypto::X509Ptr certificate() const;

private:
    const std::string server_;
    const uint16_t port_;
    mutable std::mutex mu_;  // guards state_, error_, certificate_; a leaf lock
    int state_ = kPending;
    int error_ = 0;
    crypto::X509Ptr certificate_;
};

using DetectContextHolder = std::shared_ptr<DetectCertificateContext>;

// What GetDetectedRemoteCertificate reports besides the certificate.
struct DetectionInfo {
    int state = DetectCertificateContext::kPending;
    int error = 0;
    std::string server;
    uint16_t port = 0;  // network byte order
};

class VpnClientCtrl;

// The ten control operations. Results: 0 done, 1 refused or failed (the RPC
// client adds its own codes). `sender` is the calling client; never owned.
// Ports are in network byte order.
class VpnClientWorker {
public:
    virtual ~VpnClientWorker() = default;

    virtual int NotifyVCC(const std::string& text, bool broadcast, VpnClientCtrl* sender);
    virtual int ReloadConfig() = 0;
    // `out` receives a copy that the caller owns.
    virtual int GetServerCertificate(crypto::X509Ptr& out, uint32_t vpnId, VpnClientCtrl* sender) = 0;
    // `allow` 1 accepts, 0 denies.
    virtual int AcceptCertificate(uint32_t vpnId, int allow, VpnClientCtrl* sender) = 0;
    virtual int GetStatus(VpnStatus& out, VpnClientCtrl* sender) = 0;
    virtual int Disconnect(uint32_t vpnId, bool persistent) = 0;
    virtual int Connect(uint32_t& vpnId, const std::string& server, uint16_t port, const std::string& user,
                        const std::string& password, bool persistent, VpnClientCtrl* sender) = 0;
    // Starts fetching the certificate of `server`; the result lands in a new
    // context that `holder` then owns.
    virtual int DetectRemoteCertificate(DetectContextHolder& holder, const std::string& server, uint16_t port) = 0;
    // The state of `holder`'s detection; `certificate` a copy when loaded.
    virtual int GetDetectedRemoteCertificate(DetectionInfo& info, crypto::X509Ptr& certificate,
                                             const DetectContextHolder& holder) = 0;
    virtual int GetVersion(std::string& driverVersion, std::string& serviceVersion) = 0;

    // Called by a client's destructor, before its memory goes: the worker
    // keeps no pointer to it afterwards.
    virtual void forgetClient(const VpnClientCtrl* client);
};

// A worker that decides which client owns the connection.
class VCWMux : public VpnClientWorker {
public:
    // The owner (null for none), for comparison and ChangeOwner only, and
    // the current vpnId in `vpnId`.
    virtual VpnClientCtrl* GetOwner(uint32_t& vpnId) = 0;
    // Hands the connection to `newOwner` (null: none) when `vpnId` is the
    // current one and no persistent configuration is active.
    virtual void ChangeOwner(VpnClientCtrl* newOwner, uint32_t vpnId) = 0;
    // Connect for a caller who may not move the machine's connection: while
    // persistent.cfg holds an active connection, a persistent connect must
    // name its server, port and user, and what is dialled is the file's
    // connection (its password, its pinned fingerprint, no owner), never the
    // caller's password. Anything else is Connect.
    virtual int ConnectUnprivileged(uint32_t& vpnId, const std::string& server, uint16_t port, const std::string& user,
                                    const std::string& password, bool persistent, VpnClientCtrl* sender) = 0;
    // Whether the detection that fills `context` still runs: its getter has
    // not finished.
    virtual bool detectionRunning(const DetectContextHolder& context) = 0;
    // Each client's own view of one moment: out[i] for clients[i] (the
    // same size). Without it a client asked later might see a state the
    // others never saw, or miss one they acted on. The base asks GetStatus
    // for each.
    virtual void GetStatuses(std::span<VpnClientCtrl* const> clients, std::span<VpnStatus> out);
};

// One client of the connection: forwards each operation to its worker,
// naming itself as the sender, and receives status and notifications.
class VpnClientCtrl {
public:
    // `worker` must outlive the client (null: every operation fails with 1).
    VpnClientCtrl(bool ownerEligible, std::string userName, VpnClientWorker* worker);
    // Tells the worker to forget this client.
    virtual ~VpnClientCtrl();
    VpnClientCtrl(const VpnClientCtrl&) = delete;
    VpnClientCtrl& operator=(const VpnClientCtrl&) = delete;

    int NotifyVCC(const std::string& text, bool broadcast);
    int ReloadConfig();
    int GetServerCertificate(crypto::X509Ptr& out, uint32_t vpnId);
    int AcceptCertificate(uint32_t vpnId, int allow);
    int GetStatus(VpnStatus& out);
    int Disconnect(uint32_t vpnId, bool persistent);
    int Connect(uint32_t& vpnId, const std::string& server, uint16_t port, const std::string& user,
                const std::string& password, bool persistent);
    int DetectRemoteCertificate(const std::string& server, uint16_t port);
    int GetDetectedRemoteCertificate(DetectionInfo& info, crypto::X509Ptr& certificate);
    int GetVersion(std::string& driverVersion, std::string& serviceVersion);

    // Called on the engine's worker thread with the client manager's lock
    // held: must not call back into the manager.
    virtual void OnStatusChanged(const VpnStatus& status) = 0;
    virtual void OnNotification(const std::string& text) = 0;

    bool ownerEligible() const { return ownerEligible_; }
    const std::string& userName() const { return userName_; }
    // Whether the client acts for root, who sees the VPN user name of every
    // connection.
    virtual bool actsForRoot() const { return false; }
    // The client's last detection (empty before the first).
    DetectContextHolder detectContext();

private:
    VpnClientWorker* const worker_;
    const bool ownerEligible_;
    const std::string userName_;
    std::mutex detectMu_;  // guards detectContext_; taken before the worker's own locks
    DetectContextHolder detectContext_;
};

class Observer {
public:
    virtual ~Observer() = default;
    virtual void update() = 0;
};

// The observers of the engine's status. Lock order: globalGmMutex() before
// the client manager's lock and the engine's lock.
class Subject {
public:
    static cell::GmMutex& globalGmMutex();

    Subject() { globalGmMutex(); }
    // Appends under the lock.
    void attach(Observer* observer);
    // Removes every entry of `observer`; the caller holds globalGmMutex().
    void detach(Observer* observer);
    // Calls update() on each observer in order, under the lock.
    void notify();

private:
    std::vector<Observer*> observers_;  // guarded by globalGmMutex()
};

}  // namespace vantrel::vpncmgr
