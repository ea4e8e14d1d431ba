/*
 * Builds the bracketed local-time prefix of a log line, and reformats it only when the whole
 * second changes.
 */
#include "log/internal/line_prefix.h"

#include <cstdio>
#include <ctime>

#include "utils/text.h"

namespace vantrel::log::internal {

std::string_view DatePrefix::at(uint64_t epochMs) {
    const auto second = static_cast<int64_t>(epochMs / 1000);
    // second_ starts at -1, so the first call always formats; later calls within the same second
    // return the cached text.
    if (second != second_) {
        const auto t = static_cast<std::time_t>(second);
        std::tm tm{};
        localtime_r(&t, &tm);
        const int n = std::snprintf(text_, sizeof text_, "[%02d/%3s/%4d %02d:%02d:%02d]", tm.tm_mday,
                                    utils::monthName(tm.tm_mon), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        // A failed snprintf gives an empty prefix rather than a negative length.
        length_ = n > 0 ? static_cast<std::size_t>(n) : 0;
        second_ = second;
    }
    return {text_, length_};
}

}  // namespace vantrel::log::internal
