#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/tvxadm/admin_protocol.h"
#include "vpncmgr/persistent_undo.h"

namespace vantrel::utils {
class Clock;
}
namespace vantrel::vpncmgr {
class VpnConfig;
}

// The elevated helper `tvxadm`: started as root through pkexec by a tray
// program that may not write persistent.cfg, it saves or deactivates the
// machine's persistent connection on the caller's behalf. Its caller is any
// local user who passed polkit: every argument is judged before the file is
// touched, and nothing of the caller's environment moves its files.
namespace vantrel::tvxadm {

// The test root, followed only when the real uid is 0 (pkexec clears the
// environment anyway; a non-root caller must never move root's files).
inline constexpr const char* kRootVariable = "VANTREL_ROOT";
// The uid of pkexec's caller, set by pkexec.
inline constexpr const char* kCallerUidVariable = "PKEXEC_UID";

// After its caller let go, the helper stays this long without new activity,
// then pauses before it exits.
inline constexpr uint64_t kIdleMs = 5000;
inline constexpr uint64_t kExitPauseMs = 1000;
// A request, once its first byte came, must be whole within this time. The
// tray program writes each request at once, so only a stalled or hostile
// caller meets it; the wait between requests has no bound, as the tray
// program keeps its helper for its whole run and asks when its user acts.
inline constexpr uint64_t kRequestMs = 10000;

// Receives one line for syslog about who changed the persistent connection;
// never a password.
using AuditLog = std::function<void(const std::string& line)>;

// Who started the helper.
struct Caller {
    uint32_t uid = 0;
    // Set when kCallerUidVariable was given and not believed: which claim
    // and why, for every audit line.
    std::string ignoredClaim;
};

// The methods of the helper over a configuration model; each loads the
// current persistent.cfg before it changes and writes it.
class AdminMain {
public:
    AdminMain(vpncmgr::VpnConfig& config, const Caller& caller, AuditLog audit);

    // Checks the arguments (checkSaveActive), refuses a folder the service
    // would not trust (VpnConfig::persistentFolderDistrust), loads
    // persistent.cfg (a missing one starts empty; any other load failure
    // answers false and writes nothing) and saves the connection as active.
    bool saveActive(const SaveActiveArgs& args);
    // Checks the folder and loads persistent.cfg the same way and saves it
    // inactive.
    bool saveInactive();
    // Puts persistent.cfg back as it was before this helper's last
    // saveActive, byte for byte (removed when there was none), while the file
    // still holds what that save wrote and nothing else was saved since: the
    // tray program takes back a save made for an answer the service did not
    // take. A change made by anyone since stays.
    bool undoSaveActive();
    // Whether this process runs with euid 0; anything else is false.
    bool isElevated() const;
    int32_t getApiVersion() const { return kApiVersion; }

    Answer handle(const Request& request);
    // Audits the end of a session the caller broke (`why`).
    void sessionBroken(const std::string& why);

private:
    vpncmgr::VpnConfig& config_;
    const std::string who_;  // "uid N", with a claim that was not believed
    AuditLog audit_;
    vpncmgr::PersistentUndo undo_;
};

// Answers requests from `in` on `out` until the caller closes `in`, then
// waits kIdleMs and kExitPauseMs on `clock`. Returns the exit status: 0
// after the caller closed, 2 at once (audited) after something that is not
// a message, a request not whole within kRequestMs of `clock`, or when the
// answer cannot be written. `releasedForTest` runs when the caller has
// closed, before the waits.
int serve(int in, int out, AdminMain& main, const utils::Clock& clock,
          const std::function<void()>& releasedForTest = {});

// The polkit action that lets pkexec start the helper.
inline constexpr const char* kPolkitActionId = "com.vantrel.tvxadm";
// Where "RegServer" puts the action under `root` (empty on a machine).
std::string policyPath(const std::string& root);
// The action file for the helper at `helperPath` (XML-escaped into it).
std::string policyText(const std::string& helperPath);
// Writes the action (root-owned 0644, atomically) or removes it (a missing
// file is no failure). False with errno set.
bool registerPolicy(const std::string& root, const std::string& helperPath);
bool unregisterPolicy(const std::string& root);

// Who started the helper, from what the kernel says. pkexec checks its
// parent process, sets kCallerUidVariable to that process's real uid and
// replaces itself with the helper as root: so the claim is believed only
// when the real uid is 0 and it names the real uid of the parent process.
// Otherwise the caller is the real uid (root, for root starting the helper
// directly, whatever its environment says) and a claim that was given is
// named in ignoredClaim, also one that happens to equal the real uid (a
// non-root parent's "0" to a helper started as root). `claimed` null: no
// claim; `parentRealUid` nullopt: unknown.
Caller callerFrom(uid_t realUid, const char* claimed, std::optional<uid_t> parentRealUid);
// The real uid of this process's parent; nullopt when it cannot be read or
// the parent changed while it was read.
std::optional<uid_t> parentRealUid();
// callerFrom this process's real uid, kCallerUidVariable and parentRealUid().
Caller caller();
// kRootVariable when the real uid is 0, else empty.
std::string testRoot();

// The whole program: `args` without the program name: none (serve on
// stdin/stdout), or one of "RegServer" and "UnregServer" introduced by "-"
// or "/", in any case. Exit status: 0; 1 when a switch failed; 2 for an
// unknown command line or a broken session.
int tvxadmMain(const std::vector<std::string>& args);

}  // namespace vantrel::tvxadm
