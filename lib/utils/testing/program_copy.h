#pragma once

// A copy of a build output in a folder that every user may enter, for tests
// that start a program as another user: the build tree may lie in a clone
// that only root can enter (mktemp -d makes 0700), where the other uid could
// not even reach the program.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace vantrel::utils::testing {

class ProgramCopy {
public:
    // Copies `program` (with its mode) into a new 0755 folder under /tmp,
    // not under TMPDIR, which need not be open to other users either.
    explicit ProgramCopy(const std::string& program) {
        std::string pattern = "/tmp/vantrel-program-XXXXXX";
        if (!::mkdtemp(pattern.data())) return;
        folder_ = pattern;
        std::error_code error;
        const std::string copy = folder_ + "/" + std::filesystem::path(program).filename().string();
        if (::chmod(folder_.c_str(), 0755) == 0 && std::filesystem::copy_file(program, copy, error) &&
            ::chmod(copy.c_str(), 0755) == 0)
            path_ = copy;
    }
    ~ProgramCopy() {
        std::error_code ignored;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
    }
    ProgramCopy(const ProgramCopy&) = delete;
    ProgramCopy& operator=(const ProgramCopy&) = delete;

    // Empty when the copy could not be made.
    const std::string& path() const { return path_; }

private:
    std::string folder_;
    std::string path_;
};

}  // namespace vantrel::utils::testing
