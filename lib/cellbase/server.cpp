#include "cellbase/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "cellbase/database.h"
#include "cellbase/error_code.h"
#include "cellbase/internal/server_internal.h"
#include "cellbase/rpc_codec.h"
#include "cellbase/rpc_tls.h"
#include "cellbase/scramble_setting.h"
#include "cellbase/secret_value.h"
#include "crypto/certificate.h"
#include "crypto/pem_file.h"
#include "crypto/wipe.h"
#include "platform/peer_uid.h"
#include "platform/port_holders.h"
#include "platform/secured_directory.h"
#include "utils/clock.h"
#include "utils/mutex.h"
#include "utils/sockets.h"
#include "utils/thread_name.h"

namespace vantrel::cellbase {

namespace {

constexpr int kServerContextKind = 12;
constexpr int kBacklog = 3;
constexpr int kAcceptPauseMs = 100;
constexpr int kPortRetries = 5;
constexpr std::size_t kMaxDatagram = 512;
// One round of the event socket: datagrams read with one call, calls a
// round, and the uid look-ups a round may ask for.
constexpr int kDrainBatch = 32;
constexpr int kDrainBatchesPerRound = 8;
constexpr int kMaxLookupsPerRound = 8;
// The pause after a refused login, on the server's clock.
constexpr int64_t kRefusalPauseMs = 2000;
// Lines about refused logins of one uid a window; what they share a ration
// under.
constexpr uint32_t kRefusalLines = 10;
constexpr uint64_t kRefusalWindowMs = 1000;
constexpr uint64_t kRefusalSite = 1;

std::mutex dbMu;                                  // guards ownedDatabase; a leaf lock
std::unique_ptr<CellbaseDatabase> ownedDatabase;  // the one cellbase_init made

std::mutex logMu;  // guards logHook and logMask; a leaf lock
CellbaseLogHook logHook = nullptr;
uint32_t logMask = 0;
// The mask while a hook is set, else 0: the per-request lines cost one load
// when nobody listens.
std::atomic<uint32_t> activeLogMask{0};

// A folder or file that only its owner (root, or the running user) can
// touch.
bool privateTo(const struct stat& st, mode_t allowed) {
    return st.st_uid == geteuid() && (st.st_mode & 07777 & ~allowed) == 0;
}

}  // namespace

void cbLog(uint32_t category, const char* user, const char* format, ...) {
    if (!(activeLogMask.load(std::memory_order_relaxed) & category)) return;
    CellbaseLogHook hook;
    {
        std::lock_guard lock(logMu);
        if (!logHook || !(logMask & category)) return;
        hook = logHook;
    }
    va_list args;
    va_start(args, format);
    hook(category, user ? user : "", format, args);
    va_end(args);
}

void cellbase_set_log_hook(CellbaseLogHook hook, uint32_t mask) {
    std::lock_guard lock(logMu);
    logHook = hook;
    logMask = mask;
    activeLogMask.store(hook ? mask : 0, std::memory_order_relaxed);
}

bool cellbaseSessionUidCheck(const CellbaseLogin& login, uint32_t& rights) {
    if (!login.peerUid || !isLoopback(login.peerAddress)) return false;
    if (login.userName != "sessionId=" + std::to_string(*login.peerUid)) return false;
    rights = 0xFFFFFFFF;
    return true;
}

CellbaseServer::CellbaseServer() {
    for (int i = 0; i < kMaxSessions; ++i) {
        slots_[i] = std::make_unique<CellbaseClientHandler>();
        slots_[i]->index = i;
    }
}

CellbaseServer::~CellbaseServer() {
    // A program that leaves without a stop (exit() from a failed step)
    // must not wait forever on the accept thread's poll.
    if (running_) stop();
}

void HeldEvents::put(uint64_t sequence, std::span<const uint8_t> payload, bool isStatus) {
    HeldEvent* slot = nullptr;
    if (isStatus) {
        slot = &statuses[statusesPut++ % kHeldStatuses];
    } else {
        slot = &others[othersPut % kHeldEvents];
        if (othersPut >= kHeldEvents) keptFrom = slot->sequence + 1;
        ++othersPut;
    }
    slot->sequence = sequence;
    slot->length = static_cast<uint16_t>(payload.size());
    std::copy(payload.begin(), payload.end(), slot->payload.begin());
}

std::shared_ptr<CellbaseServer> serverInstance() {
    static const std::shared_ptr<CellbaseServer> server = std::make_shared<CellbaseServer>();
    return server;
}

std::string CellbaseServer::fingerprint() {
    std::lock_guard lock(fingerprintMu_);
    return fingerprint_;
}

bool CellbaseServer::pause(int64_t ms, const std::atomic<bool>* cut) {
    std::unique_lock lock(pauseMu_);
    return !pauseCv_.wait_for(lock, std::chrono::milliseconds(ms),
                              [&] { return !running_.load() || (cut && cut->load()); });
}

bool CellbaseServer::loadSslContext(ssl::SslContext& ctx, const std::string& keyPath, const std::string& certPath) {
    cell::MutexGuard guard((ssl::SslContext::contextMutex().lock(), &ssl::SslContext::contextMutex()));
    if (!ctx.get() && ctx.create(kServerContextKind) != 0) return false;
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
    // The list names ciphers that OpenSSL 3 no longer has; where it refuses
    // the list, its defaults stay.
    if (SSL_CTX_set_cipher_list(ctx.get(), kRpcCipherList) != 1) ERR_clear_error();
    // The key load checks that it matches the certificate.
    return ctx.useCertificateFile(certPath) == 0 && ctx.usePrivateKeyFile(keyPath) == 0;
}

bool CellbaseServer::generateCertificate(const std::string& keyPath, const std::string& certPath) {
    crypto::CertificateRequest request;
    request.version = 2;
    request.serialNumber = 0;
    request.nameEntries = {{"C", "US"}, {"O", "Vantrel Technologies"}, {"OU", "vantrel.com"}};
    crypto::Certificate cert;
    if (!cert.createSelfSigned(request)) {
        cbLog(CB_LOG_PROBLEM, "", "Failed to create new SSL certificate file (%s).", certPath.c_str());
        return false;
    }
    if (!crypto::writePemFile(cert.key(), keyPath, crypto::kPrivateKeyFileMode)) {
        cbLog(CB_LOG_PROBLEM, "", "Failed to create new SSL private key file (%s)", keyPath.c_str());
        return false;
    }
    if (!crypto::writePemFile(cert, certPath, crypto::kCertificateFileMode)) {
        cbLog(CB_LOG_PROBLEM, "", "Failed to create new SSL certificate file (%s)", certPath.c_str());
        return false;
    }
    std::string fp;
    cert.fingerprint(fp);
    {
        std::lock_guard lock(fingerprintMu_);
        fingerprint_ = fp;
    }
    cbLog(CB_LOG_PROBLEM, "",
          "Generated SSL private key (%s) and certificate (%s) for administration. SHA1 "
          "fingerprint is: %s",
          keyPath.c_str(), certPath.c_str(), fp.c_str());
    return true;
}

// The folder must be ours and private, the key ours and 0600; anything
// else is replaced (a stray file, a link, a loose key) or refused (a folder
// of another owner), never trusted.
bool CellbaseServer::prepareCertificate() {
    const std::string dir = settings_.baseDir + "dbSSL";
    const std::string keyPath = dir + "/key.pem";
    const std::string certPath = dir + "/server.crt";
    bool generate = false;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        if (platform::createSecuredDirectory(dir, platform::kSidAdministrators, platform::kSidLocalSystem) != 0) {
            if (errno == 0) errno = EACCES;
            return false;
        }
        generate = true;
    } else if (!S_ISDIR(st.st_mode)) {
        if (unlink(dir.c_str()) != 0) return false;
        if (platform::createSecuredDirectory(dir, platform::kSidAdministrators, platform::kSidLocalSystem) != 0) {
            return false;
        }
        generate = true;
    } else if (st.st_uid != geteuid()) {
        errno = EPERM;
        return false;
    } else if (!privateTo(st, 0700)) {
        // Others could have read the key: tighten and make a new pair.
        if (chmod(dir.c_str(), 0700) != 0) return false;
        generate = true;
    }
    if (!generate) {
        struct stat key {
        }, cert{};
        const bool haveKey = lstat(keyPath.c_str(), &key) == 0;
        if (!haveKey && errno != ENOENT) return false;
        const bool haveCert = lstat(certPath.c_str(), &cert) == 0;
        if (!haveCert && errno != ENOENT) return false;
        if ((haveKey && S_ISDIR(key.st_mode)) || (haveCert && S_ISDIR(cert.st_mode))) {
            errno = EISDIR;
            return false;
        }
        generate = !haveKey || !haveCert || !S_ISREG(key.st_mode) || !S_ISREG(cert.st_mode) || !privateTo(key, 0600) ||
                   cert.st_uid != geteuid() || (cert.st_mode & 022);
    }
    if (!generate) {
        ssl::SslContext probe;
        crypto::Certificate cert;
        std::string fp;
        if (loadSslContext(probe, keyPath, certPath) && probe.getCertificate(cert) && cert.fingerprint(fp)) {
            std::lock_guard lock(fingerprintMu_);
            fingerprint_ = fp;
            return true;
        }
        ERR_clear_error();
    }
    return generateCertificate(keyPath, certPath);
}

