/*
 * Connects the tray program to the local service and keeps that link alive. A connect opens the
 * connection, logs in and starts an event thread that passes pushed statuses and notifications to
 * the observer. A failed exchange starts a reconnect thread that keeps connecting until the link
 * is back or reconnecting is stopped. Each service call is turned into a query text, and its
 * result rows are decoded. The recursive mutex mu_ guards the connection, link state and last
 * error, and every exchange runs under it. start must come first to set the login name and
 * observer, and disconnect stops the reconnect thread before the event thread.
 */
#include "client/vpnclient/rpc/rpc_client.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <system_error>

#include "cellbase/rpc_codec.h"
#include "crypto/openssl_ptr.h"
#include "crypto/wipe.h"
#include "utils/thread_name.h"
#include "vpncmgr/service_log.h"

namespace vantrel::vpnclient::rpc {

using vpncmgr::kLogVpnRpc;
using vpncmgr::logDebug;
using vpncmgr::logError;

namespace {

// A query text of this length or more is not sent.
constexpr std::size_t kMaxQueryText = 1023;
// A PEM row's text, its NUL included.
constexpr std::size_t kMaxPemRow = 128;
// The state that lostStatus sets: it is reported when the link is gone and left in GetStatus's
// output when the query fails.
constexpr int kLostState = 7;

// Set on "Notify_thread": the stop request of the thread, so that it never
// waits without limit for the mutex that a connect holds while it joins it.
thread_local const std::stop_token* tlsNotifyStop = nullptr;
// Set on "Reconnect_thread": a failed exchange there does not start another.
thread_local bool tlsOnReconnectThread = false;

// Used to refuse, with kRpcRefused, any text argument that holds a NUL before it is quoted into a
// query.
bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Only the state is set; every other field keeps VpnStatus's default.
vpncmgr::VpnStatus lostStatus() {
    vpncmgr::VpnStatus s;
    s.state = kLostState;
    return s;
}

}  // namespace

// Holds one query's decoded result; the readers check row, column type and cell count before
// touching a cell, and return false instead of reading out of range.
struct RpcClient::Rows {
    cellbase::WireResult result;

