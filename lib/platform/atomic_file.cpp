/*
 * Replaces files whole and serialises their writers. replaceFileAt first checks that the name is a
 * valid component and is absent or a regular file. It then creates a temporary file by exclusive
 * create, writes it, runs the optional prepare callback, syncs and closes it, renames it over the
 * name, and syncs the folder. replaceFile splits a path and opens its folder for replaceFileAt.
 * lockWriters polls a non-blocking flock on a side file until its deadline.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/internal/trusted_files.h"
#include "utils/unique_fd.h"

namespace vantrel::platform {
namespace {

// How many taken temporary names to step over before giving up.
constexpr int kTempAttempts = 100;
// How often a held writers' lock is tried again.
constexpr std::chrono::milliseconds kLockRetry{20};

// Loops over partial writes and retries EINTR. A write of zero bytes is reported as EIO, so the
// caller always finds errno set.
bool writeAll(int fd, std::string_view data) {
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool replaceFileAt(int dir, const std::string& name, std::string_view data, mode_t mode,
                   const std::function<bool(int fd)>& prepare) {
    if (!internal::validComponent(name)) {
        errno = EINVAL;
        return false;
    }
    struct stat old {};
    // Because links are not followed, a symbolic link at the name is seen and refused with ELOOP.
    // ENOENT means the file is new.
    if (fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(old.st_mode)) {
            errno = S_ISLNK(old.st_mode) ? ELOOP : EPERM;
            return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }
    // A name left by a crashed writer, or planted by someone else, is
    // stepped over, never opened.
    std::string temp;
    utils::UniqueFd fd;
    for (int k = 0; k < kTempAttempts && !fd; ++k) {
        // For "user.cfg" in pid 42 the names tried are ".user.cfg.42.0", ".user.cfg.42.1" and so
        // on. O_EXCL with O_NOFOLLOW makes any existing entry, links included, fail with EEXIST
        // and be stepped over. Any other error returns at once.
        temp = "." + name + "." + std::to_string(getpid()) + "." + std::to_string(k);
        fd.reset(openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd && errno != EEXIST) return false;
    }
    if (!fd) return false;
    bool ok = fchmod(fd.get(), mode) == 0;  // not narrowed by the umask
    ok = ok && writeAll(fd.get(), data);
    ok = ok && (!prepare || prepare(fd.get()));
    ok = ok && fsync(fd.get()) == 0;
    // fd.reset() is written first so the descriptor is closed even when an earlier step failed. An
    // error reported by close also fails the write.
    ok = fd.reset() == 0 && ok;
    // The rename runs only after the data is synced, so the name never points at contents that are
    // not yet on disk.
    ok = ok && renameat(dir, temp.c_str(), dir, name.c_str()) == 0;
    if (!ok) {
        // errno is saved because unlinkat may overwrite it. The caller sees the cause of the first
        // failure.
        const int saved = errno;
        unlinkat(dir, temp.c_str(), 0);
        errno = saved;
        return false;
    }
    // The rename itself is durable only once the folder is.
    return fsync(dir) == 0;
}

bool replaceFile(const std::string& path, std::string_view data, mode_t mode,
                 const std::function<bool(int fd)>& prepare) {
    const std::size_t slash = path.rfind('/');
    // "cfg" gives ".", "/cfg" gives "/", and "a/b/cfg" gives "a/b".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // O_DIRECTORY makes a path whose folder part is not a folder fail here.
    const utils::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    return replaceFileAt(dir.get(), name, data, mode, prepare);
}

bool lockWriters(const std::string& path, std::chrono::milliseconds wait, utils::UniqueFd& lock) {
    // The lock is on a separate ".lock" file because the data file is replaced by rename. A flock
    // on the data file would stay on the old inode.
    lock.reset(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return false;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // A wait of 0 makes exactly one attempt. Otherwise the lock is tried again every
        // kLockRetry until the deadline.
        if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return true;
        const int why = errno;
        if ((why != EWOULDBLOCK && why != EINTR) || std::chrono::steady_clock::now() >= until) {
            lock.reset();
            // An EINTR at the deadline is reported as EWOULDBLOCK. The descriptor is closed, so
            // the caller holds nothing on failure.
            errno = why == EINTR ? EWOULDBLOCK : why;
            return false;
        }
        std::this_thread::sleep_for(kLockRetry);
    }
}

}  // namespace vantrel::platform
