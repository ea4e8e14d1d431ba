/*
 * A TLS control server for tests that listens on a configurable IPv4 address and runs each
 * accepted connection on its own thread. acceptLoop polls the listening socket and a stop eventfd,
 * then creates a Session with a SessionCore and a thread. Each session thread completes the TLS
 * handshake and feeds the decrypted bytes to a FrameAssembler. It passes each complete frame to
 * SessionCore, and apply carries out the returned Step: it informs the data channel, writes the
 * answers and publishes the facts. Other threads reach a session only by posting Work under mu_
 * and signalling its wake eventfd; the session thread runs that work inside waitIo. Published
 * facts and closed flags are read under mu_, and changed_ wakes waitFor. stop signals the stop
 * eventfd, which is never drained, and then joins the acceptor and every session thread.
 */
#include "vpn_server/vpn_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "crypto/wipe.h"
#include "libvpn/status_codes.h"
#include "vpn_server/server_tls.h"

namespace vantrel::vpn_server {

using namespace vantrel::vpn;

// Per-connection state. The assembler is declared after buffer and built over it. thread is
// declared last, so it is destroyed first, and its join finishes before the socket, the SSL object
// and the buffers go away.
struct VpnTestServer::Session {
    // Index in sessions_, handed out in accept order starting at 0.
    std::size_t id = 0;
    utils::UniqueFd fd;
    utils::UniqueFd wake;  // eventfd: posted work is waiting
    crypto::SslPtr ssl;
    std::unique_ptr<SessionCore> core;
    SecretBytes buffer = SecretBytes(kFrameBufferSize);  // holds logins and keys
    FrameAssembler assembler{buffer};
    bool ending = false;     // session thread only
    bool sslBroken = false;  // session thread only: no close-notify after a fatal error

    // Guarded by the server's mu_.
    std::deque<Work> posted;
    // Copy of the core's facts for other threads to read, refreshed by publish().
    SessionFacts published;
    bool closed = false;

    std::jthread thread;
};

namespace {

// The eventfd has no semaphore flag, so one read returns the whole count and resets it to zero,
// clearing any number of signals.
void drain(int eventFd) {
    uint64_t value = 0;
    (void)!read(eventFd, &value, sizeof value);
}

// Adds 1 to the counter, which makes the eventfd readable for poll until it is drained.
void signal(int eventFd) {
    const uint64_t one = 1;
    (void)!write(eventFd, &one, sizeof one);
}

std::string dotted(uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 0xFF) + "." + std::to_string(a >> 8 & 0xFF) + "." +
           std::to_string(a & 0xFF);
}

}  // namespace

VpnTestServer::VpnTestServer(ServerOptions options, DataChannel* dataChannel, Log log)
    : options_(std::move(options)), dataChannel_(dataChannel), log_(std::move(log)) {}

VpnTestServer::~VpnTestServer() { stop(); }

// log_ may be empty. The mutex keeps lines from different session threads from interleaving in the
// callback.
void VpnTestServer::log(const std::string& line) {
    if (!log_) return;
    std::lock_guard lock(logMu_);
    log_(line);
}

// Returns an empty string on success and an error text otherwise. The TLS context is made first,
// so bad TLS options fail before any socket is opened.
std::string VpnTestServer::start() {
    if (listen_) return "already started";
    std::string error;
    ctx_ = makeServerContext(options_, error);
    if (!ctx_) return error;
    stop_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!stop_ || !listen_) return std::string("socket: ") + strerror(errno);
    const int on = 1;
    setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Options are in host order. With listenPort 0 the kernel picks a port, and getsockname reads
    // it back into port_.
    a.sin_addr.s_addr = htonl(options_.listenAddress);
    a.sin_port = htons(options_.listenPort);
    socklen_t size = sizeof a;
    if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_.get(), 16) != 0 ||
        getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        const std::string why = std::string("listen: ") + strerror(errno);
        // Clearing listen_ lets a later start() try again, because start() refuses only while
        // listen_ is set.
        listen_.reset();
        return why;
    }
    port_ = ntohs(a.sin_port);
    // The acceptor starts only after port_ is known, and the log line reports that port.
    acceptor_ = std::jthread([this] { acceptLoop(); });
    log("listening on " + dotted(options_.listenAddress) + ":" + std::to_string(port_));
    return {};
}

