/*
 * Runs the elevated helper. It parses its command line, then either writes or removes the polkit
 * action file, or serves the tray program. In serve mode, tvxadmMain restricts the umask, ignores
 * SIGPIPE, moves answers onto a private copy of stdout, and settles the caller's uid from
 * PKEXEC_UID checked against the parent's real uid. serve then loops through readMessage,
 * decodeRequest, AdminMain::handle and writeAll until stdin closes, and ends the session at the
 * first broken message. The AdminMain methods check where persistent.cfg lives, load it into the
 * shared VpnConfig, change it and save it. Around saveActive, undo_ is told before and after,
 * which undoSaveActive relies on.
 */
#include "client/tvxadm/admin_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

#include "client/tvxadm/policy_template.h"
#include "crypto/wipe.h"
#include "platform/atomic_file.h"
#include "platform/registry.h"
#include "utils/clock.h"
#include "utils/standard_output.h"
#include "utils/unique_fd.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::tvxadm {
namespace {

using vpncmgr::VpnConfig;

// policyText replaces the first occurrence of this placeholder with the helper's path.
constexpr char kPathPlaceholder[] = "@TVXADM_PATH@";
// This is appended to the test root, so an empty root names the system folder itself.
constexpr char kActionsFolder[] = "/usr/share/polkit-1/actions";

// Loads persistent.cfg into the model; a missing file counts as loaded (the
// model keeps what it held). False for a file that is there but broken.
bool loadForChange(VpnConfig& config) {
    return config.loadPersistent() || config.errorCode() == vpncmgr::kConfigMissing;
}

// Why persistent.cfg is not saved where it is to be: a folder the service
// would not trust ("<path> is not trusted: <reason>"), or a link or anything
// but a regular file in its place, which a save never replaces; empty when
// it may be saved.
std::string refusedPlace() {
    const std::string path = VpnConfig::persistentPath();
    if (const std::string why = VpnConfig::persistentFolderDistrust(); !why.empty()) {
        return path + " is not trusted: " + why;
    }
    struct stat st {};
    // lstat is used, not stat, so a symbolic link is judged as itself. Any lstat failure, such as
    // a missing file, is no refusal, because the save then creates the file.
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
    return path + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is not a regular file");
}

// Waits until `clock` reads `end` (ms).
void waitUntil(const utils::Clock& clock, uint64_t end) {
    // Sleeps at most 20 ms at a time and re-reads the clock each round, so the wait ends on the
    // clock's own reading rather than after one long sleep.
    for (uint64_t now = clock.nowMs(); now < end; now = clock.nowMs()) {
        const auto left = clock.realSpan(std::chrono::milliseconds(end - now));
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(20)));
    }
}

