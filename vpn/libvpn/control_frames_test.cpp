/*
 * Unit tests for the control frame codecs: every message type is sent through `encodeFrame`,
 * `FrameAssembler` and `viewFrame` and must come back unchanged. Further tests probe the
 * assembler's length limits, junk skipping and reset, and check each payload layout byte by byte.
 * They also check that every parser refuses wrong lengths. `feedAll` feeds bytes until the
 * assembler answers anything but `kMore` and reports at which byte that answer came.
 */
#include "libvpn/control_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libvpn/status_codes.h"

namespace vantrel::vpn {
namespace {

// Takes the string's bytes only, so a 0 byte is included only when the string is built with an
// explicit length.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The length goes low byte first, as `encodeFrame` writes it.
std::vector<uint8_t> header(uint16_t length, uint8_t type) {
    return {kFrameMagic, static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8), type};
}

struct Fed {
    FrameAssembler::Result last = FrameAssembler::Result::kMore;
    std::size_t consumed = 0;  // bytes fed up to and including the one that gave `last`
};

// Feeds until a result other than kMore.
Fed feedAll(FrameAssembler& a, std::span<const uint8_t> in) {
    Fed f;
    for (uint8_t b : in) {
        ++f.consumed;
        f.last = a.feed(b);
        if (f.last != FrameAssembler::Result::kMore) break;
    }
    return f;
}

TEST(ControlFrames, EveryTypeRoundTripsThroughTheAssembler) {
    struct Case {
        uint8_t type;
        std::vector<uint8_t> payload;
    };
    // The last case fills a 63999-byte frame, the largest accepted, with magic bytes to show that
    // a magic inside a payload does not restart the frame.
    const Case cases[] = {
        {VPNMESSAGE_USERNAME, bytes(std::string("alice\0", 6))},
        {VPNMESSAGE_PASSWORD, bytes(std::string("s3cret\0", 7))},
        {VPNMESSAGE_OK, {0}},
        {VPNMESSAGE_ERR, {0x01, 0xE2}},
        {VPNMESSAGE_Q_IPCONFIG, std::vector<uint8_t>(4 + 26, 7)},
        {VPNMESSAGE_R_IPCONFIG, std::vector<uint8_t>(kIpConfigExtendedSize, 9)},
        {VPNMESSAGE_SECRET_RECEIVED, {0}},
        {VPNMESSAGE_Q_KEYCHANGE, std::vector<uint8_t>(28, 3)},
        {VPNMESSAGE_R_KEYCHANGE, {0}},
        {VPNMESSAGE_Q_KEEPALIVE, {0}},
        {VPNMESSAGE_R_KEEPALIVE, {0}},
        {VPNMESSAGE_ROUTES, {0x03, 0}},
        {VPNMESSAGE_VERSION, {3}},
        {30, std::vector<uint8_t>(kMaxFrameLength - kFrameHeaderSize, 0x56)},  // magic bytes inside
    };
    // One buffer serves every case; each case builds a fresh assembler over it.
    std::vector<uint8_t> buffer(kFrameBufferSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        SecretBytes frame;
        ASSERT_EQ(encodeFrame(c.type, c.payload, frame), 0);
        ASSERT_EQ(frame.size(), c.payload.size() + kFrameHeaderSize);
        FrameAssembler a(buffer);
        const Fed f = feedAll(a, frame);
        ASSERT_EQ(f.last, FrameAssembler::Result::kComplete);
        EXPECT_EQ(f.consumed, frame.size());
        const FrameView v = viewFrame(a.frame());
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(std::vector<uint8_t>(v.payload.begin(), v.payload.end()), c.payload);
    }
}

TEST(ControlFrames, LengthIsLittleEndianInTheHeader) {
    SecretBytes frame;
    ASSERT_EQ(encodeFrame(VPNMESSAGE_R_IPCONFIG, std::vector<uint8_t>(kIpConfigBasicSize), frame), 0);
    EXPECT_EQ(frame[0], 0x56);
    // 146 payload bytes plus the 4-byte header give 150, which fits in the low byte.
    EXPECT_EQ(frame[1], 150);  // 146 + 4
    EXPECT_EQ(frame[2], 0);
    EXPECT_EQ(frame[3], VPNMESSAGE_R_IPCONFIG);
}

TEST(ControlFrames, OutgoingTotalAbove65535IsRefused) {
    SecretBytes frame;
    // 65531 + 4 = 65535 is the largest total; one more payload byte is refused and leaves the
    // frame empty.
    EXPECT_EQ(encodeFrame(1, std::vector<uint8_t>(65531), frame), 0);
    EXPECT_EQ(frame.size(), 65535u);
    EXPECT_EQ(encodeFrame(1, std::vector<uint8_t>(65532), frame), VPNERR_UNKNOWN);
    EXPECT_TRUE(frame.empty());
}

TEST(ControlFrames, AssemblerEdges) {
    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        std::size_t bufferSize;
        FrameAssembler::Result result;
        std::size_t consumed;  // at which byte the result came
    };
    // A header stating `length` followed by filler, cut or padded to `bytesPresent` bytes in all.
    auto frameOf = [](uint16_t length, std::size_t bytesPresent) {
        std::vector<uint8_t> f = header(length, 30);
        f.resize(bytesPresent, 0x41);
        return f;
    };
    // Three junk bytes then a 6-byte frame: the frame completes at byte 9.
    std::vector<uint8_t> junkThenFrame = bytes("xyz");
    for (uint8_t b : frameOf(6, 6)) junkThenFrame.push_back(b);

