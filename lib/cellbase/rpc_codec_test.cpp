/*
 * Tests the RPC codec against bytes written by hand. Most cases encode a value, compare it with
 * the expected bytes, decode those bytes and expect the value back. They then feed truncated,
 * altered, oversized or foreign input and expect 0 or nullopt. The `bytes` and `encoded` helpers
 * build the vectors the checks compare, and the last tests cover UDP datagrams, sealed events, the
 * event port command and the wire form of a database result.
 */
#include "cellbase/rpc_codec.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace vantrel::cellbase {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters of `s` without any terminating NUL, so an expected vector gets a NUL only
// where one is written in.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Runs an encoder over `room` zeroed bytes and cuts the buffer to the count it returns; an encoder
// that finds the room too small returns 0, which leaves an empty vector rather than partial bytes.
template <typename Encode>
Bytes encoded(Encode encode, std::size_t room = 4096) {
    Bytes out(room);
    out.resize(encode(std::span<uint8_t>(out)));
    return out;
}

TEST(RpcCodec, LoginInfoBytes) {
    // The expected form is kLoginInfoSize (13) bytes: rights all ones, then 0x16, which is the
    // protocol byte 22, then the API fields.
    const LoginInfo info{0xFFFFFFFF, CB_PROTOCOL_BYTE, 10, 0, 5};
    const Bytes expected = {0xFF, 0xFF, 0xFF, 0xFF, 0x16, 0, 0, 0, 10, 0, 0, 0, 5};
    EXPECT_EQ(encoded([&](auto out) { return encodeLoginInfo(info, out); }), expected);
    EXPECT_EQ(decodeLoginInfo(expected), info);
    // One byte short of kLoginInfoSize: the decoder must refuse rather than read the missing byte,
    // and the encoder likewise refuses a 12-byte buffer below.
    EXPECT_EQ(decodeLoginInfo(std::span(expected).first(12)), std::nullopt);
    Bytes small(12);
    EXPECT_EQ(encodeLoginInfo(info, small), 0u);
    // The offered mechanism list is the two bytes 1 and 0.
    const Bytes list(mechanismList().begin(), mechanismList().end());
    EXPECT_EQ(list, (Bytes{1, 0}));
}

TEST(RpcCodec, PlainCredentialsBytes) {
    // clang-format off
    const Bytes expected = {0, 0, 0, 12, 's', 'e', 's', 's', 'i', 'o', 'n', 'I', 'd', '=', '7', 0,
                            0, 0, 0, 1,  0};
    // Each field is a u32 length that counts its NUL: the 11 characters of "sessionId=7" plus NUL
    // give 12, and the empty password is length 1, a lone NUL.
    EXPECT_EQ(encoded([](auto out) { return encodePlainCredentials("sessionId=7", "", out); }),
              expected);
    // clang-format on
    auto decoded = decodePlainCredentials(expected);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->user, "sessionId=7");
    EXPECT_EQ(decoded->password, "");

    // A field is taken up to its own NUL or its length.
    const Bytes early = {0, 0, 0, 4, 'a', 0, 'b', 'c', 0, 0, 0, 2, 'p', 'w'};
    decoded = decodePlainCredentials(early);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->user, "a");
    EXPECT_EQ(decoded->password, "pw");

    struct Case {
        const char* name;
        Bytes in;
    };
    // Each input either states a length at or above kMaxPlainField (0x400 is 1024), states a
    // length the remaining bytes cannot hold, or ends before a complete length word.
    const Case kBad[] = {
        {"user length 1024", {0, 0, 4, 0}},
        {"password length 0xffffffff", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"user past end", {0, 0, 0, 5, 'a', 'b'}},
        {"no password", {0, 0, 0, 1, 0}},
        {"short length", {0, 0, 0}},
    };
    for (const Case& c : kBad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodePlainCredentials(c.in), std::nullopt);
    }
    // 0x3FF is 1023, the largest accepted length word; 0x400 is the first refused.
    const uint8_t len1023[4] = {0, 0, 3, 0xFF};
    const uint8_t len1024[4] = {0, 0, 4, 0};
    EXPECT_EQ(decodePlainFieldLength(std::span<const uint8_t, 4>(len1023)), 1023u);
    EXPECT_EQ(decodePlainFieldLength(std::span<const uint8_t, 4>(len1024)), std::nullopt);
    Bytes room(4096);
    // A 1023-character user needs the length 1024 with its NUL, which equals kMaxPlainField, so
    // the encoder returns 0 although 4096 bytes would hold it.
    EXPECT_EQ(encodePlainCredentials(std::string(1023, 'x'), "", room), 0u);
}