    bool hasRow(std::size_t row) const { return row < result.rows.size(); }
    // An INT cell (4 bytes at most) of `column`; no log line for a missing row.
    bool readInt(std::size_t row, int64_t& value, std::size_t column = 0) const {
        // A missing row is a quiet false, so callers may probe rows that may be absent; a wrong
        // column type or a short row is logged.
        if (!hasRow(row)) return false;
        if (column >= result.columns.size() || result.columns[column].type != cellbase::kWireInt ||
            column >= result.rows[row].cells.size()) {
            logDebug(kLogVpnRpc, "CellBase RPC Client read int result failed.");
            return false;
        }
        value = result.rows[row].cells[column].number;
        return true;
    }
    // A STRING cell of column 1 that fits `room` bytes with its NUL.
    bool readText(std::size_t row, std::size_t room, std::string& text) const {
        if (!hasRow(row)) return false;
        // Column 1 must be a string and the row must have two cells; the NUL counts, so with room
        // 32 a text of 31 bytes passes and one of 32 fails.
        if (result.columns.size() < 2 || result.columns[1].type != cellbase::kWireString ||
            result.rows[row].cells.size() < 2 || result.rows[row].cells[1].text.size() + 1 > room) {
            logDebug(kLogVpnRpc, "CellBase RPC Client read char * result failed.");
            return false;
        }
        text = result.rows[row].cells[1].text;
        return true;
    }
    // The PEM rows from `start` on as one certificate.
    bool readCertificate(std::size_t start, crypto::X509Ptr& out) const {
        // Both checks must hold; for GetServerCertificate's start of 1 they mean at least one PEM
        // row after the result row.
        if (result.rows.size() < 2 || start >= result.rows.size()) {
            logDebug(kLogVpnRpc, "CellBase RPC Client read cert result failed. Certificate in result not found");
            return false;
        }
        // All PEM rows are joined in one memory BIO so that the text parses as one certificate;
        // BioPtr frees it on every return.
        crypto::BioPtr bio(BIO_new(BIO_s_mem()));
        if (!bio) return false;
        for (std::size_t r = start; r < result.rows.size(); ++r) {
            const int position = static_cast<int>(r);
            int64_t length = 0;
            // Each row carries its text length in column 0 and the text in column 1; both are
            // checked per row, so one bad row fails the whole certificate.
            if (result.columns.empty() || result.columns[0].type != cellbase::kWireInt ||
                result.rows[r].cells.empty()) {
                logDebug(kLogVpnRpc,
                         "CellBase RPC Client read cert result failed at position %d. Read of dataLength failed",
                         position);
                return false;
            }
            length = result.rows[r].cells[0].number;
            if (result.columns.size() < 2 || result.columns[1].type != cellbase::kWireString ||
                result.rows[r].cells.size() < 2 || result.rows[r].cells[1].text.size() + 1 > kMaxPemRow) {
                logDebug(kLogVpnRpc, "CellBase RPC Client read cert result failed at position %d. Read of data failed",
                         position);
                return false;
            }
            const std::string& line = result.rows[r].cells[1].text;
            // The declared length must equal the received text size, e.g. 64 with a 64-byte line;
            // a negative or different length rejects the certificate.
            if (length < 0 || static_cast<std::size_t>(length) != line.size()) {
                logDebug(kLogVpnRpc, "CellBase RPC Client read cert result failed at position %d. Data length mismatch",
                         position);
                return false;
            }
            // Empty lines add nothing; a short write of a non-empty line aborts.
            if (!line.empty() &&
                BIO_write(bio.get(), line.data(), static_cast<int>(line.size())) != static_cast<int>(line.size())) {
                logDebug(kLogVpnRpc, "CellBase RPC Client read cert result failed at position %d. BIO write failed",
                         position);
                return false;
            }
        }
        // Parses the first PEM certificate in the joined text; rows after its end are not read.
        out.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        if (!out) {
            logDebug(kLogVpnRpc, "CellBase RPC Client read cert result failed. PEM read failed");
            return false;
        }
        return true;
    }
};

// E.g. uid 1000 gives "sessionId=1000".
std::string defaultLoginName() { return "sessionId=" + std::to_string(getuid()); }

// Without a store in the options, a default one is made at the shared path with a 30 s lock wait
// and the former path, so an older file is taken over at its first use. The eventfd is what wakes
// the event reader when its thread must stop.
RpcClient::RpcClient(RpcClientOptions options)
    : options_(std::move(options)),
      knownHosts_(options_.knownHosts
                      ? options_.knownHosts
                      : std::make_shared<KnownHostsStore>(KnownHostsStore::defaultPath(), std::chrono::seconds(30),
                                                          KnownHostsStore::formerDefaultPath())),
      wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    logDebug(kLogVpnRpc, "CellBase RPC Client started.");
}

// disconnect joins both background threads before the members they use are destroyed.
RpcClient::~RpcClient() {
    disconnect();
    logDebug(kLogVpnRpc, "CellBase RPC Client stopped.");
}

std::string RpcClient::lastConnectError() const {
    std::lock_guard lock(mu_);
    return lastError_;
}

int RpcClient::lastConnectCode() const {
    std::lock_guard lock(mu_);
    return lastCode_;
}

// The login name, flag and observer are kept for the reconnect thread, which logs in again with
// them. A bad port fails at once with no reconnect thread; a failed first connect returns false
// but leaves a reconnect thread trying.
bool RpcClient::start(const std::string& loginName, bool ownerEligible, RpcObserver* observer) {
    loginName_ = loginName;
    ownerEligible_ = ownerEligible;
    observer_ = observer;
    if (options_.port < 1 || options_.port > 65535) {
        std::lock_guard lock(mu_);
        lastError_ = "port out of range";
        lastCode_ = kErrNetwork;
        linkState_ = RpcLinkState::kFailed;
        return false;
    }
    reconnectAllowed_ = true;
    {
        std::lock_guard lock(mu_);
        // mu_ is a recursive mutex, so connect takes it again inside this lock without blocking.
        if (connect(loginName, ownerEligible)) return true;
    }
    startReconnectThread();
    return false;
}