    // Bad lengths are refused at byte 3, where the length field is complete; 64000 passes that
    // check but stops at byte 63999.
    const Case cases[] = {
        {"junk before magic is skipped", junkThenFrame, kFrameBufferSize, FrameAssembler::Result::kComplete, 9},
        {"length 4 (header only)", frameOf(4, 4), kFrameBufferSize, FrameAssembler::Result::kBadLength, 3},
        {"length 0", frameOf(0, 4), kFrameBufferSize, FrameAssembler::Result::kBadLength, 3},
        {"length 5 is the smallest", frameOf(5, 5), kFrameBufferSize, FrameAssembler::Result::kComplete, 5},
        {"length 64001", frameOf(64001, 4), kFrameBufferSize, FrameAssembler::Result::kBadLength, 3},
        {"length 65535", frameOf(65535, 4), kFrameBufferSize, FrameAssembler::Result::kBadLength, 3},
        {"length 63999 is the largest", frameOf(63999, 63999), kFrameBufferSize, FrameAssembler::Result::kComplete,
         63999},
        {"length 64000 fails at 63999 bytes", frameOf(64000, 64000), kFrameBufferSize,
         FrameAssembler::Result::kBadLength, 63999},
        {"frame larger than the buffer", frameOf(200, 200), 100, FrameAssembler::Result::kBufferFull, 100},
        {"truncated frame waits for more", frameOf(20, 19), kFrameBufferSize, FrameAssembler::Result::kMore, 19},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer(c.bufferSize);
        FrameAssembler a(buffer);
        const Fed f = feedAll(a, c.input);
        EXPECT_EQ(f.last, c.result);
        EXPECT_EQ(f.consumed, c.consumed);
    }
}

// A 5-byte OK frame directly followed by a 7-byte ERR frame in one stream.
TEST(ControlFrames, AssemblerResetsForTheNextFrame) {
    std::vector<uint8_t> buffer(kFrameBufferSize);
    FrameAssembler a(buffer);
    std::vector<uint8_t> two = header(5, VPNMESSAGE_OK);
    two.push_back(1);
    for (uint8_t b : header(6, VPNMESSAGE_ERR)) two.push_back(b);
    two.push_back(0);
    two.push_back(0xE2);

    Fed f = feedAll(a, two);
    ASSERT_EQ(f.last, FrameAssembler::Result::kComplete);
    EXPECT_EQ(viewFrame(a.frame()).type, VPNMESSAGE_OK);
    // A completed frame no longer counts as in progress.
    EXPECT_FALSE(a.inFrame());
    a.reset();
    // After `reset()` the second frame starts at offset 5, right after the first.
    f = feedAll(a, std::span<const uint8_t>(two).subspan(5));
    ASSERT_EQ(f.last, FrameAssembler::Result::kComplete);
    EXPECT_EQ(errorCode(viewFrame(a.frame()).payload), 0xE2);
}

TEST(ControlFrames, AssemblerStatusCodes) {
    EXPECT_EQ(assemblerStatus(FrameAssembler::Result::kBadLength), VPNERR_MESSAGE_LENGTH);
    EXPECT_EQ(assemblerStatus(FrameAssembler::Result::kBufferFull), VPNERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(assemblerStatus(FrameAssembler::Result::kComplete), 0);
}

TEST(ControlFrames, TextPayloads) {
    const SecretBytes p = encodeText("bob");
    EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.end()), bytes(std::string("bob\0", 4)));
    const SecretBytes back = parseText(p);
    EXPECT_EQ(std::string(back.begin(), back.end()), "bob");
    const std::vector<uint8_t> unterminated = bytes("carol");
    const SecretBytes all = parseText(unterminated);
    EXPECT_EQ(std::string(all.begin(), all.end()), "carol");
    EXPECT_EQ(errorCode({}), 0);
}

