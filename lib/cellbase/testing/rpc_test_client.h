#pragma once

// A TLS client of the control RPC for tests and benchmarks: raw OpenSSL over
// a blocking socket with time-outs, speaking through the codec.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cellbase/rpc_codec.h"
#include "cellbase/rpc_event_socket.h"
#include "cellbase/testing/registered_event_socket.h"
#include "utils/unique_fd.h"

namespace vantrel::cellbase::testing {

inline void setSocketTimeouts(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// A TCP connection to 127.0.0.1:`port`, from `from` (network order) when set.
inline utils::UniqueFd tcpConnect(uint16_t port, uint32_t from = 0) {
    utils::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = from;
        if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return {};
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return {};
    const int on = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return fd;
}

// Whether the peer closed `fd` within `ms` (a read gives 0 or an error).
inline bool closedByPeer(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char c;
    return recv(fd, &c, 1, MSG_PEEK) <= 0;
}

// One byte with room for one passed descriptor.
struct FdMessage {
    char data = 'f';
    iovec iov{&data, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
};

// A TCP socket connected to 127.0.0.1:`port` by a child running as `uid`,
// handed back over a socket pair: the kernel keeps the child's uid as its
// owner.
inline utils::UniqueFd connectAs(uid_t uid, uint16_t port, int type = SOCK_STREAM) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    utils::UniqueFd mine(pair[0]), theirs(pair[1]);
    const pid_t child = fork();
    if (child < 0) return {};
    if (child == 0) {
        if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
        int fd = socket(AF_INET, type, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        if (type == SOCK_STREAM) {
            if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
        } else {
            addr.sin_port = 0;
            if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(3);
        }
        FdMessage m;
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
        _exit(sendmsg(pair[1], &m.msg, 0) == 1 ? 0 : 4);
    }
    theirs.reset();
    FdMessage m;
    const ssize_t n = recvmsg(mine.get(), &m.msg, MSG_CMSG_CLOEXEC);
    int status = 0;
    waitpid(child, &status, 0);
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    if (n != 1 || !c || c->cmsg_type != SCM_RIGHTS) return {};
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    return utils::UniqueFd(fd);
}

// What a status-like registered function returns: 10 rows of
// ("resultInt" i, "resultString" "row i").
inline std::unique_ptr<cellbase_result> tenRows() {
    auto result = std::make_unique<cellbase_result>(0);
    result->addColumn("resultInt", CellbaseValueType::INT, 4);
    result->addColumn("resultString", CellbaseValueType::STRING, 64);
    for (uint32_t i = 0; i < 10; ++i) {
        result->addRow();
        result->putInt(i);
        result->putText("row " + std::to_string(i));
    }
    return result;
}

class RpcTestClient {
public:
    RpcTestClient() {
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
        // A reply's record in one read, as the tray program's transport reads.
        SSL_CTX_set_read_ahead(ctx_.get(), 1);
    }

    // TCP (or the given connected socket) and the TLS handshake.
    bool connect(uint16_t port, utils::UniqueFd fd = {}) {
        fd_ = fd ? std::move(fd) : tcpConnect(port);
        if (!fd_) return false;
        setSocketTimeouts(fd_.get(), 10000);
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_fd(ssl_.get(), fd_.get());
        return SSL_connect(ssl_.get()) == 1;
    }

    // The server's certificate after the handshake (the caller frees it),
    // or null.
    X509* peerCertificate() const { return ssl_ ? SSL_get1_peer_certificate(ssl_.get()) : nullptr; }

    bool send(const std::vector<uint8_t>& bytes) { return send(bytes.data(), bytes.size()); }
    bool send(const uint8_t* data, std::size_t n) {
        return n == 0 || SSL_write(ssl_.get(), data, static_cast<int>(n)) == static_cast<int>(n);
    }
    // Exactly n bytes, or nullopt.
    std::optional<std::vector<uint8_t>> recv(std::size_t n) {
        std::vector<uint8_t> out(n);
        std::size_t done = 0;
        while (done < n) {
            const int r = SSL_read(ssl_.get(), out.data() + done, static_cast<int>(n - done));
            if (r <= 0) return std::nullopt;
            done += static_cast<std::size_t>(r);
        }
        return out;
    }
    // Encrypts `bytes` as the session's next record and sends only the
    // first `cut` bytes of it: a record the server cannot open until the
    // rest comes. The session is of no further use.
    bool sendPartOfRecord(const std::vector<uint8_t>& bytes, std::size_t cut) {
        BIO* wire = SSL_get_wbio(ssl_.get());
        BIO* captured = BIO_new(BIO_s_mem());
        if (!wire || !captured || BIO_up_ref(wire) != 1) {
            BIO_free(captured);
            return false;
        }
        SSL_set0_wbio(ssl_.get(), captured);  // the session owns it now
        const bool written = send(bytes);
        char* record = nullptr;
        const long size = BIO_get_mem_data(captured, &record);
        const bool ok = written && size > 0 && static_cast<std::size_t>(size) > cut &&
                        ::send(fd_.get(), record, cut, MSG_NOSIGNAL) == static_cast<ssize_t>(cut);
        SSL_set0_wbio(ssl_.get(), wire);  // frees the captured one
        return ok;
    }
    // Whether the server ended the connection (no further byte).
    bool closed() {
        uint8_t b;
        return SSL_read(ssl_.get(), &b, 1) <= 0;
    }

    // The whole dialogue as the tray program runs it; the session id, or
    // nullopt when any answer differs. With `sealedEvents` the event port is
    // named in it (eventPortTaken tells the answer) and events are taken
    // sealed; without, a client of an earlier version's dialogue.
    std::optional<uint32_t> login(const std::string& user, const std::string& description = "",
                                  uint8_t mechanism = CB_MECH_PLAIN | CB_MECH_OPEN_SESSION, bool sealedEvents = true) {
        if (!send({CB_CMD_LIST_MECHANISMS}) || recv(2) != std::vector<uint8_t>{1, 0}) return std::nullopt;
        if (!send({CB_CMD_AUTHENTICATE, mechanism}) || recv(1) != std::vector<uint8_t>{1}) return std::nullopt;
        std::vector<uint8_t> cred(4096);
        cred.resize(encodePlainCredentials(user, "", cred));
        if (!send(cred)) return std::nullopt;
        auto answer = recv(1);
        if (!answer || (*answer)[0] != CB_REPLY_OK) return std::nullopt;
        auto info = recv(kLoginInfoSize);
        if (!info) return std::nullopt;
        loginInfo = decodeLoginInfo(*info);
        if (sealedEvents && (mechanism & CB_MECH_OPEN_SESSION) && !nameEventPort()) return std::nullopt;
        auto desc = encodeDescription(description);
        std::vector<uint8_t> cmd{CB_CMD_CLIENT_DESCRIPTION};
        cmd.insert(cmd.end(), desc.begin(), desc.end());
        if (!send(cmd) || recv(1) != std::vector<uint8_t>{1}) return std::nullopt;
        if (!(mechanism & CB_MECH_OPEN_SESSION)) return 0;
        auto id = recv(4);
        if (!id) return std::nullopt;
        sessionId = getU32(id->data());
        return sessionId;
    }

    struct Reply {
        ReplyHeader header;
        std::optional<WireResult> result;
    };
    std::optional<Reply> query(const std::string& text) {
        std::vector<uint8_t> req(kRequestHeaderSize + text.size() + 1);
        encodeQuery(text, req);
        if (!send(req)) return std::nullopt;
        return reply();
    }
    // The next reply.
    std::optional<Reply> reply() {
        auto head = recv(kReplyHeaderSize);
        if (!head) return std::nullopt;
        Reply answer{decodeReplyHeader(std::span<const uint8_t, kReplyHeaderSize>(head->data(), kReplyHeaderSize)), {}};
        if (answer.header.status == 0) {
            auto body = recv(answer.header.length);
            if (!body) return std::nullopt;
            answer.result = decodeResult(*body);
        }
        return answer;
    }

    // A UDP socket beside the session's connection that registers for the
    // session's events with a UDP registration, as clients of an earlier
    // version do.
    bool registerEvents() {
        sockaddr_in local{}, server{};
        if (!addresses(local, server)) return false;
        return registered_.open(local, server, sessionId, loginInfo ? loginInfo->protocolByte : CB_PROTOCOL_BYTE);
    }
    // The session's keepalive query; with it the registration goes out
    // again while no event has arrived. False when the session failed.
    bool keepalive() {
        auto reply = query("select keepalive()");
        if (!reply) return false;
        registered_.keepalive();
        return true;
    }
    static bool sendRegistration(int udp, uint16_t port, uint32_t id) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(port);
        const auto reg = encodeUdpRegistration(id);
        return sendto(udp, reg.data(), reg.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server)) ==
               static_cast<ssize_t>(reg.size());
    }
    // The next event's payload within `ms`, or nullopt.
    std::optional<std::vector<uint8_t>> event(int ms) {
        return sealed_.fd() >= 0 ? sealed_.receive(ms) : registered_.receive(ms);
    }
    bool eventSeen() const { return registered_.eventSeen(); }
    // Closes the event socket, as a client that ends while its session
    // lives on for a moment.
    void closeEventSocket() {
        sealed_.close();
        registered_.close();
    }
    // The event socket's own address.
    sockaddr_in eventAddress() const {
        sockaddr_in own{};
        socklen_t n = sizeof(own);
        getsockname(sealed_.fd() >= 0 ? sealed_.fd() : registered_.fd(), reinterpret_cast<sockaddr*>(&own), &n);
        return own;
    }
    // The session's event key, as both ends derive it.
    std::optional<EventKey> eventKey() const {
        EventKey key{};
        if (!ssl_ || SSL_export_keying_material(ssl_.get(), key.data(), key.size(), kEventKeyLabel.data(),
                                                kEventKeyLabel.size(), nullptr, 0, 0) != 1) {
            return std::nullopt;
        }
        return key;
    }
    bool eventPortTaken = false;
    bool sealed() const { return sealed_.sealed(); }

    int fd() const { return fd_.get(); }
    std::optional<LoginInfo> loginInfo;
    uint32_t sessionId = 0;

private:
    struct CtxFree {
        void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
    };
    struct SslFree {
        void operator()(SSL* s) const { SSL_free(s); }
    };
    bool addresses(sockaddr_in& local, sockaddr_in& server) const {
        socklen_t n = sizeof(local);
        if (getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &n) != 0) return false;
        n = sizeof(server);
        return getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&server), &n) == 0;
    }
    // Opens the sealed event socket and names its port; sealed when taken.
    bool nameEventPort() {
        sockaddr_in local{}, server{};
        if (!addresses(local, server) || !sealed_.open(local, server)) return false;
        const auto command = encodeEventPortCommand(sealed_.port());
        if (!send(command.data(), command.size())) return false;
        const auto answer = recv(1);
        if (!answer) return false;
        eventPortTaken = (*answer)[0] == CB_REPLY_OK;
        const auto key = eventKey();
        if (eventPortTaken && key) sealed_.seal(*key, loginInfo ? loginInfo->protocolByte : CB_PROTOCOL_BYTE);
        return true;
    }

    std::unique_ptr<SSL_CTX, CtxFree> ctx_;
    std::unique_ptr<SSL, SslFree> ssl_;  // before fd_: freed first
    utils::UniqueFd fd_;
    RpcEventSocket sealed_;
    RegisteredEventSocket registered_;
};

