#pragma once

#include <sys/types.h>

#include <string>

namespace vantrel::platform {

// A well-known account: a user or a group id.
struct WellKnownSid {
    bool isGroup = false;
    uid_t uid = 0;  // when !isGroup
    gid_t gid = 0;  // when isGroup
};

// Well-known account kinds.
enum : int {
    kSidAdministrators = 0,  // uid 0
    kSidLocalSystem = 1,     // uid 0
    kSidUsers = 2,           // the group "users" (gid 100 when the system has none)
    kSidCreatorOwner = 3,    // the calling process's effective uid
    kSidService = 4,         // uid 0: services run as root
};

// Fills `out` for `kind`. 0, or EINVAL for any other kind.
int allocateWellKnownSid(int kind, WellKnownSid& out);

// Whether `path` lies on a local file system. A network path (two leading
// slashes or backslashes) gives false without touching the network; a
// relative path is judged by the current folder; a path that does not exist
// yet by its nearest existing parent.
bool isOnFixedDrive(const std::string& path);

// Creates folder `path` (its last component never a followed link) that only
// the administrator may use: owner uid 0 when the caller is root (else the
// caller), mode 0700 whatever the umask; `kind1` and `kind2` name the
// accounts given access, which here all come down to the owner.
// 0 created; kErrorNotSupported (50) not on a local file system; EINVAL for
// an unknown kind; 1 when the folder cannot be created, also when it exists
// already (an existing folder is left as it was).
int createSecuredDirectory(const std::string& path, int kind1, int kind2);

}  // namespace vantrel::platform
