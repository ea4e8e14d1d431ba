/*
 * Tests the standard error stream by pointing descriptor 2 at a temporary file, sending one
 * message through a stream the manager made, and comparing the captured bytes. The fixture's fake
 * calendar and UTC time zone make the date prefix fixed. Cases cover added line endings, date and
 * pid prefixes, and the bracket rule applied line by line. A second test checks that the id is the
 * process id even when a thread writes.
 */
#include "log/ls_stderr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "log/testing/log_test_util.h"

namespace vantrel::log {
namespace {

// Standard error goes to a file for the scope.
class CaptureStderr {
public:
    // The duplicate of descriptor 2 is kept so that restore() can put standard error back.
    explicit CaptureStderr(const std::string& path) : path_(path), saved_(::dup(2)) {
        // Flushed first so that output buffered earlier goes to the old standard error, not into
        // the capture file.
        std::fflush(stderr);
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (f) {
            ::dup2(::fileno(f), 2);
            // Closing the stream is harmless: descriptor 2 is now its own copy of the file.
            std::fclose(f);
        }
    }
    ~CaptureStderr() { restore(); }
    std::string text() {
        // Restored before reading so that the stream's buffered output has reached the file.
        restore();
        return testing::readFile(path_);
    }

private:
    void restore() {
        // saved_ is set to -1 after the first restore, so text() followed by the destructor
        // restores only once.
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    std::string path_;
    int saved_;
};

// The text as the stream writes it (line breaks included).
std::string written(uint32_t flags, const char* text) {
    testing::TempDir dir;
    testing::Fixture f;
    const LogTarget target(utils::Url("stderr:///"), flags, 0, 0);
    Log log(f.man, "debug", 256, target);
    auto stream = f.man.createStream(target, log);
    CaptureStderr capture(dir.file("err"));
    LogMessage message;
    message.text = text;
    stream->put(message);
    return capture.text();
}

TEST(LSStdErr, Lines) {
    // This is the fixture calendar's time, kDecember13Ms, in the UTC zone that the fixture sets.
    const std::string date = "[13/Dec/2026 21:07:18]";
    const std::string pid = "[" + std::to_string(::getpid()) + "]";
    struct Case {
        const char* name;
        uint32_t flags;
        const char* text;
        std::string want;
    };
    const Case kCases[] = {
        {"line ending", kLineEnding, "x\ny", "x\ny\n"},
        {"no line ending", 0, "x", "x"},
        {"ends in newline", kLineEnding, "x\n", "x\n"},
        {"date and pid", kDatePrefix | kIdPrefix | kLineEnding, "a\nb", date + pid + " a\n" + date + pid + " b\n"},
        {"bracket rule per line", kDatePrefix | kNoDateOnBracket | kLineEnding, "[a]\nb\n[c]",
         "[a]\n" + date + " b\n[c]\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(written(c.flags, c.text), c.want);
    }
}

TEST(LSStdErr, IdIsTheProcessNotTheThread) {
    testing::TempDir dir;
    testing::Fixture f;
    Log log(f.man, "debug", 256, LogTarget(utils::Url("stderr:///"), kIdPrefix | kLineEnding, 0, 0));
    f.man.start();
    CaptureStderr capture(dir.file("err"));
    // The message is written from another thread, yet the expected prefix is still getpid().
    std::thread([&] { log.write("from a thread"); }).join();
    EXPECT_EQ(capture.text(), "[" + std::to_string(::getpid()) + "] from a thread\n");
}

}  // namespace
}  // namespace vantrel::log