// Any earlier event thread is stopped and the old connection dropped before a new one opens, so no
// event thread outlives the connection it reads.
bool RpcClient::connect(const std::string& loginName, bool ownerEligible) {
    std::lock_guard lock(mu_);
    if (onConnectLockedForTest) onConnectLockedForTest();
    stopNotifyThread();
    connection_.reset();
    if (options_.port < 1 || options_.port > 65535) {
        lastError_ = "port out of range";
        lastCode_ = kErrNetwork;
        linkState_ = RpcLinkState::kFailed;
        return false;
    }
    linkState_ = RpcLinkState::kConnecting;
    // A server of an earlier version ends the login at the event port: then
    // once more without it.
    for (bool eventPort : {true, false}) {
        // The store and the confirm callback let the open check the server's certificate; a
        // confirmation that blocks does so while mu_ is held.
        auto opened = RpcConnection::open(options_.host, static_cast<uint16_t>(options_.port), options_.transport,
                                          *knownHosts_, options_.confirmHost);
        if (!opened.connection) {
            logDebug(kLogVpnRpc, "CellBase RPC Client connection failed: %d.", opened.systemError);
            // Certificate refusals and a locked store are also written to the error log, not only
            // the debug log.
            if (opened.code == kKnownHostsRefused || opened.code == kKnownHostsLocked) {
                logError("RpcClient", "%s", opened.error.c_str());
            }
            lastError_ = opened.error;
            lastCode_ = opened.code;
            linkState_ = RpcLinkState::kFailed;
            return false;
        }
        connection_ = std::move(opened.connection);
        if (login(loginName, ownerEligible, eventPort)) break;
        // A retry happens only after the try with the event port, and only when the service ended
        // the login there; any other failure ends the connect with the error that login set.
        const bool again = eventPort && connection_->endedAtEventPort();
        connection_.reset();
        if (!again) {
            linkState_ = RpcLinkState::kFailed;
            return false;
        }
        logDebug(kLogVpnRpc,
                 "CellBase RPC Client: the service ended the login at the event port (an earlier "
                 "version); logging in without it.");
    }
    // Before this link's "Notify_thread" reports anything.
    ++linkNumber_;
    try {
        RpcConnection* connection = connection_.get();
        // The thread gets the raw connection pointer; it stays valid because in connect and
        // disconnect each reset of connection_ after a thread start follows stopNotifyThread.
        notifyThread_ = utils::startNamedThread(
            "Notify_thread", [this, connection](std::stop_token stop) { notifyLoop(std::move(stop), connection); });
    } catch (const std::system_error&) {
        logError("RpcClient", "Cannot create notify thread.");
        connection_.reset();
        linkState_ = RpcLinkState::kFailed;
        return false;
    }
    lastError_.clear();
    lastCode_ = 0;
    linkState_ = RpcLinkState::kConnected;
    return true;
}

// Returns false without touching lastError_ when the service ended the login at the event port, so
// that connect can retry quietly.
bool RpcClient::login(const std::string& loginName, bool ownerEligible, bool eventPort) {
    cellbase::LoginInfo info;
    const int code = connection_->login(loginName, ownerEligible ? "ownerEligible" : "", info, eventPort);
    if (code != 0) {
        // Tried again without the event port: not yet an error.
        if (eventPort && connection_->endedAtEventPort()) return false;
        logError("RpcClient", "Authenticate failed.");
        lastError_ = "Authenticate failed.";
        lastCode_ = code;
        return false;
    }
    // Id, major and minor must all equal the expected values exactly, so a server of a different
    // minor version is refused as well.
    if (info.apiId != kExpectedApiId || info.apiMajor != kExpectedApiMajor || info.apiMinor != kExpectedApiMinor) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "Mismatch in server's and client's RPC api versions (server(%d) v%d.%d / client(%d) v%d.%d)",
                      info.apiId, info.apiMajor, info.apiMinor, kExpectedApiId, kExpectedApiMajor, kExpectedApiMinor);
        logError("RpcClient", "%s", text);
        lastError_ = text;
        lastCode_ = kErrIncompatible;
        return false;
    }
    logDebug(kLogVpnRpc, "CellBase RPC Client v%d.%d connected.", info.apiMajor, info.apiMinor);
    // A refusal of events does not fail the login; it is only logged.
    if (const std::string why = connection_->eventRefusal(); !why.empty()) {
        logError("RpcClient", "No status pushes: %s. The status is read over the session with each keepalive.",
                 why.c_str());
    }
    return true;
}

