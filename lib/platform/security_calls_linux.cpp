/*
 * Implements SecurityCalls with real system calls: fchown and fchmod on descriptors, statfs for
 * the file system magic, mkdir followed by fchmod through an O_NOFOLLOW descriptor, and libcap
 * reads and writes of the calling thread's capabilities. Each method returns 0 or the errno value
 * it saw. systemSecurityCalls hands out one shared instance that holds no state.
 */
#include <fcntl.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/security_calls.h"
#include "utils/c_deleter.h"
#include "utils/unique_fd.h"

namespace vantrel::platform {
namespace {

// Wraps cap_free so it can serve as the deleter for cap_get_proc results.
int freeCaps(void* caps) { return cap_free(caps); }
using CapsPtr = std::unique_ptr<struct _cap_struct, utils::CDeleter<freeCaps>>;

class LinuxSecurityCalls final : public SecurityCalls {
public:
    // errno is read right after the failing call, before anything else can overwrite it.
    int setOwner(int fd, uid_t uid, gid_t gid) override { return fchown(fd, uid, gid) == 0 ? 0 : errno; }

    int setMode(int fd, mode_t mode) override { return fchmod(fd, mode) == 0 ? 0 : errno; }

    int fileSystemType(const std::string& path, long& magic) override {
        struct statfs st {};
        if (statfs(path.c_str(), &st) != 0) return errno;
        magic = static_cast<long>(st.f_type);
        return 0;
    }

    int makeFolder(const std::string& path, mode_t mode) override {
        // mkdir applies the umask; the fchmod below puts back the full mode. With umask 077 and
        // mode 0750, mkdir gives 0700 and fchmod then sets 0750.
        if (mkdir(path.c_str(), mode) != 0) return errno;
        // Set the mode on the folder just made, not on whatever the name
        // might point to by now.
        const utils::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return errno;
        return fchmod(fd.get(), mode) == 0 ? 0 : errno;
    }

    int capability(int cap, bool& permitted, bool& effective) override {
        // Capabilities the running kernel does not know give EINVAL before libcap is touched.
        if (!CAP_IS_SUPPORTED(cap)) return EINVAL;
        // cap_get_proc reads the calling thread's sets.
        const CapsPtr caps(cap_get_proc());
        if (!caps) return errno;
        cap_flag_value_t p = CAP_CLEAR;
        cap_flag_value_t e = CAP_CLEAR;
        // Both flags come from the same snapshot of the sets.
        if (cap_get_flag(caps.get(), cap, CAP_PERMITTED, &p) != 0 ||
            cap_get_flag(caps.get(), cap, CAP_EFFECTIVE, &e) != 0)
            return errno;
        permitted = p == CAP_SET;
        effective = e == CAP_SET;
        return 0;
    }

    int setCapabilityEffective(int cap, bool on) override {
        if (!CAP_IS_SUPPORTED(cap)) return EINVAL;
        // The whole current state is read and only one effective flag changes, so the permitted
        // and inheritable sets are written back as they were read.
        const CapsPtr caps(cap_get_proc());
        if (!caps) return errno;
        const cap_value_t value = cap;
        if (cap_set_flag(caps.get(), CAP_EFFECTIVE, 1, &value, on ? CAP_SET : CAP_CLEAR) != 0) return errno;
        // capset changes the calling thread only.
        return cap_set_proc(caps.get()) == 0 ? 0 : errno;
    }
};

}  // namespace

SecurityCalls& systemSecurityCalls() {
    // Every caller gets the same object, built on first use.
    static LinuxSecurityCalls calls;
    return calls;
}

}  // namespace vantrel::platform
