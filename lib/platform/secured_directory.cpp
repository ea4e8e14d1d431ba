#include "platform/secured_directory.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "utils/unique_fd.h"

namespace vantrel::platform {

namespace {

constexpr gid_t kFallbackUsersGid = 100;
constexpr int kNotSupported = 50;

// File systems that live on another machine (or in user space on top of
// one): the counterpart of a drive that is not fixed.
bool isRemoteFileSystem(unsigned long magic) {
    constexpr std::array<unsigned long, 11> kRemote = {
        NFS_SUPER_MAGIC,         SMB_SUPER_MAGIC,  0xFF534D42UL /* CIFS */,
        0xFE534D42UL /* SMB2 */, CODA_SUPER_MAGIC, AFS_SUPER_MAGIC,
        0x00C36400UL /* Ceph */, V9FS_MAGIC,       0x65735546UL /* FUSE */,
        0x6B414653UL /* kAFS */, 0x013111A8UL /* IBRIX */};
    for (unsigned long m : kRemote) {
        if (magic == m) return true;
    }
    return false;
}

}  // namespace

int allocateWellKnownSid(int kind, WellKnownSid& out) {
    switch (kind) {
        case kSidAdministrators:
        case kSidLocalSystem:
        case kSidService: out = WellKnownSid{false, 0, 0}; return 0;
        case kSidUsers: {
            struct group grp {};
            struct group* found = nullptr;
            std::array<char, 4096> buf{};
            gid_t gid = kFallbackUsersGid;
            if (getgrnam_r("users", &grp, buf.data(), buf.size(), &found) == 0 && found) {
                gid = found->gr_gid;
            }
            out = WellKnownSid{true, 0, gid};
            return 0;
        }
        case kSidCreatorOwner: out = WellKnownSid{false, geteuid(), 0}; return 0;
        default: return EINVAL;
    }
}

bool isOnFixedDrive(const std::string& path) {
    if (path.size() >= 2 && (path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\')) {
        return false;
    }
    std::string probe = path.empty() ? std::string(".") : path;
    for (;;) {
        struct statfs fs {};
        if (statfs(probe.c_str(), &fs) == 0) {
            return !isRemoteFileSystem(static_cast<unsigned long>(fs.f_type));
        }
        if (errno != ENOENT && errno != ENOTDIR) return false;
        const std::size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos) {
            probe = ".";
        } else if (slash == 0) {
            probe = "/";
        } else {
            probe.resize(slash);
        }
    }
}

int createSecuredDirectory(const std::string& path, int kind1, int kind2) {
    if (!isOnFixedDrive(path)) return kNotSupported;
    WellKnownSid first, second, owner;
    if (int rc = allocateWellKnownSid(kind1, first)) return rc;
    if (int rc = allocateWellKnownSid(kind2, second)) return rc;
    if (int rc = allocateWellKnownSid(kSidAdministrators, owner)) return rc;

    // mkdir never follows a link in the last component: an existing link
    // (even a dangling one) fails with EEXIST.
    if (mkdir(path.c_str(), 0700) != 0) return 1;
    utils::UniqueFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return 1;
    // The umask may have taken bits away, never added; still set the mode
    // exactly. Only root can hand the folder to root.
    if (geteuid() == 0 && fchown(dir.get(), owner.uid, 0) != 0) return 1;
    if (fchmod(dir.get(), 0700) != 0) return 1;
    return 0;
}

}  // namespace vantrel::platform
