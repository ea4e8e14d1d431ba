/*
 * Stores the registry as a folder tree under root_. splitKey checks each backslash-separated part
 * of a key, and openKey opens those parts one folder at a time from the root, creating them with
 * mode 0755 when writing. A value is a file in the last folder. Reading caps its size, removes one
 * line break at its end and applies maxBytes; writing replaces the file with mode 0644.
 * machineRegistry hands out one process-wide FileRegistry over the default root.
 */
#include "platform/registry.h"

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/internal/trusted_files.h"

namespace vantrel::platform {
namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kValueMode = 0644;

// Splits "A\B\C" into its components; nullopt when one is not a valid name.
std::optional<std::vector<std::string>> splitKey(std::string_view key) {
    std::vector<std::string> parts;
    for (;;) {
        const std::size_t sep = key.find('\\');
        const std::string_view part = key.substr(0, sep);
        if (!internal::validComponent(part)) return std::nullopt;
        parts.emplace_back(part);
        if (sep == std::string_view::npos) return parts;
        key.remove_prefix(sep + 1);
    }
}

// The key's folder, made when `create` is set.
utils::UniqueFd openKey(const std::string& root, std::string_view key, bool create) {
    const std::optional<std::vector<std::string>> parts = splitKey(key);
    if (!parts) {
        // Set here so that writeString's caller sees EINVAL for a malformed key, as Registry
        // promises.
        errno = EINVAL;
        return {};
    }
    utils::UniqueFd dir = internal::openTrustedFolder(root, create, kFolderMode);
    for (const std::string& part : *parts) {
        // A folder that fails to open leaves dir empty, which ends the walk, so the caller gets an
        // empty descriptor.
        if (!dir) break;
        dir = internal::openTrustedFolderAt(dir.get(), part, create, kFolderMode);
    }
    return dir;
}

}  // namespace

FileRegistry::FileRegistry(std::string root) : root_(std::move(root)) {}

std::optional<std::string> FileRegistry::readString(std::string_view key, std::string_view name, std::size_t maxBytes) {
    if (!internal::validComponent(name)) return std::nullopt;
    const utils::UniqueFd dir = openKey(root_, key, false);
    if (!dir) return std::nullopt;
    // The line break that `echo` and editors end a file with is no part of
    // the value; room for it is added to the limit.
    constexpr std::size_t kLineBreak = 2;
    // Guards against wrapping when maxBytes is near SIZE_MAX. For maxBytes 22 the limit is 24, so
    // 22 bytes plus "\r\n" still fit.
    const std::size_t limit = maxBytes > SIZE_MAX - kLineBreak ? maxBytes : maxBytes + kLineBreak;
    std::optional<std::string> value = internal::readTrustedFileAt(dir.get(), std::string(name), limit);
    if (!value) return value;
    if (value->ends_with("\r\n")) {
        value->resize(value->size() - 2);
    } else if (value->ends_with('\n')) {
        value->pop_back();
    }
    // The extra room also lets through files with no break. For example, 23 bytes plus "\n" is
    // read in full, trimmed to 23, and refused here.
    if (value->size() > maxBytes) return std::nullopt;
    return value;
}

bool FileRegistry::writeString(std::string_view key, std::string_view name, std::string_view value) {
    if (!internal::validComponent(name)) {
        errno = EINVAL;
        return false;
    }
    const utils::UniqueFd dir = openKey(root_, key, true);
    if (!dir) return false;
    return replaceFileAt(dir.get(), std::string(name), value, kValueMode);
}

Registry& machineRegistry() {
    // A function-local static is built on first call, once per process, even when threads race to
    // make that call.
    static FileRegistry registry;
    return registry;
}

}  // namespace vantrel::platform
