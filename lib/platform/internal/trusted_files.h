#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "utils/unique_fd.h"

// Files that root processes trust (registry, run folder, unit folder): owned
// by root (or by the calling user) and not writable by group or others, and
// reached without following a symbolic link.
namespace vantrel::platform::internal {

// Whether `st` is owned by root or the effective user and not writable by
// group or others.
bool trustedOwner(const struct stat& st);

// Whether `name` can be one path component: not empty, ".", "..", and no "/"
// or NUL.
bool validComponent(std::string_view name);

// Opens folder `path` (its last component not a link) and checks it is
// trusted. With `create`, missing folders along the path are made with
// `mode`. Invalid fd with errno set on failure (EPERM when untrusted).
utils::UniqueFd openTrustedFolder(const std::string& path, bool create, mode_t mode);

// The same for folder `name` inside the open folder `dir`.
utils::UniqueFd openTrustedFolderAt(int dir, const std::string& name, bool create, mode_t mode);

// Reads regular file `name` in folder `dir`: nullopt (errno set) when missing,
// untrusted, not a regular file, or longer than `maxBytes`.
std::optional<std::string> readTrustedFileAt(int dir, const std::string& name, std::size_t maxBytes);

}  // namespace vantrel::platform::internal