// Does nothing before start(). A second call, as from the destructor after a test's own stop,
// signals again and finds nothing left to join.
void VpnTestServer::stop() {
    if (!stop_) return;
    signal(stop_.get());  // never drained: every waiting thread sees it
    if (acceptor_.joinable()) acceptor_.join();
    // The acceptor is joined first, so sessions_ no longer grows. Pointers are copied under mu_
    // and joined without it, because session threads take mu_ to publish and to end.
    std::vector<Session*> all;
    {
        std::lock_guard lock(mu_);
        for (auto& s : sessions_) all.push_back(s.get());
    }
    for (Session* s : all) {
        if (s->thread.joinable()) s->thread.join();
    }
    listen_.reset();
}

// Null before start() has built a context.
X509* VpnTestServer::certificate() const { return ctx_ ? SSL_CTX_get0_certificate(ctx_.get()) : nullptr; }

void VpnTestServer::acceptLoop() {
    while (true) {
        pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        // Blocks with no timeout until a connection arrives or the stop signal is raised.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        utils::UniqueFd fd(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        // A non-blocking accept can find nothing pending; the loop then simply polls again.
        if (!fd) continue;
        // Answers are small and go at once; no waiting for the peer's delayed ACK.
        const int on = 1;
        setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto s = std::make_unique<Session>();
        s->fd = std::move(fd);
        s->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        std::array<uint8_t, kSecretSize> secret{};
        // A session is created only when it has its wake eventfd and fresh random bytes; otherwise
        // s is dropped and its socket is closed.
        if (!s->wake || RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1) continue;
        s->core = std::make_unique<SessionCore>(options_, secret);
        crypto::wipe(secret);
        Session* raw = s.get();
        {
            std::lock_guard lock(mu_);
            // The id is the size before the push, so ids match positions in sessions_. Facts are
            // published before the session becomes visible to waitFor.
            raw->id = sessions_.size();
            raw->published = raw->core->facts();
            sessions_.push_back(std::move(s));
        }
        changed_.notify_all();
        // raw stays valid because sessions_ holds each Session through a unique_ptr and the shown
        // code never removes entries.
        raw->thread = std::jthread([this, raw] { runSession(*raw); });
    }
}

// Returns true when the socket is ready, and false on stop, on a poll error, or when posted work
// ended the session. With runWork false only the first two descriptors are polled, so posted work
// waits until later.
bool VpnTestServer::waitIo(Session& s, short events, bool runWork) {
    while (true) {
        pollfd fds[3] = {{s.fd.get(), events, 0}, {stop_.get(), POLLIN, 0}, {s.wake.get(), POLLIN, 0}};
        if (poll(fds, runWork ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents != 0) return false;
        if (runWork && fds[2].revents != 0) {
            // Drained before the work runs, so work posted during the run signals again and is
            // picked up on the next pass.
            drain(s.wake.get());
            runPosted(s);
            if (s.ending) return false;
        }
        if (fds[0].revents != 0) return true;
    }
}

// Handshake loop on a non-blocking socket. Each WANT result waits for the matching direction while
// posted work still runs.
bool VpnTestServer::tlsAccept(Session& s) {
    s.ssl.reset(SSL_new(ctx_.get()));
    if (!s.ssl || SSL_set_fd(s.ssl.get(), s.fd.get()) != 1) return false;
    while (true) {
        // Empties this thread's OpenSSL error queue so that SSL_get_error judges only the call
        // that follows.
        ERR_clear_error();
        const int r = SSL_accept(s.ssl.get());
        if (r == 1) {
            log("session " + std::to_string(s.id) + ": TLS established (" + SSL_get_version(s.ssl.get()) + ", " +
                SSL_get_cipher_name(s.ssl.get()) + ")");
            return true;
        }
        const int error = SSL_get_error(s.ssl.get(), r);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!waitIo(s, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, true)) return false;
            continue;
        }
        char text[256];
        ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
        log("session " + std::to_string(s.id) + ": TLS handshake failed: " + text);
        // Marks the SSL object so that endSession sends no close-notify.
        s.sslBroken = true;
        return false;
    }
}

// endSession runs whether or not the handshake succeeded.
void VpnTestServer::runSession(Session& s) {
    if (tlsAccept(s)) readFrames(s);
    endSession(s);
}

