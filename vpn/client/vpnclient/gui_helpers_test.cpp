/*
 * Checks the helpers' results against expectations written out by hand: the split of the server
 * field, the display text, each tunnel code's English text, the break opportunities, the state
 * texts and the validator's three states. The code table here is copied by hand, so a changed text
 * or code in gui_helpers.cpp fails a test.
 */
#include "client/vpnclient/gui_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace vantrel::vpnclient {
namespace {

TEST(GuiHelpersTest, ServerFieldSplitsIntoHostAndPort) {
    struct Case {
        const char* text;
        const char* host;
        int port;
    };
    // "a:b:443" and "h:-1" do not have the host[:digits] form, so the whole text is the host and
    // the port is the default. "h:00000" has the form, but its value 0 is refused.
    constexpr Case kCases[] = {
        {"vpn.example.com", "vpn.example.com", 4090},
        {"vpn.example.com:443", "vpn.example.com", 443},
        {"vpn.example.com:", "vpn.example.com", 4090},
        {"h:1", "h", 1},
        {"h:65535", "h", 65535},
        {"h:0", "h", kRefusedPort},
        {"h:00000", "h", kRefusedPort},
        {"h:65536", "h", kRefusedPort},  // not wrapped to 0
        {"h:70000", "h", kRefusedPort},  // not wrapped to 4464
        {"h:99999", "h", kRefusedPort},
        {"h:123456", "h:123456", 4090},  // more than five digits: no form
        {"a:b:443", "a:b:443", 4090},
        {"h:44x", "h:44x", 4090},
        {"h:-1", "h:-1", 4090},
        {"", "", 4090},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hostPart(c.text), c.host);
        EXPECT_EQ(portPart(c.text), c.port);
    }
}

TEST(GuiHelpersTest, DisplayTextLeavesOutTheDefaultPort) {
    EXPECT_EQ(hostPortText("h", 4090), "h");
    EXPECT_EQ(hostPortText("h", 443), "h:443");
    VpnStatus status;
    std::strcpy(status.server, "vpn.example");
    // 0x01BB is 443; four bytes are written to status.port here, and statusServerText reads the
    // first two.
    const uint8_t port[4] = {0x01, 0xBB, 0, 0};  // 443, network order
    std::memcpy(&status.port, port, 4);
    EXPECT_EQ(statusServerText(status), "vpn.example:443");
    // 0x0FFA is 4090, the default port, so no ":port" is shown.
    const uint8_t defaultPort[4] = {0x0F, 0xFA, 0, 0};  // 4090
    std::memcpy(&status.port, defaultPort, 4);
    EXPECT_EQ(statusServerText(status), "vpn.example");
    // A server text that fills the field without a terminator is not read past it.
    std::memset(status.server, 'a', sizeof status.server);
    // 256 is the size of status.server: all of it is read and nothing beyond it.
    EXPECT_EQ(statusServerText(status).size(), 256);
}

// Written out from the GUI's table, not from the code's.
TEST(GuiHelpersTest, EveryTunnelCodeHasItsText) {
    struct Row {
        int code;
        const char* text;
    };
    constexpr Row kRows[] = {
        {10, "Connection established successfully"},
        {104, "Unable to register VPN connection"},
        {105, "Unable to add route"},
        {106, "Call to VVpnSecretStartSending() failed"},
        {107, "Call to VVpnSecretStopSending() failed"},
        {137, "Protocol version of the VPN client is too low"},
        {138, "Protocol version of the VPN server is too low"},
        {139, "Unable to negotiate VPN protocol version"},
        {140, "Operation aborted"},
        {142, "Connection closed"},
        {144, "The response received is not 'OK'"},
        {145, "Operation timeout"},
        {146, "An unexpected network error. Try to reconnect."},
        {149, "Incorrect length of the message"},
        {152, "Invalid order of the old cipher"},
        {161, "Authentication failed"},
        {165, "The VPN server is not responding"},
        {166, "Connection refused by server"},
        {167, "Unable to establish data tunnel (UDP traffic is probably blocked)"},
        {191, "Unable to resolve server name"},
        {192, "Call to socket() failed"},
        {193, "Unable to connect to VPN server"},
        {194, "The message buffer is too small"},
        {199, "A problem with VPN server's certificate has occurred"},
        {215, "Out of memory"},
        {226, "Connection from your IP address already exists on the VPN server"},
        {255, "Unknown error"},
    };
    // Both counts must be 27 before any text is compared: the static_assert checks this list, and
    // the ASSERT_EQ checks the code's table.
    static_assert(std::size(kRows) == 27);
    ASSERT_EQ(vpnErrorCodeCount(), 27);
    std::set<int> codes;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.code);
        EXPECT_EQ(vpnErrorText(row.code), row.text);
        codes.insert(row.code);
    }
    // With equal counts, this loop and the first one make the two sets of codes the same, not just
    // overlapping.
    for (int i = 0; i < vpnErrorCodeCount(); ++i) EXPECT_TRUE(codes.count(vpnErrorCodeAt(i))) << vpnErrorCodeAt(i);
    // 141 and 200 lie between codes in the table and still get the fallback text.
    for (const int outside : {0, 1, 141, 200, 256, -1}) EXPECT_EQ(vpnErrorText(outside), "Unknown error");
}

