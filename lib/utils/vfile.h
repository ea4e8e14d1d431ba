#pragma once

#include <cstdint>
#include <string>

#include "utils/unique_fd.h"
#include "utils/vstream.h"

namespace vantrel::utils {

// The last error of an open refused because another holder's sharing mode
// excludes it (the lock is held elsewhere).
inline constexpr int kSharingViolation = EWOULDBLOCK;

// A buffered file stream. How it shares the file with other open handles
// (in this process or another) is the sharing mode of the class: a plain
// VFile shares everything.
class VFile : public VStream {
public:
    // Access kinds.
    static constexpr int kRead = 0;
    static constexpr int kWrite = 1;
    static constexpr int kReadWrite = 2;
    // Open modes: create a new file only; create or truncate; existing only;
    // existing or new; existing, truncated; existing or new with every write
    // going to the end.
    static constexpr int kCreateNew = 0;
    static constexpr int kCreateAlways = 1;
    static constexpr int kOpenExisting = 2;
    static constexpr int kOpenAlways = 3;
    static constexpr int kTruncateExisting = 4;
    static constexpr int kAppend = 5;

    VFile() = default;
    ~VFile() override;

    // Opens `path` (UTF-8). New files get mode 0600. False with errno set on
    // failure: kSharingViolation when another handle's sharing excludes this
    // one, EINVAL for an unknown mode. A file that is truncated is truncated
    // only after the sharing check passed.
    bool open(int access, int mode, const std::string& path);
    // Flushes pending output and closes; nothing when closed.
    void close();

    bool isClosed() override { return !fd_.valid(); }
    // 32-bit distance from SEEK_SET, SEEK_CUR or SEEK_END; 0 or -1.
    virtual int seek(int32_t distance, int method);
    virtual uint32_t tell();
    virtual int seek64(int64_t distance, int method);
    // The position, -1 on error.
    virtual int64_t tell64();
    // Drops everything buffered; flush() first to keep pending output.
    using VStream::resetBuffers;

protected:
    // The flock operation that stands for the sharing mode of a handle with
    // `access`: 0 (shares everything), LOCK_SH or LOCK_EX.
    virtual int sharingLock(int access) const;

    int readRaw(std::span<uint8_t> buffer) override;
    int writeRaw(std::span<const uint8_t> data) override;

private:
    UniqueFd fd_;
    bool append_ = false;
};

// Shares only reading: any number of readers together, a handle with write
// access alone.
class VInterLockedFile : public VFile {
protected:
    int sharingLock(int access) const override;
};

}  // namespace vantrel::utils
