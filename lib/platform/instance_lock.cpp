#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "platform/internal/trusted_files.h"

namespace vantrel::platform {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kLockMode = 0644;
constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::size_t kNameMax = 200;

// The lock file name of event `name`, or nullopt when malformed.
std::optional<std::string> lockFileName(std::string_view name) {
    if (name.starts_with(kGlobalPrefix)) name.remove_prefix(kGlobalPrefix.size());
    if (name.empty() || name.size() > kNameMax || name.front() == '.') return std::nullopt;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
        if (!ok) return std::nullopt;
    }
    return std::string(name) + ".lock";
}

}  // namespace

InstanceLocks::InstanceLocks(std::string folder) : folder_(std::move(folder)) {}

InstanceLock InstanceLocks::acquire(std::string_view name) const {
    const std::optional<std::string> file = lockFileName(name);
    if (!file) {
        errno = EINVAL;
        return {};
    }
    const utils::UniqueFd dir = internal::openTrustedFolder(folder_, true, kFolderMode);
    if (!dir) return {};
    utils::UniqueFd fd(openat(dir.get(), file->c_str(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockMode));
    if (!fd) return {};
    struct stat st{};
    if (fstat(fd.get(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode) || !internal::trustedOwner(st)) {
        errno = EPERM;
        return {};
    }
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) errno = EEXIST;
        return {};
    }
    return InstanceLock(std::move(fd));
}

bool InstanceLocks::isHeld(std::string_view name) const {
    const std::optional<std::string> file = lockFileName(name);
    if (!file) return false;
    const utils::UniqueFd dir = internal::openTrustedFolder(folder_, false, kFolderMode);
    if (!dir) return false;
    const utils::UniqueFd fd(
        openat(dir.get(), file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    return flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace vantrel::platform
