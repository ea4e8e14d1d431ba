#include "client/vpnclient/rpc/rpc_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

#include "cellbase/rpc_event_socket.h"
#include "cellbase/rpc_tls.h"
#include "crypto/certificate.h"
#include "crypto/ssl_err_handler.h"
#include "crypto/wipe.h"
#include "ssl/ssl_context.h"
#include "ssl/ssl_socket.h"
#include "utils/inet_address.h"
#include "utils/unique_fd.h"
#include "vpncmgr/vpn_status.h"

namespace vantrel::vpnclient::rpc {

namespace {

// A reply body larger than this is not a control answer.
constexpr uint32_t kMaxReplyBody = 16U << 20;

// The TLS client method (from TLS 1.2 on, no compression).
constexpr int kClientContextKind = 10;

int milliseconds(std::chrono::seconds timeout) {
    return static_cast<int>(std::min<int64_t>(timeout.count() * 1000, INT32_MAX));
}

// Drops what the failed TLS step left in the thread's error list.
void forgetSslErrors() {
    std::string ignored;
    crypto::SslErrHandler::takeErrors(ignored);
}

// Connects `fd` to `addr` within `timeout`; errno on failure.
bool connectWithin(int fd, const sockaddr_in& addr, std::chrono::seconds timeout) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno != EINPROGRESS) return false;
        pollfd p{fd, POLLOUT, 0};
        int r;
        do {
            r = poll(&p, 1, static_cast<int>(timeout.count() * 1000));
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (r < 0) return false;
        int error = 0;
        socklen_t len = sizeof(error);
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
        if (error != 0) {
            errno = error;
            return false;
        }
    }
    return fcntl(fd, F_SETFL, flags) == 0;
}

}  // namespace

struct RpcConnection::Impl {
    ssl::SslContext context;  // before the socket: outlives its sessions
    ssl::VSslSocket socket;
    cellbase::RpcEventSocket events;
    bool session = false;
    std::string eventRefusal;  // why events are off; empty while on
    // The service answers keepalives with its held events; an earlier
    // version answers nothing.
    bool makeUp = true;
    // events.rejected(), givenUp() and deferred() at the last keepalive
    uint64_t rejectedSeen = 0;
    uint64_t givenUpSeen = 0;
    uint64_t deferredSeen = 0;
    bool anyStatus = false;
    uint64_t lastStatus = 0;  // the number of the last status returned
    // Events taken after a gap, by number: while the service can make the
    // gap up they wait for it, so that every event comes in order (a state
    // passed through is shown before the one after it).
    std::map<uint64_t, std::vector<uint8_t>> waiting;

    // The next event every number before which is settled, or nullopt.
    std::optional<std::vector<uint8_t>> nextInOrder() {
        while (!waiting.empty() && (!makeUp || waiting.begin()->first < events.wanted())) {
            auto node = waiting.extract(waiting.begin());
            if (current(node.key(), node.mapped())) return std::move(node.mapped());
        }
        return std::nullopt;
    }

    // Whether the event numbered `sequence` is one to return: of a length
    // an event can have, and not a status older than one returned already
    // (one that came late over the session after a later one by datagram).
    bool current(uint64_t sequence, const std::vector<uint8_t>& payload) {
        // The room counts the protocol byte too.
        if (payload.empty() || payload.size() + 1 > kEventRoom) return false;
        if (payload[0] != vpncmgr::kUpdateStatus) return true;
        if (anyStatus && sequence < lastStatus) return false;
        anyStatus = true;
        lastStatus = sequence;
        return true;
    }
};

RpcConnection::RpcConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RpcConnection::~RpcConnection() {
    if (impl_ && impl_->socket.isSessionActive()) {
        impl_->socket.sendCloseNotify();
        forgetSslErrors();
    }
}

