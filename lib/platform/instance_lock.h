#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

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

// A process that holds a flock on a file: one with a descriptor of the
// locked open file, whichever process took the lock.
struct LockHolder {
    pid_t pid = 0;
    uid_t uid = 0;          // effective
    bool root = false;      // real, effective, saved and file-system uid all 0
    bool uidKnown = false;  // false when the process cannot be looked at
    std::string command;    // its name; empty when unknown
};

// The processes holding a flock on the file `dev`/`ino` now, by pid; the
// caller too when it does. Only processes whose descriptors the caller may
// look at (all of them for root).
std::vector<LockHolder> lockHolders(dev_t dev, ino_t ino);

// Named single-instance events as lock files "<name>.lock" in a run folder
// that is root's alone: folder 0700 and files 0600, owned by root (or by the
// caller, for tests). One leading "Global\" of a name is dropped (the folder
// is machine-wide); the rest must be letters, digits, ".", "_" or "-" and not
// begin with ".".
//
// What others could have reached is repaired where that is safe: a folder of
// root's with group or other bits loses them, and a lock file that others
// could open (mode bits for group or others, another owner) is replaced by a
// fresh one once no root process holds it, whatever lock other users hold on
// it (also one that no process holds: its open file in flight in a unix
// socket), so that a user who opened it cannot keep the service from
// starting. A folder of another owner or one that others may write, a link
// and anything but a regular file are refused.
class InstanceLocks {
public:
    explicit InstanceLocks(std::string folder = kDefaultRunFolder);

    // Creates event `name` and holds it. Empty with errno set when another
    // holder has it (EEXIST), the name is malformed (EINVAL) or the folder
    // or file is untrusted (EPERM) or cannot be made; `why` (when given)
    // then says which file and what holds it or what is wrong with it.
    InstanceLock acquire(std::string_view name, std::string* why = nullptr) const;

    // Whether event `name` is held (it "can be opened"): by a process that is
    // root now (not merely in its effective uid, as a setuid program a user
    // started), or by one that cannot be looked at; a lock that only others
    // hold, or that no process holds (in flight), does not count, whoever
    // took it. Probing takes a shared lock for a moment.
    bool isHeld(std::string_view name) const;

    // "lock file <path> is held by process <pid> (<name>)" (or "processes"),
    // for the messages of a refusal; empty when nobody holds it.
    std::string holderText(std::string_view name) const;

    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

}  // namespace vantrel::platform
