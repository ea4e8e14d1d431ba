#pragma once

#include <utility>

namespace vantrel::utils {

// Releases one handle at scope end (also when an exception leaves it) unless
// dismissed. A user that hands the handle on dismisses the guard.
template <typename Handle, typename Release>
class HandleGuard {
public:
    HandleGuard(Handle handle, Release release) : handle_(handle), release_(std::move(release)) {}
    ~HandleGuard() {
        if (!dismissed_) release_(handle_);
    }
    HandleGuard(const HandleGuard&) = delete;
    HandleGuard& operator=(const HandleGuard&) = delete;

    void dismiss() { dismissed_ = true; }

private:
    bool dismissed_ = false;
    Handle handle_;
    Release release_;
};

}  // namespace vantrel::utils