bool CellbaseServer::createSockets(CellbaseServerSettings& settings) {
    auto fail = [&](const std::string& text) {
        settings.errorCode = errno;
        settings.errorText = text;
        closeSockets();
        return false;
    };
    // A refused bind says who holds the port, for the one who must end it.
    auto failBind = [&](const char* text, int protocol, const sockaddr_in& at) {
        const int error = errno;
        std::string why = text;
        if (error == EADDRINUSE) {
            const std::string holder = platform::portHolderText(protocol, at.sin_addr.s_addr, ntohs(at.sin_port));
            if (!holder.empty()) why += ": " + holder;
        }
        errno = error;
        return fail(why);
    };
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(settings.localOnly ? INADDR_LOOPBACK : INADDR_ANY);
    addr.sin_port = htons(settings.port);
    // Non-blocking: a client that leaves between the poll and the accept
    // must not hold the accept thread (accepted sockets block again).
    listenFd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listenFd_) return fail("socket() failed");
    // On Linux SO_REUSEADDR lets a TCP listener bind beside connections of
    // the port that wait in TIME_WAIT (a quick restart), never beside another
    // socket that listens on it, whatever options that one sets.
    const int on = 1;
    setsockopt(listenFd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return failBind("bind() failed", IPPROTO_TCP, addr);
    }
    if (listen(listenFd_.get(), kBacklog) != 0) return fail("listen() failed");
    if (settings.port == 0) {
        socklen_t len = sizeof(addr);
        if (getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            return fail("bind() failed");
        }
        settings.port = ntohs(addr.sin_port);
    }
    utils::UniqueFd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!udp) return fail("socket() failed for udp socket");
    // No SO_REUSEADDR here: on a UDP port it lets any other process that
    // sets it too bind beside us, take the clients' registrations and send
    // them pushes from our address.
    if (bind(udp.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return failBind("bind() failed for udp socket", IPPROTO_UDP, addr);
    }
    std::lock_guard lock(udpMu_);
    udpFd_ = std::move(udp);
    return true;
}

