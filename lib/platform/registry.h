#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::platform {

// The machine's registry (HKEY_LOCAL_MACHINE): keys are backslash-separated
// paths such as "SYSTEM\CurrentControlSet\Control\ProductOptions", values are
// named texts. Names are matched exactly (case-sensitive).
class Registry {
public:
    virtual ~Registry() = default;

    // The value `name` of `key`; nullopt when the key or value is missing,
    // unreadable, refused as untrusted, or longer than `maxBytes`.
    virtual std::optional<std::string> readString(std::string_view key, std::string_view name,
                                                  std::size_t maxBytes) = 0;

    // Stores `value` as `name` of `key`, creating the key. False with errno set
    // on failure (EINVAL for a malformed key or name).
    virtual bool writeString(std::string_view key, std::string_view name, std::string_view value) = 0;
};

inline constexpr const char* kDefaultRegistryRoot = "/etc/vantrel/registry";

// A folder per key component under `root` and a file per value, holding the
// value's bytes; one line break ("\n" or "\r\n") that ends a file, as `echo`
// and editors write it, is not part of the value. Every folder and file read must be owned by root and not
// writable by group or others, and no symbolic link is followed; anything else
// reads as missing. Key components and value names may not be empty, ".",
// "..", or contain "/" or NUL. Tests point it at a temporary folder.
class FileRegistry final : public Registry {
public:
    explicit FileRegistry(std::string root = kDefaultRegistryRoot);

    std::optional<std::string> readString(std::string_view key, std::string_view name, std::size_t maxBytes) override;
    bool writeString(std::string_view key, std::string_view name, std::string_view value) override;

private:
    std::string root_;
};

// The process's registry: a FileRegistry over kDefaultRegistryRoot.
Registry& machineRegistry();

}  // namespace vantrel::platform
