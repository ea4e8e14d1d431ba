#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tvxsvc/reconnect_worker.h"
#include "tvxsvc/vpn_fsm.h"
#include "utils/clock.h"
#include "utils/mutex.h"
#include "vpncmgr/vpn_client_ctrl.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::vpn {
class CertificateGetter;
}

namespace vantrel::tvxsvc {

using vpncmgr::DetectCertificateContext;
using vpncmgr::DetectContextHolder;
using vpncmgr::DetectionInfo;
using vpncmgr::Subject;
using vpncmgr::VCWMux;
using vpncmgr::VpnClientCtrl;
using vpncmgr::VpnConfig;
using vpncmgr::VpnStatus;

// Remote-certificate detections that may run at once over all clients; a
// getter lives up to a minute against a server that does not answer.
inline constexpr std::size_t kMaxCertificateGetters = 16;

// The service's one VPN connection as its clients see it: the ten control
// operations for every client, the owner rules, the certificate check
// against the persistent configuration, the machine-wide persistent
// connection (persistent.cfg) and each client's own status. Drives the
// tunnel only through the state machine; status pushes and planned
// reconnects run on its ReconnectWorker.
//
// Locks, in order: Subject::globalGmMutex() and the client manager's lock,
// then globalGmMutex() (every operation but GetVersion), then
// VpnFSM::globalGmMutex(), then certMu_, then the worker's lock. The state
// machine's notifications (statusChanged, CheckCertificate) arrive with its
// lock held and take no engine lock.
class VpnEngine final : public Subject, public VCWMux, public VpnFsmEngine {
public:
    // Registers with `fsm` and applies persistent.cfg, so that an active
    // persistent connection comes up at once without an owner (a missing
    // file is silent). `config`, `fsm` and `clock` must outlive the engine;
    // `clock` gives reconnect delays and connectedSince.
    VpnEngine(VpnConfig& config, VpnFSM& fsm, const utils::Clock& clock = utils::steadyClock());
    // Stops the worker (a reconnect that runs finishes first), disconnects
    // without planning a reconnect, waits for the disconnect, unregisters
    // from the state machine and stops running certificate detections.
    ~VpnEngine() override;

    // The engine module's lock (re-entrant).
    static cell::GmMutex& globalGmMutex();

    // --- VpnClientWorker --------------------------------------------------------------
    // Clears the persistent flag and applies persistent.cfg again. A
    // persistent connect that waits for its certificate's answer keeps its
    // flag unless the file ends it; one the file names is left to its answer,
    // and the file applied only once it is answered or has ended (0).
    int ReloadConfig() override;
    int GetServerCertificate(crypto::X509Ptr& out, uint32_t vpnId, VpnClientCtrl* sender) override;
    int AcceptCertificate(uint32_t vpnId, int allow, VpnClientCtrl* sender) override;
    // Always 0.
    int GetStatus(VpnStatus& out, VpnClientCtrl* sender) override;
    // One read of the state machine for all of them.
    void GetStatuses(std::span<VpnClientCtrl* const> clients, std::span<VpnStatus> views) override;
    int Disconnect(uint32_t vpnId, bool persistent) override;
    int Connect(uint32_t& vpnId, const std::string& server, uint16_t port, const std::string& user,
                const std::string& password, bool persistent, VpnClientCtrl* sender) override;
    int DetectRemoteCertificate(DetectContextHolder& holder, const std::string& server, uint16_t port) override;
    int GetDetectedRemoteCertificate(DetectionInfo& info, crypto::X509Ptr& certificate,
                                     const DetectContextHolder& holder) override;
    // Always 0: the adapter driver's version text (else "Unknown") and "6.6.0.5729".
    int GetVersion(std::string& driverVersion, std::string& serviceVersion) override;
    // Clears the owner when it is `client`.
    void forgetClient(const VpnClientCtrl* client) override;

    // --- VCWMux -----------------------------------------------------------------------------
    VpnClientCtrl* GetOwner(uint32_t& vpnId) override;
    void ChangeOwner(VpnClientCtrl* newOwner, uint32_t vpnId) override;
    int ConnectUnprivileged(uint32_t& vpnId, const std::string& server, uint16_t port, const std::string& user,
                            const std::string& password, bool persistent, VpnClientCtrl* sender) override;
    bool detectionRunning(const DetectContextHolder& context) override;

    // --- from the state machine (its lock held; onRemoteCertificateRead without it) ------
    void statusChanged(std::optional<bool> safeLan, int state) override;
    int CheckCertificate(X509* certificate) override;
    void statusPending() override;
    void onRemoteCertificateRead(int error, void* context, X509* certificate) override;

    // --- from the worker ----------------------------------------------------------------------
    // Reconnects with the current parameters, vpnId and owner unless `plan`
    // was cancelled or the state machine is neither disconnected nor in error.
    // The machine's persistent connection is dialled as persistent.cfg holds
    // it then, without an owner.
    void reconnect(uint64_t plan);

    // Makes the worker look at the clock again (tests move a FakeClock).
    void wakeWorkerForTest() { worker_->wakeForTest(); }
    // The planned reconnect's time in clock seconds, if one is planned.
    std::optional<int64_t> plannedReconnect() const { return worker_->plannedTime(); }

private:
    using PersistentConn = VpnConfig::PersistentConn;

