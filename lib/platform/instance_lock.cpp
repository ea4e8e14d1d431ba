#include "platform/instance_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/internal/trusted_files.h"
#include "utils/error_text.h"

namespace vantrel::platform {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kLockMode = 0600;
constexpr mode_t kOthersBits = 077;
constexpr std::string_view kGlobalPrefix = "Global\\";
constexpr std::size_t kNameMax = 200;
// Each round either locks or replaces one file another process left; more
// rounds than that mean someone keeps replacing it.
constexpr int kAcquireRounds = 4;
// Serialises the root processes that replace lock files; not an event's
// name (those never begin with ".").
constexpr const char* kGuardName = ".replace.lock";

// The lock file name of event `name`, or nullopt when malformed.
std::optional<std::string> lockFileName(std::string_view name) {
    if (name.starts_with(kGlobalPrefix)) name.remove_prefix(kGlobalPrefix.size());
    if (name.empty() || name.size() > kNameMax || name.front() == '.') return std::nullopt;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return std::nullopt;
    }
    return std::string(name) + ".lock";
}

bool ownedByUs(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// Sets `why` (when given) and errno; an empty lock.
InstanceLock refuse(std::string* why, int error, std::string text) {
    if (why) *why = std::move(text);
    errno = error;
    return {};
}

// Opens the run folder, made when `create` is set; one of root's with group
// or other bits loses them. Invalid with errno and `why` set when refused.
utils::UniqueFd openRunFolder(const std::string& path, bool create, std::string* why) {
    utils::UniqueFd dir = internal::openTrustedFolder(path, create, kFolderMode);
    if (!dir) {
        const int error = errno;
        std::string text = "run folder " + path;
        struct stat st {};
        if (error == EPERM && lstat(path.c_str(), &st) == 0) {
            text += !S_ISDIR(st.st_mode) ? " is not a folder"
                    : !ownedByUs(st)     ? " is owned by uid " + std::to_string(st.st_uid) + ", not root"
                                         : " is writable by group or others";
        } else {
            text += std::string(": ") + utils::errorText(utils::kSystemError, error);
        }
        refuse(why, error, std::move(text));
        return {};
    }
    struct stat st {};
    if (fstat(dir.get(), &st) == 0 && (st.st_mode & kOthersBits) != 0) fchmod(dir.get(), kFolderMode);
    return dir;
}

// Whether `name` in `dir` still is the file `st` describes.
bool stillNamed(int dir, const std::string& name, const struct stat& st) {
    struct stat now {};
    return fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
           now.st_ino == st.st_ino;
}

std::string describeHolders(const std::string& path, const std::vector<LockHolder>& holders) {
    std::string text = "lock file " + path + " is held by ";
    if (holders.empty()) return text + "another process";
    text += holders.size() == 1 ? "process " : "processes ";
    for (std::size_t i = 0; i < holders.size(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(holders[i].pid);
        if (!holders[i].command.empty()) text += " (" + holders[i].command + ")";
    }
    return text;
}

// Whether a holder may be an instance of ours: a process that is root now
// in every uid, or one that cannot be looked at.
bool rootAmong(const std::vector<LockHolder>& holders) {
    return std::any_of(holders.begin(), holders.end(), [](const LockHolder& h) { return !h.uidKnown || h.root; });
}

// Held by the root process that replaces or removes a lock file in the run
// folder, so that two of them never act on the same name at once; users
// cannot open it (it is made 0600 in a folder only root may write). Invalid
// with `why` set when it cannot be had.
utils::UniqueFd takeReplaceGuard(int dir, const std::string& folder, std::string* why) {
    const std::string path = folder + "/" + kGuardName;
    utils::UniqueFd fd(openat(dir, kGuardName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !ownedByUs(st) || (st.st_mode & kOthersBits)) {
        refuse(why, fd ? EPERM : errno, "lock file " + path + " is not root's alone");
        return {};
    }
    int rc;
    do {
        rc = flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        refuse(why, errno, "lock file " + path + ": " + utils::errorText(utils::kSystemError, errno));
        return {};
    }
    return fd;
}

// Puts a fresh private file, locked by us, in the place of `name` while it
// is the file `held` and no root process holds that; under the guard.
// Empty when the place has changed meanwhile (the caller looks again).
InstanceLock replaceHeldFile(int dir, const std::string& name, const struct stat& held) {
    if (!stillNamed(dir, name, held) || rootAmong(lockHolders(held.st_dev, held.st_ino))) return {};
    const std::string fresh = "." + name + ".new";  // never an event's name
    unlinkat(dir, fresh.c_str(), 0);                // left by a run that died here
    utils::UniqueFd fd(openat(dir, fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockMode));
    if (!fd) return {};
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || renameat(dir, fresh.c_str(), dir, name.c_str()) != 0) {
        unlinkat(dir, fresh.c_str(), 0);
        return {};
    }
    return InstanceLock(std::move(fd));
}

// Whether the fdinfo line `line` shows a flock on the file `dev`/`ino`:
// "lock:\t1: FLOCK  ADVISORY  WRITE 1234 fe:00:10952947 0 EOF".
bool flockLine(std::string_view line, dev_t dev, ino_t ino) {
    if (!line.starts_with("lock:")) return false;
    char text[160];
    const std::size_t n = std::min(line.size(), sizeof text - 1);
    line.copy(text, n);
    text[n] = '\0';
    char type[16];
    unsigned major = 0, minor = 0;
    unsigned long inode = 0;
    return std::sscanf(text, "lock: %*d: %15s %*s %*s %*d %x:%x:%lu", type, &major, &minor, &inode) == 4 &&
           std::string_view(type) == "FLOCK" && major == ::major(dev) && minor == ::minor(dev) && inode == ino;
}

// Whether the descriptor `fd` of a process (its folders "fd" and "fdinfo"
// open as `fdDir` and `infoDir`) carries a flock on the file `dev`/`ino`:
// its open file is the one locked, shared by every process that inherited
// it, whoever took the lock. Read from fdinfo alone: a stat of the
// descriptor's file could wait on a user's FUSE mount. Asked for every
// descriptor of every process, it takes nothing from the heap.
bool holdsFlock(int fdDir, int infoDir, const char* fd, dev_t dev, ino_t ino) {
    // Most descriptors are sockets, pipes and devices, which never name a
    // lock file; their link is read without touching any file system.
    char target[32];
    const ssize_t n = readlinkat(fdDir, fd, target, sizeof target - 1);
    if (n > 0) {
        const std::string_view link(target, static_cast<std::size_t>(n));
        for (std::string_view other : {"socket:", "pipe:", "anon_inode:", "/dev/", "/memfd:"}) {
            if (link.starts_with(other)) return false;
        }
    }
    const utils::UniqueFd info(openat(infoDir, fd, O_RDONLY | O_CLOEXEC));
    if (!info) return false;
    // Line by line; a line longer than the buffer is no lock line.
    char buffer[4096];
    std::size_t kept = 0;
    for (;;) {
        const ssize_t got = read(info.get(), buffer + kept, sizeof buffer - kept);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return kept > 0 && flockLine(std::string_view(buffer, kept), dev, ino);
        std::string_view data(buffer, kept + static_cast<std::size_t>(got));
        for (std::size_t end = data.find('\n'); end != std::string_view::npos; end = data.find('\n')) {
            if (flockLine(data.substr(0, end), dev, ino)) return true;
            data.remove_prefix(end + 1);
        }
        kept = data.size() < sizeof buffer ? data.size() : 0;
        std::memmove(buffer, data.data(), kept);
    }
}

}  // namespace

std::vector<LockHolder> lockHolders(dev_t dev, ino_t ino) {
    // Not the pids of /proc/locks: that is who took the lock, which may have
    // exited (its children keep the lock) or run a setuid program since.
    // Every process with a descriptor of the locked file is asked instead.
    std::vector<LockHolder> holders;
    DIR* procs = opendir("/proc");
    if (!procs) return holders;
    while (const dirent* entry = readdir(procs)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string proc = std::string("/proc/") + entry->d_name;
        const utils::UniqueFd info(open((proc + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* fds = info ? opendir((proc + "/fd").c_str()) : nullptr;
        if (!fds) continue;  // gone, or not ours to look at
        bool holds = false;
        while (const dirent* fd = readdir(fds)) {
            if (fd->d_name[0] != '.' && holdsFlock(dirfd(fds), info.get(), fd->d_name, dev, ino)) {
                holds = true;
                break;
            }
        }
        closedir(fds);
        if (!holds) continue;
        LockHolder holder;
        holder.pid = static_cast<pid_t>(pid);
        std::ifstream status(proc + "/status");
        for (std::string field; std::getline(status, field);) {
            unsigned long real = 0, effective = 0, saved = 0, filesystem = 0;
            if (std::sscanf(field.c_str(), "Uid: %lu %lu %lu %lu", &real, &effective, &saved, &filesystem) == 4) {
                holder.uid = static_cast<uid_t>(effective);
                holder.uidKnown = true;
                // A setuid program that a user started is root only in its
                // effective uid.
                holder.root = real == 0 && effective == 0 && saved == 0 && filesystem == 0;
                break;
            }
        }
        std::ifstream comm(proc + "/comm");
        std::getline(comm, holder.command, '\0');
        if (holder.command.ends_with('\n')) holder.command.pop_back();
        // Any user names his own processes: nothing of it may break a log line.
        for (char& c : holder.command) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        }
        holders.push_back(std::move(holder));
    }
    closedir(procs);
    std::sort(holders.begin(), holders.end(), [](const LockHolder& a, const LockHolder& b) { return a.pid < b.pid; });
    return holders;
}

InstanceLocks::InstanceLocks(std::string folder) : folder_(std::move(folder)) {}

InstanceLock InstanceLocks::acquire(std::string_view name, std::string* why) const {
    const std::optional<std::string> file = lockFileName(name);
    if (!file) return refuse(why, EINVAL, "malformed event name");
    const std::string path = folder_ + "/" + *file;
    const utils::UniqueFd dir = openRunFolder(folder_, true, why);
    if (!dir) return {};
    for (int round = 0; round < kAcquireRounds; ++round) {
        utils::UniqueFd fd(
            openat(dir.get(), file->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockMode));
        if (!fd) {
            const int error = errno;
            if (error == ELOOP) return refuse(why, EPERM, "lock file " + path + " is a symbolic link");
            if (error == EISDIR) return refuse(why, EPERM, "lock file " + path + " is not a regular file");
            return refuse(why, error, "lock file " + path + ": " + utils::errorText(utils::kSystemError, error));
        }
        struct stat st {};
        if (fstat(fd.get(), &st) != 0) {
            const int error = errno;
            return refuse(why, error, "lock file " + path + " cannot be examined");
        }
        if (!S_ISREG(st.st_mode)) return refuse(why, EPERM, "lock file " + path + " is not a regular file");
        const bool privateFile = ownedByUs(st) && (st.st_mode & kOthersBits) == 0;
        if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            if (!stillNamed(dir.get(), *file, st)) continue;  // replaced meanwhile
            if (privateFile) return InstanceLock(std::move(fd));
            // Ours now, but others could have opened it: a fresh file instead.
            const utils::UniqueFd guard = takeReplaceGuard(dir.get(), folder_, why);
            if (!guard) return {};
            if (stillNamed(dir.get(), *file, st)) unlinkat(dir.get(), file->c_str(), 0);
            continue;
        }
        if (const int error = errno; error != EWOULDBLOCK) {
            return refuse(why, error, "lock file " + path + ": " + utils::errorText(utils::kSystemError, error));
        }
        const std::vector<LockHolder> holders = lockHolders(st.st_dev, st.st_ino);
        if (rootAmong(holders) || (holders.empty() && privateFile)) {
            return refuse(why, EEXIST, describeHolders(path, holders));
        }
        // Only processes without root hold it, with whatever lock, or none
        // does (the open file is in flight in a unix socket nobody reads):
        // no instance of the service, they opened a file they should never
        // have reached. A fresh file takes its place. A file no user could
        // open whose holder is out of sight is root's: a sandboxed service
        // sees no root process with more capabilities than its own.
        const utils::UniqueFd guard = takeReplaceGuard(dir.get(), folder_, why);
        if (!guard) return {};
        if (InstanceLock lock = replaceHeldFile(dir.get(), *file, st)) return lock;
    }
    return refuse(why, EEXIST, "lock file " + path + " keeps being replaced");
}

bool InstanceLocks::isHeld(std::string_view name) const {
    const std::optional<std::string> file = lockFileName(name);
    if (!file) return false;
    const utils::UniqueFd dir = internal::openTrustedFolder(folder_, false, kFolderMode);
    if (!dir) return false;
    const utils::UniqueFd fd(openat(dir.get(), file->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    if (flock(fd.get(), LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) return false;
    // Only a root process holds it as an instance; a user's lock on a file
    // he could once open counts for nothing, also when no process has the
    // file open (sent over a unix socket and never received).
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return true;
    const std::vector<LockHolder> holders = lockHolders(st.st_dev, st.st_ino);
    return rootAmong(holders) || (holders.empty() && ownedByUs(st) && (st.st_mode & kOthersBits) == 0);
}

std::string InstanceLocks::holderText(std::string_view name) const {
    const std::optional<std::string> file = lockFileName(name);
    if (!file || !isHeld(name)) return {};
    const std::string path = folder_ + "/" + *file;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return {};
    return describeHolders(path, lockHolders(st.st_dev, st.st_ino));
}

}  // namespace vantrel::platform
