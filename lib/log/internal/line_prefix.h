#pragma once

#include <cstdint>
#include <string_view>

namespace vantrel::log::internal {

// "[dd/Mon/yyyy hh:mm:ss]" (22 characters) of the local time, formatted once
// per second. Used by one stream under its write lock.
class DatePrefix {
public:
    // The prefix for `epochMs`; valid until the next call.
    std::string_view at(uint64_t epochMs);

private:
    int64_t second_ = -1;
    char text_[32] = {};
    std::size_t length_ = 0;
};

}  // namespace vantrel::log::internal