    // `logCaller`: whose lines the tunnel's are (utils::logCaller()); kept
    // for its reconnects.
    int connectInternal(const std::string& server, uint16_t port, const std::string& password, VpnClientCtrl* owner,
                        bool persistent, const std::string& user, std::optional<int64_t> logCaller);
    int startDisconnect();
    // Whether a persistent connect waits for its certificate's answer, which
    // takes persistent.cfg over. Locked.
    bool flaggedConnectWaits() const;
    // A reload that such a connect postponed, once it no longer waits;
    // whether it ran. Locked.
    bool applyPostponedReload();
    // False after a failure (logged unless a missing file is to stay silent,
    // or `quiet`); `loaded` empty when the file holds no persistent connection.
    bool loadPersistent(bool reportMissing, std::optional<PersistentConn>& loaded, bool quiet = false);
    // Whether `loaded` is the current connection: user, password, server,
    // port and the fingerprint of the certificate the tunnel got. Locked.
    bool isCurrentConnection(const PersistentConn& loaded);
    // Whether `loaded` is the connect under way: as isCurrentConnection,
    // the fingerprint only once the certificate came. Locked.
    bool namesCurrentAttempt(const PersistentConn& loaded);
    // Whether persistent.cfg as it is now holds an active connection that is
    // the current one. Locked.
    bool fileNamesCurrentConnection();
    // The current tunnel, a user's until now, is the machine's connection:
    // its lines are the service's own from here on, its reconnects too,
    // unless machinesOwnFor() keeps it its user's. Locked.
    void becomeMachines();
    // Whether a tunnel of `uid`'s connect may be the service's own now, as
    // the machine's connection `digest` (machineDigest()); counted when so.
    // Locked.
    bool machinesOwnFor(int64_t uid, const std::string& digest);
    // Whether a user's dial of the machine's connection `machine` is to wait:
    // it failed and the service's own redial is not due yet (logged). Locked.
    bool machinesRedialWaits(const PersistentConn& machine);
    // machineDigest() of the current connection. Locked.
    std::string currentDigest();
    int applyPersistentConfig(bool reportMissing);
    // Takes over `loaded` (an empty connection for a file without one).
    int applyPersistent(const PersistentConn& loaded);
    // Connect's refusals: 0 when `sender` may connect now. Locked.
    int connectRefused(bool persistent, const VpnClientCtrl* sender) const;
    void setPersistentCopy(const PersistentConn& loaded);
    void setOwner(VpnClientCtrl* owner);
    // Whether `vpnId` is the current one and `sender` the owner; else the
    // refusal's debug line naming `operation`. Locked.
    bool isCurrentOwner(const char* operation, uint32_t vpnId, const VpnClientCtrl* sender) const;
    uint32_t nowSince1970() const;
    void stopCertificateGetters();

    VpnConfig& config_;
    VpnFSM& fsm_;
    const utils::Clock& clock_;
    // Wall seconds and clock milliseconds at construction: connectedSince
    // moves with the clock.
    const int64_t wallAnchor_;
    const uint64_t clockAnchorMs_;

    // Guarded by globalGmMutex().
    VpnClientCtrl* owner_ = nullptr;  // never dereferenced; cleared by forgetClient
    std::string ownerUser_;
    // The tunnel of a user's connect logs as that user's, so that his
    // repeated connects stay within his share of the logs; root's and the
    // machine's tunnels are the service's own, never held back, also a
    // user's once persistent.cfg names it, as often as machinesOwnFor()
    // allows. Locked.
    std::optional<int64_t> tunnelLogCaller_;
    // The current tunnel stays its user's: machinesOwnFor() said no to it.
    bool keptUsers_ = false;
    // Each uid whose connect made a tunnel the service's own less than the
    // reconnect delay after an error ago; a bounded table.
    struct MachinesOwn {
        uint64_t sinceMs = 0;  // clock milliseconds of that connect
        std::string digest;    // the connection it was, as saved
        bool resaved = false;  // one more counted since: another connection saved
    };
    std::map<int64_t, MachinesOwn> machinesOwnSince_;
    PersistentConn persistentCopy_;
    std::string server_, user_, password_;
    uint16_t port_ = 0;  // network byte order

    // Read by the state machine's callbacks and the worker without the engine lock.
    std::atomic<uint32_t> vpnId_{0};
    std::atomic<bool> safeLan_{false};
    std::atomic<uint32_t> connectedSince_{0};
    std::atomic<bool> persistentFlag_{false};
    std::atomic<bool> wasConnected_{false};
    std::atomic<bool> persistentActive_{false};  // persistentCopy_.active
    // A reload came while a persistent connect waited for its answer: it is
    // applied when that attempt is answered or ends.
    std::atomic<bool> reloadPostponed_{false};

    std::mutex certMu_;  // guards the two below; taken after the state machine's lock, before the worker's
    std::string serverFingerprint_;
    std::string persistentFingerprint_;  // persistentCopy_.fingerprint

    struct RunningGetter {
        std::shared_ptr<vpn::CertificateGetter> getter;
        std::weak_ptr<DetectCertificateContext> context;  // the one it fills
    };
    std::mutex gettersMu_;  // guards getters_; a leaf lock
    std::vector<RunningGetter> getters_;

    std::unique_ptr<ReconnectWorker> worker_;
};

}  // namespace vantrel::tvxsvc
