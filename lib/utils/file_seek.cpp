/*
 * Wraps fseeko and ftello with 64-bit offsets for C streams, treating a null stream as position 0.
 */
#include "utils/file_seek.h"

#include <sys/types.h>

namespace vantrel::utils {

int fileSeek64(std::FILE* stream, int64_t offset, int origin) {
    if (!stream) return 0;
    // Pending output is written before the move, so buffered bytes land at the old position.
    if (std::fflush(stream) != 0) return -1;
    std::clearerr(stream);
    return fseeko(stream, static_cast<off_t>(offset), origin) == 0 ? 0 : -1;
}

int64_t fileTell64(std::FILE* stream) {
    if (!stream) return 0;
    return static_cast<int64_t>(ftello(stream));
}

}  // namespace vantrel::utils