// With mu_ held. The thread's keepalive never waits for mu_ without
// watching its stop request, so this join cannot deadlock.
void RpcClient::stopNotifyThread() {
    // The stop request comes first, then the eventfd write wakes the reader, which watches
    // wakeFd_, and then the join. The final read resets the eventfd counter to zero, so the next
    // event thread does not wake at once on this old signal.
    if (!notifyThread_.joinable()) return;
    notifyThread_.request_stop();
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = write(wakeFd_.get(), &one, sizeof one);
    notifyThread_.join();
    notifyThread_ = {};
    uint64_t drained = 0;
    [[maybe_unused]] const ssize_t r = read(wakeFd_.get(), &drained, sizeof drained);
}

// The reconnect thread is joined without holding mu_, since that thread holds mu_ during connect;
// only after it has ended is mu_ taken to stop the event thread.
void RpcClient::disconnect() {
    logDebug(kLogVpnRpc, "CellBase RPC Client disconnecting.");
    // Cleared first: the reconnect loop ends on it, and startReconnectThread then starts no
    // thread.
    reconnectAllowed_ = false;
    {
        std::lock_guard lock(mu_);
        linkState_ = RpcLinkState::kDisconnecting;
    }
    std::jthread reconnect;
    {
        std::lock_guard lock(threadsMu_);
        // The thread is moved out under threadsMu_ and joined outside it, so startReconnectThread
        // is not blocked behind the join.
        reconnect = std::move(reconnectThread_);
    }
    if (reconnect.joinable()) {
        reconnect.request_stop();
        { std::lock_guard lock(pauseMu_); }
        pauseCv_.notify_all();
        reconnect.join();
    }
    {
        std::lock_guard lock(mu_);
        stopNotifyThread();
        connection_.reset();
        linkState_ = RpcLinkState::kDisconnected;
    }
    logDebug(kLogVpnRpc, "CellBase RPC Client disconnected.");
}

