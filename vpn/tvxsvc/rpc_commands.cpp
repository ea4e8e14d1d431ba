#include "tvxsvc/rpc_commands.h"

#include <arpa/inet.h>
#include <grp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cellbase/database.h"
#include "cellbase/result.h"
#include "cellbase/scramble_setting.h"
#include "cellbase/server.h"
#include "crypto/wipe.h"
#include "libvpn/status_codes.h"
#include "platform/atomic_file.h"
#include "platform/peer_uid.h"
#include "platform/registry.h"
#include "tvxsvc/port_holder_report.h"
#include "tvxsvc/vcc_rpc.h"
#include "tvxsvc/vpn_manager.h"
#include "utils/log_ration.h"
#include "vpncmgr/service_log.h"
#include "vpncmgr/vpn_config.h"
#include "vpncmgr/vpn_status.h"

namespace vantrel::tvxsvc {
namespace {

using vpncmgr::DetectCertificateContext;
using vpncmgr::DetectContextHolder;
using vpncmgr::DetectionInfo;
using vpncmgr::logDebug;
using vpncmgr::logError;
using vpncmgr::VpnConfig;
using enum vpncmgr::LogCategory;
using cellbase::cellbase_result;
using cellbase::CellbaseSession;
using cellbase::CellbaseValueType;
using Result = std::unique_ptr<cellbase_result>;
using SteadyClock = std::chrono::steady_clock;

constexpr int kErrSystem = 102;
constexpr int kErrArguments = 302;
constexpr uint32_t kResultKind = 3;
constexpr std::size_t kPemPiece = 128;  // pieces of at most 127 bytes
constexpr const char* kOwnerEligible = "ownerEligible";

// A detection a client started: it counts against the caller's uid until its
// getter has finished, also after the session ended or the answer timed out.
struct Detection {
    int64_t uid;
    DetectContextHolder context;
    SteadyClock::time_point started;  // for the answer's time-out
};

// What the handlers and hooks share. Written at start, before any session.
struct ServerState {
    VpnManager* manager = nullptr;
    std::string adminGroup = kDefaultAdminGroup;
    std::chrono::milliseconds detectTimeout = kDetectTimeout;
    std::mutex detectMu;  // guards detections; taken before the manager's and the engine's locks
    std::vector<Detection> detections;
    std::atomic<uint16_t> port{0};  // the control port, once the server runs
};

ServerState& state() {
    static ServerState s;
    return s;
}

std::mutex& startMutex() {
    static std::mutex mu;  // serialises startRpcServer; taken alone
    return mu;
}

PortHolderReport& holderReport() {
    static PortHolderReport report(utils::steadyClock(), stderr);
    return report;
}

// Sockets of other users beside the service's at the control port's UDP
// side, bound while systemd's socket still let others share it: they may
// take the UDP registrations of clients of an earlier version and send
// datagrams from the port, which clients never take for events (they are
// not sealed). The administrator learns of them here, since nothing else
// would show them.
void reportOtherEventPortHolders() {
    const uint16_t port = state().port.load();
    if (port == 0) return;
    holderReport().report(platform::udpPortHeldOnlyBy(geteuid(), htonl(INADDR_LOOPBACK), port));
}

VCCRpc* senderOf(CellbaseSession* session) { return session ? static_cast<VCCRpc*>(session->appData) : nullptr; }

// A leading decimal number; text after it is ignored.
// Numbers as "%d" and "%u" read them (blanks before, text after ignored),
// but one out of the type's range is refused: wrapped, 4294967297 would be
// connection 1. An id may come negative, as the tray program's "%d" writes
// one above 2^31.
// `text` as a number within [low, high]; false when none is there.
bool parseWithin(const char* text, long long low, long long high, long long& out) {
    if (!text) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(text, &end, 10);
    return end != text && errno != ERANGE && out >= low && out <= high;
}
bool parseInt(const char* text, int& out) {
    long long value = 0;
    if (!parseWithin(text, INT_MIN, INT_MAX, value)) return false;
    out = static_cast<int>(value);
    return true;
}
bool parseUint(const char* text, uint32_t& out) {
    long long value = 0;
    if (!parseWithin(text, INT32_MIN, UINT32_MAX, value)) return false;
    out = static_cast<uint32_t>(value);
    return true;
}
// A port in host order, 1-65535, as network order.
bool parsePort(const char* text, uint16_t& out) {
    int port = 0;
    if (!parseInt(text, port) || port < 1 || port > 65535) return false;
    out = htons(static_cast<uint16_t>(port));
    return true;
}

Result pair(uint32_t first, uint32_t second) {
    auto r = std::make_unique<cellbase_result>(kResultKind);
    r->addColumn("result1", CellbaseValueType::INT, 4);
    r->addColumn("result2", CellbaseValueType::INT, 4);
    r->addRow();
    r->putInt(first);
    r->putInt(second);
    return r;
}

Result list() {
    auto r = std::make_unique<cellbase_result>(kResultKind);
    r->addColumn("resultInt", CellbaseValueType::INT, 4);
    r->addColumn("resultString", CellbaseValueType::STRING, 128);
    return r;
}

void row(cellbase_result& r, uint32_t value, std::string_view text) {
    r.addRow();
    r.putInt(value);
    r.putText(text);
}

// The certificate's PEM text as rows of at most 127 bytes. False when it
// cannot be written.
bool pemRows(cellbase_result& r, X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || !certificate || PEM_write_bio_X509(bio.get(), certificate) != 1) return false;
    std::array<char, kPemPiece> piece;
    int n;
    while ((n = BIO_gets(bio.get(), piece.data(), static_cast<int>(piece.size()))) > 0) {
        row(r, static_cast<uint32_t>(n), std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    return true;
}

bool privileged(const CellbaseSession* session) {
    return session->peerUid >= 0 && isAdministrator(static_cast<uid_t>(session->peerUid), state().adminGroup);
}

// --- the commands ---------------------------------------------------------------------------

int cmdNotifyVCC(Result& out, int argc, const char* const* argv, CellbaseSession* session) {
    int broadcast = 0;
    if (argc != 2 || !parseInt(argv[1], broadcast)) return kErrArguments;
    VCCRpc* sender = senderOf(session);
    if (!sender) return kErrSystem;
    // Text in other users' clients is for administrators; a user reaches the
    // other clients of its own login only.
    if (broadcast != 0 && !privileged(session)) {
        logDebug(kLogVpnRpc, "NotifyVCC refused: only administrators notify other logins (uid %lld).",
                 static_cast<long long>(session->peerUid));
        out = pair(1, 0);
        return 0;
    }
    // One event carries the text with its NUL: a longer one would reach
    // nobody, and the caller must not be told it was sent.
    if (const std::size_t length = std::strlen(argv[0]); length + 1 > vpncmgr::kMaxUpdateData) {
        logDebug(kLogVpnRpc, "NotifyVCC refused: the text has %zu bytes, at most %zu fit.", length,
                 vpncmgr::kMaxUpdateData - 1);
        out = pair(1, 0);
        return 0;
    }
    state().manager->notifyVCC(argv[0], broadcast != 0, sender);
    out = pair(0, 0);
    return 0;
}

int cmdReloadConfig(Result& out, int argc, const char* const*, CellbaseSession* session) {
    if (argc != 0) return kErrArguments;
    VCCRpc* sender = senderOf(session);
    if (!sender) return kErrSystem;
    out = pair(static_cast<uint32_t>(sender->ReloadConfig()), 0);
    return 0;
}

int cmdGetServerCertificate(Result& out, int argc, const char* const* argv, CellbaseSession* session) {
    uint32_t vpnId = 0;
    if (argc != 1 || !parseUint(argv[0], vpnId)) return kErrArguments;
    VCCRpc* sender = senderOf(session);
    if (!sender) return kErrSystem;
    crypto::X509Ptr certificate;
    const int result = sender->GetServerCertificate(certificate, vpnId);
    Result r = list();
    row(*r, static_cast<uint32_t>(result), "");
    if (result == 0 && !pemRows(*r, certificate.get())) return kErrSystem;
    out = std::move(r);
    return 0;
}

int cmdAcceptCertificate(Result& out, int argc, const char* const* argv, CellbaseSession* session) {
    uint32_t vpnId = 0;
    int allow = 0;
    // 1 allows, 0 denies: anything else would be logged as one and taken
    // as the other further down.
    if (argc != 2 || !parseUint(argv[0], vpnId) || !parseInt(argv[1], allow) || (allow != 0 && allow != 1)) {
        return kErrArguments;
    }
    VCCRpc* sender = senderOf(session);
    if (!sender) return kErrSystem;
    out = pair(static_cast<uint32_t>(sender->AcceptCertificate(vpnId, allow)), 0);
    return 0;
}

int cmdConnect(Result& out, int argc, const char* const* argv, CellbaseSession* session) {
    uint16_t port = 0;
    int persistent = 0;
    if (argc != 5 || !parsePort(argv[1], port) || !parseInt(argv[4], persistent)) return kErrArguments;
    VCCRpc* sender = senderOf(session);
    if (!sender) return kErrSystem;
    const std::string server = argv[0], user = argv[2];
    const crypto::Wiped<std::string> password(argv[3]);
    uint32_t vpnId = 0;
    // Only administrators move the machine's persistent connection or give it
    // a password of their own.
    const int result = privileged(session) ? sender->Connect(vpnId, server, port, user, password.get(), persistent != 0)
                                           : state().manager->engine().ConnectUnprivileged(
                                                 vpnId, server, port, user, password.get(), persistent != 0, sender);
    out = pair(static_cast<uint32_t>(result), result == 0 ? vpnId : 0);
    return 0;
}

int cmdDisconnect(Result& out, int argc, const char* const* argv, CellbaseSession* session) {
    uint32_t vpnId = 0;
    int persistent = 0;
    if (argc != 2 || !parseUint(argv[0], vpnId) || !parseInt(argv[1], persistent)) return kErrArguments;
    VCCRpc* sender = senderOf(session);
    if (!sender) return kErrSystem;
    if (session->peerUid != 0 && !state().manager->ownerSharesLogin(sender)) {
        logDebug(kLogVpnRpc, "Disconnect refused: the connection belongs to another login.");
        out = pair(1, 0);
        return 0;
    }
    out = pair(static_cast<uint32_t>(sender->Disconnect(vpnId, persistent != 0)), 0);
    return 0;
}

int cmdGetStatus(Result& out, int argc, const char* const*, CellbaseSession* session) {
    if (argc != 0) return kErrArguments;
    VCCRpc* sender = senderOf(session);
    if (!sender) return kErrSystem;
    VpnStatus s;
    const int result = state().manager->statusFor(sender, s);
    s.server[sizeof s.server - 1] = '\0';
    s.user[sizeof s.user - 1] = '\0';
    s.reserved[sizeof s.reserved - 1] = '\0';
    uint16_t port = 0;
    std::memcpy(&port, &s.port, sizeof port);
    Result r = list();
    row(*r, static_cast<uint32_t>(result), s.server);
    row(*r, s.vpnId, s.user);
    row(*r, static_cast<uint32_t>(s.state), s.reserved);
    row(*r, static_cast<uint32_t>(s.error), "");
    row(*r, ntohs(port), "");
    row(*r, s.isOwner ? 1 : 0, "");
    row(*r, s.persistent ? 1 : 0, "");
    row(*r, s.sameUser ? 1 : 0, "");
    row(*r, s.safeLan ? 1 : 0, "");
    row(*r, s.connectedSince, "");
    out = std::move(r);
    return 0;
}

int cmdDetectRemoteCertificate(Result& out, int argc, const char* const* argv, CellbaseSession* session) {
    uint16_t port = 0;
    if (argc != 2 || !parsePort(argv[1], port)) return kErrArguments;
    VCCRpc* sender = senderOf(session);
    if (!sender) return kErrSystem;
    ServerState& st = state();
    VCWMux& engine = st.manager->engine();
    std::lock_guard lock(st.detectMu);
    std::erase_if(st.detections, [&](const Detection& d) { return !engine.detectionRunning(d.context); });
    const bool mineRuns = std::any_of(st.detections.begin(), st.detections.end(),
                                      [&](const Detection& d) { return d.uid == session->peerUid; });
    if (mineRuns) {
        logDebug(kLogVpnRpc, "DetectRemoteCertificate refused: a detection of this uid runs.");
        out = pair(1, 0);
        return 0;
    }
    // The engine refuses beyond its cap of running detections.
    const int result = sender->DetectRemoteCertificate(argv[0], port);
    if (result == 0) st.detections.push_back(Detection{session->peerUid, sender->detectContext(), SteadyClock::now()});
    out = pair(static_cast<uint32_t>(result), 0);
    return 0;
}

int cmdGetDetectedRemoteCertificate(Result& out, int argc, const char* const*, CellbaseSession* session) {
    if (argc != 0) return kErrArguments;
    VCCRpc* sender = senderOf(session);
    if (!sender) return kErrSystem;
    DetectionInfo info;
    crypto::X509Ptr certificate;
    const int result = sender->GetDetectedRemoteCertificate(info, certificate);
    if (info.state == DetectCertificateContext::kPending) {
        ServerState& st = state();
        const DetectContextHolder context = sender->detectContext();
        std::lock_guard lock(st.detectMu);
        const auto it = std::find_if(st.detections.begin(), st.detections.end(),
                                     [&](const Detection& d) { return context && d.context == context; });
        if (it != st.detections.end() && SteadyClock::now() - it->started >= st.detectTimeout) {
            info.state = DetectCertificateContext::kFailed;
            info.error = vpn::VPNERR_TIMEOUT;
        }
    }
    Result r = list();
    row(*r, static_cast<uint32_t>(result), "");
    row(*r, static_cast<uint32_t>(info.state), "");
    row(*r, static_cast<uint32_t>(info.error), "");
    if (result == 0 && info.state == DetectCertificateContext::kLoaded && !pemRows(*r, certificate.get())) {
        return kErrSystem;
    }
    out = std::move(r);
    return 0;
}

int cmdGetVersion(Result& out, int argc, const char* const*, CellbaseSession* session) {
    if (argc != 0) return kErrArguments;
    VCCRpc* sender = senderOf(session);
    if (!sender) return kErrSystem;
    std::string driver, service;
    const int result = sender->GetVersion(driver, service);
    Result r = list();
    row(*r, static_cast<uint32_t>(result), driver);
    row(*r, 0, service);
    out = std::move(r);
    return 0;
}

// An event number: decimal digits only, within 64 bits.
bool parseSequence(const char* text, uint64_t& out) {
    if (!text || *text == '\0' || std::strlen(text) > 20) return false;
    uint64_t value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(*c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

// An earlier client's keepalive gets nothing, whatever it carries. This
// version's names the first number of the events it lacks and gets those
// the server holds from it on: what another user crowded out of its event
// socket reaches it over its own session.
int cmdKeepalive(Result& out, int argc, const char* const* argv, CellbaseSession* session) {
    uint64_t from = 0;
    if (argc == 1 && parseSequence(argv[0], from)) out = cellbase::cellbase_server_held_events(session, from);
    return 0;
}

void commandTable() {
    struct Command {
        const char* name;
        cellbase::CellbaseFunctionCallback handler;
        const char* help;
    };
    static constexpr Command kCommands[] = {
        {"notifyVCC", cmdNotifyVCC, "<data> <bcast>"},
        {"reloadConfig", cmdReloadConfig, ""},
        {"getServerCertificate", cmdGetServerCertificate, "<vpn ID>"},
        {"acceptCertificate", cmdAcceptCertificate, "<vpn ID> <CA_ALLOW(1) | CA_DENY(0)>"},
        {"connect", cmdConnect, "<server> <port> <username> <password> <persistent 0|1>"},
        {"disconnect", cmdDisconnect, "<vpn ID> <persistent 0|1>"},
        {"getStatus", cmdGetStatus, ""},
        {"detectRemoteCertificate", cmdDetectRemoteCertificate, "<server> <port>"},
        {"getDetectedRemoteCertificate", cmdGetDetectedRemoteCertificate, ""},
        {"getVersion", cmdGetVersion, ""},
        {"keepalive", cmdKeepalive, ""},
    };
    for (const Command& c : kCommands) {
        const cellbase::CellbaseTag tags[] = {{21, std::string(c.help)}};
        cellbase::cellbase_create_function(c.name, c.handler, 0, tags);
    }
}

void onRpcSessionStart(CellbaseSession* session) {
    // The session's thread logs on behalf of the peer's uid: a flood of its
    // calls is rationed as that uid's. Threads start without it; the jobs a
    // call hands over and the tunnel of a user's connect are given it.
    if (session->peerUid >= 0) utils::setLogCaller(session->peerUid);
    reportOtherEventPortHolders();
    ServerState& st = state();
    if (!st.manager) return;
    const bool ownerEligible = std::strncmp(session->description, kOwnerEligible, sizeof session->description) == 0;
    const std::string login(session->userName, strnlen(session->userName, sizeof session->userName));
    auto client = std::make_unique<VCCRpc>(session, &st.manager->engine(), login, ownerEligible);
    st.manager->addVcc(login, client.get());
    session->appData = client.release();
}

// What the RPC library reports: its problems (refused logins, a session
// ended to make room for another client, a new certificate) go to
// error.log, the certificate in use to debug.log. Its lines about every
// session and request stay out: each tray program's keepalive every second
// would fill the log. A line is written on the thread that serves the
// client that caused it, or on behalf of that client's uid, so the logs'
// rations hold back what one uid causes beyond its share; each kind of line
// goes through its own format, so that it has a ration of its own and the
// notices name it.
[[gnu::format(printf, 3, 0)]] void onRpcLibraryLine(uint32_t category, const char*, const char* format, va_list args) {
    // The library's texts end with a line break; the logs add their own.
    std::string_view text(format);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const std::string line(text);
    if (category & cellbase::CB_LOG_PROBLEM) {
        vpncmgr::vlogError("RpcServer", line.c_str(), args);
    } else {
        vpncmgr::vlogDebug(kLogVpnRpc, line.c_str(), args);
    }
}

void onRpcSessionEnd(CellbaseSession* session) {
    struct EndOfCaller {
        ~EndOfCaller() { utils::setLogCaller(std::nullopt); }
    } endOfCaller;
    std::unique_ptr<VCCRpc> client(senderOf(session));
    session->appData = nullptr;
    if (!client) return;
    ServerState& st = state();
    // Its detection keeps counting against the uid until the getter ends.
    if (st.manager) st.manager->removeVcc(client.get());
}

}  // namespace

bool isAdministrator(uid_t uid, const std::string& groupName) {
    if (uid == 0) return true;
    if (groupName.empty()) return false;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    struct group gr {};
    struct group* grFound = nullptr;
    std::vector<char> grBuffer(65536);
    if (getgrnam_r(groupName.c_str(), &gr, grBuffer.data(), grBuffer.size(), &grFound) != 0 || !grFound) return false;
    if (pw.pw_gid == gr.gr_gid) return true;
    for (char** member = gr.gr_mem; member && *member; ++member) {
        if (std::strcmp(*member, pw.pw_name) == 0) return true;
    }
    return false;
}

RpcServerHolder::~RpcServerHolder() {
    cellbase::cellbase_server_stop();
    state().manager = nullptr;
    state().port = 0;
}

bool publishServiceCertificate(const std::string& baseFolder) {
    std::string folder = baseFolder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    const std::string source = folder + "dbSSL/server.crt";
    const std::string target = folder + kServiceCertificateFile;
    crypto::X509Ptr certificate;
    if (FILE* in = std::fopen(source.c_str(), "re")) {
        certificate.reset(PEM_read_X509(in, nullptr, nullptr, nullptr));
        std::fclose(in);
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // Written from the parsed certificate, so that nothing else in the file
    // (a key above all) can reach the public copy.
    if (!certificate || !bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1) {
        ERR_clear_error();
        logError("RpcServer", "Cannot read the certificate (%s) to publish it.", source.c_str());
        return false;
    }
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    if (!platform::replaceFile(target, std::string_view(data, static_cast<std::size_t>(size)), 0644,
                               [](int fd) { return fchmod(fd, 0644) == 0; })) {
        logError("RpcServer", "Cannot publish the certificate (%s): %s.", target.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

std::unique_ptr<RpcServerHolder> startRpcServer(VpnManager& manager, const RpcServerOptions& options,
                                                std::string* why) {
    std::lock_guard lock(startMutex());
    cellbase::cellbase_server_stop();
    ServerState& st = state();
    platform::Registry& registry = options.registry ? *options.registry : VpnConfig::registry();
    st.manager = &manager;
    st.adminGroup = registry.readString(kServiceSettingsKey, kAdminGroupValue, 256).value_or(kDefaultAdminGroup);
    st.detectTimeout = options.detectTimeout;
    {
        std::lock_guard detectLock(st.detectMu);
        st.detections.clear();  // an earlier server's engine
    }
    try {
        if (!cellbase::cellbase_database()) cellbase::cellbase_init(cellbase::scrambleKeySetting(registry));
        commandTable();
        cellbase::cellbase_set_session_hooks(onRpcSessionStart, onRpcSessionEnd);
        // Set anew for each run: a stop removes it.
        cellbase::cellbase_set_log_hook(onRpcLibraryLine, cellbase::CB_LOG_PROBLEM | cellbase::CB_LOG_INFO);
        cellbase::CellbaseServerSettings settings;
        settings.port = options.port;
        settings.baseDir = options.baseFolder;
        settings.localOnly = true;
        settings.peerUidLookup = options.peerUidLookup;
        settings.passedStream = options.passedStream;
        settings.passedDatagram = options.passedDatagram;
        settings.clock = options.clock;
        // A status supersedes the one before: a churn of them pushes no
        // note out of what the server holds for a session.
        settings.statusEventKind = vpncmgr::kUpdateStatus;
        {
            const std::string_view note(kRestartTrayNote);
            std::array<uint8_t, vpncmgr::kUpdateHeaderSize + vpncmgr::kMaxUpdateData> packet{};
            // With the terminating zero byte, as every notification.
            const std::size_t length = vpncmgr::buildUpdatePacket(
                vpncmgr::kUpdateNotification, std::span(reinterpret_cast<const uint8_t*>(note.data()), note.size() + 1),
                packet);
            settings.earlierClientEvent.assign(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(length));
        }
        // Published before the first client is accepted: a tray program
        // that reached the new server finds the copy that pins it.
        settings.certificateReady = [&options] { publishServiceCertificate(options.baseFolder); };
        const int32_t code = cellbase::cellbase_server_start(settings);
        if (code != 0) {
            logError("RpcServer", "CellBase Server error: %d (%s).", code, settings.errorText.c_str());
            if (why) *why = settings.errorText;
            st.manager = nullptr;
            return nullptr;
        }
        logDebug(kLogVpnRpc, "CellBase RPC Server started.");
        st.port = static_cast<uint16_t>(settings.port);
        holderReport().reset();
        reportOtherEventPortHolders();
        auto holder = std::make_unique<RpcServerHolder>();
        holder->port_ = settings.port;
        return holder;
    } catch (const std::exception& e) {
        logError("RpcServer", "CellBase Server error: %s.", e.what());
        if (why) *why = e.what();
        st.manager = nullptr;
        return nullptr;
    }
}

}  // namespace vantrel::tvxsvc
