#pragma once

#include <sys/types.h>

#include <string>

#include "crypto/key.h"

namespace vantrel::crypto {

constexpr mode_t kPrivateKeyFileMode = 0600;
constexpr mode_t kCertificateFileMode = 0644;

// Writes `entity` as PEM to `path`, atomically: a new temporary file in the
// same folder (O_CREAT|O_EXCL|O_NOFOLLOW, exactly `mode`, whatever the
// umask), fsync, then rename over `path`. A symbolic link at `path` is
// replaced, never followed. The PEM text passes only through memory that is
// wiped when freed. False on failure (errno or SslErrHandler tell why); no
// temporary file stays behind.
bool writePemFile(const WritableEntity& entity, const std::string& path, mode_t mode);

}  // namespace vantrel::crypto
