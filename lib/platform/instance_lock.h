#pragma once

#include <string>
#include <string_view>

#include "utils/unique_fd.h"

namespace vantrel::platform {

inline constexpr const char* kDefaultRunFolder = "/run/vantrel";

// One held single-instance event: an exclusive flock on its lock file,
// released when the object goes. Empty when not acquired.
class InstanceLock {
public:
    InstanceLock() = default;
    explicit InstanceLock(utils::UniqueFd fd) : fd_(std::move(fd)) {}
    explicit operator bool() const { return fd_.valid(); }
    void release() { fd_.reset(); }

private:
    utils::UniqueFd fd_;
};

// Named single-instance events as lock files "<name>.lock" in a run folder
// owned by root and writable only by its owner. One leading "Global\" of a
// name is dropped (the folder is machine-wide); the rest must be letters,
// digits, ".", "_" or "-" and not begin with ".".
class InstanceLocks {
public:
    explicit InstanceLocks(std::string folder = kDefaultRunFolder);

    // Creates event `name` and holds it. Empty with errno set when another
    // holder has it (EEXIST), the name is malformed (EINVAL) or the folder
    // is untrusted (EPERM) or cannot be made.
    InstanceLock acquire(std::string_view name) const;

    // Whether event `name` is held by someone (it "can be opened"). Probing
    // takes a shared lock for a moment.
    bool isHeld(std::string_view name) const;

    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

}  // namespace vantrel::platform