// Feeds decrypted bytes to the assembler one at a time. Each complete frame is handled and the
// assembler reset before the next byte. Returns on a bad length, on peer close or error, on stop,
// or once posted work or a failed write has set ending.
void VpnTestServer::readFrames(Session& s) {
    uint8_t chunk[4096];
    while (!s.ending) {
        ERR_clear_error();
        const int got = SSL_read(s.ssl.get(), chunk, sizeof chunk);
        if (got > 0) {
            // Checking ending on every byte drops the rest of a chunk after a frame that ended the
            // session.
            for (int i = 0; i < got && !s.ending; ++i) {
                const FrameAssembler::Result r = s.assembler.feed(chunk[i]);
                if (r == FrameAssembler::Result::kMore) continue;
                if (r != FrameAssembler::Result::kComplete) {
                    crypto::wipe(chunk, sizeof chunk);
                    log("session " + std::to_string(s.id) + ": frame with a bad length, closing");
                    return;
                }
                const FrameView frame = viewFrame(s.assembler.frame());
                handleFrame(s, frame.type, frame.payload);
                s.assembler.reset();
            }
            // Only the bytes actually received are wiped; they may hold a login or a key.
            crypto::wipe(chunk, static_cast<std::size_t>(got));
            continue;
        }
        const int error = SSL_get_error(s.ssl.get(), got);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (!waitIo(s, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, true)) return;
            continue;
        }
        // SSL_ERROR_ZERO_RETURN means the peer sent close-notify, so endSession may still shut
        // down cleanly.
        if (error != SSL_ERROR_ZERO_RETURN) s.sslBroken = true;
        return;
    }
}

void VpnTestServer::handleFrame(Session& s, uint8_t type, std::span<const uint8_t> payload) {
    // The state is taken before the frame so that only transitions are logged.
    const SessionState before = s.core->facts().state;
    Step step = s.core->onFrame(type, payload);
    const SessionFacts& f = s.core->facts();
    const std::string who = "session " + std::to_string(s.id) + ": ";
    if (before != f.state) {
        switch (f.state) {
            case SessionState::kUsername: log(who + "version " + std::to_string(f.protocolVersion)); break;
            case SessionState::kIpConfig: log(who + "user '" + f.user + "' logged in"); break;
            case SessionState::kRegistration:
                log(who + "configured " + dotted(s.core->ipConfig().address) + "/" + dotted(s.core->ipConfig().mask) +
                    ", key period " + std::to_string(f.keyPeriod) + " s");
                break;
            case SessionState::kRefused: log(who + "refused"); break;
            default: break;
        }
    }
    apply(s, std::move(step));
}

void VpnTestServer::apply(Session& s, Step step) {
    // The data channel learns a key before the answer that lets the client
    // use it leaves: R_IPCONFIG starts the client's registration, and after
    // R_KEYCHANGE it sends under the new key.
    const SessionFacts& f = s.core->facts();
    if (dataChannel_ != nullptr && step.awaitRegistration) {
        dataChannel_->onConfigured(s.id, f.protocolVersion, s.core->ipConfig(), f.primarySlot,
                                   s.core->keyRecord(f.primarySlot));
    }
    if (dataChannel_ != nullptr && step.newKeySlot) {
        dataChannel_->onNewKey(s.id, *step.newKeySlot, s.core->keyRecord(*step.newKeySlot));
    }
    for (const OutFrame& out : step.send) {
        if (!writeFrame(s, out.type, out.payload)) {
            s.ending = true;
            break;
        }
    }
    // Without a data channel the registration is accepted at once with code 0, after R_IPCONFIG
    // has been written. The recursive apply writes its own answers and publishes as well.
    if (!s.ending && step.awaitRegistration && dataChannel_ == nullptr) apply(s, s.core->onRegistration(true, 0));
    // Facts are published after the answers are written, so a client can read a reply before the
    // matching facts are visible to waitFor.
    publish(s);
}

// Returns false on an encoding error, on a fatal SSL error (which also sets sslBroken) or when the
// wait is cut short by stop.
bool VpnTestServer::writeFrame(Session& s, uint8_t type, std::span<const uint8_t> payload) {
    SecretBytes frame;
    if (encodeFrame(type, payload, frame) != VPNERR_SUCCESS) return false;
    while (true) {
        ERR_clear_error();
        const int written = SSL_write(s.ssl.get(), frame.data(), static_cast<int>(frame.size()));
        if (written > 0) return true;
        const int error = SSL_get_error(s.ssl.get(), written);
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            s.sslBroken = true;
            return false;
        }
        // No posted work meanwhile: OpenSSL wants this very write repeated first.
        if (!waitIo(s, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, false)) return false;
    }
}