// A session of `uid` over a connection that a child running as `uid`
// opened (connectAs), logged in with its own session name and past its
// first query; null when a step failed.
inline std::unique_ptr<RpcTestClient> sessionAs(uid_t uid, uint16_t port) {
    auto c = std::make_unique<RpcTestClient>();
    utils::UniqueFd fd = connectAs(uid, port);
    if (!fd || !c->connect(port, std::move(fd)) || !c->login("sessionId=" + std::to_string(uid)) ||
        !c->query("select keepalive()")) {
        return nullptr;
    }
    return c;
}

// Keeps sessions inside a request all the time, as a user who wants his
// sessions never to wait for him: each session's keepalives go out one byte
// per TLS record, one byte every `period`, and the next request's first
// byte with the last byte of the one before, so that the server always has
// part of a request in hand. Replies are left unread after the first. The
// sessions are this object's thread's from start() until it is destroyed.
class BusySessions {
public:
    BusySessions(std::vector<RpcTestClient*> sessions, std::chrono::milliseconds period)
        : sessions_(std::move(sessions)), period_(period) {
        request_.resize(kRequestHeaderSize + std::string("select keepalive()").size() + 1);
        encodeQuery("select keepalive()", request_);
    }
    ~BusySessions() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    BusySessions(const BusySessions&) = delete;
    BusySessions& operator=(const BusySessions&) = delete;