// Other threads lock mu_ plainly. On the event thread it polls with try_lock every 2 ms and
// returns an unowned lock once that thread's stop is requested, so callers must check owns_lock.
std::unique_lock<std::recursive_mutex> RpcClient::lockExchange() {
    std::unique_lock lock(mu_, std::defer_lock);
    if (!tlsNotifyStop) {
        lock.lock();
        return lock;
    }
    // On "Notify_thread": a connect may hold mu_ while it waits for this
    // thread to end.
    ++notifyLockWaitsForTest;
    // (A timed lock would do, but ThreadSanitizer cannot follow it.)
    while (!lock.try_lock()) {
        if (tlsNotifyStop->stop_requested()) return lock;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return lock;
}

bool RpcClient::runQuery(const std::string& query, Rows& rows) {
    return runExchange(query, [&](RpcConnection& connection) { return connection.query(query, rows.result); });
}

// text only reaches the test hook; the exchange function does the work. On a failed exchange the
// link is marked failed and a reconnect thread started, except on the reconnect thread, whose own
// loop retries. If no thread can be created, the state goes back to connected so that later calls
// still try the link.
bool RpcClient::runExchange(const std::string& text, const std::function<int(RpcConnection&)>& exchange) {
    // A connect in progress may hold mu_ while it waits for the user's word
    // on the server's certificate (asked in the caller's GUI thread): an
    // operation then fails at once instead of waiting behind it.
    if (linkState_ != RpcLinkState::kConnected) return false;
    auto lock = lockExchange();
    // The state is checked again under the lock, since a connect or a failure may have changed it
    // while this thread waited.
    if (!lock.owns_lock() || linkState_ != RpcLinkState::kConnected || !connection_) return false;
    if (onQueryForTest) onQueryForTest(text);
    const int code = exchange(*connection_);
    if (code == 0) return true;
    logDebug(kLogVpnRpc, "CellBase RPC Client connection lost.");
    linkState_ = RpcLinkState::kFailed;
    reconnectAllowed_ = true;
    if (!tlsOnReconnectThread && !startReconnectThread()) linkState_ = RpcLinkState::kConnected;
    return false;
}

// Returns true without starting anything when reconnecting is not allowed. Assigning to a joinable
// std::jthread first requests the old thread's stop and joins it.
bool RpcClient::startReconnectThread() {
    std::lock_guard lock(threadsMu_);
    if (!reconnectAllowed_) return true;
    try {
        // An earlier thread has ended or is ending: it gave up mu_ after its
        // last step.
        reconnectThread_ = utils::startNamedThread("Reconnect_thread",
                                                   [this](std::stop_token stop) { reconnectLoop(std::move(stop)); });
        return true;
    } catch (const std::system_error&) {
        reconnectThread_ = {};
        logError("RpcClient", "Cannot create reconnect thread.");
        return false;
    }
}

// Waits the full length unless a stop is requested, as the predicate never becomes true; returns
// false when stopped, e.g. by disconnect.
bool RpcClient::pause(std::chrono::milliseconds length, const std::stop_token& stop) {
    std::unique_lock lock(pauseMu_);
    pauseCv_.wait_for(lock, stop, length, [] { return false; });
    return !stop.stop_requested();
}

// Exceptions from the observer are logged and dropped, so they do not end a background thread.
void RpcClient::report(const vpncmgr::VpnStatus& status) {
    if (!observer_) return;
    try {
        observer_->OnStatusChanged(status);
    } catch (const std::exception& e) {
        logDebug(kLogVpnRpc, "CellBase RPC Client notify: %s.", e.what());
    }
}

// mu_ is held across connect and the first status read, so the new event thread, which first takes
// mu_, reports nothing before this status. mu_ is released during each pause, so disconnect and
// other callers are not held for reconnectPause.
void RpcClient::reconnectLoop(std::stop_token stop) {
    // Failed exchanges in this loop's GetStatus must not start a second reconnect thread.
    tlsOnReconnectThread = true;
    report(lostStatus());
    std::unique_lock lock(mu_);
    while (reconnectAllowed_ && !stop.stop_requested()) {
        if (connect(loginName_, ownerEligible_)) {
            vpncmgr::VpnStatus status;
            if (GetStatus(status) == kRpcDone) report(status);
            // A status query that lost the link again goes on trying.
            if (linkState_ == RpcLinkState::kConnected) return;
        }
        lock.unlock();
        // A stop during the pause ends the loop without taking mu_ again.
        if (!pause(options_.reconnectPause, stop)) return;
        lock.lock();
    }
}

// The tray program's end of the event reader: events to the observer,
// exchanges under the client's lock.
class RpcClient::Sink final : public EventSink {
public:
    // Events go to handleEvent, and a status read reaches the observer only when the reader marks
    // it as news. Its exchanges run through runExchange, so a failed keepalive starts the
    // reconnect.
    explicit Sink(RpcClient& client) : client_(client) {}
    bool onEvent(const std::vector<uint8_t>& payload) override {
        client_.handleEvent(payload);
        return true;
    }
    bool onStatusRead(const vpncmgr::VpnStatus& status, bool news) override {
        if (!news) return true;
        logDebug(kLogVpnRpc, "CellBase RPC Client read status (%s, err: %d).", vpncmgr::vpnStateName(status.state),
                 status.error);
        client_.report(status);
        return true;
    }
    void onLost(uint64_t count) override {
        // Said in the error log, at most once a minute (the sum of those
        // since): another user may cause it again and again.
        const auto now = std::chrono::steady_clock::now();
        unsaid_ += count;
        // E.g. losses of 3, then 5 within that minute, then 2 a minute later give two lines: one
        // of 3 and one of 7.
        if (said_ && now - *said_ < kLossLinePause) return;
        logError("RpcClient",
                 "%llu status or message events were lost: the service no longer held them. The status is read "
                 "anew.",
                 static_cast<unsigned long long>(unsaid_));
        said_ = now;
        unsaid_ = 0;
    }
    bool exchange(const std::function<int(RpcConnection&)>& exchange) override {
        // The query text only names the exchange for the test hook; the function the reader passes
        // is what runs.
        return client_.runExchange("select keepalive()", exchange);
    }

private:
    static constexpr std::chrono::minutes kLossLinePause{1};
    RpcClient& client_;
    std::optional<std::chrono::steady_clock::time_point> said_;
    uint64_t unsaid_ = 0;
};

void RpcClient::notifyLoop(std::stop_token stop, RpcConnection* connection) {
    // Points at this thread's own stop token, so lockExchange can give up when connect stops the
    // thread; it is cleared before the token goes away.
    tlsNotifyStop = &stop;
    // The connect that started this thread holds mu_ until the status it
    // reads over the new link (after a reconnect) has gone to the observer:
    // no event of the link goes before it, so that a push of a newer status
    // is never followed by that older read.
    if (lockExchange().owns_lock()) {
        // The lock from lockExchange is a temporary released at the end of the condition; it only
        // orders this thread after the connect. If the stop came first, no reader is built.
        Sink sink(*this);
        // Each run waits with no deadline and watches wakeFd_; the loop enters it again until this
        // thread's stop is requested.
        EventReader reader(*connection, sink, {options_.notifyRound, options_.keepaliveRounds});
        // A failed exchange starts the reconnect, which stops this thread.
        while (!stop.stop_requested()) reader.run(EventReader::Clock::time_point::max(), wakeFd_.get());
    }
    tlsNotifyStop = nullptr;
}

void RpcClient::handleEvent(const std::vector<uint8_t>& payload) {
    // Byte 0 is the kind and bytes 1 and 2 a big-endian length, so 0x01 0x02 means 258. Payloads
    // of 2 bytes or fewer are dropped, and observer exceptions are logged, not passed on.
    if (payload.size() <= 2) {
        logDebug(kLogVpnRpc, "CellBase RPC Client update packet with bad length(%d).",
                 static_cast<int>(payload.size()));
        return;
    }
    const uint8_t kind = payload[0];
    const int length = (payload[1] << 8) | payload[2];
    try {
        if (kind == vpncmgr::kUpdateNotification) {
            // Up to the NUL the service ends it with, within the datagram.
            const auto* data = reinterpret_cast<const char*>(payload.data() + 3);
            // The text is bounded by both the declared length and the bytes received: with 10
            // bytes and a length of 258, room is 7, and strnlen stops earlier at a NUL.
            const std::size_t room = std::min(payload.size() - 3, static_cast<std::size_t>(length));
            const std::string text(data, strnlen(data, room));
            logDebug(kLogVpnRpc, "CellBase RPC Client received notification packet (%s).", text.c_str());
            if (observer_) observer_->OnNotification(text);
        } else if (kind == vpncmgr::kUpdateStatus) {
            // A status packet must decode as an update packet and its data as a VpnStatus; either
            // failure drops it with a log line.
            const auto packet = vpncmgr::decodeUpdatePacket(payload);
            const auto status = packet ? vpncmgr::decodeVpnStatus(packet->data) : std::nullopt;
            if (!status) {
                logDebug(kLogVpnRpc, "CellBase RPC Client received update packet with bad status length (%d).", length);
                return;
            }
            logDebug(kLogVpnRpc, "CellBase RPC Client received status packet (%s, err: %d).",
                     vpncmgr::vpnStateName(status->state), status->error);
            if (observer_) observer_->OnStatusChanged(*status);
        } else {
            logDebug(kLogVpnRpc, "CellBase RPC Client received bad update packet.");
        }
    } catch (const std::exception& e) {
        logDebug(kLogVpnRpc, "CellBase RPC Client notify: %s.", e.what());
    }
}

int RpcClient::queryCall(const std::string& query) {
    // Queries of 1023 bytes or more are refused before sending. The answer is the int in row 0,
    // column 0, and a missing or mistyped cell gives kRpcFailed.
    if (query.size() >= kMaxQueryText) {
        logDebug(kLogVpnRpc, "CellBase RPC Client: Query is too long (queryCall_v)");
        return kRpcRefused;
    }
    Rows rows;
    if (!runQuery(query, rows)) return kRpcFailed;
    int64_t result = 0;
    return rows.readInt(0, result) ? static_cast<int>(result) : kRpcFailed;
}

int RpcClient::NotifyVCC(const std::string& text, bool broadcast, vpncmgr::VpnClientCtrl*) {
    logDebug(kLogVpnRpc, "CellBase RPC Client: NotifyVCC called.");
    // The text is quoted into the query and the broadcast flag becomes 1 or 0.
    if (hasNul(text)) return kRpcRefused;
    return queryCall("select notifyVCC(" + cellbase::cellbase_quote_text(text) + ", " + (broadcast ? "1" : "0") + ")");
}

int RpcClient::ReloadConfig() {
    logDebug(kLogVpnRpc, "CellBase RPC Client: ReloadConfig called.");
    return queryCall("select reloadConfig()");
}

int RpcClient::GetServerCertificate(crypto::X509Ptr& out, uint32_t vpnId, vpncmgr::VpnClientCtrl*) {
    logDebug(kLogVpnRpc, "CellBase RPC Client: GetServerCertificate called.");
    // out is cleared first, so it is null on any failure. A result of 0 means the certificate's
    // PEM rows follow from row 1; any other result is returned with out left null.
    out.reset();
    Rows rows;
    // The id is sent as a signed 32-bit value, so 4294967295 appears as -1 in the query.
    if (!runQuery("select getServerCertificate(" + std::to_string(static_cast<int32_t>(vpnId)) + ")", rows)) {
        return kRpcFailed;
    }
    int64_t result = 0;
    if (!rows.readInt(0, result)) return kRpcFailed;
    if (result == 0 && !rows.readCertificate(1, out)) return kRpcFailed;
    return static_cast<int>(result);
}

int RpcClient::AcceptCertificate(uint32_t vpnId, int allow, vpncmgr::VpnClientCtrl*) {
    logDebug(kLogVpnRpc, "CellBase RPC Client: AcceptCertificate called.");
    return queryCall("select acceptCertificate(" + std::to_string(static_cast<int32_t>(vpnId)) + ", " +
                     std::to_string(allow) + ")");
}

int RpcClient::GetStatus(vpncmgr::VpnStatus& out, vpncmgr::VpnClientCtrl*) {
    logDebug(kLogVpnRpc, "CellBase RPC Client: GetStatus called.");
    // out starts as the lost status, so a failed query leaves that state in it; a negative decode
    // result also counts as a failure.
    out = lostStatus();
    Rows rows;
    if (!runQuery("select getStatus()", rows)) return kRpcFailed;
    vpncmgr::VpnStatus s;
    const int result = decodeStatus(rows.result, s);
    if (result < 0) {
        logDebug(kLogVpnRpc, "CellBase RPC Client read status result failed.");
        return kRpcFailed;
    }
    out = s;
    return result;
}

int RpcClient::Disconnect(uint32_t vpnId, bool persistent) {
    logDebug(kLogVpnRpc, "CellBase RPC Client: Disconnect called.");
    return queryCall("select disconnect(" + std::to_string(static_cast<int32_t>(vpnId)) + ", " +
                     (persistent ? "1" : "0") + ")");
}

int RpcClient::Connect(uint32_t& vpnId, const std::string& server, uint16_t port, const std::string& user,
                       const std::string& password, bool persistent, vpncmgr::VpnClientCtrl*) {
    logDebug(kLogVpnRpc, "CellBase RPC Client: Connect called.");
    // Server, user and password with a NUL are refused. The port arrives in network byte order and
    // is written in host order, so htons(443) appears as 443.
    if (hasNul(server) || hasNul(user) || hasNul(password)) return kRpcRefused;
    std::string quotedPassword = cellbase::cellbase_quote_text(password);
    std::string query;
    query.reserve(64 + server.size() * 4 + user.size() * 4 + quotedPassword.size());
    query += "select connect(";
    query += cellbase::cellbase_quote_text(server);
    query += ", ";
    query += std::to_string(ntohs(port));
    query += ", ";
    query += cellbase::cellbase_quote_text(user);
    query += ", ";
    query += quotedPassword;
    query += ", ";
    query += persistent ? "1" : "0";
    query += ")";
    // Each text that holds the quoted password is wiped: the quoted copy once it is used, and the
    // full query on every path after it is built.
    crypto::wipe(quotedPassword);
    if (query.size() >= kMaxQueryText) {
        crypto::wipe(query);
        logDebug(kLogVpnRpc, "CellBase RPC Client: Query is too long (connect)");
        return kRpcRefused;
    }
    Rows rows;
    const bool ok = runQuery(query, rows);
    crypto::wipe(query);
    if (!ok) return kRpcFailed;
    int64_t result = 0, id = 0;
    // The result is in row 0, column 0, and the new connection id in row 0, column 1; both must be
    // INT cells.
    if (!rows.readInt(0, result) || !rows.readInt(0, id, 1)) return kRpcFailed;
    vpnId = static_cast<uint32_t>(id);
    return static_cast<int>(result);
}

int RpcClient::DetectRemoteCertificate(vpncmgr::DetectContextHolder& holder, const std::string& server, uint16_t port) {
    logDebug(kLogVpnRpc, "CellBase RPC Client: DetectRemoteCertificate called.");
    // The holder gets a fresh context before the NUL check, so even a refused call replaces the
    // caller's earlier context.
    holder = std::make_shared<vpncmgr::DetectCertificateContext>(server, port);
    if (hasNul(server)) return kRpcRefused;
    return queryCall("select detectRemoteCertificate(" + cellbase::cellbase_quote_text(server) + ", " +
                     std::to_string(ntohs(port)) + ")");
}

int RpcClient::GetDetectedRemoteCertificate(vpncmgr::DetectionInfo& info, crypto::X509Ptr& certificate,
                                            const vpncmgr::DetectContextHolder& holder) {
    logDebug(kLogVpnRpc, "CellBase RPC Client: GetDetectedRemoteCertificate called.");
    // A holder that has left the pending state answers from its stored result without a query; a
    // certificate is copied out only in the loaded state.
    if (holder) {
        info.state = holder->state();
        info.error = holder->error();
        info.server = holder->server();
        info.port = holder->port();
        if (info.state == vpncmgr::DetectCertificateContext::kLoaded) certificate = holder->certificate();
        if (info.state != vpncmgr::DetectCertificateContext::kPending) return kRpcDone;
    }
    Rows rows;
    if (!runQuery("select getDetectedRemoteCertificate()", rows)) return kRpcFailed;
    int64_t result = 0, state = 0, error = 0;
    if (!rows.readInt(0, result)) return kRpcFailed;
    if (result != 0) return static_cast<int>(result);
    // With result 0, rows 1 and 2 carry state and error in column 0, and a loaded certificate's
    // PEM rows begin at row 3.
    if (!rows.readInt(1, state) || !rows.readInt(2, error)) return kRpcFailed;
    info.state = static_cast<int>(state);
    info.error = static_cast<int>(error);
    crypto::X509Ptr found;
    if (state == vpncmgr::DetectCertificateContext::kLoaded && !rows.readCertificate(3, found)) return kRpcFailed;
    // A final state is stored in the holder, so the next call answers from it; found is null when
    // the state is not loaded.
    if (state != vpncmgr::DetectCertificateContext::kPending && holder) {
        holder->setResult(found.get(), info.error);
    }
    // certificate is replaced only when one was read; otherwise it keeps what the caller passed.
    if (found) certificate = std::move(found);
    return kRpcDone;
}

int RpcClient::GetVersion(std::string& driverVersion, std::string& serviceVersion) {
    logDebug(kLogVpnRpc, "CellBase RPC Client: GetVersion called.");
    Rows rows;
    if (!runQuery("select getVersion()", rows)) return kRpcFailed;
    int64_t result = 0;
    if (!rows.readInt(0, result)) return kRpcFailed;
    std::string driver, service;
    // Two rows are needed: row 0 holds the result and, in column 1, the driver version, and row 1
    // holds the service version; each text must fit in 31 bytes. The outputs change only after
    // both are read.
    if (rows.result.rows.size() < 2 || !rows.readText(0, 32, driver) || !rows.readText(1, 32, service)) {
        return kRpcFailed;
    }
    driverVersion = driver;
    serviceVersion = service;
    return static_cast<int>(result);
}

}  // namespace vantrel::vpnclient::rpc
