#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/tvxadm/admin_protocol.h"
#include "utils/unique_fd.h"

// The tray program's side of the elevated helper `tvxadm`: starts
// `pkexec <tvxadm>` on the first need, checks the helper's API version and
// keeps it for the rest of the run. Plain C++ (no Qt): the GUI's wrapper
// translates and shows the texts below and writes the debug lines.
namespace vantrel::tvxadm {

// A started helper: its process and the two pipe ends (its stdin, its
// stdout), and what it wrote on stderr when the launcher keeps that.
struct HelperProcess {
    pid_t pid = -1;
    utils::UniqueFd toHelper;
    utils::UniqueFd fromHelper;
    utils::UniqueFd errors;  // a file read from its start; may be empty
    // When launch() failed: the errno, and the program that could not be
    // run (empty when no process could be made at all).
    int failedErrno = 0;
    std::string failedProgram;
};

// Starts the helper process.
class HelperLauncher {
public:
    virtual ~HelperLauncher() = default;
    // False with `error` set when no process could be started.
    virtual bool launch(HelperProcess& process, std::string& error) = 0;
};

// Starts `argv` (argv[0] an absolute path; no shell, no PATH search) with
// its stdin and stdout on pipes and no other descriptor of ours; stderr goes
// to a file in memory (HelperProcess::errors), where pkexec says why it
// refused; the environment is inherited (pkexec clears it itself).
// `runs`, when given, is the program that `argv` starts in its turn (the
// helper pkexec runs): when it is not there as a program, nothing is
// started and the error says so; pkexec itself would only end with the
// status of a refusal.
class CommandLauncher final : public HelperLauncher {
public:
    explicit CommandLauncher(std::vector<std::string> argv, std::string runs = {});
    bool launch(HelperProcess& process, std::string& error) override;

private:
    std::vector<std::string> argv_;
    std::string runs_;
};

inline constexpr const char* kPkexecPath = "/usr/bin/pkexec";
// Where the installation puts the helper; the polkit action names the same
// path, which pkexec requires.
std::string installedHelperPath();
// {kPkexecPath, installedHelperPath()}.
std::vector<std::string> pkexecCommand();

// Whether this process writes persistent.cfg itself instead of asking the
// helper: euid 0 only.
bool hasPersistentRights();

// How one step with the helper ended; `detail` fills %1 of the text.
struct Outcome {
    enum Kind {
        kOk = 0,
        kCancelled,      // the user dismissed the authentication (pkexec 126): show nothing
        kNotAuthorised,  // polkit refused (pkexec 127)
        kStartFailed,    // no helper: "Cannot start ..." with the reason
        kWrongVersion,   // the helper's API version is not 1 (detail: it, 0 when unknown)
        kCallFailed,     // a call on a running helper failed (detail: why)
        kNoAgent,        // pkexec 127 without asking: no authentication agent or no polkit
    };
    Outcome(Kind kind = kOk, std::string detail = {}) : kind(kind), detail(std::move(detail)) {}

    Kind kind = kOk;
    std::string detail;  // in English, the system's reason as strerror words it
    // The same detail in parts, for the GUI to word in the user's language:
    // one of the kDetail texts (translation context "ComConfig") with
    // detailArgument and then the reason for errorNumber in place of its
    // %1 and %2 (whichever are given, in that order). Null: `detail` alone.
    const char* detailText = nullptr;
    std::string detailArgument;
    int errorNumber = 0;

    bool ok() const { return kind == kOk; }
};

// The details of kStartFailed and kCallFailed.
inline constexpr const char* kDetailCannotRun = "cannot run %1: %2";
inline constexpr const char* kDetailNoProcess = "no process can be started: %1";
inline constexpr const char* kDetailExitStatus = "exit status %1";
inline constexpr const char* kDetailSignal = "ended by signal %1";
inline constexpr const char* kDetailDidNotEnd = "the helper closed its output but did not end";
inline constexpr const char* kDetailCannotWrite = "cannot write to the helper";
inline constexpr const char* kDetailNotAnswer = "not an answer";
inline constexpr const char* kDetailHelperEnded = "the helper ended";

// The texts of the critical boxes (translation context "ComConfig"), with
// %1 for Outcome::detail; nullptr for kOk and kCancelled, which show nothing.
const char* outcomeTemplate(Outcome::Kind kind);
// The English text with %1 filled; empty when nothing is shown.
std::string outcomeText(const Outcome& outcome);

// The debug lines the client writes.
inline constexpr const char* kHelperCreatedLine = "tvxadm is created.";
inline constexpr const char* kHelperUsedLine = "tvxadm is used.";
inline constexpr const char* kHelperDestroyedLine = "tvxadm is destroyed.";

// One per tray program, used from one thread (the GUI's); every call
// blocks until the helper answered (the first also while the user
// authenticates).
class AdminHelperClient {
public:
    using DebugLog = std::function<void(const std::string& line)>;

    // `launcher` null: pkexec with the installed helper.
    explicit AdminHelperClient(std::unique_ptr<HelperLauncher> launcher = nullptr, DebugLog debug = {});
    // Releases the helper (it ends on its own once its input closes).
    ~AdminHelperClient();
    AdminHelperClient(const AdminHelperClient&) = delete;
    AdminHelperClient& operator=(const AdminHelperClient&) = delete;

    // A running helper of API version 1: started and checked on the first
    // need, then kept. After a cancel or failure the next need starts (and
    // prompts) again. A wrong version releases the helper at once.
    Outcome object();
    bool hasObject() const { return helper_.pid > 0; }

    // The methods of the helper; each gets the object first. On kOk the
    // answer is in the out argument. A failed call releases the helper.
    Outcome saveActive(const SaveActiveArgs& args, bool& saved);
    Outcome saveInactive(bool& saved);
    Outcome undoSaveActive(bool& undone);
    Outcome isElevated(bool& elevated);
    // The helper's API version; 0 without a helper or when the call failed.
    int32_t apiVersion();

    // Closes the pipes and reaps the helper if it has ended; logs
    // kHelperDestroyedLine.
    void release();

private:
    // One request and its answer on the running helper.
    Outcome call(const Request& request, Answer& answer);
    // call() for the methods that answer yes or no: `yes` only on an answer of 1.
    Outcome callForYes(const Request& request, bool& yes);
    // After the helper's output ended: how the process ended, as an outcome.
    Outcome endedHelper();
    void debug(const std::string& line) const;

    std::unique_ptr<HelperLauncher> launcher_;
    DebugLog debug_;
    HelperProcess helper_;
};

}  // namespace vantrel::tvxadm
