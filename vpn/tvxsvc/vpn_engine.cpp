#include "tvxsvc/vpn_engine.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "crypto/stream_digest.h"
#include "crypto/wipe.h"
#include "libvpn/certificate_getter.h"
#include "libvpn/ssl_helper.h"
#include "libvpn/status_codes.h"
#include "libvpn/vvpn_calls.h"
#include "utils/assert_held.h"
#include "utils/log_ration.h"
#include "vpncmgr/service_log.h"

namespace vantrel::tvxsvc {
namespace {

using vpncmgr::kConfigMissing;
using vpncmgr::kVpnErrorReconnect;
using vpncmgr::logDebug;
using vpncmgr::logError;
using vpncmgr::vpnStateName;
using enum vpncmgr::LogCategory;

constexpr int kReconnectAfterErrorSeconds = 30;
// Uids VpnEngine::machinesOwnFor() follows at once. Each connects as
// itself, so only as many users' connects within the delay fill it; the
// next then stays its user's.
constexpr std::size_t kMaxMachinesOwnUids = 256;

uint32_t nextVpnId() {
    static std::atomic<uint32_t> counter{0};
    return ++counter;
}

// Fingerprints are hex pairs; a reader may have stored them in either case.
bool sameFingerprint(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

void copyText(char* out, std::size_t size, const std::string& text) {
    const std::size_t n = std::min(text.size(), size - 1);
    text.copy(out, n);
    out[n] = '\0';
}

bool validPort(int32_t port) { return port >= 1 && port <= 65535; }

// The machine's connection as an administrator saved it, as a digest: what
// tells a connection saved anew from the one a uid's connect counted with,
// without keeping its password.
std::string machineDigest(const std::string& server, int32_t port, const std::string& user, const std::string& password,
                          const std::string& fingerprint) {
    // Each text behind its length, so that no two connections run together.
    crypto::StreamDigest digest(EVP_sha256());
    for (const std::string* field : {&server, &user, &password}) digest << field->size() << ':' << *field;
    digest << port << ':';
    for (const char ch : fingerprint) digest << static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return digest.digest();
}

}  // namespace

cell::GmMutex& VpnEngine::globalGmMutex() {
    // Created on first use (during start-up, before other threads), destroyed at exit.
    static cell::GmMutex mutex;
    return mutex;
}

VpnEngine::VpnEngine(VpnConfig& config, VpnFSM& fsm, const utils::Clock& clock)
    : config_(config),
      fsm_(fsm),
      clock_(clock),
      wallAnchor_(static_cast<int64_t>(std::time(nullptr))),
      clockAnchorMs_(clock.nowMs()) {
    globalGmMutex();
    worker_ = std::make_unique<ReconnectWorker>(
        clock, ReconnectWorker::Jobs{[this] { notify(); }, [this](uint64_t plan) { reconnect(plan); }});
    fsm_.setEngine(this);
    applyPersistentConfig(false);
}

VpnEngine::~VpnEngine() {
    // First the worker, so that no reconnect starts behind the disconnect
    // below and none runs once the state machine goes.
    worker_->stop();
    bool started = false;
    {
        cell::WriteGuard hold(globalGmMutex());
        // Inactive, so that the disconnect plans no reconnect.
        persistentCopy_.active = false;
        persistentActive_ = false;
        started = startDisconnect() == 0;
    }
    while (started && fsm_.GetStatus(nullptr) == kVpnDisconnecting) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Before unregistering: a detection that ends reports through the state
    // machine to this engine, which frees what it was given.
    stopCertificateGetters();
    fsm_.setEngine(nullptr);
    cell::WriteGuard hold(globalGmMutex());
    crypto::wipe(password_);
}

uint32_t VpnEngine::nowSince1970() const {
    const int64_t elapsed = static_cast<int64_t>((clock_.nowMs() - clockAnchorMs_) / 1000);
    return static_cast<uint32_t>(wallAnchor_ + elapsed);
}

void VpnEngine::setOwner(VpnClientCtrl* owner) {
    owner_ = owner;
    ownerUser_ = owner ? owner->userName() : std::string();
}

void VpnEngine::setPersistentCopy(const PersistentConn& loaded) {
    persistentCopy_ = loaded;
    persistentActive_ = loaded.active;
    std::lock_guard lock(certMu_);
    persistentFingerprint_ = loaded.fingerprint;
}

bool VpnEngine::isCurrentOwner(const char* operation, uint32_t vpnId, const VpnClientCtrl* sender) const {
    utils::assertHeld(globalGmMutex());
    if (vpnId != vpnId_) {
        logDebug(kLogEngine, "%s call with different vpn ID (sended: %u, current: %u).", operation, vpnId,
                 vpnId_.load());
        return false;
    }
    if (!sender || sender != owner_) {
        logDebug(kLogEngine, "%s call with different owner.", operation);
        return false;
    }
    return true;
}

// --- operations -------------------------------------------------------------------------------------

bool VpnEngine::flaggedConnectWaits() const {
    utils::assertHeld(globalGmMutex());
    const int state = fsm_.GetStatus(nullptr);
    return persistentFlag_ && (state == kVpnConnecting || state == kVpnCheckingCertificate);
}

bool VpnEngine::applyPostponedReload() {
    utils::assertHeld(globalGmMutex());
    // The answer yes applied the file and cleared it.
    if (!reloadPostponed_ || flaggedConnectWaits()) return false;
    persistentFlag_ = false;
    applyPersistentConfig(true);
    return true;
}

int VpnEngine::ReloadConfig() {
    cell::WriteGuard hold(globalGmMutex());
    const uint32_t id = vpnId_;
    const bool waits = flaggedConnectWaits();
    if (!waits) persistentFlag_ = false;
    logDebug(kLogEngine, "Reading configuration.");
    std::optional<PersistentConn> file;
    if (!loadPersistent(true, file)) return 1;
    if (waits && file && file->active && namesCurrentAttempt(*file)) {
        // Any user may reload. Saved as the machine's, a persistent connect
        // is taken over by its answer (AcceptCertificate), so that its owner
        // can still give it: the administrator's save and the answer decide.
        crypto::wipe(file->password);
        logDebug(kLogEngine, "Reading configuration postponed: a persistent connect waits for its certificate.");
        reloadPostponed_ = true;
        // It may have ended meanwhile, before its end looked for a postponed reload.
        applyPostponedReload();
        return 0;
    }
    persistentFlag_ = false;
    reloadPostponed_ = false;
    const int result = applyPersistent(file ? *file : PersistentConn{});
    if (file) crypto::wipe(file->password);
    if (waits) {
        // A file that left the attempt as it was leaves it its flag. Under the
        // state machine's lock: its end clears the flag with it held.
        cell::WriteGuard fsmHold(VpnFSM::globalGmMutex());
        const int state = fsm_.GetStatus(nullptr);
        if (vpnId_ == id && (state == kVpnConnecting || state == kVpnCheckingCertificate)) persistentFlag_ = true;
    }
    return result;
}

int VpnEngine::GetServerCertificate(crypto::X509Ptr& out, uint32_t vpnId, VpnClientCtrl* sender) {
    cell::WriteGuard hold(globalGmMutex());
    if (!isCurrentOwner("GetServerCertificate", vpnId, sender)) return 1;
    if (!fsm_.GetCertificate(&out)) {
        logDebug(kLogEngine, "GetServerCertificate call failed. Unable to load certificate");
        return 1;
    }
    return 0;
}

int VpnEngine::AcceptCertificate(uint32_t vpnId, int allow, VpnClientCtrl* sender) {
    cell::WriteGuard hold(globalGmMutex());
    if (!isCurrentOwner("AcceptCertificate", vpnId, sender)) return 1;
    // An administrator has saved this very connection as the machine's
    // (persistent.cfg names it): what the tunnel does from the answer on is
    // the service's own.
    if (allow == 1 && persistentFlag_ && tunnelLogCaller_ && fsm_.GetStatus(nullptr) == kVpnCheckingCertificate &&
        fileNamesCurrentConnection()) {
        becomeMachines();
    }
    // Read before the answer: the tunnel goes on at once, and a login that
    // fails before this call goes on clears the flag.
    const bool switchOn = allow == 1 && persistentFlag_;
    if (!fsm_.AcceptCertificate(allow)) return 1;
    if (switchOn) {
        // The client has just saved persistent.cfg with this server's
        // fingerprint; taking it over may fail (and says why in the error
        // log), but the answer itself went through. Not taken over, the
        // status no longer calls it persistent: so the user learns it.
        applyPersistentConfig(true);
        if (!persistentActive_) {
            persistentFlag_ = false;
        } else if (int error = 0; fsm_.GetStatus(&error) == kVpnError) {
            // The login failed before: the machine's connection now, tried
            // again as after any of its errors.
            worker_->markStatusPending();
            worker_->planReconnect(error != 0 ? kReconnectAfterErrorSeconds : 0);
        }
        return 0;
    }
    persistentFlag_ = false;
    return 0;
}

int VpnEngine::GetStatus(VpnStatus& out, VpnClientCtrl* sender) {
    VpnClientCtrl* const clients[] = {sender};
    GetStatuses(clients, std::span(&out, 1));
    return 0;
}

void VpnEngine::GetStatuses(std::span<VpnClientCtrl* const> clients, std::span<VpnStatus> views) {
    // The state machine changes on the tunnel's threads under its own lock:
    // read once, so that every client's view is of the same moment.
    cell::WriteGuard hold(globalGmMutex());
    VpnStatus common{};
    int error = 0;
    int state = fsm_.GetStatus(&error);
    common.error = error;
    const bool active = persistentActive_;
    if (state == kVpnError && (wasConnected_ || active)) state = kVpnErrorReconnect;
    common.state = state;
    if (!active && state == kVpnError && error == vpn::VPNERR_CERTIFICATE_DENIED) common.state = kVpnDisconnected;
    common.vpnId = vpnId_;
    common.persistent = active || persistentFlag_;
    copyText(common.server, sizeof common.server, server_);
    copyText(common.user, sizeof common.user, user_);
    common.port = port_;
    common.safeLan = safeLan_;
    const uint32_t connectedSince = connectedSince_.load();
    for (std::size_t i = 0; i < clients.size() && i < views.size(); ++i) {
        VpnClientCtrl* const sender = clients[i];
        VpnStatus& out = views[i];
        out = common;
        const bool isOwner = sender && sender == owner_;
        out.isOwner = isOwner;
        out.sameUser = owner_ && sender && sender->userName() == ownerUser_;
        if (!isOwner) {
            if (out.state == kVpnCheckingCertificate) out.state = kVpnConnecting;
            if (out.state == kVpnError) out.state = kVpnDisconnected;
        }
        out.connectedSince = out.state == kVpnConnected ? connectedSince : 0;
    }
}

int VpnEngine::Disconnect(uint32_t vpnId, bool persistent) {
    cell::WriteGuard hold(globalGmMutex());
    if (persistentActive_ && !persistent) {
        logDebug(kLogEngine, "Disconnect cannot be executed - VPN is persistent and persistent flag was not set.");
        return 1;
    }
    // Before the persistent copy changes: a stale caller changes nothing.
    if (vpnId != vpnId_) {
        logDebug(kLogEngine, "Disconnect call with different vpn ID (sended: %u, current: %u).", vpnId, vpnId_.load());
        return 1;
    }
    if (persistentActive_) {
        std::optional<PersistentConn> loaded;
        if (!loadPersistent(true, loaded) || !loaded) return 1;
        if (loaded->active) {
            logDebug(kLogEngine,
                     "Disconnect cannot be executed - VPN is persistent and configuration still contains active - 1.");
            return 1;
        }
        setPersistentCopy(*loaded);
    }
    return startDisconnect();
}

int VpnEngine::connectRefused(bool persistent, const VpnClientCtrl* sender) const {
    utils::assertHeld(globalGmMutex());
    if (!sender || !sender->ownerEligible()) {
        logDebug(kLogEngine, "Connect cannot be executed - Sender is not owner eligible.");
        return 1;
    }
    const int state = fsm_.GetStatus(nullptr);
    if (state != kVpnDisconnected && state != kVpnError) {
        logDebug(kLogEngine, "Connect cannot be executed - VPN is not disconnected nor in error state (State: %s).",
                 vpnStateName(state));
        return 1;
    }
    if (persistentActive_ && !persistent) {
        logDebug(kLogEngine, "Connect cannot be executed - VPN is persistent.");
        return 1;
    }
    return 0;
}

int VpnEngine::Connect(uint32_t& vpnId, const std::string& server, uint16_t port, const std::string& user,
                       const std::string& password, bool persistent, VpnClientCtrl* sender) {
    cell::WriteGuard hold(globalGmMutex());
    // Before the next attempt, even one that races the worker.
    applyPostponedReload();
    if (connectRefused(persistent, sender) != 0) return 1;
    if (port == 0) {
        logDebug(kLogEngine, "Connect cannot be executed - no port.");
        return 1;
    }
    vpnId_ = nextVpnId();
    wasConnected_ = false;
    // The session's peer; root's tunnels are the service's own.
    std::optional<int64_t> caller = utils::logCaller();
    if (caller == 0) caller.reset();
    const int result = connectInternal(server, port, password, sender, persistent, user, caller);
    vpnId = vpnId_;
    return result;
}

int VpnEngine::ConnectUnprivileged(uint32_t& vpnId, const std::string& server, uint16_t port, const std::string& user,
                                   const std::string& password, bool persistent, VpnClientCtrl* sender) {
    cell::WriteGuard hold(globalGmMutex());
    applyPostponedReload();
    if (!persistent) return Connect(vpnId, server, port, user, password, persistent, sender);
    // The file as it is now: root may have activated it without a reload. One
    // that cannot be read leaves the connection last taken from it.
    std::optional<PersistentConn> loaded;
    std::optional<PersistentConn> machine;
    bool switchedOff = false;
    if (loadPersistent(false, loaded)) {
        switchedOff = !loaded || !loaded->active;
        if (!switchedOff && validPort(loaded->port)) machine = loaded;
    }
    if (!machine && !switchedOff && persistentActive_) machine = persistentCopy_;
    // No machine connection to protect: the caller sets one up, for an
    // administrator to save.
    if (!machine) return Connect(vpnId, server, port, user, password, persistent, sender);
    if (machine->server != server || machine->port != ntohs(port) || machine->username != user) {
        logDebug(kLogEngine, "Connect cannot be executed - the persistent connection is the machine's.");
        return 1;
    }
    if (connectRefused(persistent, sender) != 0) return 1;
    std::optional<int64_t> caller = utils::logCaller();
    if (caller != 0 && machinesRedialWaits(*machine)) return 1;
    setPersistentCopy(*machine);
    vpnId_ = nextVpnId();
    wasConnected_ = false;
    // Root's dial is the service's own; a user's too, unless his connects
    // made one so lately (machinesOwnFor).
    if (caller == 0 ||
        (caller && machinesOwnFor(*caller, machineDigest(machine->server, machine->port, machine->username,
                                                         machine->password, machine->fingerprint)))) {
        caller.reset();
    }
    // Not as persistent: the certificate is checked against the file's
    // fingerprint, never put to the caller.
    const int result = connectInternal(machine->server, htons(static_cast<uint16_t>(machine->port)), machine->password,
                                       nullptr, false, machine->username, caller);
    keptUsers_ = caller.has_value();
    crypto::wipe(machine->password);
    if (loaded) crypto::wipe(loaded->password);
    vpnId = vpnId_;
    return result;
}

bool VpnEngine::machinesRedialWaits(const PersistentConn& machine) {
    utils::assertHeld(globalGmMutex());
    // The service redials its connection after a failed login no sooner than
    // the reconnect delay; each dial is a login with the machine's
    // credentials, which its server may count towards a lockout. A user's
    // dial of that very connection waits as long (any user's: the server
    // sees one account). One saved anew since may be tried at once.
    const std::optional<int64_t> planned = worker_->plannedTime();
    const int64_t now = static_cast<int64_t>(clock_.nowMs() / 1000);
    if (!planned || *planned <= now || !persistentActive_ || fsm_.GetStatus(nullptr) != kVpnError ||
        !VpnConfig::equalConnections(machine, persistentCopy_)) {
        return false;
    }
    logDebug(kLogEngine,
             "Connect cannot be executed - the machine's persistent connection failed; the service dials it again "
             "in %lld s.",
             static_cast<long long>(*planned - now));
    return true;
}

int VpnEngine::connectInternal(const std::string& server, uint16_t port, const std::string& password,
                               VpnClientCtrl* owner, bool persistent, const std::string& user,
                               std::optional<int64_t> logCaller) {
    worker_->cancelReconnect();
    {
        std::lock_guard lock(certMu_);
        serverFingerprint_.clear();
    }
    // Copies first: a reconnect passes the fields themselves.
    std::string newServer = server, newUser = user, newPassword = password;
    server_ = std::move(newServer);
    user_ = std::move(newUser);
    crypto::wipe(password_);
    password_ = std::move(newPassword);
    persistentFlag_ = persistent;
    port_ = port;
    const uint32_t id = vpnId_;
    {
        // What was tried: told even past the caller's share of the logs.
        const utils::LogOutcomeScope outcome;
        logDebug(kLogEngine, "Connect(User: %s, Server %s:%d, %sid[%04u]).", user_.c_str(), server_.c_str(),
                 ntohs(port_), persistent ? "persistent, " : "", id);
    }
    tunnelLogCaller_ = logCaller;
    keptUsers_ = false;
    bool connected = false;
    {
        const utils::LogCallerScope scope(logCaller, true);
        connected = fsm_.Connect(server_, port_, user_, password_, static_cast<uint16_t>(id));
    }
    if (connected) {
        setOwner(owner);
        worker_->markStatusPending();
        return 0;
    }
    int error = 0;
    fsm_.GetStatus(&error);
    const utils::LogOutcomeScope outcome;
    logDebug(kLogEngine, "Connect call failed (%d).", error);
    return 1;
}

bool VpnEngine::isCurrentConnection(const PersistentConn& loaded) {
    std::string current;
    {
        std::lock_guard lock(certMu_);
        current = serverFingerprint_;
    }
    return user_ == loaded.username && password_ == loaded.password && server_ == loaded.server &&
           port_ == htons(static_cast<uint16_t>(loaded.port)) && sameFingerprint(current, loaded.fingerprint);
}

bool VpnEngine::namesCurrentAttempt(const PersistentConn& loaded) {
    std::string current;
    {
        std::lock_guard lock(certMu_);
        current = serverFingerprint_;
    }
    // Before the certificate came the fingerprint is not known yet.
    return user_ == loaded.username && password_ == loaded.password && server_ == loaded.server &&
           port_ == htons(static_cast<uint16_t>(loaded.port)) &&
           (current.empty() || sameFingerprint(current, loaded.fingerprint));
}

bool VpnEngine::fileNamesCurrentConnection() {
    std::optional<PersistentConn> file;
    // Quiet: the take-over that follows says what fails.
    if (!loadPersistent(false, file, true) || !file) return false;
    const bool names = file->active && validPort(file->port) && isCurrentConnection(*file);
    crypto::wipe(file->password);
    return names;
}

std::string VpnEngine::currentDigest() {
    std::string fingerprint;
    {
        std::lock_guard lock(certMu_);
        fingerprint = serverFingerprint_;
    }
    return machineDigest(server_, ntohs(port_), user_, password_, fingerprint);
}

void VpnEngine::becomeMachines() {
    if (!tunnelLogCaller_ || keptUsers_) return;
    if (!machinesOwnFor(*tunnelLogCaller_, currentDigest())) {
        keptUsers_ = true;
        return;
    }
    logDebug(kLogEngine, "The connection is the machine's persistent connection now (it was uid %lld's).",
             static_cast<long long>(*tunnelLogCaller_));
    tunnelLogCaller_.reset();
    fsm_.setTunnelLogCaller(std::nullopt);
}

// The machine's connection is the service's own, never held back. A user
// may dial it too (or have his flagged connect saved as it), as often as he
// calls while it is down, against a server that fails each time. So a uid's
// connects make at most one tunnel the service's own within the delay the
// service itself waits before it redials after an error; the ones that
// follow within it log as his, in his share, like any connect of his. That
// keeps the first one whole, which is how a tray switches the connection on,
// and a loop adds no more unheld tunnels per uid than the service's own
// redials, which are not counted here.
// An administrator who saves another connection within that time (a
// password mistyped, switched off and on again) starts it as the service's
// own too, once: the save needs polkit, but polkit keeps an administrator's
// yes for a while, in which the user may save what he likes.
bool VpnEngine::machinesOwnFor(int64_t uid, const std::string& digest) {
    utils::assertHeld(globalGmMutex());
    const uint64_t now = clock_.nowMs();
    constexpr uint64_t kWindowMs = kReconnectAfterErrorSeconds * 1000ULL;
    std::erase_if(machinesOwnSince_, [&](const auto& entry) { return now - entry.second.sinceMs >= kWindowMs; });
    const auto counted = machinesOwnSince_.find(uid);
    if (counted != machinesOwnSince_.end() && !counted->second.resaved && counted->second.digest != digest) {
        logDebug(kLogEngine, "The machine's persistent connection was saved anew since uid %lld's last connect.",
                 static_cast<long long>(uid));
        counted->second.digest = digest;
        counted->second.resaved = true;
        return true;
    }
    if (counted != machinesOwnSince_.end() || machinesOwnSince_.size() >= kMaxMachinesOwnUids) {
        logDebug(kLogEngine,
                 "The machine's persistent connection logs as uid %lld's: connects made it the service's own "
                 "less than %d s ago.",
                 static_cast<long long>(uid), kReconnectAfterErrorSeconds);
        return false;
    }
    machinesOwnSince_.emplace(uid, MachinesOwn{now, digest, false});
    return true;
}

int VpnEngine::startDisconnect() {
    cell::WriteGuard hold(VpnFSM::globalGmMutex());
    wasConnected_ = false;
    worker_->cancelReconnect();
    if (fsm_.Disconnect()) return 0;
    logDebug(kLogEngine, "Disconnect call failed. Cannot create disconnect thread.");
    return 1;
}

bool VpnEngine::loadPersistent(bool reportMissing, std::optional<PersistentConn>& loaded, bool quiet) {
    // A fresh model entry: the reader replaces it only when the file holds
    // a persistent connection.
    config_.setPersistentConn(std::make_unique<PersistentConn>());
    const PersistentConn* empty = &config_.persistentConn();
    if (!config_.loadPersistent()) {
        if (!quiet && (reportMissing || config_.errorCode() != kConfigMissing)) {
            logError("engine", "Failed to load persistent config: %s (%d).", config_.errorText().c_str(),
                     static_cast<int>(config_.errorCode()));
        }
        return false;
    }
    loaded.reset();
    if (&config_.persistentConn() != empty) loaded = config_.persistentConn();
    return true;
}

int VpnEngine::applyPersistentConfig(bool reportMissing) {
    cell::WriteGuard hold(globalGmMutex());
    logDebug(kLogEngine, "Reading configuration.");
    reloadPostponed_ = false;
    std::optional<PersistentConn> file;
    if (!loadPersistent(reportMissing, file)) return 1;
    if (!file) return applyPersistent(PersistentConn{});
    const int result = applyPersistent(*file);
    crypto::wipe(file->password);
    return result;
}

int VpnEngine::applyPersistent(const PersistentConn& loaded) {
    if (VpnConfig::equalConnections(loaded, persistentCopy_) && !persistentFlag_) return 0;
    if (loaded.active && !validPort(loaded.port)) {
        // A file without a usable port: nothing is dialled and nothing taken over.
        logError("engine", "Persistent config has no valid port (%d).", static_cast<int>(loaded.port));
        return 1;
    }
    logDebug(kLogEngine, "Persistent config changed (%s).", loaded.active ? "enabled" : "disabled");
    const bool wasActive = persistentCopy_.active;
    setPersistentCopy(loaded);
    if (loaded.active) {
        const uint16_t port = htons(static_cast<uint16_t>(loaded.port));
        if (fsm_.GetStatus(nullptr) == kVpnDisconnected) {
            vpnId_ = nextVpnId();
            wasConnected_ = false;
            return connectInternal(loaded.server, port, loaded.password, nullptr, false, loaded.username, std::nullopt);
        }
        setOwner(nullptr);
        if (isCurrentConnection(loaded)) {
            logDebug(kLogEngine, "Persistent config equals to current connection.");
            becomeMachines();
            return 0;
        }
        logDebug(kLogEngine, "Persistent config differs from current connection - Disconnect will be called.");
        // Another connection from here on: the id of the one it replaces
        // would make a client take it for that one.
        vpnId_ = nextVpnId();
        server_ = loaded.server;
        user_ = loaded.username;
        crypto::wipe(password_);
        password_ = loaded.password;
        port_ = port;
    } else if (!wasActive && !persistentFlag_) {
        return 0;
    }
    return startDisconnect();
}

void VpnEngine::reconnect(uint64_t plan) {
    cell::WriteGuard hold(globalGmMutex());
    // A connect or disconnect since the plan fell due cancelled it.
    if (!worker_->planStillDue(plan)) return;
    if (applyPostponedReload()) {
        // What it dialled or disconnected cancelled this plan; a reconnect
        // the plan also stood for goes on.
        if (!worker_->planStillDue(plan) || !(wasConnected_ || persistentActive_)) return;
    }
    const int state = fsm_.GetStatus(nullptr);
    if (state != kVpnDisconnected && state != kVpnError) {
        logDebug(kLogEngine, "Cannot reconnect - VPN not Disconnected nor in Error state (State: %s).",
                 vpnStateName(state));
        return;
    }
    if (!persistentActive_) {
        connectInternal(server_, port_, password_, owner_, false, user_, tunnelLogCaller_);
        return;
    }
    // The machine's connection: persistent.cfg as it is now, never what a
    // client once gave (a password of its own would be retried for good).
    std::optional<PersistentConn> file;
    if (loadPersistent(true, file)) {
        PersistentConn loaded = file ? *file : PersistentConn{};
        if (file) crypto::wipe(file->password);
        if (!loaded.active) {
            // Switched off: disconnected, as a reload does.
            applyPersistent(loaded);
        } else if (!validPort(loaded.port)) {
            logError("engine", "Persistent config has no valid port (%d).", static_cast<int>(loaded.port));
        } else if (!VpnConfig::equalConnections(loaded, persistentCopy_)) {
            logDebug(kLogEngine, "Persistent config changed (enabled).");
            setPersistentCopy(loaded);
        }
        crypto::wipe(loaded.password);
        if (!persistentActive_) return;
    }
    // Another server or user than the connection that failed (an
    // administrator's flagged connect, a file saved anew) is another
    // connection, with an id of its own.
    if (persistentCopy_.server != server_ || htons(static_cast<uint16_t>(persistentCopy_.port)) != port_ ||
        persistentCopy_.username != user_) {
        vpnId_ = nextVpnId();
    }
    // An unreadable file leaves the connection last taken from it.
    connectInternal(persistentCopy_.server, htons(static_cast<uint16_t>(persistentCopy_.port)),
                    persistentCopy_.password, nullptr, false, persistentCopy_.username, std::nullopt);
}

int VpnEngine::GetVersion(std::string& driverVersion, std::string& serviceVersion) {
    driverVersion = vpn::vpnAdapterVersion().value_or("Unknown");
    char text[128];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", 6, 6, 0, 5729);
    serviceVersion = text;
    return 0;
}

void VpnEngine::forgetClient(const VpnClientCtrl* client) {
    cell::WriteGuard hold(globalGmMutex());
    if (owner_ == client) setOwner(nullptr);
}

VpnClientCtrl* VpnEngine::GetOwner(uint32_t& vpnId) {
    cell::WriteGuard hold(globalGmMutex());
    vpnId = vpnId_;
    return owner_;
}

void VpnEngine::ChangeOwner(VpnClientCtrl* newOwner, uint32_t vpnId) {
    cell::WriteGuard hold(globalGmMutex());
    if (persistentActive_) {
        logDebug(kLogEngine, "Cannot change owner. VPN is persistent.");
        return;
    }
    if (vpnId != vpnId_) {
        logDebug(kLogEngine, "Cannot change owner. VPN ID is incorrect.");
        return;
    }
    setOwner(newOwner);
    worker_->markStatusPending();
}

// --- from the state machine ------------------------------------------------------------------------

void VpnEngine::statusChanged(std::optional<bool> safeLan, int state) {
    utils::assertHeld(VpnFSM::globalGmMutex());
    if (safeLan) {
        safeLan_ = *safeLan;
        worker_->markStatusPending();
        return;
    }
    bool reconnectState = false;
    int error = 0;
    if (state == kVpnDisconnected) persistentFlag_ = false;
    if (state == kVpnConnected) {
        wasConnected_ = true;
        connectedSince_ = nowSince1970();
    }
    if (state == kVpnError) {
        fsm_.GetStatus(&error);
        reconnectState = wasConnected_ || persistentActive_;
        persistentFlag_ = false;
    }
    worker_->markStatusPending();
    if (reloadPostponed_ && !reconnectState && !persistentActive_ &&
        (state == kVpnDisconnected || state == kVpnError)) {
        worker_->planReconnect(0);
    }
    if (reconnectState) worker_->planReconnect(error != 0 ? kReconnectAfterErrorSeconds : 0);
    if (persistentActive_ && state == kVpnDisconnected) worker_->planReconnect(0);
}

int VpnEngine::CheckCertificate(X509* certificate) {
    utils::assertHeld(VpnFSM::globalGmMutex());
    const bool active = persistentActive_;
    const bool flag = persistentFlag_;
    if (!active && !flag) return 2;
    std::string fingerprint;
    const int error = certificate ? vpn::getCertificateFingerprint(certificate, fingerprint) : 215;
    if (error != 0) {
        logDebug(kLogEngine, "CheckCertificate - unable to get certificate fingerprint (error %d).", error);
        return 0;
    }
    std::lock_guard lock(certMu_);
    serverFingerprint_ = fingerprint;
    if (active && !flag) {
        if (sameFingerprint(serverFingerprint_, persistentFingerprint_)) return 1;
        logDebug(kLogEngine, "CheckCertificate - remote endpoint's certificate fingerprint does not match.");
        return 0;
    }
    return 2;
}

void VpnEngine::statusPending() {
    utils::assertHeld(VpnFSM::globalGmMutex());
    worker_->markStatusPending();
}

// --- remote certificate detection ----------------------------------------------------------------

int VpnEngine::DetectRemoteCertificate(DetectContextHolder& holder, const std::string& server, uint16_t port) {
    cell::WriteGuard hold(globalGmMutex());
    logDebug(kLogEngine, "DetectRemoteCertificate call.");
    std::shared_ptr<vpn::CertificateGetter> getter;
    {
        std::lock_guard lock(gettersMu_);
        // Finished ones go; their callback has run. Each one's destructor
        // joins its thread.
        std::erase_if(getters_, [](const RunningGetter& g) { return !g.getter->isRunning(); });
        if (getters_.size() >= kMaxCertificateGetters) {
            logDebug(kLogEngine, "DetectRemoteCertificate refused: %zu detections run.", getters_.size());
            return 1;
        }
        holder = std::make_shared<DetectCertificateContext>(server, port);
        getter = std::make_shared<vpn::CertificateGetter>();
        getters_.push_back(RunningGetter{getter, holder});
    }
    // The detection's own reference, handed through the tunnel's callback
    // context and taken back by onRemoteCertificateRead.
    auto copy = std::make_unique<DetectContextHolder>(holder);
    const int code = getter->start(server, port, copy.get());
    if (code != 0) {
        logDebug(kLogEngine, "Getting certificate call failed (%d).", code);
        return 1;
    }
    (void)copy.release();
    return 0;
}

void VpnEngine::onRemoteCertificateRead(int error, void* context, X509* certificate) {
    std::unique_ptr<DetectContextHolder> copy(static_cast<DetectContextHolder*>(context));
    if (error != 0) {
        logDebug(kLogEngine, "Callback RemoteEndpointCertificateRead called from libVpn(Fail: %d).", error);
        certificate = nullptr;
    } else {
        logDebug(kLogEngine, "Callback RemoteEndpointCertificateRead called from libVpn(Loaded).");
    }
    if (copy && *copy) (*copy)->setResult(certificate, error);
}

int VpnEngine::GetDetectedRemoteCertificate(DetectionInfo& info, crypto::X509Ptr& certificate,
                                            const DetectContextHolder& holder) {
    cell::WriteGuard hold(globalGmMutex());
    logDebug(kLogEngine, "GetDetectedRemoteCertificate call.");
    certificate.reset();
    if (!holder) {
        info.state = DetectCertificateContext::kPending;
        return 0;
    }
    info.state = holder->state();
    info.error = holder->error();
    info.server = holder->server();
    info.port = holder->port();
    certificate = holder->certificate();
    return 0;
}

bool VpnEngine::detectionRunning(const DetectContextHolder& context) {
    if (!context) return false;
    std::lock_guard lock(gettersMu_);
    return std::any_of(getters_.begin(), getters_.end(),
                       [&](const RunningGetter& g) { return g.context.lock() == context && g.getter->isRunning(); });
}

void VpnEngine::stopCertificateGetters() {
    std::vector<RunningGetter> getters;
    {
        std::lock_guard lock(gettersMu_);
        getters.swap(getters_);
    }
    // Each destructor aborts its fetch and waits for the thread.
    getters.clear();
}

}  // namespace vantrel::tvxsvc
