/*
 * Drives one VPN tunnel session through connecting, certificate checking, connected, disconnecting
 * and error states, and relays the tunnel library's callbacks to an engine. registerCallbacks puts
 * static entry functions into the library's table with this object as context; they land in the
 * on* methods, while log sources go to the debug and error logs through a static table. One
 * process-wide mutex guards all state and is taken by both the public calls and the callbacks, so
 * calls into the session that report back (disconnect, certificate answer) run with it released.
 * init must succeed before Connect can start a session, and shutdown, also run by the destructor,
 * joins the disconnect thread, drops the client, closes the API and clears the entries that point
 * at this object.
 */
#include "tvxsvc/vpn_fsm.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <cstdarg>
#include <utility>

#include "libvpn/callbacks.h"
#include "libvpn/status_codes.h"
#include "utils/log_ration.h"
#include "vpncmgr/service_log.h"
#include "vpncore/pxfcommon.h"

namespace vantrel::tvxsvc {
namespace {

using vpncmgr::logDebug;
using vpncmgr::logError;
using vpncmgr::vlogDebug;
using vpncmgr::vlogError;
using enum vpncmgr::LogCategory;
using vpn::LibVpnCallbacks;

// One log entry of the tunnel's table: the debug category of its lines and
// the tag of its error lines (none: debug only).
struct Sink {
    LibVpnCallbacks::Source source;
    unsigned category;
    const char* tag;
};

// Each element's address becomes the log context, which the namespace-scope constant keeps valid
// for the whole run; every source gets a debug sink, and only those with a tag get an error sink.
constexpr Sink kSinks[] = {
    {LibVpnCallbacks::kVpnClient, kLogVpnClient, "vpnClient"},
    {LibVpnCallbacks::kVpnCipher, kLogVpnCipher, "vpnCipher"},
    {LibVpnCallbacks::kVpnSsl, kLogVpnSsl, "vpnSsl"},
    {LibVpnCallbacks::kVpnMainDriver, kLogVpnMain, "vpnMain"},
    {LibVpnCallbacks::kVpnSys, kLogVpnSys, nullptr},
    {LibVpnCallbacks::kVpnMainRoutes, kLogVpnMain, "vpnMain"},
};

// A line that says how a tunnel went: told even past its caller's share of
// the logs.
[[gnu::format(printf, 1, 2)]] void logOutcome(const char* format, ...) {
    // The scope object lives until the end of the function, so the whole line is written inside
    // it.
    const utils::LogOutcomeScope outcome;
    va_list args;
    va_start(args, format);
    vlogDebug(kLogEngine, format, args);
    va_end(args);
}

// The context is one of kSinks, set by registerCallbacks, so the debug category follows the source
// of the line.
void sinkLog(void* context, const char* format, va_list args) {
    vlogDebug(static_cast<const Sink*>(context)->category, format, args);
}

// The tag is never null here, because registerCallbacks sets this entry only for sinks that have
// one; status and detail are dropped.
void sinkError(void* context, int /*status*/, int /*detail*/, const char* format, va_list args) {
    vlogError(static_cast<const Sink*>(context)->tag, format, args);
}

// The packet core's log lines: information to the debug log, errors to the
// error log.
class VpnCoreCallbacks final : public pxfcommon::LogCallback {
public:
    // Any kind other than info, notice and error is dropped.
    void write(int kind, int /*code*/, int /*detail*/, const char* format, va_list args) override {
        switch (kind) {
            case pxfcommon::kLogInfo:
            case pxfcommon::kLogNotice: vlogDebug(kLogVpnCore, format, args); break;
            case pxfcommon::kLogError: vlogError("vpncore", format, args); break;
            default: break;
        }
    }
};

// Reported to the library through setLocalInfo; the values are fixed.
void clientVersion(uint8_t* major, uint8_t* minor, uint8_t* revision, uint16_t* build) {
    *major = 6;
    *minor = 6;
    *revision = 0;
    *build = 5729;
}

// The context is the VpnFSM that registerCallbacks passed as this; it stays valid only while
// registered, which is why shutdown clears these entries before the object goes away.
VpnFSM& fsmOf(void* context) { return *static_cast<VpnFSM*>(context); }

void statusEntry(void* context, void* /*engineContext*/, int code) { fsmOf(context).onStatusChanged(code); }

int certificateEntry(void* context, void* /*engineContext*/, X509* certificate) {
    return fsmOf(context).onCertificate(certificate);
}

// The caller's context goes through untouched, so the engine can match the answer to its request.
void remoteCertificateEntry(void* context, void* callerContext, int status, X509* certificate) {
    fsmOf(context).onRemoteCertificateRead(status, callerContext, certificate);
}

void safeLanEntry(void* context, void* /*engineContext*/, bool safeLan) { fsmOf(context).onSafeLan(safeLan); }

// Only for log lines; every state not listed, kVpnError included, prints "error".
const char* stateName(int state) {
    switch (state) {
        case kVpnConnected: return "connected";
        case kVpnDisconnecting: return "disconnecting";
        case kVpnDisconnected: return "disconnected";
        default: return "error";
    }
}

}  // namespace

cell::GmMutex& VpnFSM::globalGmMutex() {
    // Created on first use (during start-up, before other threads), destroyed at exit.
    static cell::GmMutex mutex;
    return mutex;
}

// Calling it here makes the static mutex exist before any callback or thread can need it.
VpnFSM::VpnFSM(TunnelApi& tunnel) : tunnel_(tunnel) { globalGmMutex(); }

// shutdown does nothing on a second call, so an explicit shutdown before destruction is harmless.
VpnFSM::~VpnFSM() { shutdown(); }

// --- set-up and teardown ------------------------------------------------------------

void VpnFSM::registerCallbacks() {
    LibVpnCallbacks& table = vpn::libVpnCallbacks();
    table.setStatus(&statusEntry, this);
    table.setCertificateCheck(&certificateEntry, this);
    table.setRemoteCertificate(&remoteCertificateEntry, this);
    for (const Sink& sink : kSinks) {
        // The cast only satisfies the void* context; sinkLog and sinkError only read the Sink.
        void* context = const_cast<Sink*>(&sink);
        table.setLog(sink.source, &sinkLog, context);
        if (sink.tag) table.setError(sink.source, &sinkError, context);
    }
    // The packet core keeps shared ownership of this callback; unregisterCallbacks leaves it in
    // place.
    pxfcommon::setLogCallback(std::make_shared<VpnCoreCallbacks>());
    table.setSafeLan(&safeLanEntry, this);
    table.setLocalInfo(&clientVersion);
}

void VpnFSM::unregisterCallbacks() {
    // Only the entries whose context is this object; the log sinks and the
    // packet core's log stay for whatever runs on until exit.
    LibVpnCallbacks& table = vpn::libVpnCallbacks();
    table.setStatus(nullptr, nullptr);
    table.setCertificateCheck(nullptr, nullptr);
    table.setRemoteCertificate(nullptr, nullptr);
    table.setSafeLan(nullptr, nullptr);
}

bool VpnFSM::init() {
    // The table's entries are set without this lock: a callback in flight
    // holds the table's lock and then takes this one.
    registerCallbacks();
    {
        cell::WriteGuard hold(globalGmMutex());
        // Tells shutdown that there are entries to clear, even if the steps below fail.
        callbacksRegistered_ = true;
    }
    int error = 0;
    // On failure the entries stay registered; shutdown clears them later because the flag is
    // already set.
    if (tunnel_.initApi(error) != 0) {
        cell::WriteGuard hold(globalGmMutex());
        errorCode_ = error;
        state_ = kVpnError;
        return false;
    }
    std::unique_ptr<TunnelSession> client = tunnel_.createClient(error);
    cell::WriteGuard hold(globalGmMutex());
    // Recorded on success too, so GetStatus reports whatever createClient left in it.
    errorCode_ = error;
    if (!client) {
        state_ = kVpnError;
        return false;
    }
    client_ = std::move(client);
    // Connect only proceeds from this state or from kVpnError.
    state_ = kVpnDisconnected;
    return true;
}

void VpnFSM::shutdown() {
    std::shared_ptr<TunnelSession> client;
    cell::ThreadHandle disconnectThread;
    bool unregister = false;
    {
        cell::WriteGuard hold(globalGmMutex());
        // Only the first call goes on; later ones, the destructor's included, return here.
        if (shutDown_) return;
        shutDown_ = true;
        // With no stored certificate, reportedState can no longer report kVpnCheckingCertificate.
        pendingCertificate_.reset();
        client = std::move(client_);
        disconnectThread = std::exchange(disconnectThread_, {});
        unregister = std::exchange(callbacksRegistered_, false);
    }
    // Neither the running disconnect nor the client's own teardown may find
    // the client gone or this lock held: both end by reporting a status.
    cell::joinThread(disconnectThread);
    // The session ends here unless another copy, such as one taken by AcceptCertificate, still
    // holds it.
    client.reset();
    // isApiOpen reads the layer's flag under the layer's reader lock.
    if (tunnel_.isApiOpen()) tunnel_.closeApi();
    // Cleared last, so status reports made by the client's teardown still reach this object.
    if (unregister) unregisterCallbacks();
}

void VpnFSM::setEngine(VpnFsmEngine* engine) {
    // Null is allowed: notify and every callback check the engine before using it.
    cell::WriteGuard hold(globalGmMutex());
    engine_ = engine;
}

// --- operations -------------------------------------------------------------------------

int VpnFSM::reportedState() const {
    // Disconnecting wins over any state, and certificate checking is only a view of connecting
    // with a stored certificate; callers hold the lock.
    if (disconnecting_) return kVpnDisconnecting;
    if (state_ == kVpnConnecting && pendingCertificate_) return kVpnCheckingCertificate;
    return state_;
}

void VpnFSM::notify(int state) {
    if (!engine_) return;
    logDebug(kLogEngine, "VpnFSM: %s status to Engine (%s).",
             state == kVpnDisconnecting ? "Sending" : "Saving and sending", stateName(state));
    // Runs under the global lock; std::nullopt means no safe-LAN value goes with this status.
    engine_->statusChanged(std::nullopt, state);
}

bool VpnFSM::Connect(const std::string& server, uint16_t port, const std::string& user, const std::string& password,
                     uint16_t vpnId) {
    cell::WriteGuard hold(globalGmMutex());
    logDebug(kLogEngine, "VpnFSM: Connect().");
    // A session that is connecting, connected or disconnecting must end first.
    if (state_ != kVpnDisconnected && state_ != kVpnError) {
        logDebug(kLogEngine, "VpnFSM: Connect: Vpn is not disconnected nor in Error state.");
        return false;
    }
    pendingCertificate_.reset();
    tunnelServer_ = server;
    tunnelUser_ = user;
    // The client gets the port as given; the stored copy is converted from network order for
    // logTunnelError's lines.
    tunnelPort_ = ntohs(port);
    tunnelId_ = vpnId;
    errorCode_ =
        client_ ? client_->connect(server, port, user, password, vpnId, this) : vpn::VPNERR_API_NOT_INITIALISED;
    // Success only means the attempt started; kVpnConnected arrives later through onStatusChanged.
    if (errorCode_ == 0) {
        state_ = kVpnConnecting;
        return true;
    }
    state_ = kVpnError;
    notify(kVpnError);
    return false;
}

bool VpnFSM::Disconnect() {
    cell::WriteGuard hold(globalGmMutex());
    logDebug(kLogEngine, "VpnFSM: Disconnect().");
    if (reportedState() == kVpnDisconnecting) {
        logDebug(kLogEngine, "VpnFSM: Disconnect: Vpn is already disconnecting.");
        return true;
    }
    // Nothing to end (the owner of an ended connection leaving, a late
    // disconnect): "disconnecting" now would take every client's state back.
    if (state_ == kVpnDisconnected) {
        logDebug(kLogEngine, "VpnFSM: Disconnect: Vpn is already disconnected.");
        return true;
    }
    // The previous thread has cleared the flag under this lock: it is past
    // every lock and ends at once.
    if (disconnectThread_ && !pthread_equal(disconnectThread_.id, pthread_self())) {
        cell::joinThread(disconnectThread_);
    }
    // Captured so the thread's closing lines are told under this caller.
    disconnectCaller_ = utils::logCaller();
    if (!cell::startThread(&disconnectThread_, &VpnFSM::disconnectMain, this, "VpnDisconnect")) {
        logError("VpnFSM", "Cannot create disconnect thread.");
        disconnecting_ = false;
        return false;
    }
    // The thread waits for this lock before it can clear the flag.
    disconnecting_ = true;
    notify(kVpnDisconnecting);
    // An error state has nothing to tear down, so it turns disconnected at once and the thread
    // reports kVpnDisconnected when it ends; for example kVpnError, then Disconnect, gives
    // kVpnDisconnecting, then kVpnDisconnected.
    if (state_ == kVpnError) state_ = kVpnDisconnected;
    return true;
}

void VpnFSM::disconnectMain(void* self) { static_cast<VpnFSM*>(self)->runDisconnect(); }

void VpnFSM::runDisconnect() {
    std::optional<int64_t> caller;
    {
        std::shared_ptr<TunnelSession> client;
        {
            cell::WriteGuard hold(globalGmMutex());
            client = client_;
            caller = disconnectCaller_;
        }
        // Runs without the lock, because the session's disconnect reports through onStatusChanged,
        // which takes it.
        if (client) client->disconnect();
    }
    // The tunnel's end was its own; what is told from here on, the call's.
    const utils::LogCallerScope scope(caller);
    {
        cell::WriteGuard hold(globalGmMutex());
        disconnecting_ = false;
        // The status callbacks during the disconnect set kVpnDisconnected for peer close, abort or
        // any error; other outcomes leave no report from here.
        if (state_ == kVpnDisconnected) notify(kVpnDisconnected);
    }
    logDebug(kLogEngine, "Disconnect thread ends.");
}

bool VpnFSM::AcceptCertificate(int allow) {
    cell::WriteGuard hold(globalGmMutex());
    logDebug(kLogEngine, "VpnFSM: AcceptCertificate(%s).", allow != 0 ? "Allow" : "Deny");
    if (reportedState() != kVpnCheckingCertificate) {
        logDebug(kLogEngine, "VpnFSM: AcceptCertificate: Vpn is not in SSL state.");
        return false;
    }
    // The stored certificate goes before the answer, so the reported state drops back to
    // connecting.
    pendingCertificate_.reset();
    std::shared_ptr<TunnelSession> client = client_;
    // The session polls for the answer; it must never wait on this lock.
    hold.unlock();
    // Only exactly 1 is passed on as acceptance.
    if (client) client->acceptCertificate(allow == 1);
    return true;
}

bool VpnFSM::GetCertificate(crypto::X509Ptr* out) {
    cell::WriteGuard hold(globalGmMutex());
    logDebug(kLogEngine, "VpnFSM: GetCertificate().");
    if (reportedState() != kVpnCheckingCertificate) {
        logDebug(kLogEngine, "VpnFSM: GetCertificate: Vpn is not in SSL state.");
        return false;
    }
    // The caller gets its own copy, unaffected when the stored one is reset; with a null out the
    // call only reports whether the copy was made.
    crypto::X509Ptr copy(X509_dup(pendingCertificate_.get()));
    const bool made = copy != nullptr;
    if (out) *out = std::move(copy);
    return made;
}

void VpnFSM::setTunnelLogCaller(std::optional<int64_t> uid) {
    cell::WriteGuard hold(globalGmMutex());
    if (client_) client_->setLogCaller(uid);
}

int VpnFSM::GetStatus(int* errorCode) {
    cell::WriteGuard hold(globalGmMutex());
    logDebug(kLogEngine, "VpnFSM: GetStatus().");
    // errorCode may be null.
    if (errorCode) *errorCode = errorCode_;
    return reportedState();
}

// --- the tunnel's callbacks ----------------------------------------------------------------

void VpnFSM::logTunnelError(int code) const {
    const utils::LogOutcomeScope outcome;
    std::string text;
    vpn::getStatusText(code, text);
    logError("libVPN", "%s(%d) - User: %s, Server %s:%d, id[%04u].", text.c_str(), code, tunnelUser_.c_str(),
             tunnelServer_.c_str(), tunnelPort_, tunnelId_);
}

void VpnFSM::onStatusChanged(int code) {
    cell::WriteGuard hold(globalGmMutex());
    // Taken before any branch changes state_.
    const bool disconnecting = reportedState() == kVpnDisconnecting;
    if (code == vpn::VPNERR_CONNECTED) {
        logOutcome("Callback StatusChanged called from libVpn(connected).");
        state_ = kVpnConnected;
        notify(kVpnConnected);
        return;
    }
    if (code == vpn::VPNERR_ABORTED) {
        logOutcome("Callback StatusChanged called from libVpn(abort).");
        // Sets kVpnDisconnected without notifying; while disconnecting, runDisconnect reports it.
        state_ = kVpnDisconnected;
        return;
    }
    if (code == vpn::VPNERR_CLOSED_BY_PEER && disconnecting) {
        logOutcome("Callback StatusChanged called from libVpn(disconnected).");
        state_ = kVpnDisconnected;
        return;
    }
    // A peer close while not disconnecting, a denied certificate and any other code end up in the
    // error path below.
    if (code == vpn::VPNERR_CLOSED_BY_PEER) {
        logOutcome("Callback StatusChanged called from libVpn(disconnected, but was not disconnecting).");
    } else if (code == vpn::VPNERR_CERTIFICATE_DENIED) {
        logOutcome("Callback StatusChanged called from libVpn(deny).");
    } else if (disconnecting) {
        logOutcome("Callback StatusChanged called from libVpn(error %d while disconnecting).", code);
        // The disconnect thread reports the end.
        state_ = kVpnDisconnected;
        logTunnelError(code);
        return;
    } else {
        logOutcome("Callback StatusChanged called from libVpn(error %d).", code);
    }
    errorCode_ = code;
    state_ = kVpnError;
    notify(kVpnError);
    logTunnelError(code);
}

int VpnFSM::onCertificate(X509* certificate) {
    cell::WriteGuard hold(globalGmMutex());
    // Without an engine the certificate gets the answer 0.
    if (!engine_) return 0;
    const int answer = engine_->CheckCertificate(certificate);
    // An answer of 0 or 1 is the engine's verdict and goes straight back; any other answer defers
    // the choice to AcceptCertificate.
    if (answer == 0 || answer == 1) return answer;
    // A null certificate leaves nothing stored and takes the same failure path as a failed copy.
    pendingCertificate_.reset(certificate ? X509_dup(certificate) : nullptr);
    if (pendingCertificate_) {
        engine_->statusPending();
        // 2 tells the library that the answer is pending.
        return 2;
    }
    logError("VpnFSM", "Cbcert: Unable to store certificate.");
    errorCode_ = vpn::VPNERR_OUT_OF_MEMORY;
    state_ = kVpnError;
    notify(kVpnError);
    return 0;
}

void VpnFSM::onSafeLan(bool safeLan) {
    cell::WriteGuard hold(globalGmMutex());
    if (!engine_) return;
    logDebug(kLogEngine, "VpnFSM: Sending 'safeLan' status to Engine (%s).", safeLan ? "true" : "false");
    // Sends state_ itself, not the view that reportedState gives.
    engine_->statusChanged(safeLan, state_);
}

void VpnFSM::onRemoteCertificateRead(int error, void* context, X509* certificate) {
    VpnFsmEngine* engine = nullptr;
    {
        cell::WriteGuard hold(globalGmMutex());
        engine = engine_;
    }
    // The engine's handler runs with the lock released.
    if (engine) engine->onRemoteCertificateRead(error, context, certificate);
}

}  // namespace vantrel::tvxsvc
