#pragma once

// Build outputs that tests start or read are named relative to the test
// program's own folder, so that no object file holds the absolute path of the
// clone (which would keep ccache from sharing objects between clones).

#include <unistd.h>

#include <cstddef>
#include <string>

namespace vantrel::utils::testing {

// `relative` taken from the folder of the running program.
inline std::string fromThisProgram(const std::string& relative) {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return relative;
    const std::string self(path, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/') + 1) + relative;
}

}  // namespace vantrel::utils::testing
