/*
 * Serves one client connection over TLS, from handshake through login to the request loop.
 * CellbaseConnection holds a deadline: the login or request limit, narrowed by a stall limit. It
 * turns every wait into a poll that also reports a server stop. CellbaseAuthPlain reads the two
 * length-prefixed plain fields and checks them against the credentials callback or the uid check.
 * CellbaseClientHandler::serve sets the login timer, runs the handshake and the login command
 * loop, starts the session and then loops on request headers, handing each query to processQuery,
 * which writes one reply. It finally closes the socket and calls clientStop.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "cellbase/auth_plain.h"
#include "cellbase/database.h"
#include "cellbase/error_code.h"
#include "cellbase/internal/server_internal.h"
#include "cellbase/rpc_codec.h"
#include "cellbase/sql_handler.h"
#include "crypto/wipe.h"
#include "utils/tick.h"

namespace vantrel::cellbase {

namespace {

// The login loop returns a protocol error once this many commands have been handled without one of
// them ending it; the sixth completed command is the last.
constexpr int kMaxLoginCommands = 6;

// The printf arguments of an address and a port, both in network order.
#define CB_ADDR(a) (ntohl(a) >> 24) & 0xFF, (ntohl(a) >> 16) & 0xFF, (ntohl(a) >> 8) & 0xFF, ntohl(a) & 0xFF
// Expands to ten printf arguments: the peer's four address bytes and port, then the local ones, to
// match "%u.%u.%u.%u:%d" written twice.
#define CB_PEER_LOCAL(r) CB_ADDR((r).peerAddress), ntohs((r).peerPort), CB_ADDR((r).localAddress), ntohs((r).localPort)

}  // namespace

// rawFd_ keeps the bare descriptor number for shutdownNow, while pendingFd_ owns the descriptor
// until handshake moves it into the TLS stream.
CellbaseConnection::CellbaseConnection(CellbaseServer& server, utils::UniqueFd fd)
    : server_(server), rawFd_(fd.get()), pendingFd_(std::move(fd)) {
    const int on = 1;
    // Replies go out whole, never held back by Nagle.
    setsockopt(rawFd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
}

// Maps an I/O result onto a login result: done becomes 1, a stop becomes shutdown, a time-out
// becomes timeout, and every other value, kIoFailed included, becomes a read failure.
int CellbaseConnection::forLogin(int io) {
    switch (io) {
        case kIoDone: return 1;
        case kIoStopped: return CB_AUTH_SHUTDOWN;
        case kIoTimedOut: return CB_AUTH_TIMEOUT;
        default: return CB_AUTH_READ_FAILED;
    }
}

// A negative start or timeout means no deadline (-1). limit_ keeps the outer limit so that
// startStallTimer can narrow it again later; a start at 1000 with a 5000 ms timeout gives 6000.
void CellbaseConnection::setTimer(int64_t startTick, int64_t timeoutMs) {
    deadline_ = startTick < 0 || timeoutMs < 0 ? -1 : startTick + timeoutMs;
    limit_ = deadline_;
}

// The deadline becomes the earlier of the outer limit and now plus the stall time. With a limit of
// 6000, now 2000 and a stall of 3000, it becomes 5000; with no limit it is simply now plus the
// stall.
void CellbaseConnection::startStallTimer() {
    const int64_t stall = static_cast<int64_t>(utils::tickCount64()) + server_.stallMs();
    deadline_ = limit_ < 0 ? stall : std::min(limit_, stall);
}

// Gives -1 for no deadline, otherwise the time left clamped at 0, so 0 always means the deadline
// has passed.
int64_t CellbaseConnection::remainingMs() const {
    if (deadline_ < 0) return -1;
    const int64_t now = static_cast<int64_t>(utils::tickCount64());
    return std::max<int64_t>(0, deadline_ - now);
}

// A poll that times out returns 0 and loops, and the next remainingMs of 0 reports the time-out.
// EINTR also loops. The running check comes after every poll, so a wake from shutdownNow during a
// stop reads as stopped rather than as ready.
int CellbaseConnection::waitReady(short events) {
    for (;;) {
        const int64_t left = remainingMs();
        if (left == 0) return kIoTimedOut;
        pollfd p{sock_.socket(), events, 0};
        const int n = poll(&p, 1, left < 0 ? -1 : static_cast<int>(std::min<int64_t>(left, INT_MAX)));
        if (!server_.running()) return kIoStopped;
        if (n > 0) return kIoDone;
        if (n < 0 && errno != EINTR) return kIoFailed;
    }
}

// The TLS accept gets whatever is left of the login deadline, or -1 for none. Any failed step
// returns false, and serve then skips the login.
bool CellbaseConnection::handshake() {
    if (!sock_.setContext(server_.context())) return false;
    // A request's record in one read.
    sock_.setReadAhead(true);
    if (!sock_.attachSsl(std::move(pendingFd_), true)) return false;
    const int64_t now = static_cast<int64_t>(utils::tickCount64());
    if (!sock_.acceptUntil(static_cast<uint64_t>(now), deadline_ < 0 ? -1 : std::max<int64_t>(0, deadline_ - now))) {
        return false;
    }
    // From here on every wait is a poll with the timer: a blocking read
    // would sleep inside a TLS record that never ends.
    const int flags = fcntl(sock_.socket(), F_GETFL);
    return flags >= 0 && fcntl(sock_.socket(), F_SETFL, flags | O_NONBLOCK) == 0;
}

// Takes fdMu_ so it cannot race close clearing rawFd_. It only shuts the socket down, which wakes
// any poll while the descriptor stays owned by the stream.
void CellbaseConnection::shutdownNow() {
    std::lock_guard lock(fdMu_);
    if (rawFd_ >= 0) ::shutdown(rawFd_, SHUT_RDWR);
}

// rawFd_ is cleared first under the lock, so a later shutdownNow does nothing. pendingFd_ still
// owns the descriptor if the handshake never attached it.
void CellbaseConnection::close() {
    {
        std::lock_guard lock(fdMu_);
        rawFd_ = -1;
    }
    sock_.close();
    pendingFd_.reset();
}

// A stop or an eviction wakes every wait by shutting the socket down
// (shutdownNow).
int CellbaseConnection::read(uint8_t* buffer, std::size_t length) {
    std::size_t done = 0;
    // Output still held in the stream is sent before reading; a failure there counts as failed
    // I/O.
    if (sock_.flush() != 0) return kIoFailed;
    while (done < length) {
        if (!server_.running()) return kIoStopped;
        const std::size_t got = sock_.read(std::span(buffer + done, length - done));
        if (got > 0) {
            done += got;
            continue;
        }
        // Zero bytes at the end of the stream give want 0 and end the read as failed. Otherwise
        // lastWait names the poll events the TLS layer needs, which for a read may be POLLOUT.
        const short want = sock_.atEnd() ? 0 : sock_.lastWait();
        if (want == 0) return server_.running() ? kIoFailed : kIoStopped;
        if (const int io = waitReady(want); io != kIoDone) return io;
    }
    // Even a complete read reports stopped when the server stopped meanwhile.
    return server_.running() ? kIoDone : kIoStopped;
}

int CellbaseConnection::awaitInput(std::atomic<bool>& idle) {
    if (!server_.running()) return kIoStopped;
    // Input already decrypted in the stream would not wake a poll on the socket, so it counts as
    // ready at once.
    if (sock_.hasBufferedInput()) return kIoDone;
    // idle is true only while the poll waits.
    idle = true;
    const int io = waitReady(POLLIN);  // bytes, the end or an error: the read tells
    idle = false;
    return io;
}

int CellbaseConnection::write(const uint8_t* buffer, std::size_t length) {
    // Not through the stream's 4 KB buffer, which would cut a long reply
    // into a record and a send per 4 KB. A write that must wait is made
    // again with the same bytes, as OpenSSL asks.
    const std::span data(buffer, length);
    for (;;) {
        if (!server_.running()) return kIoStopped;
        // A passed deadline ends the retries before the same bytes are offered again.
        if (remainingMs() == 0) return kIoTimedOut;
        if (sock_.writeAll(data)) return server_.running() ? kIoDone : kIoStopped;
        const short want = sock_.lastWait();
        if (want == 0) return server_.running() ? kIoFailed : kIoStopped;
        if (const int io = waitReady(want); io != kIoDone) return io;
    }
}

// Reads two fields, each a 4-byte length then that many bytes: user name first, then password. A
// length that decodePlainFieldLength refuses ends the login with a protocol error. It returns 1
// and stores the rights on success, CB_AUTH_REJECTED when the check fails, and a forLogin code
// when a read fails.
int CellbaseAuthPlain::authenticate(CellbaseConnection& conn, CellbaseSession& session) {
    CellbaseServer& server = *serverInstance();
    // The password is wiped as soon as it is no longer needed.
    crypto::Wiped<std::vector<uint8_t>> fields[2];
    for (crypto::Wiped<std::vector<uint8_t>>& field : fields) {
        uint8_t lengthBytes[4];
        if (int io = conn.read(lengthBytes, 4); io != kIoDone) return CellbaseConnection::forLogin(io);
        const auto length = decodePlainFieldLength(lengthBytes);
        if (!length) return CB_AUTH_PROTOCOL_ERROR;
        field.get().resize(*length);
        if (*length > 0) {
            if (int io = conn.read(field.get().data(), *length); io != kIoDone) {
                return CellbaseConnection::forLogin(io);
            }
        }
    }
    const std::string user = plainFieldText(fields[0].get());
    const crypto::Wiped<std::string> password(plainFieldText(fields[1].get()));
    CellbaseLogin login;
    login.peerAddress = session.peerAddress;
    login.localAddress = session.localAddress;
    // A negative peerUid means unknown, and login.peerUid is then left at its default.
    if (session.peerUid >= 0) login.peerUid = static_cast<uid_t>(session.peerUid);
    login.userName = user;
    login.password = password.get();
    uint32_t rights = 0;
    const auto& check = server.settings().credentialsCallback;
    // The server's credentials callback, when set, replaces the uid check and fills rights.
    const bool ok = check ? check(login, rights) : cellbaseSessionUidCheck(login, rights);
    // The name is kept even when refused, for the log.
    const std::size_t n = std::min(user.size(), sizeof(session.userName) - 1);
    std::memcpy(session.userName, user.data(), n);
    session.userName[n] = '\0';
    if (!ok) return CB_AUTH_REJECTED;
    session.rights = rights;
    return 1;
}

// Runs login commands until one ends the loop. result stays a protocol error until a plain login
// succeeds, and then becomes a session or a verify-only login. The client description command ends
// the loop and returns result. An unknown command gets a refusal and a protocol error. Read and
// write failures return their forLogin code.
int CellbaseClientHandler::authenticate(CellbaseServer& server) {
    CellbaseConnection& c = *conn;
    int result = CB_AUTH_PROTOCOL_ERROR;
    for (int count = 0;;) {
        uint8_t command = 0;
        if (int io = c.read(&command, 1); io != kIoDone) return CellbaseConnection::forLogin(io);
        // With the event-port setting off, the command is replaced by 0, so it is not handled as
        // an event-port request.
        if (command == CB_CMD_EVENT_PORT && !server.settings().eventPortCommand) command = 0;
        int io = kIoDone;
        switch (command) {
            case CB_CMD_LIST_MECHANISMS: {
                const auto list = mechanismList();
                io = c.write(list.data(), list.size());
                break;
            }
            case CB_CMD_EMPTY_LIST: io = c.writeByte(0); break;
            case CB_CMD_AUTHENTICATE: {
                uint8_t mech = 0;
                if (io = c.read(&mech, 1); io != kIoDone) break;
                // The mechanism is compared without its top bit; the session flag is tested
                // separately once the login succeeds.
                if ((mech & 0x7F) != CB_MECH_PLAIN) {
                    io = c.writeByte(CB_REPLY_REFUSED);
                    break;
                }
                if (io = c.writeByte(CB_REPLY_OK); io != kIoDone) break;
                // Cleared so that a login ending before the name is read leaves an empty name for
                // the log.
                record.userName[0] = '\0';
                const int auth = CellbaseAuthPlain().authenticate(c, record);
                if (auth != 1) {
                    // These endings mean the connection is unusable or the server is stopping, so
                    // no reply is sent.
                    if (auth == CB_AUTH_READ_FAILED || auth == CB_AUTH_TIMEOUT || auth == CB_AUTH_SHUTDOWN) {
                        return auth;
                    }
                    // Ended early by a stop or an eviction: nothing more to say.
                    if (!server.pause(server.refusalPauseMs(), &evicted)) return CB_AUTH_SHUTDOWN;
                    // Its result is not checked: the login ends with auth either way.
                    c.writeByte(CB_REPLY_REFUSED);
                    return auth;
                }
                result = (mech & CB_MECH_OPEN_SESSION) ? CB_AUTH_SESSION : CB_AUTH_VERIFIED;
                if (io = c.writeByte(CB_REPLY_OK); io != kIoDone) break;
                uint8_t info[kLoginInfoSize];
                const auto& s = server.settings();
                // Sends the granted rights, the protocol byte and the API id and version from the
                // settings.
                encodeLoginInfo({record.rights, CB_PROTOCOL_BYTE, s.apiId, s.apiMajor, s.apiMinor}, info);
                io = c.write(info, sizeof(info));
                break;
            }
            case CB_CMD_EVENT_PORT: {
                uint16_t port = 0;
                // The port is read as two raw bytes and passed on unchanged. Only a login that
                // opened a session may take an event port.
                if (io = c.read(reinterpret_cast<uint8_t*>(&port), sizeof(port)); io != kIoDone) break;
                const bool taken = result == CB_AUTH_SESSION && server.takeEventPort(*this, port);
                io = c.writeByte(taken ? CB_REPLY_OK : CB_REPLY_REFUSED);
                break;
            }
            case CB_CMD_CLIENT_DESCRIPTION: {
                uint8_t desc[kDescriptionSize];
                if (io = c.read(desc, sizeof(desc)); io != kIoDone) break;
                const std::string text = decodeDescription(desc);
                // Zeroed first so that a shorter text leaves none of an earlier description
                // behind.
                std::memset(record.description, 0, sizeof(record.description));
                std::memcpy(record.description, text.data(), text.size());
                const bool loggedIn = result == CB_AUTH_SESSION || result == CB_AUTH_VERIFIED;
                io = c.writeByte(loggedIn ? CB_REPLY_OK : CB_REPLY_REFUSED);
                return io == kIoDone ? result : CellbaseConnection::forLogin(io);
            }
            default:
                io = c.writeByte(CB_REPLY_REFUSED);
                return io == kIoDone ? CB_AUTH_PROTOCOL_ERROR : CellbaseConnection::forLogin(io);
        }
        if (io != kIoDone) return CellbaseConnection::forLogin(io);
        // Counted only after a command that did not end the loop.
        if (++count >= kMaxLoginCommands) return CB_AUTH_PROTOCOL_ERROR;
    }
}

// Returns false to end the session: a request above the length limit, or a query text that could
// not be read. Every other path writes a reply and returns true, even when that write fails.
bool CellbaseClientHandler::processQuery(CellbaseServer& server, uint32_t length) {
    CellbaseConnection& c = *conn;
    const auto& settings = server.settings();
    uint8_t header[kReplyHeaderSize];
    // The length comes from the client: nothing is allocated for one above
    // the limit, and the text is not read.
    if (length > settings.maxRequestLength) {
        // The reply carries a no-memory status with E2BIG as detail. The text is left unread, so
        // the stream can no longer be split into requests and the session ends.
        encodeReplyHeader({CB_REQUEST_QUERY, 0, CB_ERR_NO_MEMORY, static_cast<uint32_t>(E2BIG)}, header);
        c.startStallTimer();
        c.write(header, sizeof(header));
        return false;
    }
    // One extra byte holds a terminator. The view is measured up to the first NUL, so a query with
    // an embedded NUL is cut there.
    std::vector<uint8_t> text(static_cast<std::size_t>(length) + 1);
    if (length > 0 && c.read(text.data(), length) != kIoDone) {
        cbLog(CB_LOG_SESSION, record.userName, "Failed to read query string from client (length=%u), disconnecting",
              length);
        return false;
    }
    text[length] = 0;
    const std::string_view query(reinterpret_cast<const char*>(text.data()));
    cbLog(CB_LOG_SESSION, record.userName, "Successfully read query string (length=%u)", length);
    cbLog(CB_LOG_QUERY_TEXT, record.userName, "%s", text.data());

    // With no executor and no database the status stays a parse error, and that is what the client
    // gets.
    int32_t status = CB_ERR_SQL_PARSE;
    char kind = 's';
    std::unique_ptr<cellbase_result> result;
    // inQuery is true only while the query runs.
    inQuery = true;
    try {
        if (settings.queryExecutor) {
            status = settings.queryExecutor(record, query, kind, result);
        } else if (CellbaseDatabase* db = cellbase_database()) {
            CellbaseSqlHandler handler(*db, &record, record.rights);
            status = handler.execute(query, kind, result);
        }
    } catch (...) {
        // Any exception from the executor or handler becomes a no-memory reply with no result.
        status = CB_ERR_NO_MEMORY;
        result.reset();
    }
    inQuery = false;
    cbLog(CB_LOG_SESSION, record.userName, "Query processed, starting to write the result");
    // The reply's own time: the query may have run long.
    c.startStallTimer();
    if (status != CB_ERR_OK) {
        encodeReplyHeader({CB_REQUEST_QUERY, 0, static_cast<uint32_t>(status), 0}, header);
        c.write(header, sizeof(header));
        return true;
    }
    // The whole reply in one buffer, sent as one write.
    WireResult wire;
    // With no result the wire form stays default except for its kind.
    if (result) wire = wireResultOf(*result, kind);
    wire.kind = kind;
    const std::size_t body = kResultHeaderSize + resultBodySize(wire);
    std::vector<uint8_t> reply(kReplyHeaderSize + body);
    // The header's length counts the result header and body, not the reply header itself.
    encodeReplyHeader({CB_REQUEST_QUERY, static_cast<uint32_t>(body), 0, 0}, reply);
    encodeResult(wire, std::span(reply).subspan(kReplyHeaderSize));
    // A failed write ends the session at its next read.
    c.write(reply.data(), reply.size());
    return true;
}

// Returns all event state to its start: no port, no socket, no held events, sequence 0, and the
// key wiped.
void CellbaseClientHandler::forgetEvents() {
    udpPort = 0;
    sealedEvents = false;
    eventSocket = {};
    eventSocketGone = false;
    earlierClientEventOwed = false;
    crypto::wipe(eventKey);
    eventSequence = 0;
    heldEvents.reset();
}

void CellbaseClientHandler::serve(CellbaseServer& server) {
    // What the client causes here is logged on behalf of its uid.
    const utils::LogCallerScope caller(record.peerUid >= 0 ? std::optional<int64_t>(record.peerUid) : std::nullopt);
    CellbaseConnection& c = *conn;
    const auto& settings = server.settings();
    const uint64_t start = utils::tickCount64();
    // The login timeout runs from connection start and covers both the TLS handshake and every
    // login command.
    c.setTimer(static_cast<int64_t>(start), settings.loginTimeout);
    record.localAddress = c.local.sin_addr.s_addr;
    record.localPort = c.local.sin_port;
    int result = CB_AUTH_READ_FAILED;
    if (c.handshake()) {
        cbLog(CB_LOG_SESSION, "",
              "New client connected from %u.%u.%u.%u:%d to %u.%u.%u.%u:%d. Session with ID %d "
              "established.\n",
              CB_PEER_LOCAL(record), record.serial);
        result = authenticate(server);
    }
    // The login is over, so waiting is cleared whatever its result.
    waiting = false;
    switch (result) {
        case CB_AUTH_SESSION: {
            cbLog(CB_LOG_SESSION, record.userName,
                  "Client successfully authenticated: username=%s, rights=%04x, client "
                  "description=%s, session ID=%u\n",
                  record.userName, record.rights, record.description, record.serial);
            // A session has no overall limit; only the stall time bounds sending it its id.
            c.setTimer(-1, -1);
            c.startStallTimer();
            // Events count from before the client learns its id: one sent
            // as it does is the session's too (held for it, when sealed).
            established = true;
            uint8_t id[4];
            // The client is sent index, not serial.
            putU32(id, static_cast<uint32_t>(index));
            if (c.write(id, sizeof(id)) != kIoDone) {
                cbLog(CB_LOG_SESSION, record.userName, "Disconnecting client, failed to send session ID to client");
                break;
            }
            // The manager calls the start hook before listing the session, so the hook runs before
            // the server marks it established.
            server.sessions().sessionStarted(&record);
            server.sessionEstablished(*this);
            for (;;) {
                // Each request gets requestTimeout from the moment the idle wait begins.
                c.setTimer(static_cast<int64_t>(utils::tickCount64()), settings.requestTimeout);
                // Idle until the next request's first bytes: no limit but
                // the request time-out (none in the service). From them on
                // the rest of it must come within the stall limit, however
                // it is cut into records.
                uint8_t header[kRequestHeaderSize];
                int io = c.awaitInput(waiting);
                if (io == kIoDone) {
                    c.startStallTimer();
                    io = c.read(header, sizeof(header));
                }
                // An eviction is also noticed here, even when the header was read whole.
                if (io != kIoDone || evicted) {
                    cbLog(CB_LOG_SESSION, record.userName, "Disconnecting client, failed to read request");
                    break;
                }
                const RequestHeader request = decodeRequestHeader(header);
                cbLog(CB_LOG_SESSION, record.userName, "Successfully read request: type=%d, flags=%04x, length=%u",
                      request.type, request.flags, request.length);
                // A stop that arrives between the header and the query ends the loop without a
                // reply.
                if (!server.running()) break;
                if (request.type != CB_REQUEST_QUERY) {
                    cbLog(CB_LOG_SESSION, record.userName, "Unknown request type (%d), disconnecting client",
                          request.type);
                    break;
                }
                if (!processQuery(server, request.length)) {
                    cbLog(CB_LOG_SESSION, record.userName, "Failed to process the request, disconnecting client");
                    break;
                }
            }
            break;
        }
        // A verify-only login ends here: the connection just closes.
        case CB_AUTH_VERIFIED: break;
        case CB_AUTH_TIMEOUT:
            if (server.refusalLineAllowed()) {
                cbLog(CB_LOG_PROBLEM, "",
                      "Authentication failed, because operation timeout expired! Peer was connected "
                      "from %u.%u.%u.%u:%d to %u.%u.%u.%u:%d. Session with ID %u not established.\n",
                      CB_PEER_LOCAL(record), record.serial);
            }
            break;
        case CB_AUTH_SHUTDOWN: break;
        default:
            // Ended for another client, which waits for the slot.
            if (evicted) break;
            // Reads that failed and protocol errors also get the violation line. Every outcome
            // reaching here gets the credentials line, and both lines are subject to
            // refusalLineAllowed.
            if ((result == CB_AUTH_READ_FAILED || result == CB_AUTH_PROTOCOL_ERROR) && server.refusalLineAllowed()) {
                cbLog(CB_LOG_PROBLEM, record.userName,
                      "Protocol violation: network error, client failure, wrong client or client "
                      "doesn't trust us. Peer was connected from %u.%u.%u.%u:%d to "
                      "%u.%u.%u.%u:%d. Session with ID %u not established.\n",
                      CB_PEER_LOCAL(record), record.serial);
            }
            if (server.refusalLineAllowed()) {
                cbLog(CB_LOG_PROBLEM, record.userName, "Cannot authenticate client: failed credentials (code %d)",
                      result);
            }
            // The pause before closing is cut short by an eviction through evicted.
            server.pause(server.refusalPauseMs(), &evicted);
            break;
    }
    // No deadline remains, so nothing is left to time out during close.
    c.setTimer(-1, -1);
    c.close();
    cbLog(CB_LOG_SESSION, record.userName,
          "Client \"%s\" (description: \"%s\") with %x rights which was connected from "
          "%u.%u.%u.%u:%d to %u.%u.%u.%u:%d was disconnected. Session had ID %d .\n",
          record.userName, record.description, record.rights, CB_PEER_LOCAL(record), record.serial);
    // clientStop comes last, after the disconnect line is logged from record.
    server.clientStop(*this);
}

}  // namespace vantrel::cellbase
