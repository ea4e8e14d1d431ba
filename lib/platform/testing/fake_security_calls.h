#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>

#include "platform/security_calls.h"

namespace vantrel::platform::testing {

// Security calls for tests: owner changes are recorded rather than made
// (tests do not run as root everywhere), modes and folders are real in a
// temporary folder, the file-system type and the capabilities are whatever
// the test sets. A non-zero fail* value makes that call answer it.
class FakeSecurityCalls final : public SecurityCalls {
public:
    struct Cap {
        bool permitted = false;
        bool effective = false;
    };

    int setOwner(int fd, uid_t uid, gid_t gid) override {
        if (failOwner) return failOwner;
        ownerFd = fd;
        owner = uid;
        group = gid;
        ++ownerChanges;
        return 0;
    }
    int setMode(int fd, mode_t mode) override {
        if (failMode) return failMode;
        return fchmod(fd, mode) == 0 ? 0 : errno;
    }
    int fileSystemType(const std::string&, long& magic) override {
        magic = fileSystemMagic;
        return 0;
    }
    int makeFolder(const std::string& path, mode_t mode) override {
        if (mkdir(path.c_str(), mode) != 0) return errno;
        return chmod(path.c_str(), mode) == 0 ? 0 : errno;
    }
    int capability(int cap, bool& permitted, bool& effective) override {
        const Cap& c = caps[cap];
        permitted = c.permitted;
        effective = c.effective;
        return 0;
    }
    int setCapabilityEffective(int cap, bool on) override {
        Cap& c = caps[cap];
        if (on && !c.permitted) return EPERM;
        c.effective = on;
        return 0;
    }

    int failOwner = 0;
    int failMode = 0;
    long fileSystemMagic = 0xEF53;  // ext4
    std::map<int, Cap> caps;
    int ownerFd = -1;
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    int ownerChanges = 0;
};

}  // namespace vantrel::platform::testing
