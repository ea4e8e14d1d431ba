#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cellbase/result.h"

namespace vantrel::platform {
class PeerUidLookup;
}
namespace vantrel::utils {
class Clock;
}

// The control RPC server: TLS on TCP and UDP events on one port of
// 127.0.0.1, one thread per client session, at most kMaxSessions sessions.
// Entry points answer CellbaseErrorCode numbers.
namespace vantrel::cellbase {

constexpr int kMaxSessions = 32;
constexpr uint16_t CB_API_ID = 10;
constexpr uint16_t CB_API_MAJOR = 0;
constexpr uint16_t CB_API_MINOR = 5;
constexpr uint16_t kDefaultRpcPort = 43434;

// Log hook categories.
constexpr uint32_t CB_LOG_SESSION = 4;
constexpr uint32_t CB_LOG_QUERY_TEXT = 8;
constexpr uint32_t CB_LOG_PROBLEM = 32;
constexpr uint32_t CB_LOG_INFO = 64;

// The record of one client session, handed to the hooks and the query
// handler. Addresses and ports in network order.
struct CellbaseSession {
    char userName[64] = {};
    uint32_t rights = 0;
    uint32_t serial = 0;
    uint32_t localAddress = 0;
    uint16_t localPort = 0;
    uint32_t peerAddress = 0;
    uint16_t peerPort = 0;
    int64_t startTime = 0;      // seconds since 1970
    char description[32] = {};  // always ends in a NUL
    // The uid the kernel reports for the client's end of the connection;
    // -1 when it reported none. Rights follow from it, never from the name.
    int64_t peerUid = -1;
    void* appData = nullptr;  // the embedding program's
};

using CellbaseSessionHook = void (*)(CellbaseSession* session);

// What a login check gets: the connection's addresses (network order), the
// kernel's uid for the client end (nullopt: none) and the claimed name and
// password.
struct CellbaseLogin {
    uint32_t peerAddress = 0;
    uint32_t localAddress = 0;
    std::optional<uid_t> peerUid;
    std::string_view userName;
    std::string_view password;
};
// True accepts the login with the rights written to `rights`.
using CellbaseCredentialsCallback = std::function<bool(const CellbaseLogin& login, uint32_t& rights)>;

// The check used when the settings name none: a login from 127.0.0.1 whose
// name is "sessionId=" and the decimal uid that the kernel reports for the
// connection gets every right; anything else is refused.
bool cellbaseSessionUidCheck(const CellbaseLogin& login, uint32_t& rights);

// Runs one query for a session: status, statement kind letter and maybe a
// result. May throw; the server turns that into status CB_ERR_NO_MEMORY (100).
using CellbaseQueryExecutor = std::function<int32_t(CellbaseSession& session, std::string_view query, char& kind,
                                                    std::unique_ptr<cellbase_result>& result)>;

struct CellbaseServerSettings {
    uint16_t apiId = CB_API_ID;
    uint16_t apiMajor = CB_API_MAJOR;
    uint16_t apiMinor = CB_API_MINOR;
    uint16_t port = kDefaultRpcPort;                  // host order; 0 picks one and writes it back
    std::string baseDir;                              // "dbSSL" lies in it
    CellbaseCredentialsCallback credentialsCallback;  // none: cellbaseSessionUidCheck
    int errorCode = 0;                                // out: errno of a failed start
    std::string errorText;                            // out
    std::function<bool(uint32_t peer, uint32_t local)> acceptFilter;
    // Handshake and login dialogue, from the connection; never unlimited:
    // a negative value means the default.
    int64_t loginTimeout = 60000;
    bool localOnly = true;
    // False: the login dialogue of versions before the event port, in which
    // CB_CMD_EVENT_PORT is an unknown command that ends the login (for
    // tests of clients against such a server).
    bool eventPortCommand = true;
    int64_t requestTimeout = -1;  // per request, milliseconds; negative: none
    // How long a session may take, in milliseconds of `clock`, over the
    // rest of a request once its first bytes came (also half a TLS record)
    // and over the write of a reply; it is ended after that. A session idle
    // between requests has no limit. Never unlimited: a negative value
    // means the default.
    int64_t stallTimeout = 30000;
    // A request text longer than this closes the session unread.
    uint32_t maxRequestLength = 1U << 20;
    // Sessions that one uid may hold at a time (0: no limit). When the
    // table is full, a client of root or of a uid holding fewer sessions
    // than another uid still gets a slot: a session of the uid holding most
    // is ended for it, whatever that session is doing (never root's).
    int maxSessionsPerUid = 8;
    // Who owns a client connection; null: the kernel's answer.
    platform::PeerUidLookup* peerUidLookup = nullptr;
    // How queries run; empty: the process database's query handler.
    CellbaseQueryExecutor queryExecutor;
    // The clock of the log rations and the stall limit (outlives the run);
    // null: the steady clock.
    const utils::Clock* clock = nullptr;
    // Sockets that the service manager passed (socket activation): the
    // listening TCP socket and the UDP socket of the port. A start takes
    // both (the caller's fields become -1) and closes them at its stop or
    // failure; without them it binds its own.
    int passedStream = -1;
    int passedDatagram = -1;
    // Called once the key and certificate are in place, before the first
    // client is accepted: clients may pin a copy published here.
    std::function<void()> certificateReady;
    // A payload sent once to each session of a client of an earlier
    // version (its event port taken from a UDP registration, none named in
    // the login) as soon as the port is taken and the session has started;
    // empty: none. At most the payload's limit of an event.
    std::vector<uint8_t> earlierClientEvent;
    // The first payload byte of the events that are statuses (-1: none):
    // each supersedes the session's one before it, and only the last
    // kHeldStatuses are held, apart from the others.
    int statusEventKind = -1;
};

// Creates the process-wide database with the scramble key made from
// `scrambleText` (the installation's setting) and the secret-value encoder;
// the library owns it until cellbase_shutdown. Throws std::bad_alloc.
void cellbase_init(std::string_view scrambleText);

// Installs the session hooks; CB_ERR_HOOK (208) while a session is open.
int32_t cellbase_set_session_hooks(CellbaseSessionHook start, CellbaseSessionHook end);
// 0 running; CB_ERR_SERVER_RUNNING (602) already running; CB_ERR_NETWORK (101)
// sockets, TLS or thread; CB_ERR_SYSTEM (102) the certificate folder or
// files. `settings.port`, `errorCode` and `errorText` are written back; a
// refused bind names what holds the port.
int32_t cellbase_server_start(CellbaseServerSettings& settings);
// Shuts every session's socket down and joins every thread before it
// returns. 0, or CB_ERR_SERVER_STOPPED (603) when not running.
int32_t cellbase_server_stop();
// cellbase_server_stop when running (its result), else 0; then deletes the
// database when cellbase_init made it.
int32_t cellbase_shutdown();
// One event datagram to every registered session, or to `session` only.
// CB_ERR_NO_MEMORY (100) for a payload of 508 bytes or more, otherwise 0.
int32_t cellbase_server_send_event(const void* data, std::size_t length, const CellbaseSession* session);

// Of the sealed events sent to `session`, the server keeps the last
// kHeldEvents of those that are not statuses and, apart from them, the last
// kHeldStatuses statuses (events of the settings' statusEventKind, each of
// which supersedes the one before it): a churn of statuses pushes no other
// event out, and the last status is always there. A client takes over its
// session (in the answer to its keepalive) those its event socket lost.
// The answer: columns INT64 "sequence" and BINARY "event"; row 0 holds the
// number the next event will carry and, as its event, 8 bytes (big-endian):
// the lowest number from which nothing but superseded statuses was dropped
// for room. Each further row is one held event from `from` on, ascending,
// at most kHeldEvents + kHeldStatuses. A number from `from` on that no row
// names was dropped for room when it lies below row 0's 8 bytes, else it
// was a status that later ones superseded. Null when the session's events
// are not sealed (an earlier client's, or none).
constexpr std::size_t kHeldEvents = 64;
constexpr std::size_t kHeldStatuses = 16;
std::unique_ptr<cellbase_result> cellbase_server_held_events(const CellbaseSession* session, uint64_t from);

// The library's log hook: (category, user name or "", the line's printf
// format and its arguments). The format tells one kind of line from another,
// so that the embedder can ration each kind on its own. Only categories in
// `mask` pass. Removed by a stop.
using CellbaseLogHook = void (*)(uint32_t category, const char* user, const char* format, va_list args);
void cellbase_set_log_hook(CellbaseLogHook hook, uint32_t mask);

// The certificate fingerprint (SHA-1, lowercase pairs joined by ":") of the
// running or last run.
std::string cellbase_server_fingerprint();

}  // namespace vantrel::cellbase
