#pragma once

#include <unistd.h>

#include <utility>

namespace vantrel::utils {

// Owns one file descriptor and closes it on destruction. Move-only.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Hands the descriptor to the caller; this object holds none afterwards.
    int release() { return std::exchange(fd_, -1); }

    // Closes the held descriptor (if any) and takes `fd`. Returns the result
    // of close(), 0 when nothing was held.
    int reset(int fd = -1) {
        const int old = std::exchange(fd_, fd);
        // Linux frees the descriptor even when close fails; never retry it.
        return old >= 0 ? ::close(old) : 0;
    }

private:
    int fd_ = -1;
};

}  // namespace vantrel::utils
