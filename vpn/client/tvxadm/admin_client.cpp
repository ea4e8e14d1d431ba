#include "client/tvxadm/admin_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

#ifndef TVXADM_INSTALLED_PATH
#error "TVXADM_INSTALLED_PATH names the installed helper"
#endif

namespace vantrel::tvxadm {
namespace {

// pkexec's own exit statuses.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorised = 127;
// How long an ended helper's process may take to go after its output closed.
constexpr auto kReapWait = std::chrono::seconds(5);
// What pkexec says on stderr (never translated) when it asked nobody: no
// agent in the session, its own text agent unable to start (no terminal),
// no polkit.
constexpr const char* kPkexecNobodyAsked[] = {
    "No authentication agent found",
    "Error creating textual authentication agent",
    "Error getting authority",
};
// As much of the helper's stderr as is read back.
constexpr std::size_t kErrorsRead = 4096;

// The first bytes written to `fd` (a memfd), its last line end and
// surrounding blanks dropped; empty for -1.
std::string startOfErrors(int fd) {
    if (fd < 0) return {};
    std::string text(kErrorsRead, '\0');
    ssize_t n;
    while ((n = ::pread(fd, text.data(), text.size(), 0)) < 0 && errno == EINTR) {}
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

// Writes `bytes` without letting a helper that went away raise SIGPIPE in
// the tray program: the signal is blocked for this thread and a pending one
// taken back.
bool writeNoSignal(int fd, std::span<const uint8_t> bytes) {
    sigset_t pipeSet;
    sigset_t old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    const bool ok = writeAll(fd, bytes);
    const int savedErrno = errno;
    if (!ok && savedErrno == EPIPE && !wasPending) {
        const timespec zero{};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = savedErrno;
    return ok;
}

// Reaps `pid` within kReapWait; the wait status, or -1 when it still runs.
int reap(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + kReapWait;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string replaced(const char* text, const std::string& detail) {
    std::string out = text;
    if (const std::size_t at = out.find("%1"); at != std::string::npos) out.replace(at, 2, detail);
    return out;
}

// An outcome whose detail is `text` with `argument` and then the reason for
// `error` (when given) in place of %1 and %2.
Outcome withDetail(Outcome::Kind kind, const char* text, const std::string& argument = {}, int error = 0) {
    Outcome o;
    o.kind = kind;
    o.detailText = text;
    o.detailArgument = argument;
    o.errorNumber = error;
    std::vector<std::string> parts;
    if (!argument.empty()) parts.push_back(argument);
    if (error != 0) parts.push_back(std::strerror(error));
    o.detail = text;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string marker = "%" + std::to_string(i + 1);
        if (const std::size_t at = o.detail.find(marker); at != std::string::npos) o.detail.replace(at, 2, parts[i]);
    }
    return o;
}

}  // namespace

// --- starting the helper ----------------------------------------------------------

CommandLauncher::CommandLauncher(std::vector<std::string> argv, std::string runs)
    : argv_(std::move(argv)), runs_(std::move(runs)) {}

bool CommandLauncher::launch(HelperProcess& process, std::string& error) {
    if (argv_.empty() || argv_[0].empty() || argv_[0][0] != '/') {
        error = "no absolute program path";
        return false;
    }
    if (!runs_.empty()) {
        struct stat st {};
        if (::stat(runs_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
            const int why = ::stat(runs_.c_str(), &st) != 0 ? errno : EACCES;
            error = "cannot run " + runs_ + ": " + std::strerror(why);
            process.failedErrno = why;
            process.failedProgram = runs_;
            return false;
        }
    }
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) {
        process.failedErrno = errno;
        error = std::strerror(errno);
        return false;
    }
    utils::UniqueFd inRead(in[0]);
    utils::UniqueFd inWrite(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) {
        process.failedErrno = errno;
        error = std::strerror(errno);
        return false;
    }
    utils::UniqueFd outRead(out[0]);
    utils::UniqueFd outWrite(out[1]);
    // The child's errno when it could not run the program (a missing pkexec
    // must not look like pkexec's own exit statuses).
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        process.failedErrno = errno;
        error = std::strerror(errno);
        return false;
    }
    utils::UniqueFd reportRead(report[0]);
    utils::UniqueFd reportWrite(report[1]);
    // A file, not a pipe: nobody need read it while the helper runs, and a
    // write to it never blocks the helper.
    utils::UniqueFd errors(::memfd_create("tvxadm-stderr", MFD_CLOEXEC));
    if (!errors) {
        process.failedErrno = errno;
        error = std::strerror(errno);
        return false;
    }
    // Built before fork: the child may only make async-signal-safe calls.
    std::vector<char*> args;
    for (std::string& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        process.failedErrno = errno;
        error = std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        const int report = reportWrite.get();
        int fail = 0;
        if (::dup2(inRead.get(), STDIN_FILENO) < 0 || ::dup2(outWrite.get(), STDOUT_FILENO) < 0 ||
            ::dup2(errors.get(), STDERR_FILENO) < 0 || (report != 3 && ::dup2(report, 3) < 0)) {
            fail = errno;
            (void)!::write(report, &fail, sizeof fail);
            ::_exit(127);
        }
        // No descriptor of the tray program (sockets, the service link)
        // reaches a root process; fd 3 closes on a successful exec.
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        ::close_range(4, ~0U, 0);
        ::execv(args[0], args.data());
        fail = errno;
        (void)!::write(3, &fail, sizeof fail);
        ::_exit(127);
    }
    reportWrite.reset();
    int childErrno = 0;
    ssize_t n;
    while ((n = ::read(reportRead.get(), &childErrno, sizeof childErrno)) < 0 && errno == EINTR) {}
    if (n > 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        error = "cannot run " + argv_[0] + ": " + std::strerror(childErrno);
        process.failedErrno = childErrno;
        process.failedProgram = argv_[0];
        return false;
    }
    process.pid = pid;
    process.toHelper = std::move(inWrite);
    process.fromHelper = std::move(outRead);
    process.errors = std::move(errors);
    return true;
}

std::string installedHelperPath() { return TVXADM_INSTALLED_PATH; }

std::vector<std::string> pkexecCommand() { return {kPkexecPath, installedHelperPath()}; }

bool hasPersistentRights() { return ::geteuid() == 0; }

// --- texts --------------------------------------------------------------------------

const char* outcomeTemplate(Outcome::Kind kind) {
    switch (kind) {
        case Outcome::kOk:
        case Outcome::kCancelled: return nullptr;
        case Outcome::kNotAuthorised:
            return "You are not authorised to change the persistent VPN connection of this computer.";
        case Outcome::kStartFailed: return "Cannot start tvxadm due to error: %1";
        case Outcome::kWrongVersion:
            return "Incorrect version of the Vantrel VPN Client Admin Config API (%1).<br>Please reinstall Vantrel "
                   "VPN Client to solve this problem.";
        case Outcome::kCallFailed: return "Call of tvxadm failed due to error: %1";
        case Outcome::kNoAgent:
            return "No authentication agent is running, so no administrator's password can be asked for. Log in to "
                   "a desktop session that runs a polkit authentication agent and try again.";
    }
    return nullptr;
}

std::string outcomeText(const Outcome& outcome) {
    const char* text = outcomeTemplate(outcome.kind);
    return text ? replaced(text, outcome.detail) : std::string();
}

// --- the client -----------------------------------------------------------------------

AdminHelperClient::AdminHelperClient(std::unique_ptr<HelperLauncher> launcher, DebugLog debug)
    : launcher_(launcher ? std::move(launcher)
                         : std::make_unique<CommandLauncher>(pkexecCommand(), installedHelperPath())),
      debug_(std::move(debug)) {}

AdminHelperClient::~AdminHelperClient() {
    if (hasObject()) release();
}

void AdminHelperClient::debug(const std::string& line) const {
    if (debug_) debug_(line);
}

void AdminHelperClient::release() {
    helper_.toHelper.reset();
    helper_.fromHelper.reset();
    helper_.errors.reset();
    if (helper_.pid > 0) {
        // The helper lingers a few seconds after its input closed; it is
        // reaped now if it has gone, else init takes it when we exit.
        int status = 0;
        while (::waitpid(helper_.pid, &status, WNOHANG) < 0 && errno == EINTR) {}
        helper_.pid = -1;
        debug(kHelperDestroyedLine);
    }
}

Outcome AdminHelperClient::endedHelper() {
    helper_.toHelper.reset();
    helper_.fromHelper.reset();
    const int status = reap(helper_.pid);
    helper_.pid = -1;
    const std::string errors = startOfErrors(helper_.errors.get());
    helper_.errors.reset();
    if (!errors.empty()) debug("tvxadm: " + errors);
    if (status < 0) return withDetail(Outcome::kStartFailed, kDetailDidNotEnd);
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == kPkexecDismissed) return {Outcome::kCancelled, {}};
        // pkexec ends with 127 also when nobody could be asked: without an
        // agent, and without polkit itself.
        if (WEXITSTATUS(status) == kPkexecNotAuthorised) {
            const bool nobodyAsked =
                std::any_of(std::begin(kPkexecNobodyAsked), std::end(kPkexecNobodyAsked),
                            [&](const char* said) { return errors.find(said) != std::string::npos; });
            return {nobodyAsked ? Outcome::kNoAgent : Outcome::kNotAuthorised, {}};
        }
        return withDetail(Outcome::kStartFailed, kDetailExitStatus, std::to_string(WEXITSTATUS(status)));
    }
    return withDetail(Outcome::kStartFailed, kDetailSignal, std::to_string(WTERMSIG(status)));
}