// Takes one item at a time under mu_ and runs it without the lock, because work writes to the SSL
// object and may publish, which takes mu_. Stops as soon as an item sets ending.
void VpnTestServer::runPosted(Session& s) {
    while (!s.ending) {
        Work work;
        {
            std::lock_guard lock(mu_);
            if (s.posted.empty()) return;
            work = std::move(s.posted.front());
            s.posted.pop_front();
        }
        work(s);
    }
}

// Sends close-notify only after a finished handshake with no fatal error. The data channel hears
// of the close before closed is set, so a waitFor on closed also sees onClosed done. Pending work
// is dropped, and post() refuses the id from then on.
void VpnTestServer::endSession(Session& s) {
    if (s.ssl && !s.sslBroken && SSL_is_init_finished(s.ssl.get())) SSL_shutdown(s.ssl.get());
    s.ssl.reset();
    ERR_clear_error();
    s.fd.reset();
    if (dataChannel_ != nullptr) dataChannel_->onClosed(s.id);
    {
        std::lock_guard lock(mu_);
        s.closed = true;
        s.posted.clear();
    }
    changed_.notify_all();
    log("session " + std::to_string(s.id) + ": closed");
}

// Returns false for an unknown id or a closed session. Otherwise it queues the work and signals
// the session's eventfd, both under mu_.
bool VpnTestServer::post(std::size_t id, Work work) {
    std::lock_guard lock(mu_);
    if (id >= sessions_.size() || sessions_[id]->closed) return false;
    sessions_[id]->posted.push_back(std::move(work));
    signal(sessions_[id]->wake.get());
    return true;
}

void VpnTestServer::publish(Session& s) {
    {
        std::lock_guard lock(mu_);
        s.published = s.core->facts();
    }
    changed_.notify_all();
}

std::size_t VpnTestServer::sessionCount() const {
    std::lock_guard lock(mu_);
    return sessions_.size();
}

std::optional<SessionFacts> VpnTestServer::facts(std::size_t id) const {
    std::lock_guard lock(mu_);
    if (id >= sessions_.size()) return std::nullopt;
    return sessions_[id]->published;
}

bool VpnTestServer::isClosed(std::size_t id) const {
    std::lock_guard lock(mu_);
    return id < sessions_.size() && sessions_[id]->closed;
}

// Re-evaluated under mu_ on each notify. Returns false if the condition is not met within the
// timeout, including when the id does not exist yet.
bool VpnTestServer::waitFor(std::size_t id, const std::function<bool(const SessionFacts&, bool closed)>& condition,
                            std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
        return id < sessions_.size() && condition(sessions_[id]->published, sessions_[id]->closed);
    });
}

// The payload is copied into the work item, so the caller's span may end once sendFrame returns. A
// failed write ends the session.
bool VpnTestServer::sendFrame(std::size_t id, uint8_t type, std::span<const uint8_t> payload) {
    SecretBytes copy(payload.begin(), payload.end());
    return post(id, [this, type, copy = std::move(copy)](Session& s) {
        if (!writeFrame(s, type, copy)) s.ending = true;
    });
}

// An empty encoding counts as failure, and nothing is posted.
bool VpnTestServer::sendRoutes(std::size_t id, const RoutesMessage& routes) {
    const std::vector<uint8_t> payload = encodeRoutes(routes);
    return !payload.empty() && sendFrame(id, VPNMESSAGE_ROUTES, payload);
}

// After running this work the session thread leaves readFrames and goes through endSession, which
// closes the TLS connection.
bool VpnTestServer::closeSession(std::size_t id) {
    return post(id, [](Session& s) { s.ending = true; });
}

// The registration answer is applied on the session thread, in order with the frames it handles.
bool VpnTestServer::registrationResult(std::size_t id, bool accepted, uint8_t errorCode) {
    return post(id, [this, accepted, errorCode](Session& s) { apply(s, s.core->onRegistration(accepted, errorCode)); });
}

}  // namespace vantrel::vpn_server
