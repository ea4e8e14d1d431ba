#include "utils/vfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::utils {

VFile::~VFile() { close(); }

bool VFile::open(int access, int mode, const std::string& path) {
    close();
    int flags = O_CLOEXEC;
    switch (access) {
        case kRead: flags |= O_RDONLY; break;
        case kWrite: flags |= O_WRONLY; break;
        case kReadWrite: flags |= O_RDWR; break;
        default: flags |= O_RDONLY; break;  // no access asked for
    }
    bool truncate = false;
    switch (mode) {
        case kCreateNew: flags |= O_CREAT | O_EXCL; break;
        case kCreateAlways:
            flags |= O_CREAT;
            truncate = true;
            break;
        case kOpenExisting: break;
        case kOpenAlways:
        case kAppend: flags |= O_CREAT; break;
        case kTruncateExisting: truncate = true; break;
        default: errno = EINVAL; return false;
    }
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd) return false;
    const int lock = sharingLock(access);
    if (lock != 0 && flock(fd.get(), lock | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) errno = kSharingViolation;
        return false;
    }
    // O_TRUNC would empty the file before the sharing check.
    if (truncate && ftruncate(fd.get(), 0) != 0) return false;
    resetBuffers();
    clearEnd();
    fd_ = std::move(fd);
    append_ = mode == kAppend;
    return true;
}

void VFile::close() {
    if (!fd_) return;
    flush();
    fd_.reset();
    resetBuffers();
}

int VFile::seek(int32_t distance, int method) { return seek64(distance, method); }

uint32_t VFile::tell() { return static_cast<uint32_t>(tell64()); }

int VFile::seek64(int64_t distance, int method) { return lseek(fd_.get(), distance, method) < 0 ? -1 : 0; }

int64_t VFile::tell64() { return lseek(fd_.get(), 0, SEEK_CUR); }

int VFile::sharingLock(int) const { return 0; }

int VFile::readRaw(std::span<uint8_t> buffer) {
    ssize_t n;
    do {
        n = ::read(fd_.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : static_cast<int>(n);
}

int VFile::writeRaw(std::span<const uint8_t> data) {
    if (append_ && lseek(fd_.get(), 0, SEEK_END) < 0) return 0;
    ssize_t n;
    do {
        n = ::write(fd_.get(), data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    return n < 0 ? 0 : static_cast<int>(n);
}

int VInterLockedFile::sharingLock(int access) const {
    return access == kWrite || access == kReadWrite ? LOCK_EX : LOCK_SH;
}

}  // namespace vantrel::utils
