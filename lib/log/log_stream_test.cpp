/*
 * Tests the base stream's endpoint and conversion behaviour through NetStream, a stream that
 * writes nothing and reports a chosen transport number. A table of cases checks that an endpoint
 * is appended only when the transport is nonzero, the URL has a host, and the host resolves. Each
 * case also checks, through matches, that the URL text is unchanged afterwards.
 */
#include "log/log_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/testing/log_test_util.h"

namespace vantrel::log {
namespace {

// A stream of the given transport kind that writes nothing.
class NetStream : public LogStream {
public:
    NetStream(const LogTarget& target, Log& owner, int transport) : LogStream(target, owner), transport_(transport) {}
    int getTransport() const override { return transport_; }
    bool write(const LogMessage&) override { return true; }

private:
    int transport_;
};

TEST(LogStream, AppendEndpointOnlyForResolvedNetworkStreams) {
    testing::Fixture f;
    Log log(f.man, "debug", 256, LogTarget(utils::Url("rec:///a"), 0, 0, 0));
    struct Case {
        const char* name;
        const char* url;
        int transport;
        std::vector<Endpoint> want;
    };
    const Case kCases[] = {
        {"datagram", "syslog://127.0.0.1:1514", 2, {{0x7F000001, 1514, 2}}},
        {"mail", "smtp://ops@localhost:25", 1, {{0x7F000001, 25, 1}}},
        {"local transport", "syslog://127.0.0.1:1514", 0, {}},
        {"no host", "file:///debug.log", 2, {}},
        {"unresolvable", "syslog://bad..host:514", 2, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        NetStream stream(LogTarget(utils::Url(c.url), 0, 0, 0), log, c.transport);
        std::vector<Endpoint> list;
        stream.appendEndpoint(list);
        EXPECT_EQ(list, c.want);
        // This check passes because appendEndpoint resolves a copy of the URL rather than the URL
        // itself.
        EXPECT_TRUE(stream.matches(utils::Url(c.url))) << "the URL is left as it was";
    }
}

TEST(LogStream, ConvertTextCopies) {
    testing::Fixture f;
    Log log(f.man, "debug", 256, LogTarget(utils::Url("rec:///a"), 0, 0, 0));
    NetStream stream(LogTarget(utils::Url("rec:///a"), 0, 0, 0), log, 0);
    std::string out = "old";
    EXPECT_TRUE(stream.convertText("text\n", out));
    EXPECT_EQ(out, "text\n");
}

}  // namespace
}  // namespace vantrel::log