// Loopback in `dns1` and `wins2` exercises the parser's swap for the first host; the secret bytes
// follow i * 7 + 1, cut to a byte.
IpConfigReply sampleReply() {
    IpConfigReply r;
    r.address = 0x0A010207;  // 10.1.2.7
    r.mask = 0xFFFFFF00;
    r.keyPeriod = 1800;
    r.dns1 = 0x7F000001;  // 127.0.0.1: the VPN gateway
    r.dns2 = 0x08080808;
    r.domain = "corp.example";
    r.wins1 = 0x0A010203;
    r.wins2 = 0x7F000001;
    for (std::size_t i = 0; i < r.secret.size(); ++i) r.secret[i] = static_cast<uint8_t>(i * 7 + 1);
    return r;
}

TEST(ControlFrames, IpConfigReplyForms) {
    const IpConfigReply in = sampleReply();
    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "extended" : "basic");
        const SecretBytes p = encodeIpConfigReply(in, extended);
        ASSERT_EQ(p.size(), extended ? kIpConfigExtendedSize : kIpConfigBasicSize);
        EXPECT_EQ(p[0], 10);  // network order on the wire
        EXPECT_EQ(p[3], 7);
        IpConfigReply out;
        ASSERT_EQ(parseIpConfigReply(p, extended, out), 0);
        EXPECT_EQ(out.address, in.address);
        EXPECT_EQ(out.mask, in.mask);
        EXPECT_EQ(out.keyPeriod, 1800);
        EXPECT_EQ(out.dns1, 0x0A010201u);  // 127.0.0.1 became the first host
        EXPECT_EQ(out.dns2, in.dns2);
        EXPECT_EQ(out.secret, in.secret);
        // The basic form carries no domain or WINS servers, so they read back empty and 0.
        EXPECT_EQ(out.domain, extended ? "corp.example" : "");
        EXPECT_EQ(out.wins1, extended ? in.wins1 : 0u);
        EXPECT_EQ(out.wins2, extended ? 0x0A010201u : 0u);
    }
}

