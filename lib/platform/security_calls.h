#pragma once

#include <sys/types.h>

#include <string>

namespace vantrel::platform {

// The system calls behind the security helpers: owner and mode of an open
// file, the file system a path lies on, folder creation, and the calling
// thread's capabilities. Every operation answers 0 or an errno value.
class SecurityCalls {
public:
    virtual ~SecurityCalls() = default;

    virtual int setOwner(int fd, uid_t uid, gid_t gid) = 0;
    virtual int setMode(int fd, mode_t mode) = 0;
    // The statfs magic number of the file system holding `path`.
    virtual int fileSystemType(const std::string& path, long& magic) = 0;
    // Creates folder `path` with `mode` (the umask does not narrow it), owned
    // by the effective user; EEXIST when something is there already.
    virtual int makeFolder(const std::string& path, mode_t mode) = 0;
    // Capability `cap` (CAP_* number) of the calling thread.
    virtual int capability(int cap, bool& permitted, bool& effective) = 0;
    // Raises or drops `cap` in the calling thread's effective set; EPERM when
    // raising one the thread does not hold in its permitted set.
    virtual int setCapabilityEffective(int cap, bool on) = 0;
};

// The real calls: fchown, fchmod, statfs, mkdir, libcap.
SecurityCalls& systemSecurityCalls();

}  // namespace vantrel::platform
