/*
 * Tests the datagram log streams against a UDP receiver on loopback. Each stream is built from a
 * URL through the log manager, as a log would build it. The tests cover the syslog priority,
 * winlog's bare text, the default ports of three schemes and unresolvable hosts. They also cover
 * the RADIUS accounting packet: its bytes, its authenticator, how its identifier is derived,
 * long-text truncation and record items as attributes. A last test checks that every message
 * written through a started log reaches the receiver.
 */
#include "log/ls_datagram.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "crypto/stream_digest.h"
#include "log/ls_radius.h"
#include "log/testing/log_test_util.h"
#include "utils/testing/udp_test_receiver.h"

namespace vantrel::log {
namespace {

// The loopback receiver, with the URL of a target that sends to it.
struct UdpReceiver : utils::testing::UdpReceiver {
    // When userInfo is given it must end with '@', as every caller's argument does, so that it
    // sits in front of the host.
    std::string url(const std::string& scheme, const std::string& userInfo = "") const {
        return scheme + "://" + userInfo + "127.0.0.1:" + std::to_string(port);
    }
};

// One stream of the given URL, created as a log creates it.
struct StreamFixture {
    explicit StreamFixture(const std::string& url)
        : target(utils::Url(url), 0, 0, 0), log(f.man, "net", 256, target), stream(f.man.createStream(target, log)) {}
    bool put(const std::string& text) {
        LogMessage message;
        message.text = text;
        return stream->put(message);
    }
    testing::Fixture f;
    LogTarget target;
    Log log;
    std::shared_ptr<LogStream> stream;
};

TEST(LSSysLog, PriorityFromFacilityAndSeverity) {
    UdpReceiver receiver;
    struct Case {
        const char* userInfo;
        const char* want;
    };
    constexpr Case kCases[] = {
        {"16:6@", "<134>text"}, {"", "<13>text"}, {"30:9@", "<13>text"}, {"0:0@", "<0>text"}, {"23:7@", "<191>text"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.userInfo);
        StreamFixture s(receiver.url("syslog", c.userInfo));
        ASSERT_NE(s.stream, nullptr);
        EXPECT_EQ(s.stream->getTransport(), 2);
        EXPECT_TRUE(s.put("text"));
        EXPECT_EQ(receiver.receive(), c.want);
    }
}

TEST(LSWinLog, BareTextAndPorts) {
    UdpReceiver receiver;
    StreamFixture s(receiver.url("winlog"));
    EXPECT_TRUE(s.put("line one"));
    EXPECT_EQ(receiver.receive(), "line one");
    StreamFixture noPort("winlog://127.0.0.1");
    // The cast holds only because every scheme tested here builds a class derived from LSDatagram.
    EXPECT_EQ(static_cast<LSDatagram&>(*noPort.stream).getPort(), 514u);
    StreamFixture syslogNoPort("syslog://127.0.0.1");
    EXPECT_EQ(static_cast<LSDatagram&>(*syslogNoPort.stream).getPort(), 514u);
    // The expected default port for the radius scheme is 1813, even with no host given.
    StreamFixture radiusNoPort("radius://secret@");
    EXPECT_EQ(static_cast<LSDatagram&>(*radiusNoPort.stream).getPort(), 1813u);
}

TEST(LSDatagram, UnresolvableHostFailsAndSendsNothing) {
    // Every URL uses a host name with an empty label, so the lookup fails. put must return false,
    // and matches confirms that the stream's URL is unchanged.
    for (const char* url : {"syslog://bad..host:1514", "winlog://bad..host:1514", "radius://nas:pw@bad..host:1813"}) {
        SCOPED_TRACE(url);
        StreamFixture s(url);
        ASSERT_NE(s.stream, nullptr);
        EXPECT_FALSE(s.put("text"));
        EXPECT_TRUE(s.stream->matches(utils::Url(url))) << "the URL is kept";
    }
}

std::string be32(uint32_t v) {
    // The four bytes of v, most significant first. The test uses this for the expected NAS-Port,
    // which is the process id.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Checks the authenticator of `packet` (RFC 2866: MD5 over the packet with a
// zero authenticator, then the secret) and returns the packet with it zeroed.
std::string checkAuthenticator(std::string packet, const std::string& secret) {
    // The authenticator is bytes 4 to 19. It is zeroed before hashing, so the returned packet can
    // be compared whole with a zero-authenticator expectation.
    const std::string got = packet.substr(4, 16);
    packet.replace(4, 16, std::string(16, '\0'));
    crypto::StreamDigestMD5 md5;
    md5 << packet << secret;
    EXPECT_EQ(got, md5.digest()) << "authenticator";
    return packet;
}

TEST(LSRadius, AccountingRequestByteByByte) {
    UdpReceiver receiver;
    StreamFixture s(receiver.url("radius", "nas1:s3cret@"));
    ASSERT_TRUE(s.put("hello worl"));  // 10 bytes
    const std::string packet = receiver.receive();
    ASSERT_EQ(packet.size(), 65u) << "20 + 6 + 6 + 6 + 18 + 3 + 6";
    const std::string pid = be32(static_cast<uint32_t>(::getpid()));
    // The expected bytes carry 16 zero bytes where the authenticator was, because
    // checkAuthenticator returns the packet with it zeroed.
    const std::string want = std::string("\x04\x00\x00\x41", 4) + std::string(16, '\0') +  //
                             "\x20\x06"
                             "nas1" +  // NAS-Identifier
                             "\x05\x06" +
                             pid +                                         // NAS-Port
                             std::string("\x3d\x06\x00\x00\x00\x05", 6) +  // NAS-Port-Type Virtual
                             std::string("\x1a\x12\x00\x00\xc0\x05\xfe\x0c", 8) + "hello worl" +  // vendor 49157/254
                             "\x2c\x03"
                             "0" +                                        // Acct-Session-Id
                             std::string("\x28\x06\x00\x00\x00\x01", 6);  // Start
    EXPECT_EQ(checkAuthenticator(packet, "s3cret"), want);

    // The next identifier follows from the first authenticator.
    const auto a = [&](int i) { return static_cast<uint8_t>(packet[4 + i]); };
    ASSERT_TRUE(s.put("again"));
    const std::string second = receiver.receive();
    ASSERT_GE(second.size(), 20u);
    // The second identifier must equal a(5)*a(3)+a(0) truncated to 8 bits, where a(i) is byte i of
    // the first packet's authenticator. This fixes how the stream derives the next identifier.
    EXPECT_EQ(static_cast<uint8_t>(second[1]), static_cast<uint8_t>(0 + a(5) * a(3) + a(0)));
    checkAuthenticator(second, "s3cret");
}

TEST(LSRadius, UserAloneIsTheSecretAndTheAddressIsSent) {
    UdpReceiver receiver;
    StreamFixture s(receiver.url("radius", "sharedonly@"));
    // A 300-byte text is longer than one attribute can carry, so it is cut.
    std::string text(300, 'x');
    ASSERT_TRUE(s.put(text));
    const std::string packet = checkAuthenticator(receiver.receive(), "sharedonly");
    ASSERT_GE(packet.size(), 26u);
    // With only a user part, that part is the secret, and the attribute at offset 20 carries the
    // address instead of an identifier.
    EXPECT_EQ(packet.substr(20, 6), std::string("\x04\x06\x7f\x00\x00\x01", 6)) << "NAS-IP-Address";
    const std::size_t vsa = 20 + 6 + 6 + 6;
    EXPECT_EQ(static_cast<uint8_t>(packet[vsa]), 26);
    // The length is 255: the 8 header bytes seen in the first test's layout plus 247 text bytes,
    // so 53 of the 300 are dropped.
    EXPECT_EQ(static_cast<uint8_t>(packet[vsa + 1]), 255) << "a 247-byte text";
    // The vendor-specific length is 247 + 2 = 249.
    EXPECT_EQ(static_cast<uint8_t>(packet[vsa + 7]), 249);
    EXPECT_EQ(packet.substr(vsa + 8, 247), std::string(247, 'x'));
    // 38 header and attribute bytes, the 255-byte text attribute, then the 3-byte session id and
    // the 6-byte status.
    EXPECT_EQ(packet.size(), vsa + 255 + 3 + 6);
}

// A record of three items: a number, bytes, one of unknown kind.
class ThreeItems : public LogRecord {
public:
    // The items form a list through next. first_ lives inside the record, and the other two are
    // owned through unique_ptr.
    ThreeItems() {
        first_.kind = LogRecordItem::kNumber;
        first_.number = 0x01020304;
        first_.id = 26;  // Acct-Input-Octets
        auto second = std::make_unique<LogRecordItem>();
        second->kind = LogRecordItem::kBytes;
        second->bytes = "abc";
        second->id = 47;  // vendor type 24
        auto third = std::make_unique<LogRecordItem>();
        // Kind 9 is neither kNumber nor kBytes. The expected packet below shows that such an item
        // adds no bytes.
        third->kind = 9;
        third->id = 21;
        second->next = std::move(third);
        first_.next = std::move(second);
    }
    const char* text() override { return "record"; }
    void releaseText(const char*) override {}
    const LogRecordItem* items() override { return &first_; }

private:
    LogRecordItem first_;
};

TEST(LSRadius, RecordItemsBecomeAttributes) {
    UdpReceiver receiver;
    StreamFixture s(receiver.url("radius", "nas1:k@"));
    ThreeItems record;
    ASSERT_TRUE(s.stream->putRecord(record));
    const std::string packet = checkAuthenticator(receiver.receive(), "k");
    const std::size_t at = 20 + 6 + 6 + 6;
    // The number item becomes a 6-byte attribute, and the bytes item becomes an 8-byte vendor
    // header plus "abc", 11 bytes. The third item contributes nothing.
    ASSERT_EQ(packet.size(), at + 6 + 11);
    EXPECT_EQ(packet.substr(at),
              std::string("\x2a\x06\x01\x02\x03\x04", 6) + std::string("\x1a\x0b\x00\x00\xc0\x05\x18\x05", 8) + "abc");
}

TEST(LSRadius, GetsEveryMessageAndNoSummary) {
    UdpReceiver receiver;
    testing::Fixture f;
    Log log(f.man, "net", 256, LogTarget(utils::Url(receiver.url("radius", "s@")), 0, 0, 0));
    f.man.start();
    // Four identical lines and then a different one. All five must arrive as separate packets,
    // with nothing merged into a summary.
    for (int i = 0; i < 4; ++i) log.write("a");
    log.write("b");
    int got = 0;
    for (std::string p = receiver.receive(); p != "<none>"; p = receiver.receive(200)) ++got;
    EXPECT_EQ(got, 5);
}

}  // namespace
}  // namespace vantrel::log