TEST(ControlFrames, IpConfigReplyWrongLengthsAreRefused) {
    struct Case {
        std::size_t size;
        bool extended;
    };
    // Lengths one off each form, each form's length given to the other, and an empty payload.
    const Case cases[] = {{145, false}, {147, false}, {410, false}, {146, true}, {409, true}, {411, true}, {0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        IpConfigReply out;
        // A marker value: it must survive the refused parse.
        out.address = 42;
        EXPECT_EQ(parseIpConfigReply(std::vector<uint8_t>(c.size, 1), c.extended, out), VPNERR_MESSAGE_LENGTH);
        EXPECT_EQ(out.address, 42u);
    }
}

TEST(ControlFrames, IpConfigReplyDomainIsAlwaysTerminated) {
    IpConfigReply in = sampleReply();
    SecretBytes p = encodeIpConfigReply(in, true);
    // Fills all 256 domain bytes; the parser reads only 255 of them, so the domain ends anyway and
    // the secret at 282 is untouched.
    std::fill(p.begin() + 18, p.begin() + 18 + kDomainSize, 'a');  // no 0 byte at all
    IpConfigReply out;
    ASSERT_EQ(parseIpConfigReply(p, true, out), 0);
    EXPECT_EQ(out.domain, std::string(255, 'a'));
    EXPECT_EQ(out.secret, in.secret);
}

TEST(ControlFrames, FirstHost) {
    EXPECT_EQ(firstHost(0x0A010207, 0xFFFFFF00), 0x0A010201u);
    EXPECT_EQ(firstHost(0xC0A80A80, 0xFFFFFF80), 0xC0A80A81u);
}

TEST(ControlFrames, IpConfigRequestForms) {
    IpConfigRequest in;
    in.keyPeriod = 3600;
    in.slot = 1;
    // The record's first bytes, 16 and 8, let the test find where it starts in the extended form.
    in.cipherRecord = SecretBytes(26, 0x5A);
    in.cipherRecord[0] = 16;
    in.cipherRecord[1] = 8;

    const SecretBytes basic = encodeIpConfigRequest(in);
    ASSERT_EQ(basic.size(), 4u + 26);
    EXPECT_EQ(basic[0], 0x0E);  // 3600 big-endian
    EXPECT_EQ(basic[1], 0x10);
    EXPECT_EQ(basic[2], 0);
    EXPECT_EQ(basic[3], 1);

    in.client = ClientInfo{6, 6, 0, 5729, std::string(200, 'L')};
    const SecretBytes ext = encodeIpConfigRequest(in);
    ASSERT_EQ(ext.size(), kIpConfigRequestExtendedHeader + 26);
    // Build 5729 is 0x1661, stored big-endian at bytes 7 and 8.
    EXPECT_EQ(ext[7], 5729 >> 8);
    EXPECT_EQ(ext[8], 5729 & 0xFF);
    // The fixed 1 fills bytes 9 to 12, so its 1 is the last byte.
    EXPECT_EQ(ext[12], 1);  // the fixed 1, big-endian
    // The text starts at 13, so byte 139 holds the 127th character and byte 140 the closing 0.
    EXPECT_EQ(ext[13 + 126], 'L');
    EXPECT_EQ(ext[140], 0);  // the text is cut to 127 characters
    // The record follows at 141, the size of the extended header.
    EXPECT_EQ(ext[141], 16);

    for (const SecretBytes* p : {&basic, &ext}) {
        const bool extended = p == &ext;
        IpConfigRequest out;
        ASSERT_EQ(parseIpConfigRequest(*p, extended, out), 0);
        EXPECT_EQ(out.keyPeriod, 3600);
        EXPECT_EQ(out.slot, 1);
        EXPECT_EQ(out.cipherRecord, in.cipherRecord);
        EXPECT_EQ(out.client.has_value(), extended);
        if (extended) {
            EXPECT_EQ(out.client->build, 5729);
            EXPECT_EQ(out.client->major, 6);
            EXPECT_EQ(out.client->osText, std::string(127, 'L'));
        }
        IpConfigRequest shortOut;
        // One byte short of either header gives `VPNERR_MESSAGE_LENGTH`.
        EXPECT_EQ(parseIpConfigRequest(std::span(*p).first(extended ? 140 : 3), extended, shortOut),
                  VPNERR_MESSAGE_LENGTH);
    }
}

TEST(ControlFrames, KeyChangeRequest) {
    KeyChangeRequest in{1, SecretBytes{16, 8, 1, 2, 3}};
    const SecretBytes p = encodeKeyChangeRequest(in);
    // 0 and slot, then the 5 record bytes.
    ASSERT_EQ(p.size(), 7u);
    EXPECT_EQ(p[0], 0);
    KeyChangeRequest out;
    ASSERT_EQ(parseKeyChangeRequest(p, out), 0);
    EXPECT_EQ(out.slot, 1);
    EXPECT_EQ(out.cipherRecord, in.cipherRecord);
    EXPECT_EQ(parseKeyChangeRequest(std::span(p).first(1), out), VPNERR_MESSAGE_LENGTH);
}

TEST(ControlFrames, RoutesPayloads) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        int status;
    };
    std::vector<uint8_t> ten = {0x07, 1, 192, 168, 5, 0, 255, 255, 255, 0};
    std::vector<uint8_t> nine(ten.begin(), ten.end() - 1);
    const Case cases[] = {
        {"one route in 10 bytes", ten, 0},
        {"count 1 in 9 bytes", nine, VPNERR_ROUTE_MESSAGE},
        {"count 0", {0x03, 0}, 0},
        {"count byte missing", {0x01}, VPNERR_ROUTE_MESSAGE},
        {"empty", {}, VPNERR_MESSAGE_LENGTH},
        {"count 0 with trailing bytes", {0x03, 0, 1}, VPNERR_ROUTE_MESSAGE},
        {"count 255 in 10 bytes", {0, 255, 1, 2, 3, 4, 5, 6, 7, 8}, VPNERR_ROUTE_MESSAGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoutesMessage out;
        EXPECT_EQ(parseRoutes(c.payload, out), c.status);
    }
    RoutesMessage out;
    ASSERT_EQ(parseRoutes(ten, out), 0);
    EXPECT_EQ(out.flags, 0x07);
    ASSERT_EQ(out.routes.size(), 1u);
    EXPECT_EQ(out.routes[0], (Route{0xC0A80500, 0xFFFFFF00}));
}

TEST(ControlFrames, RoutesRoundTrip) {
    RoutesMessage in{kRoutesBegin | kRoutesEnd, {{0x0A000000, 0xFF000000}, {0xC0A80100, 0xFFFFFF00}}};
    const std::vector<uint8_t> p = encodeRoutes(in);
    // Two routes take 2 + 2 x 8 = 18 bytes.
    ASSERT_EQ(p.size(), 18u);
    RoutesMessage out;
    ASSERT_EQ(parseRoutes(p, out), 0);
    EXPECT_EQ(out.flags, in.flags);
    EXPECT_EQ(out.routes, in.routes);
    // 256 routes are one more than the count byte holds, so encoding gives nothing.
    in.routes.resize(256);
    EXPECT_TRUE(encodeRoutes(in).empty());
}

}  // namespace
}  // namespace vantrel::vpn