TEST(RpcCodec, DescriptionEndsInNul) {
    auto d = encodeDescription("ownerEligible");
    Bytes expected = bytes("ownerEligible");
    expected.resize(32, 0);
    EXPECT_EQ(Bytes(d.begin(), d.end()), expected);
    EXPECT_EQ(decodeDescription(d), "ownerEligible");
    // 32 bytes without a NUL: the last one counts as one.
    std::array<uint8_t, 32> full;
    full.fill('A');
    EXPECT_EQ(decodeDescription(full), std::string(31, 'A'));
    // Forty characters are cut to 31 so that the 32nd byte stays a NUL, and they read back as 31.
    EXPECT_EQ(decodeDescription(encodeDescription(std::string(40, 'B'))), std::string(31, 'B'));
}

TEST(RpcCodec, QuotedArgumentsByHand) {
    struct Case {
        std::string_view text;
        std::string_view quoted;
    };
    // Each case checks one rule: the empty text still gets its quotes, both quote characters and
    // the backslash get a backslash, CR LF and tab use letter escapes, multi-byte UTF-8 passes
    // through, and NUL, ESC, DEL and \b \f \v become \x with upper-case hex; the case with "'),
    // ('" shows single quotes escaped inside one argument.
    const Case cases[] = {
        {"", R"("")"},
        {"vpn.example", R"("vpn.example")"},
        {"it's", R"("it\'s")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"l1\r\nl2\tx", R"("l1\r\nl2\tx")"},
        {"a'), ('b", R"("a\'), (\'b")"},
        {"Gr\xC3\xBC\xC3\x9F", "\"Gr\xC3\xBC\xC3\x9F\""},
        {std::string_view("n\0l", 3), R"("n\x00l")"},
        {"\x01\x1B[31m\x1F\x7F", R"("\x01\x1B[31m\x1F\x7F")"},
        {"\b\f\v", R"("\x08\x0C\x0B")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cellbase_quote_text(c.text), c.quoted);
    }
}

TEST(RpcCodec, RequestAndReplyHeaderBytes) {
    // clang-format off
    const Bytes query = {1, 0, 0, 0, 0, 0, 0, 19, 0, 0, 0, 0, 's', 'e', 'l', 'e', 'c', 't', ' ',
                         'k', 'e', 'e', 'p', 'a', 'l', 'i', 'v', 'e', '(', ')', 0};
    // clang-format on
    EXPECT_EQ(encoded([](auto out) { return encodeQuery("select keepalive()", out); }), query);
    // The query header is type 1 (CB_REQUEST_QUERY), length 19 for the 18 characters of "select
    // keepalive()" plus NUL, and flags 0.
    const RequestHeader rh = decodeRequestHeader(std::span(query).first<12>());
    EXPECT_EQ(rh, (RequestHeader{1, 19, 0}));
    // Type is the first byte, length the big-endian u32 at offset 4 and flags the u32 at offset 8,
    // so 0x12345678 and 0x1234 land in those fields.
    const Bytes reqFlags = {7, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0x12, 0x34};
    EXPECT_EQ(decodeRequestHeader(std::span(reqFlags).first<12>()), (RequestHeader{7, 0x12345678, 0x1234}));

    // Type 1, length 0, status 100, systemError 12: a reply with a non-zero status carries no
    // bytes after its 16-byte header.
    const ReplyHeader reply{1, 0, 100, 12};
    const Bytes replyBytes = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 12};
    EXPECT_EQ(encoded([&](auto out) { return encodeReplyHeader(reply, out); }), replyBytes);
    EXPECT_EQ(decodeReplyHeader(std::span(replyBytes).first<16>()), reply);
}

// A result of one INT64 column "n" and one row whose value's bytes are
// 01..08, written by hand.
TEST(RpcCodec, ResultBytesByHand) {
    WireResult r;
    r.columns = {{kWireInt64, 8, "n"}};
    WireCell cell;
    cell.number = 0x0102030405060708LL;
    // Flags are 0, so the row's name, source and active fields are not written and the header
    // counts 1 column and 1 row.
    r.rows = {{{cell}, "", 0, false}};
    // clang-format off
    const Bytes expected = {
        4, 's', 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,       // ResultHeader
        0, 0, 0, 7, 'R', 'e', 's', 'u', 'l', 't', 0,           // name block
        3, 3, 8, 0, 0, 0, 2, 'n', 0,                           // descriptor
        0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8};                   // the cell
    // The name block is u32 7 and "Result" with NUL; the descriptor is CB_COLUMN_TAG, type 3
    // (INT64), size 8, then u32 2 and "n" with NUL; the cell is u32 8 and the value big-endian.
    EXPECT_EQ(encoded([&](auto out) { return encodeResult(r, out); }), expected);
    // clang-format on
    EXPECT_EQ(resultBodySize(r), expected.size() - 16);
    EXPECT_EQ(decodeResult(expected), r);
}

TEST(RpcCodec, IdListAndVoidCellsByHand) {
    WireResult r;
    r.columns = {{kWireIdList, 0, "l"}, {kWireVoid, 0, "v"}, {kWireInt, 4, "i"}};
    WireCell list, none, num;
    list.list = {"a", "bc"};
    num.number = -2;
    r.rows = {{{list, none, num}, "", 0, false}};
    // The IDLIST cell's length 0x11 (17) covers "a" as u32 2 with text and NUL, "bc" as u32 3
    // likewise, and a closing u32 0: 6 + 7 + 4; the INT -2 is FF FF FF FE.
    const Bytes expected = {
        // clang-format off
        4, 's', 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 7, 'R', 'e', 's', 'u', 'l', 't', 0,
        3, 8, 0, 0, 0, 0, 2, 'l', 0,
        3, 0, 0, 0, 0, 0, 2, 'v', 0,
        3, 2, 4, 0, 0, 0, 2, 'i', 0,
        0, 0, 0, 0x11, 0, 0, 0, 2, 'a', 0, 0, 0, 0, 3, 'b', 'c', 0, 0, 0, 0, 0,
        0, 0, 0, 0,                 // the VOID cell: a length the reader skips
        0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFE};
    // clang-format on
    EXPECT_EQ(encoded([&](auto out) { return encodeResult(r, out); }), expected);
    EXPECT_EQ(decodeResult(expected), r);
    // A reader skips a VOID cell of any length by that length.
    Bytes longVoid = expected;
    // The last 12 bytes are the VOID cell's length word and the 8-byte INT cell, so voidAt is the
    // VOID length; raising it to 2 and inserting two bytes must still decode to `r`, because a
    // VOID cell carries nothing.
    const std::size_t voidAt = expected.size() - 12;
    longVoid[voidAt + 3] = 2;
    longVoid.insert(longVoid.begin() + static_cast<long>(voidAt) + 4, {0xAA, 0xBB});
    EXPECT_EQ(decodeResult(longVoid), r);
}

TEST(RpcCodec, RowExtrasAndEmptyResults) {
    WireResult r;
    r.flags = CB_RESULT_ROW_EXTRAS;
    r.columns = {{kWireString, 32, "name"}, {kWirePort, 2, "port"}};
    WireCell s, p;
    s.text = "x";
    p.bytes = "\x01\xBB";
    r.rows = {{{s, p}, "row1", 3, true}};
    Bytes out = encoded([&](auto o) { return encodeResult(r, o); });
    ASSERT_FALSE(out.empty());
    // The real columns are 2, but with CB_RESULT_ROW_EXTRAS the header counts the three extras
    // too.
    EXPECT_EQ(getU16(&out[2]), 5);  // 2 real columns and 3 extras
    // 11 + (8+4) + (8+4) + 52 + (6 + 6) + (21 + 4)
    EXPECT_EQ(out.size() - 16, 11u + 12 + 12 + 52 + 6 + 6 + 25);
    EXPECT_EQ(decodeResult(out), r);

    WireResult noRows;
    noRows.columns = {{kWireInt, 4, "a"}};
    out = encoded([&](auto o) { return encodeResult(noRows, o); });
    // No rows: the header, the 11-byte name block and one 9-byte descriptor, with no cells.
    EXPECT_EQ(out.size(), 16u + 11 + 9);
    EXPECT_EQ(decodeResult(out), noRows);

    WireResult none;
    none.kind = 'i';
    out = encoded([&](auto o) { return encodeResult(none, o); });
    // No columns and no rows: only the 16-byte header, which resultBodySize calls a reply without
    // a result set, and it decodes back.
    EXPECT_EQ(out, (Bytes{4, 'i', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(decodeResult(out), none);
}

TEST(RpcCodec, MalformedResultsRefused) {
    WireResult r;
    r.columns = {{kWireString, 0, "s"}, {kWireInt, 4, "i"}};
    WireCell s, i;
    s.text = "hello";
    i.number = 5;
    r.rows = {{{s, i}, "", 0, false}, {{s, i}, "", 0, false}};
    const Bytes good = encoded([&](auto o) { return encodeResult(r, o); });
    ASSERT_EQ(decodeResult(good), r);

    // Every truncation is refused, never read past.
    for (std::size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        // Every prefix, the empty one included, must fail, since every count and length is checked
        // against what remains.
        Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
        EXPECT_EQ(decodeResult(cut), std::nullopt);
    }
    struct Case {
        const char* name;
        std::size_t at;
        Bytes value;
    };
    // Offsets follow the layout: 16 is the name block, 16 + 11 the first descriptor's tag, + 3 its
    // name length, 16 + 11 + 9 + 9 the first cell (u32 length, "hello" and NUL, 10 bytes) and + 10
    // the INT cell's length.
    const Case kCases[] = {
        {"rows claimed beyond buffer", 4, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"columns claimed beyond buffer", 2, {0xFF, 0xFF}},
        {"name block length oversized", 16, {0x7F, 0xFF, 0xFF, 0xFF}},
        {"column name length oversized", 16 + 11 + 3, {0xFF, 0xFF, 0xFF, 0xF0}},
        {"wrong result tag", 0, {5}},
        {"wrong column tag", 16 + 11, {9}},
        {"int cell of length 3", 16 + 11 + 9 + 9 + 10, {0, 0, 0, 3}},
        {"string cell oversized", 16 + 11 + 9 + 9, {0x80, 0, 0, 0}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Bytes bad = good;
        std::copy(c.value.begin(), c.value.end(), bad.begin() + static_cast<long>(c.at));
        EXPECT_EQ(decodeResult(bad), std::nullopt);
    }
    Bytes extra = good;
    extra.push_back(0);
    // A single trailing byte is a byte left over and is refused.
    EXPECT_EQ(decodeResult(extra), std::nullopt);
    // A bare header that claims rows.
    const Bytes claims = {4, 's', 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(decodeResult(claims), std::nullopt);
}

TEST(RpcCodec, RoundTripEveryType) {
    WireResult r;
    r.columns = {{kWireString, 1, "s"}, {kWireInt, 4, "i"},    {kWireInt64, 8, "l"},
                 {kWireIpAddr, 4, "a"}, {kWirePwd, 0, "p"},    {kWireBinary, 0, "b"},
                 {kWirePort, 2, "o"},   {kWireIdList, 0, "d"}, {kWireVoid, 0, "v"}};
    for (int k = 0; k < 3; ++k) {
        WireRow row;
        row.cells.resize(9);
        row.cells[0].text = "t\xC3\xA9xt" + std::to_string(k);
        row.cells[1].number = -k;
        // INT64_MIN + k checks the lowest signed values across the full 8 bytes.
        row.cells[2].number = INT64_MIN + k;
        row.cells[3].bytes = std::string("\x7F\x00\x00\x01", 4);
        row.cells[4].text = "D3S:abcdef";
        row.cells[5].bytes = std::string("\x00\x01\x02", 3);
        row.cells[6].bytes = "\xA9\x8A";
        row.cells[7].list = {"x", "", "yz"};
        r.rows.push_back(row);
    }
    // A flag bit beside CB_RESULT_ROW_EXTRAS must round trip; rows 0 and 2 keep default extras,
    // which are written and read back as "", 0 and false.
    r.flags = CB_RESULT_ROW_EXTRAS | 1;
    r.rows[1].name = "second";
    r.rows[1].active = true;
    r.rows[1].source = -1;
    const Bytes out = encoded([&](auto o) { return encodeResult(r, o); }, 8192);
    ASSERT_EQ(out.size(), 16 + resultBodySize(r));
    EXPECT_EQ(decodeResult(out), r);
    // One byte less than the full encoding makes the encoder return 0.
    Bytes small(out.size() - 1);
    EXPECT_EQ(encodeResult(r, small), 0u);
}

TEST(RpcCodec, UdpDatagrams) {
    const auto reg = encodeUdpRegistration(31);
    EXPECT_EQ(Bytes(reg.begin(), reg.end()), (Bytes{0, 0, 0, 31}));
    EXPECT_EQ(decodeUdpRegistration(reg), 31u);
    EXPECT_EQ(decodeUdpRegistration(std::span(reg).first(3)), std::nullopt);

    // 507 is kMaxEventPayload, so the datagram is 508 bytes with the protocol byte 22 first.
    Bytes payload(507, 0x5A);
    Bytes out(600);
    ASSERT_EQ(encodeEvent(payload, out), 508u);
    EXPECT_EQ(out[0], 22);
    auto back = decodeEvent(std::span(out).first(508));
    ASSERT_TRUE(back);
    EXPECT_EQ(Bytes(back->begin(), back->end()), payload);
    // A 508-byte payload exceeds kMaxEventPayload and is refused with 0.
    payload.push_back(0);
    EXPECT_EQ(encodeEvent(payload, out), 0u);
    const Bytes wrong = {23, 1, 2};
    EXPECT_EQ(decodeEvent(wrong), std::nullopt);
    EXPECT_EQ(decodeEvent({}), std::nullopt);
}

// A sealed event, every byte by hand: protocol byte, payload, sequence
// number big-endian, then the first 16 bytes of HMAC-SHA256 under the key
// over all that (computed apart from this code).
TEST(RpcCodec, SealedEvents) {
    // The key bytes are 1 through 32.
    EventKey key;
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
    // clang-format off
    const Bytes sealed = {
        0x16,                                            // protocol byte 22
        0xFD, 0x00, 0x02, 'a', 0x00,                     // payload: a note "a"
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // sequence number
        0xFE, 0x14, 0x2D, 0xFF, 0x2E, 0x6C, 0xCC, 0x9F, 0xC2, 0xB5, 0xFC, 0x1C, 0x56, 0x3E, 0x7B, 0xCD,
    };
    // clang-format on
    const Bytes payload = {0xFD, 0x00, 0x02, 'a', 0x00};
    Bytes out(kMaxEventDatagram);
    // 1 protocol byte + 5 payload + 8 sequence + 16 tag = 30 bytes.
    ASSERT_EQ(encodeSealedEvent(payload, 0x0102030405060708, key, out), sealed.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(sealed.size())), sealed);
    const auto opened = decodeSealedEvent(sealed, key);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->sequence, 0x0102030405060708u);
    EXPECT_EQ(Bytes(opened->payload.begin(), opened->payload.end()), payload);

    // An empty payload is sealed too.
    const Bytes empty = {0x16, 0,    0,    0,    0,    0,    0,    0,    0,    0x0B, 0xF5, 0x08, 0xC8,
                         0xA1, 0x57, 0xA8, 0x88, 0x18, 0xF8, 0x68, 0x92, 0x88, 0xA3, 0x0A, 0x59};
    // An empty payload still gets the protocol byte, sequence and tag: 1 + 8 + 16 = 25 bytes.
    ASSERT_EQ(encodeSealedEvent({}, 0, key, out), empty.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(empty.size())), empty);
    ASSERT_TRUE(decodeSealedEvent(empty, key));
    EXPECT_TRUE(decodeSealedEvent(empty, key)->payload.empty());

    // Any byte changed, any byte missing or added, another key or protocol
    // byte: not the service's.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        // Flipping one bit anywhere, including the protocol byte, sequence and tag, must break the
        // tag check.
        Bytes changed = sealed;
        changed[i] ^= 0x01;
        EXPECT_EQ(decodeSealedEvent(changed, key), std::nullopt) << "byte " << i;
    }
    EXPECT_EQ(decodeSealedEvent(std::span(sealed).first(sealed.size() - 1), key), std::nullopt);
    Bytes longer = sealed;
    longer.push_back(0);
    EXPECT_EQ(decodeSealedEvent(longer, key), std::nullopt);
    EventKey other = key;
    other[31] ^= 0x80;
    EXPECT_EQ(decodeSealedEvent(sealed, other), std::nullopt);
    EXPECT_EQ(decodeSealedEvent(sealed, key, 23), std::nullopt);
    EXPECT_EQ(decodeSealedEvent({}, key), std::nullopt);

    // The largest payload fits the largest datagram; one byte more does not.
    const Bytes largest(kMaxEventPayload, 0x5A);
    // 1 + 507 + 24 = 532, the largest datagram, which an out of 531 bytes cannot hold.
    EXPECT_EQ(encodeSealedEvent(largest, 1, key, out), kMaxEventDatagram);
    EXPECT_EQ(kMaxEventDatagram, 532u);
    EXPECT_EQ(encodeSealedEvent(Bytes(kMaxEventPayload + 1, 0x5A), 1, key, out), 0u);
    Bytes small(kMaxEventDatagram - 1);
    EXPECT_EQ(encodeSealedEvent(largest, 1, key, small), 0u);
}

// The event port command: 6, then the port as it is stored (network order).
TEST(RpcCodec, EventPortCommand) {
    // htons gives the port in network order, and the command writes the stored bytes, so 4090
    // (0x0FFA) appears as 0x0F, 0xFA.
    const auto command = encodeEventPortCommand(htons(4090));
    EXPECT_EQ(Bytes(command.begin(), command.end()), (Bytes{0x06, 0x0F, 0xFA}));
}

}  // namespace
}  // namespace vantrel::cellbase

namespace vantrel::cellbase {
namespace {

// A database result goes out with the bytes of each type as stored.
TEST(RpcCodec, DatabaseResultBytes) {
    // IPADDR and PORT values are stored in network order and go out as stored; INT is written
    // big-endian.
    cellbase_result result(0);
    result.addColumn("ip", CellbaseValueType::IPADDR, 4);
    result.addColumn("port", CellbaseValueType::PORT, 2);
    result.addColumn("n", CellbaseValueType::INT, 4);
    result.addRow();
    result.putIpAddress(htonl(0x7F000001));
    result.putPort(htons(43434));
    result.putInt(0xFFFFFFFE);
    const WireResult wire = wireResultOf(result, 's');
    Bytes out(512);
    out.resize(encodeResult(wire, out));
    // clang-format off
    const Bytes cells = {0, 0, 0, 4, 127, 0, 0, 1, 0, 0, 0, 2, 0xA9, 0xAA,
                         0, 0, 0, 4, 0xFF, 0xFF, 0xFF, 0xFE};
    // clang-format on
    ASSERT_GE(out.size(), cells.size());
    EXPECT_EQ(Bytes(out.end() - static_cast<long>(cells.size()), out.end()), cells);
}

}  // namespace
}  // namespace vantrel::cellbase
