/*
 * Opens folders and reads files only when fstat on the opened descriptor shows the expected type
 * and trustedOwner holds. Folder opens go through checked, which turns a wrong type or owner into
 * an invalid descriptor with errno EPERM. The *At variants take one validated name relative to an
 * already opened folder, so a caller can walk a tree one checked folder at a time.
 */
#include "platform/internal/trusted_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::platform::internal {
namespace {

// An invalid input descriptor passes through unchanged, so errno still holds the cause from the
// open.
utils::UniqueFd checked(utils::UniqueFd fd) {
    if (!fd) return fd;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return {};
    if (!S_ISDIR(st.st_mode) || !trustedOwner(st)) {
        errno = EPERM;
        return {};
    }
    return fd;
}

}  // namespace

bool trustedOwner(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool validComponent(std::string_view name) {
    // The two-character view is needed to search for NUL as well: a plain "/\0" literal would end
    // at the NUL.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

utils::UniqueFd openTrustedFolder(const std::string& path, bool create, mode_t mode) {
    if (path.empty()) {
        errno = EINVAL;
        return {};
    }
    if (create) {
        // Make the parents; each step may race with another creator.
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            const std::string parent = path.substr(0, slash);
            if (mkdir(parent.c_str(), mode) != 0 && errno != EEXIST) return {};
        }
        if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return {};
    }
    return checked(utils::UniqueFd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

utils::UniqueFd openTrustedFolderAt(int dir, const std::string& name, bool create, mode_t mode) {
    if (!validComponent(name)) {
        errno = EINVAL;
        return {};
    }
    if (create && mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) return {};
    return checked(utils::UniqueFd(openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
}

std::optional<std::string> readTrustedFileAt(int dir, const std::string& name, std::size_t maxBytes) {
    if (!validComponent(name)) {
        errno = EINVAL;
        return std::nullopt;
    }
    // O_NONBLOCK: a FIFO planted here must not hang the reader.
    utils::UniqueFd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return std::nullopt;
    if (!S_ISREG(st.st_mode) || !trustedOwner(st)) {
        errno = EPERM;
        return std::nullopt;
    }
    std::string data;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        // Checked before appending, so a file of exactly maxBytes is accepted; with maxBytes 5000,
        // reads of 4096 and 4096 reach 8192 and fail with EFBIG.
        if (data.size() + static_cast<std::size_t>(n) > maxBytes) {
            errno = EFBIG;
            return std::nullopt;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

}  // namespace vantrel::platform::internal