// Long runs get break opportunities, at separators and at least every 16
// characters; nothing else changes, and removing them gives the text back.
TEST(GuiHelpersTest, WrappableTextBreaksOnlyLongRuns) {
    const QString zwsp(QChar(0x200B));
    // 150 + 13 = 163 characters without a space, well over the 32 that are left alone.
    const QString longName = QString("a").repeated(150) + ".example.test";  // 163 characters, one run
    struct Case {
        const char* name;
        QString in;
        QString out;
    };
    // "32 characters stay" is 28 + 4 = 32, the longest run left unchanged. "spaces kept" has a
    // 33-character run, the shortest that gets breaks: 16, break, 16, break, 1.
    const Case kCases[] = {
        {"short name", "VPN connection to 'vpn.example.org:4090' has been established successfully.",
         "VPN connection to 'vpn.example.org:4090' has been established successfully."},
        {"32 characters stay", QString("b").repeated(28) + ".org", QString("b").repeated(28) + ".org"},
        {"separators", "'gw-1.very-long-subdomain.example.test:4433'",
         "'gw-" + zwsp + "1." + zwsp + "very-" + zwsp + "long-" + zwsp + "subdomain." + zwsp + "example." + zwsp +
             "test:" + zwsp + "4433'"},
        {"every 16 without one", QString("c").repeated(40),
         QString("c").repeated(16) + zwsp + QString("c").repeated(16) + zwsp + QString("c").repeated(8)},
        {"spaces kept", "x  " + QString("d").repeated(33) + "\n y",
         "x  " + QString("d").repeated(16) + zwsp + QString("d").repeated(16) + zwsp + "d\n y"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wrappableText(c.in), c.out);
    }
    const QString wrapped = wrappableText(longName);
    EXPECT_EQ(QString(wrapped).remove(QChar(0x200B)), longName);
    // The 150 "a" in a row have no separator, so the rule of 16 alone keeps each piece at most 16
    // long.
    for (const QString& piece : wrapped.split(QChar(0x200B))) EXPECT_LE(piece.size(), 16);
    // A character outside the BMP is never split.
    const QString faces = QString::fromUtf8("\U0001F600").repeated(20);
    const QString wrappedFaces = wrappableText(faces);
    EXPECT_EQ(QString(wrappedFaces).remove(QChar(0x200B)), faces);
    for (const QString& piece : wrappedFaces.split(QChar(0x200B))) {
        EXPECT_FALSE(piece.front().isLowSurrogate());
        EXPECT_FALSE(piece.back().isHighSurrogate());
    }
}

// "Unknown error" without a period comes from vpnErrorText for an unknown tunnel code; "Unknown
// error." with a period is stateText's default for an unknown state.
TEST(GuiHelpersTest, StateTexts) {
    struct Case {
        int state;
        int error;
        const char* text;
    };
    constexpr Case kCases[] = {
        {5, 161, "Authentication failed"},
        {6, 165, "The VPN server is not responding"},
        {5, 9999, "Unknown error"},
        {7, 0, "The Vantrel VPN Client Service is not running."},
        {1003, 0, "The Vantrel VPN Client Service is not running."},
        {1002, 0, "Internal error in communication with the Vantrel VPN Client Service."},
        {3, 161, "Unknown error."},
        {1001, 0, "Unknown error."},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(stateText(c.state, c.error), c.text);
    }
    EXPECT_EQ(serviceNotRunningText(), "The Vantrel VPN Client Service is not running.");
    EXPECT_EQ(rtFailText("getStatus"), "RT_Fail from 'getStatus()'");
}

TEST(GuiHelpersTest, ServerFieldValidator) {
    VpnServerValidator validator(nullptr);
    struct Case {
        const char* text;
        QValidator::State state;
    };
    // "" is Acceptable because an empty host skips the host check. Intermediate texts may still be
    // completed, while Invalid ones are refused as they are typed.
    constexpr Case kCases[] = {
        {"", QValidator::Acceptable},
        {"vpn.example.com", QValidator::Acceptable},
        {"vpn.example.com:443", QValidator::Acceptable},
        {"vpn:", QValidator::Acceptable},
        {"vpn:65535", QValidator::Acceptable},
        {"vpn-", QValidator::Intermediate},
        {"-vpn", QValidator::Intermediate},
        {"vpn:0", QValidator::Intermediate},
        {"10.0.0.1:443", QValidator::Acceptable},
        {"010.0.0.1", QValidator::Intermediate},
        {"010.0.1", QValidator::Intermediate},
        {"1.2.3", QValidator::Intermediate},
        {"1.2.3.4.5", QValidator::Intermediate},
        {"256.0.0.1", QValidator::Intermediate},
        {"1..2.3", QValidator::Intermediate},
        {"0x0a.0.0.1", QValidator::Intermediate},
        {"\xef\xbc\x90.1.2.3", QValidator::Invalid},
        {"vpn:65536", QValidator::Invalid},
        {"vpn:99999", QValidator::Invalid},
        {"vpn:123456", QValidator::Invalid},
        {"vp n", QValidator::Invalid},
        {"vpn:1:2", QValidator::Invalid},
        {"vpn_x", QValidator::Invalid},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        QString text = c.text;
        int pos = 0;
        EXPECT_EQ(validator.validate(text, pos), c.state);
    }
    // fixup drops only the characters that break the form, here " ", "_" and "a".
    QString spaced = "vp n.ex_ample:44a3";
    validator.fixup(spaced);
    EXPECT_EQ(spaced, "vpn.example:443");
}

}  // namespace
}  // namespace vantrel::vpnclient