bool CellbaseServer::adoptSockets(utils::UniqueFd stream, utils::UniqueFd datagram, CellbaseServerSettings& settings) {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    auto nonBlocking = [](int fd) {
        const int flags = fcntl(fd, F_GETFL);
        return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    };
    if (!stream || !datagram || getsockname(stream.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET || !nonBlocking(stream.get()) || !nonBlocking(datagram.get())) {
        settings.errorCode = errno ? errno : EBADF;
        settings.errorText = "the passed sockets cannot be used";
        return false;
    }
    settings.port = ntohs(addr.sin_port);
    listenFd_ = std::move(stream);
    std::lock_guard lock(udpMu_);
    udpFd_ = std::move(datagram);
    return true;
}

void CellbaseServer::closeSockets() {
    listenFd_.reset();
    std::lock_guard lock(udpMu_);
    udpFd_.reset();
}

int32_t CellbaseServer::start(CellbaseServerSettings& settings) {
    // Taken whatever comes: closed at a failure or the stop.
    utils::UniqueFd passedStream(std::exchange(settings.passedStream, -1));
    utils::UniqueFd passedDatagram(std::exchange(settings.passedDatagram, -1));
    std::lock_guard lock(startMu_);
    if (running_) {
        settings.errorCode = CB_ERR_SERVER_RUNNING;
        settings.errorText = "DB server is already running";
        return CB_ERR_SERVER_RUNNING;
    }
    utils::socketsStartup();
    if (!cellbase_database()) cellbase_init(kDefaultScrambleText);
    settings_ = settings;
    if (!settings_.baseDir.empty() && settings_.baseDir.back() != '/') settings_.baseDir += '/';
    if (settings_.loginTimeout < 0) settings_.loginTimeout = CellbaseServerSettings{}.loginTimeout;
    if (settings_.stallTimeout < 0) settings_.stallTimeout = CellbaseServerSettings{}.stallTimeout;
    auto realMs = [&](int64_t ms) {
        return settings_.clock ? settings_.clock->realSpan(std::chrono::milliseconds(ms)).count() : ms;
    };
    stallMs_ = realMs(settings_.stallTimeout);
    refusalPauseMs_ = realMs(kRefusalPauseMs);
    for (auto& slot : slots_) {
        slot->inUse = false;
        slot->reserved = false;
    }
    ctx_.reset();
    refusalLines_ = std::make_unique<utils::LogRations>(settings_.clock ? *settings_.clock : utils::steadyClock(),
                                                        kRefusalLines, kRefusalWindowMs);

    errno = 0;
    if (!prepareCertificate()) {
        settings.errorCode = errno;
        settings.errorText = "Failed to check for certificate and private key files\n";
        return CB_ERR_SYSTEM;
    }
    const bool passed = passedStream || passedDatagram;
    const bool automatic = settings_.port == 0 && !passed;
    errno = 0;
    bool ok =
        passed ? adoptSockets(std::move(passedStream), std::move(passedDatagram), settings_) : createSockets(settings_);
    for (int i = 0; !ok && automatic && i < kPortRetries; ++i) {
        // Fall back to a port of our own range when the system's choice failed.
        uint32_t r = 0;
        RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r));
        settings_.port =
            settings_.port == 0 ? 40001 : static_cast<uint16_t>(settings_.port + 99 + (r % 32767) * 1900 / 32767);
        ok = createSockets(settings_);
    }
    settings.port = settings_.port;
    auto failStart = [&](const char* text, int code) {
        if (text) {
            settings.errorCode = code;
            settings.errorText = text;
        } else {
            settings.errorCode = settings_.errorCode;
            settings.errorText = settings_.errorText;
        }
        ctx_.reset();
        closeSockets();
        return CB_ERR_NETWORK;
    };
    if (!ok) return failStart(nullptr, 0);
    const std::string keyPath = settings_.baseDir + "dbSSL/key.pem";
    const std::string certPath = settings_.baseDir + "dbSSL/server.crt";
    if (!loadSslContext(ctx_, keyPath, certPath)) {
        return failStart("error preparing SSL context or loading certificate/private key from file", errno);
    }
    cbLog(CB_LOG_INFO, "",
          "Using SSL private key (%s) and certificate (%s) for administration. SHA1 fingerprint "
          "is: %s",
          keyPath.c_str(), certPath.c_str(), fingerprint().c_str());
    if (settings_.certificateReady) settings_.certificateReady();
    wakeFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd_) return failStart("createthread() failed", errno);
    running_ = true;
    try {
        acceptThread_ = utils::startNamedThread("cellbase:accept", [this] { acceptLoop(); });
    } catch (const std::system_error& e) {
        running_ = false;
        return failStart("createthread() failed", e.code().value());
    }
    return CB_ERR_OK;
}

