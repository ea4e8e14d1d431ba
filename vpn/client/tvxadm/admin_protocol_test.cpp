/*
 * Checks the tvxadm wire format against bytes written out by hand. The tests cover several things:
 * requests and answers encode to exactly those bytes, and answers and the hand-written saveActive
 * decode back; malformed bodies and out-of-range length headers are refused; the table of
 * saveActive arguments gets the expected verdicts; and readMessage reports each way input can end
 * on a real pipe. kSaveActiveMessage is shared by the encode, decode and pipe tests, so a change
 * to the layout must update it once and all three follow.
 */
#include "client/tvxadm/admin_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "utils/unique_fd.h"

namespace vantrel::tvxadm {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the secret buffer into a plain vector so gtest can compare and print it.
Bytes bytesOf(const crypto::SecretBytes& s) { return Bytes(s.begin(), s.end()); }

// saveActive("vpn.example", 50000, "", "al", "p\"w") written out by hand.
const Bytes kSaveActiveMessage = {
    0x00, 0x00, 0x00, 0x1D,                                               // body length 29
    0x01,                                                                 // saveActive
    0x00, 0x0B, 'v',  'p',  'n', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e',  // server
    0x00, 0x00, 0xC3, 0x50,                                               // port 50000
    0x00, 0x00,                                                           // fingerprint ""
    0x00, 0x02, 'a',  'l',                                                // username
    0x00, 0x03, 'p',  '"',  'w',                                          // password
};

// Encoding must match the hand-written bytes exactly. The body length 29 is 1 method byte, 2+11
// for the server, 4 for the port (50000 is 0xC350), 2 for the empty fingerprint, 2+2 for the
// username and 2+3 for the password.
TEST(AdminProtocol, RequestsAreTheBytesOfTheLayout) {
    Request save;
    save.method = Method::kSaveActive;
    save.args.server = "vpn.example";
    save.args.port = 50000;
    save.args.username = "al";
    save.args.password = "p\"w";
    EXPECT_EQ(bytesOf(encodeRequest(save)), kSaveActiveMessage);

    // One Request is reused and only its method changes. Its args stay empty, and the expected
    // bytes show that methods other than saveActive encode no arguments: a 1-byte body holding the
    // method number.
    Request plain;
    const struct {
        Method method;
        Bytes bytes;
    } kPlain[] = {
        {Method::kSaveInactive, {0, 0, 0, 1, 0x02}},
        {Method::kIsElevated, {0, 0, 0, 1, 0x03}},
        {Method::kGetApiVersion, {0, 0, 0, 1, 0x04}},
        {Method::kUndoSaveActive, {0, 0, 0, 1, 0x05}},
    };
    for (const auto& c : kPlain) {
        plain.method = c.method;
        EXPECT_EQ(bytesOf(encodeRequest(plain)), c.bytes);
    }
}

TEST(AdminProtocol, HandWrittenRequestsDecode) {
    // Skips the 4-byte length header, so what remains is the body that decodeRequest expects.
    const std::span<const uint8_t> body = std::span(kSaveActiveMessage).subspan(4);
    // The header's announced length must equal the 29 body bytes that follow it.
    EXPECT_EQ(bodyLength(std::span<const uint8_t, 4>(kSaveActiveMessage.data(), 4)), body.size());
    Request r;
    ASSERT_TRUE(decodeRequest(body, r));
    EXPECT_EQ(r.method, Method::kSaveActive);
    EXPECT_EQ(r.args.server, "vpn.example");
    EXPECT_EQ(r.args.port, 50000);
    EXPECT_EQ(r.args.fingerprint, "");
    EXPECT_EQ(r.args.username, "al");
    EXPECT_EQ(r.args.password, "p\"w");

    // A port that is no port still arrives whole, to be refused.
    const Bytes wide = {0x01, 0x00, 0x01, 'h', 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The port bytes 00 01 00 00 decode to 65536 as an int32. Decoding keeps it, and only
    // checkSaveActive refuses it.
    ASSERT_TRUE(decodeRequest(wide, r));
    EXPECT_EQ(r.args.port, 65536);
}

TEST(AdminProtocol, BodiesThatAreNoMessageAreRefused) {
    struct Case {
        const char* name;
        Bytes body;
    };
    // Each body fails for one reason. "text longer than the body" announces 9 bytes but holds 1.
    // "password missing" stops after an empty username. "byte after the password" has a full
    // saveActive followed by one extra byte.
    const Case kCases[] = {
        {"empty", {}},
        {"method 0", {0x00}},
        {"method 6", {0x06}},
        {"bytes after a plain request", {0x02, 0x00}},
        {"saveActive without arguments", {0x01}},
        {"text longer than the body", {0x01, 0x00, 0x09, 'h'}},
        {"password missing", {0x01, 0x00, 0x01, 'h', 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
        {"byte after the password",
         {0x01, 0x00, 0x01, 'h', 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Request r;
        EXPECT_FALSE(decodeRequest(c.body, r));
    }
    // A length of 0, 0x1001 (4097, one over kMaxMessageBytes) or 0xFFFFFFFF all read as 0, which
    // means out of range.
    const Bytes kBadLengths[] = {{0, 0, 0, 0}, {0, 0, 0x10, 0x01}, {0xFF, 0xFF, 0xFF, 0xFF}};
    for (const Bytes& h : kBadLengths) EXPECT_EQ(bodyLength(std::span<const uint8_t, 4>(h.data(), 4)), 0u);
    // 0x1000 is 4096, so the upper bound itself is accepted.
    const Bytes kLongest = {0, 0, 0x10, 0x00};
    EXPECT_EQ(bodyLength(std::span<const uint8_t, 4>(kLongest.data(), 4)), 4096u);
}

// Each answer must encode to its bytes and decode back to the same method and value. -2 shows that
// getApiVersion's int32 travels in two's complement as FF FF FF FE.
TEST(AdminProtocol, AnswersByHand) {
    const struct {
        Answer answer;
        Bytes bytes;
    } kCases[] = {
        {{Method::kSaveActive, 1}, {0, 0, 0, 2, 0x01, 0x01}},
        {{Method::kSaveInactive, 0}, {0, 0, 0, 2, 0x02, 0x00}},
        {{Method::kIsElevated, 1}, {0, 0, 0, 2, 0x03, 0x01}},
        {{Method::kUndoSaveActive, 1}, {0, 0, 0, 2, 0x05, 0x01}},
        {{Method::kGetApiVersion, 1}, {0, 0, 0, 5, 0x04, 0x00, 0x00, 0x00, 0x01}},
        {{Method::kGetApiVersion, -2}, {0, 0, 0, 5, 0x04, 0xFF, 0xFF, 0xFF, 0xFE}},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(bytesOf(encodeAnswer(c.answer)), c.bytes);
        Answer back;
        ASSERT_TRUE(decodeAnswer(std::span(c.bytes).subspan(4), back));
        EXPECT_EQ(back.method, c.answer.method);
        EXPECT_EQ(back.value, c.answer.value);
    }
    // The bodies fail as follows: a boolean byte of 2, a missing boolean, an int32 one byte short,
    // a byte after the boolean, and the unknown method 9.
    const Bytes kBad[] = {{0x01, 0x02}, {0x01}, {0x04, 0, 0, 1}, {0x03, 0x01, 0x00}, {0x09, 0x01}};
    for (const Bytes& b : kBad) {
        Answer a;
        EXPECT_FALSE(decodeAnswer(b, a));
    }
}

// The "longest texts" server uses labels of 63 bytes, while the refused label case uses 64. The
// username and password sit exactly at 127 and 255 bytes, and the refused cases are one byte
// longer.
TEST(AdminProtocol, SaveActiveArgumentTable) {
    const std::string fp = "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9";
    struct Case {
        const char* name;
        std::string server;
        int32_t port;
        std::string fingerprint;
        std::string username;
        std::string password;
        bool ok;
    };
    // Two fingerprints are cut from fp. substr(0, 44) leaves 15 pairs. substr(0, 46) plus a
    // newline keeps the full 47-character length, so only the final character is wrong.
    const Case kCases[] = {
        {"plain", "vpn.example.com", 4090, fp, "al", "secret", true},
        {"IPv4 and no fingerprint", "192.0.2.7", 1, "", "", "", true},
        {"IPv6", "2001:db8::1", 65535, "", "", "", true},
        {"lower-case fingerprint", "h", 1, "0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9", "", "", true},
        {"longest texts",
         std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
         443, fp, std::string(127, 'u'), std::string(255, 'p'), true},
        {"UTF-8 and TAB in user and password", "h", 1, "", "J\xC3\xBCrgen", "a\tb\xE2\x82\xAC", true},
        {"no server", "", 4090, "", "", "", false},
        {"server too long", std::string(256, 'a'), 4090, "", "", "", false},
        {"server with a space", "vpn example", 4090, "", "", "", false},
        {"server with NUL", std::string("vpn\0x", 5), 4090, "", "", "", false},
        {"server with line break", "vpn\nx", 4090, "", "", "", false},
        {"server with slash", "vpn/../x", 4090, "", "", "", false},
        {"server with a label too long", std::string(64, 'a') + ".example", 4090, "", "", "", false},
        // What inet_aton would read as an address, which the service refuses.
        {"server 010.0.0.1", "010.0.0.1", 4090, "", "", "", false},
        {"server 010.0.1", "010.0.1", 4090, "", "", "", false},
        {"server 0x0a.0.0.1", "0x0a.0.0.1", 4090, "", "", "", false},
        {"server 1.2.3", "1.2.3", 4090, "", "", "", false},
        {"server 1.2.3.4.5", "1.2.3.4.5", 4090, "", "", "", false},
        {"server 256.0.0.1", "256.0.0.1", 4090, "", "", "", false},
        {"server 1..2.3", "1..2.3", 4090, "", "", "", false},
        {"server 1.2.3.4 and a space", "1.2.3.4 ", 4090, "", "", "", false},
        {"server with a full-width digit", "\xef\xbc\x90.1.2.3", 4090, "", "", "", false},
        {"server not IPv6", "1:2:3", 4090, "", "", "", false},
        {"port 0", "h", 0, "", "", "", false},
        {"port 65536", "h", 65536, "", "", "", false},
        {"port -1", "h", -1, "", "", "", false},
        {"fingerprint short", "h", 1, fp.substr(0, 44), "", "", false},
        {"fingerprint not hex", "h", 1, "0G" + fp.substr(2), "", "", false},
        {"fingerprint without colons", "h", 1, "0A1B2C3D4E5F60718293A4B5C6D7E8F9", "", "", false},
        {"fingerprint with line break", "h", 1, fp.substr(0, 46) + "\n", "", "", false},
        {"username too long", "h", 1, "", std::string(128, 'u'), "", false},
        {"username with NUL", "h", 1, "", std::string("a\0b", 3), "", false},
        {"username with line break", "h", 1, "", "a\nb", "", false},
        {"password too long", "h", 1, "", "", std::string(256, 'p'), false},
        {"password with NUL", "h", 1, "", "", std::string("a\0b", 3), false},
        {"password with carriage return", "h", 1, "", "", "a\rb", false},
        {"password not UTF-8", "h", 1, "", "", "a\xC3(", false},
        {"password overlong UTF-8", "h", 1, "", "", "\xC0\xAF", false},
        {"password cut UTF-8", "h", 1, "", "", "ab\xE2\x82", false},
    };
    // Only whether a reason comes back is checked, not its wording.
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SaveActiveArgs a;
        a.server = c.server;
        a.port = c.port;
        a.fingerprint = c.fingerprint;
        a.username = c.username;
        a.password = c.password;
        EXPECT_EQ(checkSaveActive(a) == nullptr, c.ok);
    }
}

// A whole message is followed by a header announcing 5 bytes with only one byte after it. Closing
// the write end then makes the second read hit end of input inside a message.
TEST(AdminProtocol, ReadsMessagesOffADescriptor) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    utils::UniqueFd r(p[0]);
    utils::UniqueFd w(p[1]);
    ASSERT_TRUE(writeAll(w.get(), kSaveActiveMessage));
    const Bytes partial = {0, 0, 0, 5, 0x04};
    ASSERT_TRUE(writeAll(w.get(), partial));
    w.reset();
    crypto::SecretBytes body;
    // No clock is passed, so the read has no time bound.
    ASSERT_EQ(readMessage(r.get(), body), ReadResult::kMessage);
    EXPECT_EQ(Bytes(body.begin(), body.end()), Bytes(kSaveActiveMessage.begin() + 4, kSaveActiveMessage.end()));
    // The cut message reads as kBroken and leaves the body empty, not holding the earlier message.
    EXPECT_EQ(readMessage(r.get(), body), ReadResult::kBroken);
    EXPECT_TRUE(body.empty());

    ASSERT_EQ(pipe(p), 0);
    // Assigning the new descriptor closes the previous read end.
    r = utils::UniqueFd(p[0]);
    // The temporary closes the write end at once, so the reader sees end of input before any byte,
    // which is kClosed.
    utils::UniqueFd(p[1]).reset();
    EXPECT_EQ(readMessage(r.get(), body), ReadResult::kClosed);
}

}  // namespace
}  // namespace vantrel::tvxadm