RpcConnection::OpenResult RpcConnection::open(const std::string& host, uint16_t port, const TransportOptions& options,
                                              KnownHostsStore& store, const HostConfirmation& confirm) {
    OpenResult result;
    auto fail = [&](int code, std::string error) {
        result.code = code;
        result.error = std::move(error);
        result.connection.reset();
        return std::move(result);
    };
    if (port == 0) return fail(kErrNetwork, "port out of range");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (const std::optional<uint32_t> quad = utils::parseDottedQuad(host)) {
        addr.sin_addr.s_addr = htonl(*quad);
    } else if (utils::hostText(host) != utils::HostText::kName) {
        // Not handed to the resolver, which reads "0177.1" or "0x7f.0.0.1"
        // as addresses.
        result.systemError = EHOSTUNREACH;
        return fail(kErrNetwork, "cannot resolve " + host);
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
            result.systemError = EHOSTUNREACH;
            return fail(kErrNetwork, "cannot resolve " + host);
        }
        addr.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    char addressText[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, addressText, sizeof addressText);
    const std::string address(addressText);

    utils::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || !connectWithin(fd.get(), addr, options.connectTimeout)) {
        result.systemError = errno;
        return fail(kErrNetwork, std::string("TCP connect failed: ") + std::strerror(result.systemError));
    }
    const int on = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));

    // The control channel's TLS. OpenSSL verifies nothing: the certificate
    // is self-signed and checked below against the service's published copy
    // or the known-hosts store.
    auto impl = std::make_unique<Impl>();
    ssl::VSslSocket& tls = impl->socket;
    // A reply's record in one read: nothing here waits on the socket itself.
    tls.setReadAhead(true);
    if (impl->context.create(kClientContextKind) != 0 || impl->context.setCipherList(cellbase::kRpcCipherList) != 0 ||
        !tls.setContext(impl->context) || !tls.attach(std::move(fd))) {
        forgetSslErrors();
        return fail(kErrSsl, "no TLS context");
    }
    // Every read and write waits at most the read time-out, the whole
    // handshake too.
    tls.setReadTimeout(milliseconds(options.readTimeout));
    tls.setWriteTimeout(milliseconds(options.readTimeout));
    if (!tls.connectWithin(milliseconds(options.readTimeout))) {
        forgetSslErrors();
        return fail(kErrSsl, "TLS handshake failed");
    }
    crypto::Certificate peer;
    if (!tls.peerCertificate(peer)) return fail(kKnownHostsRefused, "the server sent no certificate");
    const std::string portText = std::to_string(port);
    std::string fingerprint;
    if (isLocalService(host, address)) {
        const std::string path = options.serviceCertPath.empty() ? defaultServiceCertPath() : options.serviceCertPath;
        std::string why;
        if (!matchesPublishedCertificate(peer.get(), path, why)) {
            result.reason = why;
            return fail(kKnownHostsRefused, "The VPN Client Service's certificate is not trusted: " + why + ".");
        }
        peer.fingerprint(fingerprint);
        // Kept for the administration console, which shares the file.
        std::string stored;
        if (store.get(host, portText, stored) == kKnownHostsOk && stored != fingerprint) {
            store.put(host, portText, fingerprint);
            if (address != host) store.put(address, portText, fingerprint);
        }
    } else {
        const int code = checkKnownHost(store, peer.get(), host, portText, address, confirm, fingerprint);
        if (code != kKnownHostsOk) {
            return fail(code, code == kKnownHostsLocked ? "known_hosts.cfg stayed locked"
                                                        : "the server's certificate was not accepted");
        }
    }
    result.connection.reset(new RpcConnection(std::move(impl)));
    result.connection->fingerprint_ = fingerprint;
    return result;
}

// Past the socket's buffers: the requests may hold passwords, which must
// not stay behind in a copy.
bool RpcConnection::sendAll(const uint8_t* data, std::size_t n) {
    if (impl_->socket.writeAll(std::span(data, n))) return true;
    systemError_ = errno;
    broken_ = true;
    forgetSslErrors();
    return false;
}

