#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security_calls.h"

// Owner-only files and folders, and privileges raised for one operation.
// Administrator means root; a privilege is the set of capabilities it
// stands for, raised in the calling thread's effective set.
namespace vantrel::platform {

// The error of a folder refused because it lies on a network file system.
inline constexpr int kErrorNotSupported = 50;

inline constexpr std::string_view kTakeOwnershipPrivilege = "SeTakeOwnershipPrivilege";
inline constexpr std::string_view kRestorePrivilege = "SeRestorePrivilege";
inline constexpr std::string_view kBackupPrivilege = "SeBackupPrivilege";
inline constexpr std::string_view kChangeNotifyPrivilege = "SeChangeNotifyPrivilege";

// Whose privileges change: the thread id of the calling thread; 0 is an
// empty slot that the first successful enablePrivilege fills.
using PrivilegeToken = pid_t;

// Raises (enable) or drops the capabilities of privilege `name` in the
// calling thread and remembers what they were, so that restorePrivilege can
// put them back. False, changing nothing, for an unknown name, a token that
// is not the calling thread, or a capability missing from the thread's
// permitted set (a privilege the account does not hold).
bool enablePrivilege(PrivilegeToken& slot, std::string_view name, bool enable,
                     SecurityCalls& calls = systemSecurityCalls());

// Puts back what the newest enablePrivilege of (token, name) found. False
// when there is nothing to restore or the change fails.
bool restorePrivilege(PrivilegeToken token, std::string_view name, SecurityCalls& calls = systemSecurityCalls());

// Enables or disables privileges for its lifetime, in the order given,
// stopping at the first that fails; on the way out it restores exactly what
// it changed, newest first, so nested guards each leave what they found.
class PrivilegeGuard {
public:
    struct Change {
        std::string_view name;
        bool enable = true;
    };

    explicit PrivilegeGuard(std::initializer_list<Change> changes, SecurityCalls& calls = systemSecurityCalls());
    ~PrivilegeGuard();
    PrivilegeGuard(const PrivilegeGuard&) = delete;
    PrivilegeGuard& operator=(const PrivilegeGuard&) = delete;

    bool allSucceeded() const { return allSucceeded_; }

private:
    SecurityCalls& calls_;
    PrivilegeToken token_ = 0;
    bool allSucceeded_ = true;
    std::vector<std::string_view> changed_;
};

// Makes the open file `fd` root's alone: mode 0600 first, then owner and
// group root under the take-ownership, restore, backup and change-notify
// privileges. Works on the descriptor, so no path is followed twice. True
// only when both steps succeeded; the owner step is not tried after a
// failed mode step.
bool protectPersistentFile(int fd, SecurityCalls& calls = systemSecurityCalls());

// Owner and group root for `fd` under the privileges above: 0, 1 when the
// privileges cannot all be raised (nothing changed), else the errno value.
int setFileOwner(int fd, SecurityCalls& calls = systemSecurityCalls());

// Creates one folder, mode 0700, owned by the calling user. 0, or -1 with
// errno set: kErrorNotSupported when the parent lies on a network file
// system (NFS, SMB/CIFS, FUSE), EEXIST when the name is taken.
int createOwnerOnlyDirectory(const std::string& path, SecurityCalls& calls = systemSecurityCalls());

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else
// ~/.config; empty when there is no home.
std::string userConfigHome();

// The user's "CertificateRevocation" setting: a line
// "CertificateRevocation=<decimal>" in Vantrel/internet-settings.conf under
// `configHome`. False when the file or line is missing; a value that is not
// a number reads as 0.
bool readRevocationSetting(uint32_t& value, const std::string& configHome = userConfigHome());

}  // namespace vantrel::platform
