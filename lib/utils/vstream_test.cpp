/*
 * Drives VStream through ScriptedStream, a subclass whose raw reads replay a queue of strings and
 * whose raw writes record what they take, so each test can see exactly how buffering and flushing
 * reach the two raw operations. The tests cover full buffers sent on write, a partly failed flush
 * that keeps only the unsent bytes, one raw read per read call, getChar's end and error results
 * and its flush before reading, and printf.
 */
#include "utils/vstream.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace vantrel::utils {
namespace {

// Raw reads come from a script; raw writes are recorded and may be limited.
class ScriptedStream : public VStream {
public:
    // One entry is used per raw read; an empty entry makes readRaw return 0, which the stream
    // takes as the peer closing.
    std::deque<std::string> reads;  // "" = peer closed; "!" = error
    std::vector<std::size_t> writeSizes;
    std::string written;
    int writeLimit = 1 << 30;       // bytes taken per raw write
    int failWritesAfter = 1 << 30;  // raw writes that succeed before failures

    using VStream::pendingOutput;

protected:
    int readRaw(std::span<uint8_t> buffer) override {
        // An exhausted script counts as an error, like "!".
        if (reads.empty()) return -1;
        std::string next = reads.front();
        reads.pop_front();
        if (next == "!") return -1;
        // An entry longer than the buffer is cut; the rest is not kept for the next raw read.
        const std::size_t n = std::min(next.size(), buffer.size());
        std::copy_n(next.begin(), n, buffer.begin());
        return static_cast<int>(n);
    }
    int writeRaw(std::span<const uint8_t> data) override {
        // Decremented on every call: with 2 the first two calls succeed and every later one fails.
        if (failWritesAfter-- <= 0) return -1;
        // A short write takes only writeLimit bytes, so the stream has to send the rest on a later
        // call.
        const std::size_t n = std::min(data.size(), static_cast<std::size_t>(writeLimit));
        writeSizes.push_back(n);
        written.append(reinterpret_cast<const char*>(data.data()), n);
        return static_cast<int>(n);
    }
};

TEST(VStream, WriteSendsFullBuffers) {
    struct Case {
        const char* name;
        std::size_t length;
        std::vector<std::size_t> sends;
        int pending;
    };
    // For 10000 bytes, two full 4096-byte buffers go out on the way and 10000 - 8192 = 1808 stay
    // pending. Exactly 4096 bytes fill the room and are sent at once, leaving nothing pending.
    const Case kCases[] = {
        {"small", 100, {}, 100},
        {"one short of the room", 4095, {}, 4095},
        {"exactly the room", 4096, {4096}, 0},
        {"10000 bytes", 10000, {4096, 4096}, 1808},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptedStream s;
        const std::string data(c.length, 'x');
        EXPECT_EQ(s.write(data), c.length);
        EXPECT_EQ(s.writeSizes, c.sends);
        EXPECT_EQ(s.pendingOutput(), c.pending);
        EXPECT_EQ(s.flush(), 0);
        EXPECT_EQ(s.written, data);
    }
}

TEST(VStream, FailedFlushKeepsOnlyUnsentBytes) {
    ScriptedStream s;
    s.writeLimit = 1000;
    // 3000 bytes, 1000 per raw write: two writes take 2000, the third fails, and 1000 bytes stay
    // buffered.
    s.failWritesAfter = 2;
    std::string data;
    for (int i = 0; i < 3000; ++i) data += static_cast<char>('a' + i % 26);
    s.write(data);
    EXPECT_EQ(s.flush(), -1);
    EXPECT_EQ(s.written, data.substr(0, 2000));
    EXPECT_EQ(s.pendingOutput(), 1000);

    s.failWritesAfter = 1 << 30;
    EXPECT_EQ(s.flush(), 0);
    EXPECT_EQ(s.written, data);  // nothing sent twice
    EXPECT_EQ(s.flush(), 0);     // nothing pending is no failure
}

TEST(VStream, WriteReportsFailedFlush) {
    ScriptedStream s;
    // The first full buffer of the 5000 bytes cannot be sent, so write returns 0.
    s.failWritesAfter = 0;
    EXPECT_EQ(s.write(std::string(5000, 'x')), 0u);
}

TEST(VStream, ReadDoesAtMostOneRawRead) {
    ScriptedStream s;
    s.reads = {"hello", "world"};
    uint8_t buf[64];
    EXPECT_EQ(s.read(buf), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
    // The raw read buffered "world"; only 2 bytes fit here, and the other 3 are served from the
    // buffer next.
    EXPECT_EQ(s.read(std::span(buf, 2)), 2u);
    EXPECT_EQ(s.read(buf), 3u);  // the buffered rest, no raw read
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "rld");
    EXPECT_EQ(s.read(std::span(buf, 0)), 0u);
}

TEST(VStream, GetCharHandsOutBufferedBytesThenEnds) {
    ScriptedStream s;
    s.reads = {"ab", ""};
    EXPECT_EQ(s.getChar(), 'a');
    EXPECT_TRUE(!s.isInputEmpty());
    EXPECT_EQ(s.getChar(), 'b');
    EXPECT_FALSE(s.atEnd());
    EXPECT_EQ(s.getChar(), -1);  // peer closed
    EXPECT_TRUE(s.atEnd());
    s.clearEnd();
    // A failed raw read gives -1 like the end, but atEnd stays false, which is how a caller tells
    // an error from a close.
    s.reads = {"!"};
    EXPECT_EQ(s.getChar(), -1);  // error
    EXPECT_FALSE(s.atEnd());
    uint8_t buf[4];
    // The script is empty now, so the raw read fails again.
    EXPECT_EQ(s.read(buf), 0u);
}

TEST(VStream, GetCharFlushesFirst) {
    ScriptedStream s;
    s.reads = {"\xff"};
    s.write(std::string_view("req"));
    // The byte 0xFF comes back as 255, so it cannot be mistaken for -1.
    EXPECT_EQ(s.getChar(), 0xFF);  // unsigned
    EXPECT_EQ(s.written, "req");

    ScriptedStream failing;
    failing.failWritesAfter = 0;
    failing.reads = {"x"};
    failing.write(std::string_view("req"));
    // The pending "req" cannot be sent, so getChar fails without reading "x".
    EXPECT_EQ(failing.getChar(), -1);
}

TEST(VStream, Printf) {
    ScriptedStream s;
    // Empty output writes no byte and gives false; the 600-byte argument checks that longer output
    // arrives whole.
    EXPECT_FALSE(s.printf("%s", ""));
    EXPECT_TRUE(s.printf("%d-%s", 42, "x"));
    const std::string long600(600, 'L');
    EXPECT_TRUE(s.printf("%s", long600.c_str()));
    s.flush();
    EXPECT_EQ(s.written, "42-x" + long600);
}

}  // namespace
}  // namespace vantrel::utils
