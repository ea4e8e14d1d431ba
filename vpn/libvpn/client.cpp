/*
 * Runs one VPN tunnel per connect on a connection thread of its own. The steps are: resolve the
 * server, add a host route to it, connect over TCP and TLS, check the certificate (asking the user
 * if needed), negotiate the protocol version, log in, and configure IP with a new Blowfish key. It
 * then registers the tunnel in the packet core, exchanges the UDP secret, brings up the adapter
 * and network route, and runs the receive loop. connect, acceptCertificate and disconnect run on
 * caller threads. They reach the connection thread through lock_, through certificateMu_ with
 * answerMu_ and answerCv_, and through the abort flag. Every end of the thread goes through close,
 * which undoes registration, routes and keys, and then delivers the final status.
 */
#include "libvpn/client.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <thread>
#include <utility>

#include "crypto/wipe.h"
#include "libvpn/callbacks.h"
#include "libvpn/internal/endpoint_support.h"
#include "libvpn/ssl_helper.h"
#include "libvpn/status_codes.h"
#include "libvpn/vvpn_calls.h"
#include "platform/ip_helper.h"
#include "platform/os_info.h"
#include "utils/log_ration.h"

namespace vantrel::vpn {

namespace {

// askUser polls the answer at most this many times, each poll waiting up to
// settings_.certificatePoll. Together the two bound how long a user may take to decide.
constexpr int kCertificatePolls = 7200;
// An all-ones mask, used for the /32 host route to the server.
constexpr uint32_t kHostMask = 0xFFFFFFFF;

// Ids of the connections registered in the packet core, from 1.
uint64_t nextConnectionId() {
    // Returns 1, 2, 3, …; 0 is never handed out as a connection id.
    static std::atomic<uint64_t> counter{0};
    return counter.fetch_add(1) + 1;
}

// The client whose connection thread this is; null on other threads.
thread_local const Client* connectionThreadOf = nullptr;

// Frees the bytes; the allocator wipes them.
void freeSecret(SecretBytes& bytes) { SecretBytes().swap(bytes); }

// Views the secret bytes as text without copying them.
std::string_view textOf(const SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// settings.clock, when given, replaces the steady clock used for the timers.
Client::Client(ClientSettings settings)
    : CommunicationObject(false), settings_(settings), clock_(settings.clock ? *settings.clock : utils::steadyClock()) {
    setWaitSlice(settings.waitSlice);
}

// disconnect aborts a running tunnel and joins its thread, so the thread never outlives the Client
// unless destruction happens on that thread itself.
Client::~Client() { disconnect(); }

// Returns at once. The outcome of the set-up arrives later through the status callback:
// VPNERR_CONNECTED, then a final status. Only one tunnel runs at a time, and while one runs this
// returns VPNERR_TUNNEL_RUNNING.
int Client::connect(const std::string& serverName, uint16_t port, const std::string& userName,
                    std::string_view password, uint16_t connectionNumber, void* engineContext) {
    logLine("VPNClient[%04d] - connecting to %s:%d, username %s", connectionNumber, serverName.c_str(), ntohs(port),
            userName.c_str());
    bool alreadyRunning = false;
    bool started = false;
    {
        cell::WriteGuard guard(lock_);
        alreadyRunning = running_;
        if (!alreadyRunning) {
            running_ = true;
            clearAbort();
            // The short waits of an established tunnel are no measure for the next set-up.
            setWaitCount(kSetupWaitCount);
            disconnectRequested_ = false;
            engineContext_ = engineContext;
            serverName_ = serverName;
            port_ = port;
            userName_ = userName;
            // The password is copied into SecretBytes. runConnection frees it after setUp, or it
            // is freed here at once if the thread does not start.
            password_.assign(password.begin(), password.end());
            connectionNumber_ = connectionNumber;
            // The log caller is shared, so setLogCaller can change it while the connection thread
            // is using it.
            logCaller_ = std::make_shared<utils::SharedLogCaller>(utils::logCaller());
            // The last tunnel's thread may still be in its final status
            // callback, which may wait for the caller's locks: the new thread
            // waits for it instead of this call.
            previousThread_ = std::exchange(thread_, {});
            // Started under the lock, so that disconnect() always finds the handle.
            char name[16];
            // Taking the number modulo 10000 keeps the name within the 16-byte buffer. For
            // example, 12345 becomes "VPNClient[2345]", which is 15 characters plus the
            // terminator.
            std::snprintf(name, sizeof name, "VPNClient[%04d]", connectionNumber % 10000);
            started = cell::startThread(&thread_, &Client::threadMain, this, name);
            // On failure the previous handle goes back into thread_, so a later disconnect still
            // joins that thread.
            if (!started) {
                running_ = false;
                thread_ = std::exchange(previousThread_, {});
                freeSecret(password_);
            }
        }
    }
    if (alreadyRunning) {
        logLine("VPNClient[%04d] - unable to connect, tunnel already established", connectionNumber);
        return VPNERR_TUNNEL_RUNNING;
    }
    if (!started) {
        logLine("VPNClient[%04d] - unable to create connection thread", connectionNumber);
        return VPNERR_THREAD_NOT_STARTED;
    }
    return VPNERR_SUCCESS;
}

// 1 allows and 0 denies. A denial also aborts, so askUser reports VPNERR_CERTIFICATE_DENIED and
// any blocked read ends. The wake-up makes askUser look at the answer now instead of at its next
// poll.
void Client::acceptCertificate(bool allow) {
    {
        cell::WriteGuard guard(certificateMu_);
        certificateAnswer_ = allow ? 1 : 0;
    }
    if (!allow) abort();
    wakeAnswerWait();
}

// Has no effect before the first connect, since logCaller_ is still null then.
void Client::setLogCaller(std::optional<int64_t> uid) {
    cell::WriteGuard guard(lock_);
    if (logCaller_) logCaller_->set(uid);
}

void Client::wakeAnswerWait() {
    {
        std::lock_guard lock(answerMu_);
        answerCame_ = true;
    }
    answerCv_.notify_all();
}

// Aborts only a running tunnel. The handle is taken and cleared under the lock so that only one
// caller joins it. The join happens outside the lock because runConnection takes lock_ before it
// ends.
void Client::disconnect() {
    cell::ThreadHandle thread;
    {
        cell::WriteGuard guard(lock_);
        if (running_) {
            abort();
            disconnectRequested_ = true;
            // Wakes askUser, which then sees the abort and returns VPNERR_ABORTED.
            wakeAnswerWait();
        }
        // On a connection thread (a status callback): it ends by itself.
        if (connectionThreadOf == this) return;
        thread = thread_;
        thread_ = {};
    }
    cell::joinThread(thread);
}

void Client::logMessageV(const char* format, va_list args) {
    const internal::LogText text(format, args);
    logLine("VPNClient[%04d] - %s", connectionNumber_, text.chars);
}

void Client::logFailureV(int status, int detail, const char* format, va_list args) {
    const internal::LogText text(format, args);
    libVpnCallbacks().error(LibVpnCallbacks::kVpnClient, status, detail, "VPNClient[%04d] - %s", connectionNumber_,
                            text.chars);
}

void Client::logLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    libVpnCallbacks().vlog(LibVpnCallbacks::kVpnClient, format, args);
    va_end(args);
}

void Client::report(int status) { libVpnCallbacks().status(locked(engineContext_), status); }

// --- connection thread -----------------------------------------------------------

void Client::threadMain(void* self) {
    auto* client = static_cast<Client*>(self);
    // Set so that a disconnect called from a status callback on this thread returns instead of
    // trying to join its own thread.
    connectionThreadOf = client;
    client->runConnection();
}

void Client::runConnection() {
    cell::ThreadHandle previous;
    std::shared_ptr<const utils::SharedLogCaller> caller;
    {
        cell::WriteGuard guard(lock_);
        previous = std::exchange(previousThread_, {});
        caller = logCaller_;
    }
    const utils::LogCallerScope scope(*caller, true);
    // The last tunnel's final status goes out before any of this one.
    cell::joinThread(previous);

    int status = VPNERR_UNKNOWN;
    // Exceptions from set-up become a status, so the thread still closes and reports.
    try {
        status = setUp();
    } catch (const std::bad_alloc&) {
        status = VPNERR_OUT_OF_MEMORY;
    } catch (...) {
        status = VPNERR_UNKNOWN;
    }
    {
        cell::WriteGuard guard(lock_);
        // Frees the password whatever setUp returned. If logIn ran, it has already taken the
        // password out.
        freeSecret(password_);
    }
    // One final status by default. receiveLoop may change the count it is given.
    int reports = 1;
    if (status == VPNERR_SUCCESS) {
        try {
            status = VPNERR_CLOSED_BY_PEER;  // also when the loop throws
            status = receiveLoop(reports);
        } catch (...) {
            // No exception leaves the thread; the tunnel ends as any other end does.
        }
    }
    // Every end undoes all earlier steps, the host route included. The
    // tunnel is stopped before its last status goes out, so that a connect
    // made on that status is taken.
    close();
    void* context = nullptr;
    {
        cell::WriteGuard guard(lock_);
        context = engineContext_;
        running_ = false;
    }
    // Reported outside the lock and after running_ is cleared, so a connect made from this
    // callback is accepted.
    for (; reports > 0; --reports) libVpnCallbacks().status(context, status);
}

// Each failing step returns its status at once. runConnection's close then undoes whatever earlier
// steps did, such as the host route, the registration and the key.
int Client::setUp() {
    const std::string name = locked(serverName_);
    uint32_t address = 0;
    if (!internal::resolveServer(name, address)) {
        logMessage("unable to resolve server name");
        return VPNERR_RESOLVE;
    }
    {
        cell::WriteGuard guard(lock_);
        // Stored in network byte order; connectServer turns it back with ntohl for connectTcp.
        serverAddress_ = htonl(address);
    }
    logMessage("server name resolved - %d.%d.%d.%d", VPN_IP_ARGS(htonl(address)));
    // An adapter deleted under an earlier tunnel: without a new core every
    // later tunnel would come up on the deleted device and carry nothing.
    // When it is still missing, the steps below fail as they would anyway.
    (void)VVpnReopenGoneAdapter();
    // A host route that cannot be added is only logged; set-up goes on without it.
    addHostRoute();

    int status = connectServer();
    if (status != VPNERR_SUCCESS) return status;
    SslPtr session = SslHelperClient::instance().newSession();
    if (!session) return VPNERR_SSL_HANDSHAKE;
    status = handshake(std::move(session));
    if (status != VPNERR_SUCCESS) return status;
    status = checkCertificate();
    if (status != VPNERR_SUCCESS) return status;

    // Holds logins, secrets and keys.
    SecretBytes buffer(kFrameBufferSize);
    if ((status = negotiateVersion(buffer)) != VPNERR_SUCCESS) return status;
    if ((status = logIn(buffer)) != VPNERR_SUCCESS) return status;
    if ((status = configure(buffer)) != VPNERR_SUCCESS) return status;
    if ((status = registerConnection()) != VPNERR_SUCCESS) return status;
    if ((status = addCipher(true)) != VPNERR_SUCCESS) return status;
    if ((status = registerUdp(buffer)) != VPNERR_SUCCESS) return status;
    if ((status = bringUpAdapter()) != VPNERR_SUCCESS) return status;
    addNetworkRoute();

    {
        // The receive loop's timers start before the service hears of the tunnel.
        cell::WriteGuard guard(lock_);
        // The timers are set before VPNERR_CONNECTED goes out, so the receive loop finds them
        // already due at the right times.
        const uint64_t now = nowMs();
        nextKeepaliveMs_ = now + kKeepaliveMs;
        statusCheckTime_ = static_cast<int64_t>(now + kStatusCheckMs);
        receiveDeadlineMs_ = now + kReceiveTimeoutMs;
    }
    setWaitCount(kEstablishedWaitCount);
    report(VPNERR_CONNECTED);
    return VPNERR_SUCCESS;
}

void Client::addHostRoute() {
    uint32_t server = 0;
    bool added = false;
    {
        cell::ReadGuard guard(lock_);
        server = serverAddress_;
        added = hostRouteAdded_;
    }
    // A second call while a route is recorded changes nothing.
    if (added) {
        logMessage("unable to add route to server - route already added");
        return;
    }
    // Only a host route of our own making goes: one a killed run left.
    VVpnSysRouteRemoveStale(server);
    // An existing exact /32 route is left alone. hostRouteAdded_ stays false, so close never
    // deletes a route it did not add.
    if (VVpnExactRouteExists(server, kHostMask)) {
        logMessage("route to server will not be added - route to %d.%d.%d.%d/32 already exists", VPN_IP_ARGS(server));
        return;
    }
    uint32_t gateway = 0;
    uint32_t adapter = 0;
    int status = VVpnGetRoute(gateway, adapter, server);
    if (status != VVPN_STATUS_SUCCESS) {
        logMessage("unable to add route to server - unable to get route, error %d", status);
        return;
    }
    // When the lookup reports no gateway, no host route is added.
    if (gateway == 0) {
        logMessage("NOT adding route to server - gateway is zero");
        return;
    }
    status = VVpnSysRouteAdd(gateway, server);
    if (status != VVPN_STATUS_SUCCESS) {
        logMessage("unable to add route to server - unable to add route, error %d", status);
        return;
    }
    {
        // Gateway and adapter are kept for close's VVpnSysRouteDelete.
        cell::WriteGuard guard(lock_);
        hostRouteGateway_ = gateway;
        hostRouteAdapter_ = adapter;
        hostRouteAdded_ = true;
    }
    logMessage("route to server added, gw = %d.%d.%d.%d (adapter 0x%X)", VPN_IP_ARGS(gateway), adapter);
}

// Maps the socket's pending error to a status. ETIMEDOUT gives VPNERR_SERVER_NOT_RESPONDING,
// ECONNREFUSED gives VPNERR_CONNECTION_REFUSED, and any other errno gives VPNERR_CONNECT.
int Client::connectServer() {
    if (isAborted()) return VPNERR_ABORTED;
    int pendingError = 0;
    const int status = connectTcp(ntohl(serverAddress_), ntohs(port_), pendingError);
    if (status == VPNERR_SUCCESS) return status;
    switch (pendingError) {
        case 0: return status;  // aborted, socket() or connect() failed at once, or a failed wait
        case ETIMEDOUT: return VPNERR_SERVER_NOT_RESPONDING;
        case ECONNREFUSED: return VPNERR_CONNECTION_REFUSED;
        default: return VPNERR_CONNECT;
    }
}

// The callback's answer chooses the outcome. 0 denies, 1 accepts, and 2 asks the user through
// askUser. Any other value gives VPNERR_UNKNOWN.
int Client::checkCertificate() {
    crypto::X509Ptr certificate(SSL_get1_peer_certificate(ssl()));
    if (!certificate) return VPNERR_NO_SERVER_CERTIFICATE;
    void* const context = locked(engineContext_);
    int answer = 0;
    {
        // Held through the callback: an answer given meanwhile waits for the 2 to be stored.
        cell::WriteGuard guard(certificateMu_);
        answer = libVpnCallbacks().checkCertificate(context, certificate.get());
        certificateAnswer_ = answer;
        // The certificate is kept while the user decides; askUser drops it on every way out.
        if (answer == 2) pendingCertificate_ = std::move(certificate);
    }
    switch (answer) {
        case 0: return VPNERR_CERTIFICATE_DENIED;
        case 1: return VPNERR_SUCCESS;
        case 2: return askUser();
        default: return VPNERR_UNKNOWN;
    }
}

// Waits until acceptCertificate stores 0 or 1, an abort comes, or the polls run out
// (VPNERR_TIMEOUT).
int Client::askUser() {
    {
        // Restarts the keepalive schedule from now before the user is asked.
        cell::WriteGuard guard(lock_);
        nextKeepaliveMs_ = nowMs() + kKeepaliveMs;
    }
    int keepaliveStatus = VPNERR_SUCCESS;
    int result = VPNERR_TIMEOUT;
    for (int poll = 0; poll < kCertificatePolls; ++poll) {
        int answer = 0;
        {
            cell::ReadGuard guard(certificateMu_);
            answer = certificateAnswer_;
        }
        // Under an abort, answer 0 means acceptCertificate(false) caused it, so the result is
        // denied. Any other answer means disconnect caused it, so the result is aborted.
        if (isAborted()) {
            result = answer == 0 ? VPNERR_CERTIFICATE_DENIED : VPNERR_ABORTED;
            break;
        }
        if (answer == 2) {
            {
                std::unique_lock lock(answerMu_);
                // Returns early when woken. answerCame_ is reset afterwards so the next wait does
                // not return at once.
                answerCv_.wait_for(lock, settings_.certificatePoll, [this] { return answerCame_; });
                answerCame_ = false;
            }
            // The server would drop a silent connection while the user thinks.
            if (keepaliveStatus < 100) keepaliveStatus = keepalive(true);
            continue;
        }
        if (answer == 1) {
            result = keepaliveStatus >= 100 ? keepaliveStatus : VPNERR_SUCCESS;
        } else {
            result = answer == 0 ? VPNERR_CERTIFICATE_DENIED : VPNERR_UNKNOWN;
        }
        break;
    }
    cell::WriteGuard guard(certificateMu_);
    pendingCertificate_.reset();
    return result;
}

int Client::readAnswer(std::span<uint8_t> buffer, uint8_t& type, std::span<const uint8_t>* payload) {
    std::size_t length = 0;
    // A frame that arrives after an abort still counts as aborted. The payload is a view into
    // `buffer` and stays valid only until the next read into it.
    const int status = readFrame(buffer, length);
    if (status != VPNERR_SUCCESS) return status;
    if (isAborted()) return VPNERR_ABORTED;
    const FrameView frame = viewFrame(buffer.first(length));
    type = frame.type;
    if (payload) *payload = frame.payload;
    return VPNERR_SUCCESS;
}

int Client::negotiateVersion(std::span<uint8_t> buffer) {
    logMessage("sending VERSION message, version = %d", kClientProtocolVersion);
    const uint8_t ours = kClientProtocolVersion;
    int status = sendFrame(VPNMESSAGE_VERSION, {&ours, 1});
    if (status != VPNERR_SUCCESS) return status;
    uint8_t type = 0;
    std::span<const uint8_t> payload;
    if ((status = readAnswer(buffer, type, &payload)) != VPNERR_SUCCESS) return status;
    if (type != VPNMESSAGE_VERSION) return VPNERR_NOT_OK;
    // The whole frame, header included, must have exactly the version frame's length.
    const std::size_t length = payload.size() + kFrameHeaderSize;
    if (length != kVersionFrameLength) {
        logMessage("received VERSION message of incorrect length (%d)", static_cast<int>(length));
        return VPNERR_MESSAGE_LENGTH;
    }
    const uint8_t version = payload[0];
    // A version of 0 is too low and one above ours is too high. Any other version is kept, and
    // later steps read it back through protocolVersion.
    if (version == 0) {
        logMessage("unable to establish VPN tunnel. Server's protocol version (%d) is too low. At least %d required.",
                   version, 1);
        return VPNERR_SERVER_VERSION_TOO_LOW;
    }
    if (version > kClientProtocolVersion) {
        logMessage(
            "unable to establish SSL tunnel. Server's protocol version (%d) is too high. This client supports "
            "only %d.",
            version, kClientProtocolVersion);
        return VPNERR_SERVER_VERSION_TOO_HIGH;
    }
    setProtocolVersion(version);
    logMessage("received VERSION message, version = %d", version);
    return VPNERR_SUCCESS;
}

int Client::logIn(std::span<uint8_t> buffer) {
    std::string user;
    SecretBytes password;
    {
        cell::WriteGuard guard(lock_);
        user = userName_;
        // Swapping takes the password out of the endpoint state, leaving password_ empty.
        password.swap(password_);
    }
    int status = sendFrame(VPNMESSAGE_USERNAME, encodeText(user));
    if (status != VPNERR_SUCCESS) return status;
    uint8_t type = 0;
    if ((status = readAnswer(buffer, type)) != VPNERR_SUCCESS) return status;
    if (type != VPNMESSAGE_OK) return VPNERR_NOT_OK;

    SecretBytes frame = encodeText(textOf(password));
    // The plain copy is freed once encoded. If sending fails, frame is freed by its destructor on
    // return.
    freeSecret(password);
    if ((status = sendFrame(VPNMESSAGE_PASSWORD, frame)) != VPNERR_SUCCESS) return status;
    freeSecret(frame);
    if ((status = readAnswer(buffer, type)) != VPNERR_SUCCESS) return status;
    if (type == VPNMESSAGE_OK) return VPNERR_SUCCESS;
    // ERR means the login was refused (VPNERR_AUTHENTICATION); any other type gives VPNERR_NOT_OK.
    return type == VPNMESSAGE_ERR ? VPNERR_AUTHENTICATION : VPNERR_NOT_OK;
}

// The new key takes the slot not used by the last one: cipherSlot_ 0 gives 1 and 1 gives 0. A
// value above 1 is refused with VPNERR_OLD_CIPHER_ORDER.
int Client::newCipher() {
    uint8_t slot = 0;
    {
        cell::ReadGuard guard(lock_);
        if (cipherSlot_ > 1) return VPNERR_OLD_CIPHER_ORDER;
        slot = cipherSlot_ == 0 ? 1 : 0;
    }
    auto cipher = std::make_unique<CipherBlowfish>(slot);
    const int status = cipher->generate();
    // cipher_ and cipherSlot_ are replaced even when generate fails; its status is passed back to
    // the caller.
    cell::WriteGuard guard(lock_);
    cipherSlot_ = slot;
    cipher_ = std::move(cipher);
    return status;
}

int Client::cipherRecord(SecretBytes& record, uint8_t& slot) {
    // cipher_ changes only on this thread; the key is read without the endpoint lock.
    CipherBlowfish* cipher = nullptr;
    {
        cell::ReadGuard guard(lock_);
        cipher = cipher_.get();
    }
    if (!cipher) return VPNERR_NO_CIPHER;
    std::size_t size = 0;
    // The first call only learns the size, for example 26 for a generated key. The record is then
    // sized to fit and built by the second call.
    cipher->buildConfig(nullptr, size);
    record.assign(size, 0);
    const int status = cipher->buildConfig(record.data(), size);
    slot = cipher->slot();
    return status;
}

int Client::configure(std::span<uint8_t> buffer) {
    int status = newCipher();
    if (status != VPNERR_SUCCESS) return status;
    IpConfigRequest request;
    if ((status = cipherRecord(request.cipherRecord, request.slot)) != VPNERR_SUCCESS) return status;
    request.keyPeriod = keyPeriod();
    // Protocol 3 and later add the client's version and OS name to the request and expect the
    // extended reply.
    const bool extended = protocolVersion() >= 3;
    if (extended) {
        ClientInfo info;
        libVpnCallbacks().localInfo(&info.major, &info.minor, &info.revision, &info.build);
        info.osText = platform::osInfo().name;
        request.client = std::move(info);
    }
    if ((status = sendFrame(VPNMESSAGE_Q_IPCONFIG, encodeIpConfigRequest(request))) != VPNERR_SUCCESS) return status;
    if (isAborted()) return VPNERR_ABORTED;

    uint8_t type = 0;
    std::span<const uint8_t> payload;
    if ((status = readAnswer(buffer, type, &payload)) != VPNERR_SUCCESS) return status;
    if (type == VPNMESSAGE_ERR) {
        // The server refused the configuration: nothing more comes.
        logMessage("received ERR message, error code = %d.", errorCode(payload));
        return VPNERR_NOT_OK;
    }
    if (type != VPNMESSAGE_R_IPCONFIG) return VPNERR_NOT_OK;
    IpConfigReply reply;
    if (parseIpConfigReply(payload, extended, reply) != VPNERR_SUCCESS) {
        logMessage("received R_IPCONFIG message of incorrect length.");
        return VPNERR_MESSAGE_LENGTH;
    }
    {
        cell::WriteGuard guard(lock_);
        config_ = reply;
        keyPeriod_ = reply.keyPeriod;
        // Sets the first key change at half the key period. For example, 3600 s gives now + 1 800
        // 000 ms, and an odd period of 7 s gives 3000 ms because of integer division.
        nextKeyChangeMs_ = nowMs() + uint64_t{reply.keyPeriod} / 2 * 1000;
    }
    if (extended) {
        logMessage(
            "received R_IPCONFIG V2 message, IP = %d.%d.%d.%d/%d.%d.%d.%d, DNS = %d.%d.%d.%d, "
            "%d.%d.%d.%d '%s', WINS = %d.%d.%d.%d, %d.%d.%d.%d, CEP = %d s.",
            VPN_IP_ARGS(htonl(reply.address)), VPN_IP_ARGS(htonl(reply.mask)), VPN_IP_ARGS(htonl(reply.dns1)),
            VPN_IP_ARGS(htonl(reply.dns2)), reply.domain.c_str(), VPN_IP_ARGS(htonl(reply.wins1)),
            VPN_IP_ARGS(htonl(reply.wins2)), reply.keyPeriod);
    } else {
        logMessage("received R_IPCONFIG message, IP = %d.%d.%d.%d/%d.%d.%d.%d, CEP = %d s.",
                   VPN_IP_ARGS(htonl(reply.address)), VPN_IP_ARGS(htonl(reply.mask)), reply.keyPeriod);
    }
    return VPNERR_SUCCESS;
}

int Client::registerConnection() {
    // The id is drawn before registration, so a failed add still uses up a number.
    const uint64_t id = nextConnectionId();
    VVpnConnectionRecord record;
    {
        cell::WriteGuard guard(lock_);
        connectionId_ = id;
        // Addresses in config_ are in host order and go to the packet core in network order.
        record.ipConfig = {htonl(config_.address), htonl(config_.mask),  htonl(config_.dns1), htonl(config_.dns2),
                           config_.domain,         htonl(config_.wins1), htonl(config_.wins2)};
        record.serverAddress = serverAddress_;
        record.port = port_;
        record.connectionNumber = connectionNumber_;
    }
    record.localAddress = htonl(localAddress());
    record.secret = config_.secret;  // written by this thread only
    record.kind = 2;
    record.protocolVersion = protocolVersion();
    const int status = VVpnConnectionAdd(id, record);
    if (status != VVPN_STATUS_SUCCESS) {
        logFailure(VPNERR_REGISTER_CONNECTION, status, "unable to add connection in driver, error %d.", status);
        return VPNERR_REGISTER_CONNECTION;
    }
    {
        cell::WriteGuard guard(lock_);
        // registered_ is set only after the core accepted the connection, so close deletes only
        // what was added.
        registered_ = true;
    }
    logMessage("connection added in driver.");
    return VPNERR_SUCCESS;
}

// The packet core sends the secret over UDP while this thread waits on TLS for SECRET_RECEIVED,
// then the sending is stopped. An ERR with the duplicate code gives VPNERR_DUPLICATE_CONNECTION;
// any other ERR gives VPNERR_DATA_TUNNEL.
int Client::registerUdp(std::span<uint8_t> buffer) {
    const uint32_t server = serverAddress_;
    const int port = ntohs(port_);
    if (VVpnSecretStartSending(server, port_) != VVPN_STATUS_SUCCESS) {
        logFailure(VPNERR_SECRET_START_SENDING, ERROR_CONNECTION_NOT_FOUND,
                   "unable to start sending secret to %d.%d.%d.%d:%d", VPN_IP_ARGS(server), port);
        return VPNERR_SECRET_START_SENDING;
    }
    logMessage("driver started sending secret to %d.%d.%d.%d:%d.", VPN_IP_ARGS(server), port);
    logMessage("waiting for SECRET_RECEIVED from %d.%d.%d.%d:%d", VPN_IP_ARGS(server), port);
    uint8_t type = 0;
    std::span<const uint8_t> payload;
    if (readAnswer(buffer, type, &payload) != VPNERR_SUCCESS) {
        logMessage("SECRET_RECEIVED has not been received");
        // A failed read during an abort reports VPNERR_ABORTED rather than VPNERR_DATA_TUNNEL.
        return isAborted() ? VPNERR_ABORTED : VPNERR_DATA_TUNNEL;
    }
    if (type == VPNMESSAGE_SECRET_RECEIVED) {
        logMessage("SECRET_RECEIVED received");
        if (VVpnSecretStopSending(server, port_) != VVPN_STATUS_SUCCESS) {
            logFailure(VPNERR_SECRET_STOP_SENDING, ERROR_CONNECTION_NOT_FOUND,
                       "unable to stop sending secret to %d.%d.%d.%d:%d", VPN_IP_ARGS(server), port);
            return VPNERR_SECRET_STOP_SENDING;
        }
        logMessage("driver stopped sending secret to %d.%d.%d.%d:%d.", VPN_IP_ARGS(server), port);
        return VPNERR_SUCCESS;
    }
    if (type == VPNMESSAGE_ERR) {
        const uint8_t code = errorCode(payload);
        if (code == kErrDuplicateConnection) {
            logFailure(VPNERR_DUPLICATE_CONNECTION, code,
                       "unable to establish UDP tunnel. Duplicate connection on server side.");
            return VPNERR_DUPLICATE_CONNECTION;
        }
        logFailure(VPNERR_DATA_TUNNEL, code, "received ERR message, error code = %d.", code);
        logMessage("SECRET_RECEIVED has not been received");
        return VPNERR_DATA_TUNNEL;
    }
    logMessage("SECRET_RECEIVED has not been received");
    return VPNERR_NOT_OK;
}

int Client::bringUpAdapter() {
    const int status =
        VVpnConnectionLocalIpUp(config_.secret, connectionId_, serverAddress_, port_, &disconnectRequested_);
    // A failure here is reported as VPNERR_REGISTER_CONNECTION, like a failed add.
    if (status != VVPN_STATUS_SUCCESS) {
        logFailure(VPNERR_REGISTER_CONNECTION, status,
                   "unable to add connection in driver, unable to set IP on VPN adapter");
        return VPNERR_REGISTER_CONNECTION;
    }
    return VPNERR_SUCCESS;
}

void Client::addNetworkRoute() {
    uint32_t address = 0;
    uint32_t mask = 0;
    char prefix[32];
    {
        cell::ReadGuard guard(lock_);
        address = config_.address;
        mask = config_.mask;
        std::snprintf(prefix, sizeof prefix, "VPNClient[%04d]", connectionNumber_);
    }
    routes_.setPeer(serverAddress_, port_, htonl(firstHost(address, mask)));
    routes_.setLogPrefix(prefix);
    routes_.beginUpdate();
    routes_.addRoute(htonl(address & mask), htonl(mask), true, false);
    routes_.endUpdate();
}

// Each flag is read and reset under the lock, so a second close finds nothing registered and no
// host route, and deletes nothing twice.
void Client::close() {
    routes_.clear();
    bool wasRegistered = false;
    bool hostRoute = false;
    uint64_t id = 0;
    uint32_t server = 0;
    uint16_t port = 0;
    uint32_t vpnGateway = 0;
    uint32_t routeGateway = 0;
    uint32_t routeAdapter = 0;
    {
        cell::WriteGuard guard(lock_);
        wasRegistered = registered_;
        registered_ = false;
        hostRoute = hostRouteAdded_;
        hostRouteAdded_ = false;
        id = connectionId_;
        server = serverAddress_;
        port = port_;
        // The tunnel gateway is computed from the same config_ as addNetworkRoute's peer, and its
        // ARP entry is flushed below.
        vpnGateway = htonl(firstHost(config_.address, config_.mask));
        routeGateway = hostRouteGateway_;
        routeAdapter = hostRouteAdapter_;
    }
    if (wasRegistered) {
        // config_ changes only on this thread.
        const int status = VVpnConnectionDelete(config_.secret, id, server, port);
        if (status != VVPN_STATUS_SUCCESS) logFailure(112, status, "Unable to delete connection in driver");
        uint32_t adapter = 0;
        if (VVpnGetVpnAdapterIndex(adapter) == VVPN_STATUS_SUCCESS) {
            logMessage("flushing ARP cache for adapter 0x%X, IP %d.%d.%d.%d", adapter, VPN_IP_ARGS(vpnGateway));
            platform::IpHelper& helper = settings_.ipHelper ? *settings_.ipHelper : platform::systemIpHelper();
            helper.deleteArpEntry(adapter, vpnGateway);
        }
    }
    if (hostRoute) {
        const int status = VVpnSysRouteDelete(server, kHostMask, routeGateway, routeAdapter);
        if (status != VVPN_STATUS_SUCCESS) {
            logMessage("unable to delete route to server - unable to delete route, error %d", status);
        }
    }
    {
        cell::WriteGuard guard(lock_);
        // The keys and the connection secret are of no use once the tunnel is down.
        crypto::wipe(config_.secret);
        cipher_.reset();
    }
    // The socket and TLS session are closed last, after the driver state built on top of them has
    // been removed.
    closeConnection();
}

int Client::driverConnectionStatus(uint8_t& primarySlot, uint32_t& firstCounter, uint32_t& secondCounter) {
    return VVpnConnectionGetStatus(serverAddress_, port_, primarySlot, firstCounter, secondCounter);
}

// Holds the API mutex throughout, and returns null with VPNERR_API_NOT_INITIALISED before API
// initialisation. Each successful call initialises the SSL helper with `certificateFolder`.
std::unique_ptr<Client> createClient(int& error, const std::string& certificateFolder, ClientSettings settings) {
    error = VPNERR_SUCCESS;
    cell::WriteGuard guard(getApiMutex());
    if (!isApiInitialised()) {
        error = VPNERR_API_NOT_INITIALISED;
        return nullptr;
    }
    auto client = std::make_unique<Client>(settings);
    SslHelperClient::instance().initialize(certificateFolder);
    return client;
}

}  // namespace vantrel::vpn