// Replaces &, <, > and " with entities and passes every other byte through, apostrophes included.
// For example, "/opt/a&b" becomes "/opt/a&amp;b".
std::string xmlEscaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Makes each missing level of `folder` (0755: polkit's folders are public).
bool makeFolders(const std::string& folder) {
    // The search starts at index 1 so a leading '/' yields no empty level. For
    // "/usr/share/polkit-1/actions" it makes "/usr", then "/usr/share", then
    // "/usr/share/polkit-1", and finally the whole path once find returns npos. A level that
    // already exists is no failure.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string level = folder.substr(0, slash);
        if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

std::string programPath() {
    char path[PATH_MAX];
    // readlink writes no terminating NUL, so the returned count sets the length. A failed read
    // gives an empty path.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

enum class Command { kServe, kRegister, kUnregister, kHelp, kUsage };

// The switch is matched without regard to case. "-RegServer", "/regserver" and "-REGSERVER" all
// register, but "--regserver" leaves "-regserver", which is a usage error, as is more than one
// argument.
Command parseCommand(const std::vector<std::string>& args) {
    if (args.empty()) return Command::kServe;
    if (args.size() == 1 && args[0] == "--help") return Command::kHelp;
    if (args.size() != 1 || args[0].size() < 2 || (args[0][0] != '-' && args[0][0] != '/')) return Command::kUsage;
    std::string word = args[0].substr(1);
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    if (word == "regserver") return Command::kRegister;
    if (word == "unregserver") return Command::kUnregister;
    return Command::kUsage;
}

// The line goes in as an argument to "%s", never as the format itself.
void syslogLine(const std::string& line) { ::syslog(LOG_NOTICE, "%s", line.c_str()); }

}  // namespace

// --- the methods ------------------------------------------------------------------

AdminMain::AdminMain(VpnConfig& config, const Caller& caller, AuditLog audit)
    : config_(config),
      who_("uid " + std::to_string(caller.uid) + (caller.ignoredClaim.empty() ? "" : " (" + caller.ignoredClaim + ")")),
      audit_(std::move(audit)) {}

// The arguments are checked first, then the place, then the load. Any failure returns before the
// model or undo_ is touched.
bool AdminMain::saveActive(const SaveActiveArgs& args) {
    if (const char* bad = checkSaveActive(args)) {
        audit_(who_ + ": persistent connection not saved: refused argument (" + bad + ")");
        return false;
    }
    if (const std::string why = refusedPlace(); !why.empty()) {
        audit_(who_ + ": persistent connection not saved: " + why);
        return false;
    }
    if (!loadForChange(config_)) {
        audit_(who_ + ": persistent connection not saved: " + config_.errorText());
        return false;
    }
    // A save that cannot be read back first can never be taken back.
    const bool undoable = undo_.before();
    VpnConfig::PersistentConn& p = config_.persistentConn();
    p.server = args.server;
    p.port = args.port;
    p.username = args.username;
    // The password held from the load is wiped before the caller's replaces it.
    crypto::wipe(p.password);
    p.password = args.password;
    p.fingerprint = args.fingerprint;
    p.active = true;
    const bool ok = config_.savePersistentConfig();
    // The model keeps no clear password longer than the save needs.
    crypto::wipe(p.password);
    if (!ok) {
        // Drops what before() recorded, so undoSaveActive cannot act on a save that was never
        // written.
        undo_.forget();
        audit_(who_ + ": persistent connection not saved: " + config_.errorText());
        return false;
    }
    if (undoable) undo_.after();
    // The audit line names the server and port, never the username or password.
    audit_(who_ + " saved the persistent connection to " + args.server + ":" + std::to_string(args.port) +
           " as active");
    return true;
}

bool AdminMain::saveInactive() {
    // The undo record is dropped first, even when this call then fails, so no earlier saveActive
    // can be taken back across a deactivation.
    undo_.forget();
    if (const std::string why = refusedPlace(); !why.empty()) {
        audit_(who_ + ": persistent connection not deactivated: " + why);
        return false;
    }
    if (!loadForChange(config_)) {
        audit_(who_ + ": persistent connection not deactivated: " + config_.errorText());
        return false;
    }
    config_.persistentConn().active = false;
    const bool ok = config_.savePersistentConfig();
    VpnConfig::PersistentConn& p = config_.persistentConn();
    // Loading brought the stored password into the model, so it is wiped here although only the
    // active flag changed.
    crypto::wipe(p.password);
    audit_(ok ? who_ + " deactivated the persistent connection"
              : who_ + ": persistent connection not deactivated: " + config_.errorText());
    return ok;
}

bool AdminMain::undoSaveActive() {
    if (const std::string why = refusedPlace(); !why.empty()) {
        // A place that is not trusted also drops the undo record, so a later undo cannot use it
        // either.
        undo_.forget();
        audit_(who_ + ": persistent connection not put back: " + why);
        return false;
    }
    std::string why;
    if (!undo_.undo(&why)) {
        audit_(who_ + ": persistent connection not put back: " + why);
        return false;
    }
    audit_(who_ + " put the persistent connection back as it was before its save");
    return true;
}

// Tests the effective uid, not the real one.
bool AdminMain::isElevated() const { return ::geteuid() == 0; }

// The answer echoes the request's method. The boolean results become 1 or 0 in value, and
// getApiVersion gives kApiVersion.
Answer AdminMain::handle(const Request& request) {
    Answer answer;
    answer.method = request.method;
    switch (request.method) {
        case Method::kSaveActive: answer.value = saveActive(request.args); break;
        case Method::kSaveInactive: answer.value = saveInactive(); break;
        case Method::kIsElevated: answer.value = isElevated(); break;
        case Method::kGetApiVersion: answer.value = getApiVersion(); break;
        case Method::kUndoSaveActive: answer.value = undoSaveActive(); break;
    }
    return answer;
}

void AdminMain::sessionBroken(const std::string& why) { audit_(who_ + ": session ended: " + why); }

int serve(int in, int out, AdminMain& main, const utils::Clock& clock, const std::function<void()>& releasedForTest) {
    // Every way a session breaks is audited once and ends with exit status 2.
    const auto broken = [&](const std::string& why) {
        main.sessionBroken(why);
        return 2;
    };
    crypto::SecretBytes body;
    for (;;) {
        // The time limit counts from a message's first byte, so a caller may stay silent between
        // requests for as long as it likes.
        const ReadResult read = readMessage(in, body, &clock, kRequestMs);
        if (read == ReadResult::kClosed) break;
        if (read == ReadResult::kTimedOut) {
            // With kRequestMs at 10000, the reason reads "not whole within 10 s".
            return broken("a request stopped half-way (not whole within " + std::to_string(kRequestMs / 1000) + " s)");
        }
        if (read == ReadResult::kBroken) return broken("not a request (a bad length or a cut one)");
        Request request;
        const bool ok = decodeRequest(body, request);
        // The body may hold a password, so it is wiped as soon as it is decoded, before the answer
        // is worked out.
        crypto::wipe(body);
        if (!ok) return broken("not a request (its fields)");
        // With SIGPIPE ignored, a caller that has gone away makes this write fail instead of
        // killing the process.
        if (!writeAll(out, encodeAnswer(main.handle(request)))) return broken("the answer could not be written");
    }
    // The idle time and the pause count from the caller's release, whenever
    // this thread gets to wait.
    const uint64_t end = clock.nowMs() + kIdleMs + kExitPauseMs;
    if (releasedForTest) releasedForTest();
    waitUntil(clock, end);
    return 0;
}

// --- the polkit action ------------------------------------------------------------

std::string policyPath(const std::string& root) { return root + kActionsFolder + "/" + kPolkitActionId + ".policy"; }

std::string policyText(const std::string& helperPath) {
    std::string text = kPolicyTemplate;
    const std::size_t at = text.find(kPathPlaceholder);
    // The path is escaped because it is placed inside XML.
    if (at != std::string::npos) text.replace(at, std::strlen(kPathPlaceholder), xmlEscaped(helperPath));
    return text;
}

bool registerPolicy(const std::string& root, const std::string& helperPath) {
    // Missing folders are made first. The callback receives a descriptor and must make it
    // root-owned with mode 0644, and replaceFile fails if either call fails.
    if (!makeFolders(root + kActionsFolder)) return false;
    return platform::replaceFile(policyPath(root), policyText(helperPath), 0644,
                                 [](int fd) { return ::fchown(fd, 0, 0) == 0 && ::fchmod(fd, 0644) == 0; });
}

// A file that is already gone counts as removed.
bool unregisterPolicy(const std::string& root) { return ::unlink(policyPath(root).c_str()) == 0 || errno == ENOENT; }

// --- the program -------------------------------------------------------------------

Caller callerFrom(uid_t realUid, const char* claimed, std::optional<uid_t> parentRealUid) {
    // The caller starts as the real uid with no ignored claim. A missing variable ends the check
    // there.
    Caller caller{realUid, {}};
    if (!claimed) return caller;
    const std::size_t length = std::strlen(claimed);
    // Only a number is shown: the text is the caller's own.
    const bool number = length > 0 && length <= 10 && std::strspn(claimed, "0123456789") == length;
    const unsigned long long uid = number ? std::strtoull(claimed, nullptr, 10) : 0;
    std::string why;
    // The real uid is checked first. For example, root starting the helper directly, with
    // PKEXEC_UID=1000 and a parent of uid 0, gets "runs as uid 0" and stays uid 0.
    if (realUid != 0) {
        why = "the helper's real uid is " + std::to_string(realUid) + ", not root's";
    } else if (!number) {
        why = "not a uid";
    } else if (!parentRealUid) {
        why = "the process that started the helper is unknown";
    } else if (uid != *parentRealUid) {
        why = "the process that started the helper runs as uid " + std::to_string(*parentRealUid);
    } else {
        caller.uid = static_cast<uint32_t>(uid);
        return caller;
    }
    caller.ignoredClaim =
        std::string(kCallerUidVariable) + (number ? "=" + std::string(claimed) : std::string()) + " ignored: " + why;
    return caller;
}

std::optional<uid_t> parentRealUid() {
    const pid_t parent = ::getppid();
    std::ifstream status("/proc/" + std::to_string(parent) + "/status");
    std::optional<uid_t> uid;
    for (std::string line; std::getline(status, line);) {
        unsigned long real = 0;
        // The first number on the "Uid:" line is the real uid. Lines that do not start with it
        // fail the match.
        if (std::sscanf(line.c_str(), "Uid: %lu", &real) == 1) {
            uid = static_cast<uid_t>(real);
            break;
        }
    }
    // A parent that ended meanwhile left its pid free for another process.
    if (::getppid() != parent) return std::nullopt;
    return uid;
}

Caller caller() { return callerFrom(::getuid(), std::getenv(kCallerUidVariable), parentRealUid()); }

std::string testRoot() {
    // Only a real uid of 0 may move the files. A value that does not start with '/' is ignored as
    // well.
    if (::getuid() != 0) return {};
    const char* value = std::getenv(kRootVariable);
    return value && value[0] == '/' ? value : std::string();
}

int tvxadmMain(const std::vector<std::string>& args) {
    const Command command = parseCommand(args);
    constexpr char kUsage[] =
        "usage: tvxadm [-RegServer | -UnregServer | --help]\n"
        "Without a switch it serves the tray program on its standard input and output.\n";
    if (command == Command::kHelp) {
        std::fputs(kUsage, stdout);
        // --help succeeds only if the text really reached stdout.
        return utils::standardOutputWritten("tvxadm") ? 0 : 1;
    }
    if (command == Command::kUsage) {
        std::fprintf(stderr, "tvxadm: unexpected command line\n%s", kUsage);
        return 2;
    }
    ::umask(022);
    const std::string root = testRoot();
    if (command == Command::kRegister || command == Command::kUnregister) {
        // An unreadable program path leaves an empty path in the action file.
        const bool ok = command == Command::kRegister ? registerPolicy(root, programPath()) : unregisterPolicy(root);
        if (!ok) {
            // errno comes from whichever call made registering or removing fail.
            std::fprintf(stderr, "tvxadm: cannot %s the polkit action '%s': %s\n",
                         command == Command::kRegister ? "write" : "remove", policyPath(root).c_str(),
                         std::strerror(errno));
        }
        return ok ? 0 : 1;
    }

    ::umask(077);
    ::signal(SIGPIPE, SIG_IGN);
    // Answers go to a private copy of stdout; anything a library prints
    // lands in /dev/null instead of inside a message.
    utils::UniqueFd out(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    // The copy is taken at descriptor 3 or above, so it never reuses stdin, stdout or stderr.
    // Without it the helper exits with status 2 before reading anything.
    if (!out) return 2;
    // If /dev/null cannot be opened, stdout stays as it was.
    if (utils::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC)); null) ::dup2(null.get(), STDOUT_FILENO);

    // The registry is static so that it outlives every use through VpnConfig. It is installed only
    // under a test root.
    static platform::FileRegistry registry(root + platform::kDefaultRegistryRoot);
    if (!root.empty()) VpnConfig::setRegistry(&registry);
    ::openlog("tvxadm", LOG_PID, LOG_AUTHPRIV);
    // The caller is settled once per run. A claim that was not believed is logged at once,
    // together with the uid actually taken.
    const Caller who = caller();
    if (!who.ignoredClaim.empty()) syslogLine(who.ignoredClaim + " (uid " + std::to_string(who.uid) + " is taken)");
    AdminMain main(VpnConfig::instance(), who, syslogLine);
    // The exit status is serve's: 0 after the caller closed, 2 after a broken session.
    const int status = serve(STDIN_FILENO, out.get(), main, utils::testScaledClock(root));
    ::closelog();
    return status;
}

}  // namespace vantrel::tvxadm
