/*
 * Flushes the stream; if the flush failed or the stream's error flag is set, prints the program
 * name and the reason on stderr and returns false.
 */
#include "utils/standard_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vantrel::utils {

bool standardOutputWritten(std::string_view program, std::FILE* out) {
    errno = 0;
    const bool flushed = std::fflush(out) == 0;
    if (flushed && !std::ferror(out)) return true;
    // errno was cleared before the flush; when it is still 0, the failure comes only from the
    // error flag, and EIO is named as the reason.
    const int error = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "%.*s: cannot write to standard output: %s\n", static_cast<int>(program.size()),
                 program.data(), std::strerror(error));
    return false;
}

}  // namespace vantrel::utils
