#pragma once

#include <cstdint>
#include <cstdio>

namespace vantrel::utils {

// Flushes, clears end-of-file and moves the stream to `offset` from `origin`
// (SEEK_SET, SEEK_CUR, SEEK_END). 0 or -1; a null stream gives 0.
int fileSeek64(std::FILE* stream, int64_t offset, int origin);

// The stream's position; -1 on error, 0 for a null stream.
int64_t fileTell64(std::FILE* stream);

}  // namespace vantrel::utils
