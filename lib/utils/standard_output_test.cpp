#include "utils/standard_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace vantrel::utils {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// An answer that reached its file is written; one that did not (a full
// disk) is not, and standard error says why.
TEST(StandardOutputTest, TellsWhetherTheAnswerWasWritten) {
    const std::unique_ptr<std::FILE, FileCloser> file(std::tmpfile());
    ASSERT_TRUE(file);
    std::fputs("usage: x\n", file.get());
    EXPECT_TRUE(standardOutputWritten("x", file.get()));

    const std::unique_ptr<std::FILE, FileCloser> full(std::fopen("/dev/full", "w"));
    ASSERT_TRUE(full);
    std::fputs("usage: x\n", full.get());
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(standardOutputWritten("prog", full.get()));
    // The reason is the failed write's when the flush made it (a write made
    // earlier by the stream leaves only its error flag).
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("prog: cannot write to standard output: ", 0), 0u);
}

}  // namespace
}  // namespace vantrel::utils