    // Each session sends a whole request with the next one's first byte and
    // reads the answer: once this returns true, every session is inside a
    // request. Then the trickle begins.
    bool start() {
        std::vector<uint8_t> first = request_;
        first.push_back(request_[0]);
        for (RpcTestClient* c : sessions_) {
            if (!c->send(first)) return false;
        }
        for (RpcTestClient* c : sessions_) {
            if (!c->reply()) return false;
        }
        thread_ = std::thread([this] { run(); });
        return true;
    }

private:
    void run() {
        std::vector<std::size_t> sent(sessions_.size(), 1);  // bytes of the current request
        std::vector<bool> live(sessions_.size(), true);
        std::unique_lock lock(mu_);
        while (!cv_.wait_for(lock, period_, [&] { return stop_; })) {
            for (std::size_t i = 0; i < sessions_.size(); ++i) {
                if (!live[i]) continue;
                std::vector<uint8_t> bytes{request_[sent[i]]};
                if (++sent[i] == request_.size()) {
                    bytes.push_back(request_[0]);
                    sent[i] = 1;
                }
                live[i] = sessions_[i]->send(bytes);
            }
        }
    }

    std::vector<RpcTestClient*> sessions_;
    const std::chrono::milliseconds period_;
    std::vector<uint8_t> request_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace vantrel::cellbase::testing