void CellbaseServer::acceptLoop() {
    int udp = -1;
    {
        std::lock_guard lock(udpMu_);
        udp = udpFd_.get();  // closed only after this thread ends
    }
    while (running_) {
        // Sleeps until a client, a registration or the stop's wake-up comes:
        // an idle service is not woken by its own server.
        pollfd fds[3] = {{listenFd_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}, {udp, POLLIN, 0}};
        const int n = poll(fds, 3, -1);
        if (!running_) break;
        if (n < 0) {
            if (errno != EINTR) pause(kAcceptPauseMs);
            continue;
        }
        // Registrations are taken as they come: left waiting for the next
        // event, they could be crowded out of the socket by anybody's junk.
        // The socket stays open while this thread runs, so udpMu_, which an
        // event's sender needs, is not held through the look-ups.
        if (fds[2].revents != 0) {  // an error waiting there is taken by the read too
            std::lock_guard drain(drainMu_);
            drainRegistrations();
        }
        if (n == 0 || !(fds[0].revents & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        utils::UniqueFd fd(accept4(listenFd_.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC));
        if (!fd) {
            // A client that left before we took it is no reason to stop.
            if (errno == ECONNABORTED || errno == EINTR || errno == EAGAIN) continue;
            // Out of descriptors or memory: the client stays queued, and an
            // immediate retry would only spin.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pause(kAcceptPauseMs);
                continue;
            }
            break;
        }
        acceptClient(std::move(fd), peer);
    }
}

bool CellbaseServer::refusalLineAllowed() {
    auto notLogged = [](uint64_t count) {
        cbLog(CB_LOG_PROBLEM, "", "%llu line(s) about refused logins not logged",
              static_cast<unsigned long long>(count));
    };
    // Counts of uids whose window ended without a later line of theirs,
    // written on their behalf.
    for (const utils::LogRations::HeldBack& held : refusalLines_->takeEnded()) {
        const utils::LogCallerScope caller(held.key.uid);
        notLogged(held.count);
    }
    // Each uid has its own: one user's refusals hold back nobody else's.
    const utils::LogRations::Turn turn = refusalLines_->take({utils::logCaller(), kRefusalSite});
    if (turn.notLogged != 0) notLogged(turn.notLogged);
    return turn.log;
}

int32_t CellbaseServer::stop() {
    std::lock_guard lock(startMu_);
    {
        std::lock_guard pauseLock(pauseMu_);
        if (!running_.exchange(false)) return CB_ERR_SERVER_STOPPED;
    }
    pauseCv_.notify_all();
    {
        // Taken so that a client waiting for an evicted session's slot has
        // either seen the flag or is asleep for the notification.
        std::lock_guard clients(clientMu_);
    }
    slotFreed_.notify_all();
    if (!acceptThread_.joinable()) return CB_ERR_NETWORK;
    const uint64_t one = 1;
    if (write(wakeFd_.get(), &one, sizeof(one)) < 0) {
        // The accept thread still sees the cleared flag within a second.
    }
    acceptThread_.join();
    closeSockets();
    wakeFd_.reset();
    // Wake every session out of its socket; then wait for each thread, so
    // nothing they use goes away under them.
    {
        std::lock_guard clients(clientMu_);
        for (auto& slot : slots_) {
            if (slot->conn) slot->conn->shutdownNow();
        }
    }
    for (auto& slot : slots_) {
        if (slot->thread.joinable()) slot->thread.join();
    }
    {
        std::lock_guard clients(clientMu_);
        for (auto& slot : slots_) {
            slot->conn.reset();
            slot->inUse = false;
            slot->reserved = false;
            slot->established = false;
            slot->waiting = false;
            slot->inQuery = false;
            slot->evicted = false;
            slot->forgetEvents();
            slot->record = CellbaseSession{};
        }
    }
    ctx_.reset();
    cellbase_set_log_hook(nullptr, 0);
    return CB_ERR_OK;
}

// Takes the registrations waiting in the UDP socket (the accept thread as
// they come, and each event before it goes out), at most one round of
// datagrams a call: a flood must not keep the accept thread from its
// connections, nor an event from going out. What is left waits for the
// next round. One counts only from the address of the session's
// connection and from a socket of the uid that owns that session.
void CellbaseServer::drainRegistrations() {
    struct Registration {
        sockaddr_in from;
        uint32_t sessionId;
        bool operator==(const Registration& o) const {
            return sessionId == o.sessionId && from.sin_addr.s_addr == o.from.sin_addr.s_addr &&
                   from.sin_port == o.from.sin_port;
        }
    };
    std::vector<Registration> found;
    uint8_t buffers[kDrainBatch][kMaxDatagram];
    sockaddr_in senders[kDrainBatch];
    iovec iov[kDrainBatch];
    mmsghdr msgs[kDrainBatch];
    for (int batch = 0; batch < kDrainBatchesPerRound; ++batch) {
        for (int i = 0; i < kDrainBatch; ++i) {
            iov[i] = {buffers[i], sizeof(buffers[i])};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &senders[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(senders[i]);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = recvmmsg(udpFd_.get(), msgs, kDrainBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) break;  // empty, or an error that the next round sees again
        for (int i = 0; i < n; ++i) {
            const auto id = decodeUdpRegistration(std::span(buffers[i], msgs[i].msg_len));
            if (!id || *id >= static_cast<uint32_t>(kMaxSessions) ||
                msgs[i].msg_hdr.msg_namelen != sizeof(sockaddr_in)) {
                continue;
            }
            const Registration r{senders[i], *id};
            // A sender repeating itself costs one look-up a round.
            if (std::find(found.begin(), found.end(), r) == found.end()) found.push_back(r);
        }
        if (n < kDrainBatch) break;
    }
    if (found.empty()) return;
    sockaddr_in server{};
    socklen_t len = sizeof(server);
    getsockname(udpFd_.get(), reinterpret_cast<sockaddr*>(&server), &len);
    platform::PeerUidLookup& lookup =
        settings_.peerUidLookup ? *settings_.peerUidLookup : platform::systemPeerUidLookup();
    int lookups = 0;
    for (const Registration& r : found) {
        {
            std::lock_guard lock(clientMu_);
            const CellbaseClientHandler& slot = *slots_[r.sessionId];
            // A registration that changes nothing (a client repeats it until
            // its first event) needs no look-up.
            if (!slot.inUse || slot.sealedEvents || slot.peer.sin_addr.s_addr != r.from.sin_addr.s_addr ||
                (slot.udpPort == r.from.sin_port && !slot.eventSocketGone)) {
                continue;
            }
        }
        // The kernel's answer costs a netlink round trip: a round asks it a
        // bounded number of times; a client whose registration was left out
        // sends it again.
        if (++lookups > kMaxLookupsPerRound) break;
        const std::optional<platform::SocketIdentity> sender = lookup.udpReceiver(r.from, server);
        std::lock_guard lock(clientMu_);
        CellbaseClientHandler& slot = *slots_[r.sessionId];
        // Not `established`: a client registers as soon as it has its
        // session id, which may be before its session thread says so. The
        // uid and address are known from the accept on; events go out
        // only once the session is established.
        if (!slot.inUse || slot.sealedEvents || !sender || slot.uid != sender->uid ||
            slot.peer.sin_addr.s_addr != r.from.sin_addr.s_addr) {
            continue;
        }
        slot.udpPort = r.from.sin_port;
        slot.eventSocket = *sender;
        slot.eventSocketGone = false;
        sendEarlierClientEvent(slot);
    }
}

void CellbaseServer::sendEarlierClientEvent(CellbaseClientHandler& slot) {
    if (!slot.earlierClientEventOwed || !slot.established || slot.sealedEvents || slot.udpPort == 0 ||
        slot.eventSocketGone) {
        return;
    }
    const std::vector<uint8_t>& payload = settings_.earlierClientEvent;
    uint8_t plain[kMaxEventPayload + 1];
    if (payload.empty() || payload.size() > kMaxEventPayload || !udpFd_) return;
    const std::size_t n = encodeEvent(payload, plain);
    sockaddr_in to = slot.peer;
    to.sin_port = slot.udpPort;
    slot.earlierClientEventOwed = false;
    sendto(udpFd_.get(), plain, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

void CellbaseServer::sessionEstablished(CellbaseClientHandler& slot) {
    std::lock_guard lock(udpMu_);
    if (!running_) return;
    std::lock_guard clients(clientMu_);
    sendEarlierClientEvent(slot);
}

std::optional<platform::SocketIdentity> CellbaseServer::eventReceiver(const sockaddr_in& to) {
    sockaddr_in server{};
    socklen_t len = sizeof(server);
    if (!udpFd_ || getsockname(udpFd_.get(), reinterpret_cast<sockaddr*>(&server), &len) != 0) return std::nullopt;
    platform::PeerUidLookup& lookup =
        settings_.peerUidLookup ? *settings_.peerUidLookup : platform::systemPeerUidLookup();
    return lookup.udpReceiver(to, server);
}

bool CellbaseServer::takeEventPort(CellbaseClientHandler& slot, uint16_t port) {
    sockaddr_in to{};
    std::optional<uid_t> uid;
    {
        std::lock_guard lock(clientMu_);
        // A client that names its port knows the sealed events: it is of
        // this version, whatever the answer.
        slot.earlierClientEventOwed = false;
        to = slot.peer;
        uid = slot.uid;
    }
    if (port == 0) return false;
    crypto::Wiped<EventKey> key;
    if (!slot.conn || !slot.conn->exportEventKey(key.get())) return false;
    to.sin_port = port;
    // Whoever would receive the events: a session names its own socket,
    // never one of another user's.
    std::optional<platform::SocketIdentity> holder;
    {
        std::lock_guard lock(udpMu_);
        holder = eventReceiver(to);
    }
    if (!uid || !holder || holder->uid != *uid) return false;
    auto held = std::make_unique<HeldEvents>();
    std::lock_guard lock(clientMu_);
    slot.eventKey = key.get();
    slot.eventSequence = 0;
    slot.heldEvents = std::move(held);
    slot.sealedEvents = true;
    slot.udpPort = port;
    slot.eventSocket = *holder;
    return true;
}

int32_t CellbaseServer::sendEvent(const void* data, std::size_t length, const CellbaseSession* session) {
    if (length > kMaxEventPayload) return CB_ERR_NO_MEMORY;
    std::lock_guard lock(udpMu_);
    if (!running_ || !udpFd_) return CB_ERR_OK;
    // Registrations that came just before count, unless the accept loop is
    // taking them now: under a flood its look-ups are slow, and an event
    // does not wait for them (a client repeats its registration).
    if (std::unique_lock drain(drainMu_, std::try_to_lock); drain) drainRegistrations();
    const std::span payload(static_cast<const uint8_t*>(data), length);
    const bool isStatus = !payload.empty() && settings_.statusEventKind == payload[0];
    uint8_t plain[kMaxEventPayload + 1];
    const std::size_t plainLength = encodeEvent(payload, plain);
    uint8_t sealed[kMaxEventDatagram];
    // A port goes on receiving only while the socket proven for it holds
    // it: one closed may be followed there by anybody's. Asked for each
    // event (they are rare), outside clientMu_, which logins need.
    struct Receiver {
        uint64_t arrival = 0;
        sockaddr_in to{};  // port 0: not asked
        platform::SocketIdentity proven;
        bool stillThere = false;
    };
    std::array<Receiver, kMaxSessions> receivers{};
    {
        std::lock_guard clients(clientMu_);
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            const CellbaseClientHandler& slot = *slots_[i];
            if (!slot.inUse || !slot.established || slot.udpPort == 0 || slot.eventSocketGone) continue;
            if (session && session != &slot.record) continue;
            Receiver& r = receivers[i];
            r = {slot.arrival, slot.peer, slot.eventSocket, false};
            r.to.sin_port = slot.udpPort;
        }
    }
    for (Receiver& r : receivers) {
        if (r.to.sin_port != 0) r.stillThere = eventReceiver(r.to) == r.proven;
    }
    std::lock_guard clients(clientMu_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        CellbaseClientHandler* slot = slots_[i].get();
        if (!slot->inUse || !slot->established || slot->udpPort == 0) continue;
        if (session && session != &slot->record) continue;
        // Anything that changed meanwhile (a registration, the session's
        // start) has just proven its socket.
        const Receiver& r = receivers[i];
        if (!slot->eventSocketGone && r.to.sin_port == slot->udpPort && r.arrival == slot->arrival &&
            r.proven == slot->eventSocket && !r.stillThere) {
            slot->eventSocketGone = true;
            cbLog(CB_LOG_INFO, slot->record.userName,
                  "Event port %d of session with ID %u: the socket it was taken for is gone; no events go there "
                  "any more.",
                  ntohs(r.to.sin_port), slot->record.serial);
        }
        sockaddr_in to = slot->peer;
        to.sin_port = slot->udpPort;
        // Numbered under clientMu_, so that a session's numbers go out in
        // order; numbered also when the datagram does not go out.
        const uint8_t* datagram = plain;
        std::size_t n = plainLength;
        if (slot->sealedEvents) {
            const uint64_t sequence = slot->eventSequence++;
            // Kept whatever becomes of the datagram: anybody can crowd it
            // out of the client's socket.
            if (slot->heldEvents) slot->heldEvents->put(sequence, payload, isStatus);
            datagram = sealed;
            n = encodeSealedEvent(payload, sequence, slot->eventKey, sealed);
            if (n == 0) continue;
        }
        if (slot->eventSocketGone) continue;
        sendto(udpFd_.get(), datagram, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    return CB_ERR_OK;
}

std::unique_ptr<cellbase_result> CellbaseServer::heldEvents(const CellbaseSession* session, uint64_t from) {
    if (!session) return nullptr;
    auto result = std::make_unique<cellbase_result>(0);
    result->addColumn("sequence", CellbaseValueType::INT64, 8);
    result->addColumn("event", CellbaseValueType::BINARY, kMaxEventPayload);
    std::lock_guard lock(clientMu_);
    const auto found = std::find_if(slots_.begin(), slots_.end(),
                                    [&](const auto& slot) { return slot->inUse && &slot->record == session; });
    if (found == slots_.end() || !(*found)->sealedEvents || !(*found)->heldEvents) return nullptr;
    const CellbaseClientHandler& slot = **found;
    const HeldEvents& held = *slot.heldEvents;
    const uint64_t next = slot.eventSequence;
    uint8_t keptFrom[8];
    for (int i = 0; i < 8; ++i) keptFrom[i] = static_cast<uint8_t>(held.keptFrom >> (56 - 8 * i));
    result->addRow();
    result->putInt64(next);
    result->putBinary(keptFrom);
    // Both rings oldest first, merged by number.
    const auto put = [&](const HeldEvent& event) {
        result->addRow();
        result->putInt64(event.sequence);
        result->putBinary(std::span(event.payload.data(), event.length));
    };
    uint64_t other = held.othersPut - std::min<uint64_t>(held.othersPut, kHeldEvents);
    uint64_t status = held.statusesPut - std::min<uint64_t>(held.statusesPut, kHeldStatuses);
    while (other < held.othersPut || status < held.statusesPut) {
        const HeldEvent* o = other < held.othersPut ? &held.others[other % kHeldEvents] : nullptr;
        const HeldEvent* s = status < held.statusesPut ? &held.statuses[status % kHeldStatuses] : nullptr;
        const bool takeOther = o && (!s || o->sequence < s->sequence);
        const HeldEvent& event = takeOther ? *o : *s;
        ++(takeOther ? other : status);
        if (event.sequence >= from) put(event);
    }
    return result;
}

void cellbase_init(std::string_view scrambleText) {
    auto db = std::make_unique<CellbaseDatabase>();
    db->setScrambleKey(scrambleKeyFromText(scrambleText));
    db->setSecretEncoder(&cellbase_encode_secret);
    std::lock_guard lock(dbMu);
    cellbase_set_database(db.get());
    ownedDatabase = std::move(db);
}

int32_t cellbase_set_session_hooks(CellbaseSessionHook start, CellbaseSessionHook end) {
    return serverInstance()->sessions().setSessionHooks(start, end) ? CB_ERR_OK : CB_ERR_HOOK;
}

int32_t cellbase_server_start(CellbaseServerSettings& settings) { return serverInstance()->start(settings); }

int32_t cellbase_server_stop() { return serverInstance()->stop(); }

int32_t cellbase_shutdown() {
    auto server = serverInstance();
    const int32_t result = server->running() ? server->stop() : CB_ERR_OK;
    std::lock_guard lock(dbMu);
    if (ownedDatabase) {
        if (cellbase_database() == ownedDatabase.get()) cellbase_set_database(nullptr);
        ownedDatabase.reset();
    }
    return result;
}

int32_t cellbase_server_send_event(const void* data, std::size_t length, const CellbaseSession* session) {
    if (length > kMaxEventPayload) return CB_ERR_NO_MEMORY;
    return serverInstance()->sendEvent(data, length, session);
}

std::unique_ptr<cellbase_result> cellbase_server_held_events(const CellbaseSession* session, uint64_t from) {
    return serverInstance()->heldEvents(session, from);
}

std::string cellbase_server_fingerprint() { return serverInstance()->fingerprint(); }

}  // namespace vantrel::cellbase