bool RpcConnection::readAll(uint8_t* data, std::size_t n) {
    if (impl_->socket.readFull(std::span(data, n))) return true;
    systemError_ = errno;
    broken_ = true;
    forgetSslErrors();
    return false;
}

int RpcConnection::login(const std::string& user, const std::string& description, cellbase::LoginInfo& info,
                         bool eventPort) {
    using namespace cellbase;
    endedAtEventPort_ = false;
    // 1: the mechanisms, ended by 0; plain must be among them.
    uint8_t cmd = CB_CMD_LIST_MECHANISMS;
    if (!sendAll(&cmd, 1)) return kErrAuthentication;
    bool plain = false;
    for (int i = 0;; ++i) {
        uint8_t m = 0;
        if (i > 255 || !readAll(&m, 1)) return kErrAuthentication;
        if (m == 0) break;
        if (m == CB_MECH_PLAIN) plain = true;
    }
    if (!plain) return kErrAuthentication;
    // 2: plain with a session.
    const uint8_t auth[2] = {CB_CMD_AUTHENTICATE, CB_MECH_PLAIN | CB_MECH_OPEN_SESSION};
    uint8_t answer = 0;
    if (!sendAll(auth, sizeof auth) || !readAll(&answer, 1)) return kErrNetwork;
    if (answer != CB_REPLY_OK) return kErrNetwork;
    // 3: the credentials; the password is empty.
    std::vector<uint8_t> cred(8 + user.size() + 2);
    const std::size_t n = encodePlainCredentials(user, "", cred);
    if (n == 0) return kErrAuthentication;
    if (!sendAll(cred.data(), n)) return kErrNetwork;
    if (!readAll(&answer, 1) || answer != CB_REPLY_OK) return kErrAuthentication;
    // 4: the login information.
    uint8_t raw[kLoginInfoSize];
    if (!readAll(raw, sizeof raw)) return kErrAuthentication;
    const auto decoded = decodeLoginInfo(raw);
    if (!decoded) return kErrNetwork;
    info = *decoded;
    if (info.protocolByte != CB_PROTOCOL_BYTE) return kErrIncompatible;
    // 5: the event socket beside the connection, named over the session:
    // only its events, sealed under the session's key, are taken.
    bool portRefused = false;
    if (!eventPort) {
        // Nor is the earlier versions' registration sent: their events are
        // not sealed, so anybody could forge them.
        impl_->eventRefusal = "the service does not know the event port (an earlier version)";
    } else {
        sockaddr_in local{}, server{};
        socklen_t len = sizeof(local);
        if (getsockname(impl_->socket.socket(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return kErrNetwork;
        len = sizeof(server);
        if (getpeername(impl_->socket.socket(), reinterpret_cast<sockaddr*>(&server), &len) != 0) return kErrNetwork;
        if (!impl_->events.open(local, server)) {
            systemError_ = errno;
            return kErrNetwork;
        }
        const auto portCommand = encodeEventPortCommand(impl_->events.port());
        if (!sendAll(portCommand.data(), portCommand.size()) || !readAll(&answer, 1)) return kErrNetwork;
        EventKey key{};
        if (answer != CB_REPLY_OK) {
            portRefused = true;
            impl_->eventRefusal = "the service did not take the event port";
        } else if (!impl_->socket.exportKeyingMaterial(kEventKeyLabel, key)) {
            forgetSslErrors();
            impl_->eventRefusal = "no event key from the TLS session";
        } else {
            impl_->events.seal(key, info.protocolByte);
            // Until a keepalive says otherwise, the service holds what an
            // event far ahead would make the socket give up.
            impl_->events.deferFarAhead(true);
        }
        crypto::wipe(key);
    }
    // 6: the client description. A server of an earlier version refuses
    // the event port as an unknown command and ends the login there.
    uint8_t desc[1 + kDescriptionSize] = {CB_CMD_CLIENT_DESCRIPTION};
    const auto text = encodeDescription(description);
    std::memcpy(desc + 1, text.data(), text.size());
    if (!sendAll(desc, sizeof desc) || !readAll(&answer, 1)) {
        endedAtEventPort_ = portRefused;
        return kErrAuthentication;
    }
    if (answer != CB_REPLY_OK) return kErrAuthentication;
    // 7: the session id.
    uint8_t id[4];
    if (!readAll(id, sizeof id)) return kErrNetwork;
    sessionId_ = getU32(id);
    impl_->session = true;
    return 0;
}

int RpcConnection::query(std::string_view text, cellbase::WireResult& result) {
    using namespace cellbase;
    result = {};
    std::vector<uint8_t> request(kRequestHeaderSize + text.size() + 1);
    const std::size_t n = encodeQuery(text, request);
    const bool sent = n != 0 && sendAll(request.data(), n);
    // The text may hold a password.
    crypto::wipe(request);
    if (!sent) return kErrNetwork;
    uint8_t head[kReplyHeaderSize];
    if (!readAll(head, sizeof head)) return kErrNetwork;
    const ReplyHeader header = decodeReplyHeader(head);
    if (header.status != 0) {
        systemError_ = static_cast<int>(header.systemError);
        return static_cast<int>(header.status);
    }
    if (header.length == 0 || header.length > kMaxReplyBody) return kErrInconsistent;
    std::vector<uint8_t> body(header.length);
    if (!readAll(body.data(), body.size())) return kErrNetwork;
    auto decoded = decodeResult(body);
    if (!decoded) return kErrInconsistent;
    result = std::move(*decoded);
    return 0;
}

std::optional<std::vector<uint8_t>> RpcConnection::receiveEvent(std::chrono::steady_clock::time_point until) {
    if (!impl_->session) return std::nullopt;
    for (;;) {
        if (auto ready = impl_->nextInOrder()) return ready;
        auto payload = impl_->events.receiveBy(until);
        if (!payload) return std::nullopt;
        impl_->waiting.emplace(impl_->events.lastSequence(), std::move(*payload));
    }
}

namespace {

// The held events of a keepalive's answer (cellbase_server_held_events):
// row 0 the next number, then number and event. False for any other
// answer (an earlier version's has no rows).
bool isHeldEvents(const cellbase::WireResult& result) {
    if (result.columns.size() != 2 || result.columns[0].type != cellbase::kWireInt64 ||
        result.columns[1].type != cellbase::kWireBinary || result.rows.empty()) {
        return false;
    }
    return std::all_of(result.rows.begin(), result.rows.end(),
                       [](const cellbase::WireRow& row) { return row.cells.size() == 2; });
}

}  // namespace

int RpcConnection::keepalive(Keepalive& out) {
    out = {};
    cellbase::RpcEventSocket& events = impl_->events;
    cellbase::WireResult result;
    // What the socket gave up or left for the keepalive since the last one.
    const auto settle = [&] {
        out.lost = events.givenUp() - impl_->givenUpSeen;
        impl_->givenUpSeen = events.givenUp();
        impl_->rejectedSeen = events.rejected();
        impl_->deferredSeen = events.deferred();
    };
    if (!impl_->session || !events.sealed() || !impl_->makeUp) {
        const int code = query("select keepalive()", result);
        settle();
        out.readStatus = true;
        return code;
    }
    const uint64_t from = events.wanted();
    const int code = query("select keepalive(" + std::to_string(from) + ")", result);
    if (code != 0) return code;
    if (!isHeldEvents(result)) {
        // An earlier version: it keeps no events to make up, so the socket
        // gives up what it must, and what it left for this keepalive is
        // lost.
        impl_->makeUp = false;
        events.deferFarAhead(false);
        settle();
        out.lost += events.deferred() - impl_->deferredSeen;
        out.readStatus = true;
        while (auto ready = impl_->nextInOrder()) out.events.push_back(std::move(*ready));
        return 0;
    }
    const auto next = static_cast<uint64_t>(result.rows[0].cells[0].number);
    const std::string& mark = result.rows[0].cells[1].bytes;
    const auto take = [&](std::size_t r) {
        const auto sequence = static_cast<uint64_t>(result.rows[r].cells[0].number);
        const std::string& bytes = result.rows[r].cells[1].bytes;
        std::vector<uint8_t> payload(bytes.begin(), bytes.end());
        if (events.take(sequence)) impl_->waiting.emplace(sequence, std::move(payload));
    };
    bool statusHeld = false;
    if (mark.size() == 8) {
        // The service holds its last status apart and says from which
        // number nothing was dropped for room: a number it does not answer
        // below that was lost, one above it a status a later one superseded.
        statusHeld = true;
        uint64_t keptFrom = 0;
        for (const char byte : mark) keptFrom = keptFrom << 8 | static_cast<uint8_t>(byte);
        for (std::size_t r = 1; r < result.rows.size(); ++r) {
            const auto sequence = static_cast<uint64_t>(result.rows[r].cells[0].number);
            events.giveUpBelow(std::min(sequence, keptFrom));
            events.skipBelow(sequence);
            take(r);
        }
        events.giveUpBelow(std::min(next, keptFrom));
        events.skipBelow(next);
    } else {
        // The service holds only its last events, whatever their kind:
        // those before the first it answered are gone.
        const uint64_t first = result.rows.size() > 1 ? static_cast<uint64_t>(result.rows[1].cells[0].number) : next;
        if (first > from) events.giveUpBelow(first);
        for (std::size_t r = 1; r < result.rows.size(); ++r) take(r);
    }
    settle();
    out.readStatus = out.lost > 0 && !statusHeld;
    while (auto ready = impl_->nextInOrder()) out.events.push_back(std::move(*ready));
    return 0;
}

bool RpcConnection::eventsMissed() const {
    const cellbase::RpcEventSocket& events = impl_->events;
    return impl_->session && events.sealed() &&
           (events.gap() || events.rejected() != impl_->rejectedSeen || events.givenUp() != impl_->givenUpSeen ||
            events.deferred() != impl_->deferredSeen);
}

bool RpcConnection::eventsMadeUp() const { return impl_->session && impl_->events.sealed() && impl_->makeUp; }

int RpcConnection::eventFd() const { return impl_->session ? impl_->events.fd() : -1; }

std::string RpcConnection::eventRefusal() const { return impl_->session ? impl_->eventRefusal : std::string(); }

int decodeStatus(const cellbase::WireResult& result, vpncmgr::VpnStatus& out) {
    using cellbase::kWireInt;
    using cellbase::kWireString;
    if (result.rows.size() < 10 || result.columns.size() < 2 || result.columns[0].type != kWireInt ||
        result.columns[1].type != kWireString) {
        return -1;
    }
    int64_t v[10] = {};
    for (std::size_t i = 0; i < 10; ++i) {
        if (result.rows[i].cells.size() < 2) return -1;
        v[i] = result.rows[i].cells[0].number;
    }
    const auto text = [&](std::size_t row, char* field, std::size_t room) {
        const std::string& t = result.rows[row].cells[1].text;
        if (t.size() + 1 > room) return false;
        std::memcpy(field, t.data(), t.size());
        return true;
    };
    vpncmgr::VpnStatus s;
    s.vpnId = static_cast<uint32_t>(v[1]);
    s.state = static_cast<int32_t>(v[2]);
    s.error = static_cast<int32_t>(v[3]);
    const uint16_t port = htons(static_cast<uint16_t>(v[4]));
    std::memcpy(&s.port, &port, sizeof port);
    s.isOwner = v[5] != 0;
    s.persistent = v[6] != 0;
    s.sameUser = v[7] != 0;
    s.safeLan = v[8] != 0;
    s.connectedSince = static_cast<uint32_t>(v[9]);
    if (!text(0, s.server, sizeof s.server) || !text(1, s.user, sizeof s.user) ||
        !text(2, s.reserved, sizeof s.reserved)) {
        return -1;
    }
    out = s;
    return static_cast<int>(v[0]);
}

}  // namespace vantrel::vpnclient::rpc