Outcome AdminHelperClient::object() {
    if (hasObject()) {
        debug(kHelperUsedLine);
        return {};
    }
    std::string error;
    HelperProcess process;
    if (!launcher_->launch(process, error)) {
        if (process.failedErrno == 0) return {Outcome::kStartFailed, error};
        if (process.failedProgram.empty()) {
            return withDetail(Outcome::kStartFailed, kDetailNoProcess, {}, process.failedErrno);
        }
        return withDetail(Outcome::kStartFailed, kDetailCannotRun, process.failedProgram, process.failedErrno);
    }
    helper_ = std::move(process);
    // The first answer comes only after polkit let pkexec start the helper;
    // when pkexec ends instead, its exit status says why.
    Request request;
    request.method = Method::kGetApiVersion;
    crypto::SecretBytes body;
    const bool sent = writeNoSignal(helper_.toHelper.get(), encodeRequest(request));
    const ReadResult read = readMessage(helper_.fromHelper.get(), body);
    if (read == ReadResult::kClosed || !sent) return endedHelper();
    debug(kHelperCreatedLine);
    Answer answer;
    int32_t version = 0;
    if (read == ReadResult::kMessage && decodeAnswer(body, answer) && answer.method == Method::kGetApiVersion) {
        version = answer.value;
    } else {
        debug("Call of tvxadm failed due to error: not an answer");
    }
    if (version != kApiVersion) {
        release();
        return {Outcome::kWrongVersion, std::to_string(version)};
    }
    debug(kHelperUsedLine);
    return {};
}

