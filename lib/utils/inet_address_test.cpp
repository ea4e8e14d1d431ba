/*
 * Checks the IPv4 text rules and lookups of Inet4Address and InetSocketAddress against fixed
 * tables, with each text run through parseDottedQuad, hostText and resolve, which must agree with
 * one another. Texts the rules refuse must fail with EAI_NONAME and leave that code as the socket
 * error. The only reverse lookup is of the loopback address.
 */
#include "utils/inet_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <optional>
#include <string>
#include <string_view>

#include "utils/error_text.h"

namespace vantrel::utils {
namespace {

// Each text here is a dotted quad, "0", "", or "localhost" in any case, so resolve() returns
// without asking the resolver.
TEST(Inet4Address, ResolvesWithoutLookup) {
    struct Case {
        const char* host;
        uint32_t address;
    };
    const Case kCases[] = {
        {"127.0.0.1", 0x7F000001},
        {"10.20.30.40", 0x0A141E28},
        {"255.255.255.0", 0xFFFFFF00},
        {"LocalHost", 0x7F000001},
        {"localhost", 0x7F000001},
        {"0", 0},
        {"", 0},
        {"0.0.0.0", 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.host);
        Inet4Address a = Inet4Address::resolve(c.host);
        EXPECT_EQ(a.getAddress(), c.address);
        // resolve() keeps the text as given, so "LocalHost" keeps its case and "" stays empty
        // rather than becoming the dotted form.
        EXPECT_EQ(a.getHostName(), c.host);  // the given text is the known name
    }
}

// Address text as users, files and the fuzzers write it. Only four decimal
// parts without leading zeros are an address; what inet_aton (and so
// getaddrinfo) would read as a number in other forms is no name either and
// is refused without a lookup.
TEST(Inet4Address, OneStrictReaderOfDottedQuads) {
    using std::literals::string_view_literals::operator""sv;
    struct Case {
        std::string_view text;
        std::optional<uint32_t> address;  // parseDottedQuad
        HostText kind;
    };
    const Case kCases[] = {
        {"1.2.3.4", 0x01020304, HostText::kAddress},
        {"0.0.0.0", 0, HostText::kAddress},
        {"255.255.255.255", 0xFFFFFFFF, HostText::kAddress},
        {"10.0.0.1", 0x0A000001, HostText::kAddress},
        {"100.200.10.9", 0x64C80A09, HostText::kAddress},
        // Leading zeros: octal to inet_aton, so ambiguous.
        {"010.0.0.1", std::nullopt, HostText::kInvalid},
        {"09.0.0.1", std::nullopt, HostText::kInvalid},
        {"127.0.0.01", std::nullopt, HostText::kInvalid},
        {"00.0.0.0", std::nullopt, HostText::kInvalid},
        {"192.168.001.1", std::nullopt, HostText::kInvalid},
        // inet_aton's other forms.
        {"010.0.1", std::nullopt, HostText::kInvalid},
        {"0x0a.0.0.1", std::nullopt, HostText::kInvalid},
        {"0X0A.0.0.1", std::nullopt, HostText::kInvalid},
        {"1.2.3.0x4", std::nullopt, HostText::kInvalid},
        {"0x7f000001", std::nullopt, HostText::kInvalid},
        {"0xa.0xb", std::nullopt, HostText::kInvalid},
        {"2130706433", std::nullopt, HostText::kInvalid},
        {"017700000001", std::nullopt, HostText::kInvalid},
        {"1.2.3", std::nullopt, HostText::kInvalid},
        {"1.2", std::nullopt, HostText::kInvalid},
        {"1", std::nullopt, HostText::kInvalid},
        {"1.2.3.4.5", std::nullopt, HostText::kInvalid},
        {"256.0.0.1", std::nullopt, HostText::kInvalid},
        {"1.1.1.256", std::nullopt, HostText::kInvalid},
        {"1234.1.1.1", std::nullopt, HostText::kInvalid},
        {"1..2.3", std::nullopt, HostText::kInvalid},
        {"1.2.3.4.", std::nullopt, HostText::kInvalid},
        {".1.2.3.4", std::nullopt, HostText::kInvalid},
        // Anything around or inside it.
        {" 1.2.3.4", std::nullopt, HostText::kInvalid},
        {"1.2.3.4 ", std::nullopt, HostText::kInvalid},
        {"1.2.3.4\n", std::nullopt, HostText::kInvalid},
        {"1.2.3.4\t", std::nullopt, HostText::kInvalid},
        {"1.2.3.4\0x"sv, std::nullopt, HostText::kInvalid},
        {"1.2.3.4\0"sv, std::nullopt, HostText::kInvalid},
        {"+1.2.3.4", std::nullopt, HostText::kInvalid},
        {"-1.2.3.4", std::nullopt, HostText::kInvalid},
        {"1.2.3.-4", std::nullopt, HostText::kInvalid},
        {"1.2.3.4/24", std::nullopt, HostText::kInvalid},
        {"1.2.3.4:80", std::nullopt, HostText::kInvalid},
        {"1e1.0.0.1", std::nullopt, HostText::kInvalid},
        {"\xef\xbc\x90.1.2.3", std::nullopt, HostText::kInvalid},  // a full-width zero
        {"\xd9\xa1.2.3.4", std::nullopt, HostText::kInvalid},      // an Arabic-Indic one
        {"", std::nullopt, HostText::kInvalid},
        // Names.
        {"vpn.example.com", std::nullopt, HostText::kName},
        {"vpn.example.com.", std::nullopt, HostText::kName},
        {"VPN-1.Example.COM", std::nullopt, HostText::kName},
        {"host_1", std::nullopt, HostText::kName},
        {"1.2.3.4.example", std::nullopt, HostText::kName},
        {"0xvpn", std::nullopt, HostText::kName},
        {"1a", std::nullopt, HostText::kName},
        {"bad..host", std::nullopt, HostText::kInvalid},
        {"-vpn.example", std::nullopt, HostText::kInvalid},
        {"vpn-.example", std::nullopt, HostText::kInvalid},
        {"vpn.example.com..", std::nullopt, HostText::kInvalid},
        {"vpn example", std::nullopt, HostText::kInvalid},
        {"vpn\xc3\xa9.example", std::nullopt, HostText::kInvalid},
    };
    for (const Case& c : kCases) {
        // PrintToString escapes the NUL, newline and tab cases, which would otherwise be invisible
        // or cut short in the trace.
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        EXPECT_EQ(parseDottedQuad(c.text), c.address);
        EXPECT_EQ(hostText(c.text), c.kind);
        // Addresses must resolve to what parseDottedQuad read; the empty text is left out of the
        // refusal check because resolve() maps "" to 0.
        if (c.kind == HostText::kAddress) {
            EXPECT_EQ(Inet4Address::resolve(c.text).getAddress(), *c.address);
        } else if (c.kind == HostText::kInvalid && !c.text.empty()) {
            // Refused before any lookup.
            try {
                // Reaching the next line means an invalid text was accepted; printing the address
                // shows what it was read as.
                const uint32_t got = Inet4Address::resolve(c.text).getAddress();
                ADD_FAILURE() << "resolved to " << Inet4Address(got);
            } catch (const CantResolveException& e) {
                // The message names the refused text and the EAI_NONAME code, and the same code
                // must be left as the socket error.
                const std::string expected =
                    "Cant resolve host: " + std::string(c.text) + " (error " + std::to_string(EAI_NONAME) + ")";
                EXPECT_STREQ(e.what(), expected.c_str());
                EXPECT_EQ(socketError(), EAI_NONAME);
            }
        }
    }
    // Longest name and label.
    const std::string label(63, 'a');
    // Three labels of 63 and one of 61, plus three dots, come to 253 characters, the upper bound;
    // one more "b" makes 254 and is refused.
    const std::string longest = label + "." + label + "." + label + "." + std::string(61, 'b');
    EXPECT_EQ(hostText(longest), HostText::kName);
    EXPECT_EQ(hostText(longest + "b"), HostText::kInvalid);
    // A 64-character label breaks the 63 limit although the whole name is short.
    EXPECT_EQ(hostText(label + "a.example"), HostText::kInvalid);
    // The URL constructor uses the same rules, so an octal or hex host in a URL throws instead of
    // reaching a lookup.
    EXPECT_THROW(InetSocketAddress("smtp://010.0.0.1:25"), CantResolveException);
    EXPECT_THROW(InetSocketAddress("smtp://0x0a.0.0.1:25"), CantResolveException);
}

TEST(Inet4Address, PrintsDottedDecimal) {
    // 0xC0A80AFE splits into 0xC0, 0xA8, 0x0A, 0xFE, printed as 192.168.10.254.
    EXPECT_EQ(Inet4Address(0x7F000001).toString(), "127.0.0.1");
    EXPECT_EQ(Inet4Address(0xC0A80AFE).toString(), "192.168.10.254");
}

TEST(Inet4Address, FailedLookupNamesHostAndError) {
    // A malformed name fails inside the resolver, without a DNS query.
    try {
        Inet4Address::resolve("bad..host");
        FAIL() << "no exception";
    } catch (const CantResolveException& e) {
        // The expected text is built from the socket error after the throw, so the code in the
        // message and the one left behind must match.
        EXPECT_EQ(std::string(e.what()), "Cant resolve host: bad..host (error " + std::to_string(socketError()) + ")");
        EXPECT_LT(socketError(), 0);  // an EAI_* code
    }
}

// Address 0 is named without a lookup; the second call checks that the same text comes back once
// the name is kept.
TEST(Inet4Address, HostNameOfZeroNeedsNoLookup) {
    Inet4Address zero;
    EXPECT_EQ(zero.getHostName(), "0.0.0.0");
    EXPECT_EQ(zero.getHostName(), "0.0.0.0");
    // Loopback needs a real reverse lookup, which only has to yield some non-empty name.
    Inet4Address loop(0x7F000001);
    EXPECT_FALSE(loop.getHostName().empty());  // from /etc/hosts
}

TEST(InetSocketAddress, FromUrl) {
    InetSocketAddress a("syslog://127.0.0.1:514");
    EXPECT_EQ(a.getAddress().getAddress(), 0x7F000001u);
    EXPECT_EQ(a.getPort(), 514u);
    // getSockAddr() holds network byte order, so port and address are compared after ntohs and
    // ntohl.
    const sockaddr_in& sa = a.getSockAddr();
    EXPECT_EQ(sa.sin_family, AF_INET);
    EXPECT_EQ(ntohs(sa.sin_port), 514);
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), 0x7F000001u);

    EXPECT_THROW(InetSocketAddress("smtp://bad..host:25"), CantResolveException);

    // After reset() the socket address is built anew from address 0 and port 0.
    a.reset();
    EXPECT_EQ(a.getPort(), 0u);
    EXPECT_EQ(a.getSockAddr().sin_addr.s_addr, 0u);
    // 70000 exceeds 65535, so the constructor stores port 0.
    EXPECT_EQ(InetSocketAddress(Inet4Address(1), 70000).getPort(), 0u);
}

}  // namespace
}  // namespace vantrel::utils