Outcome AdminHelperClient::call(const Request& request, Answer& answer) {
    if (Outcome o = object(); !o.ok()) return o;
    crypto::SecretBytes body;
    ReadResult read = ReadResult::kBroken;
    const bool sent = writeNoSignal(helper_.toHelper.get(), encodeRequest(request));
    if (sent) read = readMessage(helper_.fromHelper.get(), body);
    if (read == ReadResult::kMessage && decodeAnswer(body, answer) && answer.method == request.method) return {};
    const char* why = !sent ? kDetailCannotWrite : read == ReadResult::kMessage ? kDetailNotAnswer : kDetailHelperEnded;
    debug(std::string("Call of tvxadm failed due to error: ") + why);
    release();
    return withDetail(Outcome::kCallFailed, why);
}

Outcome AdminHelperClient::callForYes(const Request& request, bool& yes) {
    Answer answer;
    const Outcome o = call(request, answer);
    yes = o.ok() && answer.value == 1;
    return o;
}

Outcome AdminHelperClient::saveActive(const SaveActiveArgs& args, bool& saved) {
    Request request;
    request.method = Method::kSaveActive;
    request.args = args;
    return callForYes(request, saved);
}

Outcome AdminHelperClient::saveInactive(bool& saved) {
    Request request;
    request.method = Method::kSaveInactive;
    return callForYes(request, saved);
}

Outcome AdminHelperClient::undoSaveActive(bool& undone) {
    Request request;
    request.method = Method::kUndoSaveActive;
    return callForYes(request, undone);
}

Outcome AdminHelperClient::isElevated(bool& elevated) {
    Request request;
    request.method = Method::kIsElevated;
    return callForYes(request, elevated);
}

int32_t AdminHelperClient::apiVersion() {
    if (!hasObject()) return 0;
    Request request;
    request.method = Method::kGetApiVersion;
    Answer answer;
    return call(request, answer).ok() ? answer.value : 0;
}

}  // namespace vantrel::tvxadm
