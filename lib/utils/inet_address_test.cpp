#include "utils/inet_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include "utils/error_text.h"

namespace vantrel::utils {
namespace {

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
        EXPECT_EQ(a.getHostName(), c.host);  // the given text is the known name
    }
}

TEST(Inet4Address, GroupsAbove255AreNoDottedQuad) {
    // Taken for a dotted quad, inet_addr would give 255.255.255.255.
    for (const char* host : {"256.1.1.1", "1.1.1.256", "1.2.3", "1.2.3.4.5", "1..2.3"}) {
        SCOPED_TRACE(host);
        try {
            EXPECT_NE(Inet4Address::resolve(host).getAddress(), 0xFFFFFFFFu);
        } catch (const CantResolveException&) {}
    }
}

TEST(Inet4Address, DottedQuadsAreStrictDecimal) {
    // inet_addr reads a leading zero as octal: "010" would be 8, and "09"
    // would make the whole text 255.255.255.255.
    struct Case {
        const char* host;
        bool refused;
        uint32_t address;
    };
    const Case kCases[] = {
        {"09.0.0.1", true, 0},           {"010.0.0.1", true, 0}, {"127.0.0.01", true, 0},
        {"1.2.3.08", true, 0},           {"00.0.0.0", true, 0},  {"192.168.001.1", true, 0},
        {"10.0.0.1", false, 0x0A000001}, {"0.0.0.0", false, 0},  {"100.200.10.9", false, 0x64C80A09},
        {"1.0.0.0", false, 0x01000000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.host);
        if (!c.refused) {
            EXPECT_EQ(Inet4Address::resolve(c.host).getAddress(), c.address);
            continue;
        }
        try {
            const uint32_t got = Inet4Address::resolve(c.host).getAddress();
            ADD_FAILURE() << "resolved to " << Inet4Address(got);
        } catch (const CantResolveException& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("Cant resolve host: ") + c.host + " (error " + std::to_string(EAI_NONAME) + ")");
            EXPECT_EQ(socketError(), EAI_NONAME);
        }
    }
    EXPECT_THROW(InetSocketAddress("smtp://010.0.0.1:25"), CantResolveException);
}

TEST(Inet4Address, PrintsDottedDecimal) {
    EXPECT_EQ(Inet4Address(0x7F000001).toString(), "127.0.0.1");
    EXPECT_EQ(Inet4Address(0xC0A80AFE).toString(), "192.168.10.254");
}

TEST(Inet4Address, FailedLookupNamesHostAndError) {
    // A malformed name fails inside the resolver, without a DNS query.
    try {
        Inet4Address::resolve("bad..host");
        FAIL() << "no exception";
    } catch (const CantResolveException& e) {
        EXPECT_EQ(std::string(e.what()), "Cant resolve host: bad..host (error " + std::to_string(socketError()) + ")");
        EXPECT_LT(socketError(), 0);  // an EAI_* code
    }
}

TEST(Inet4Address, HostNameOfZeroNeedsNoLookup) {
    Inet4Address zero;
    EXPECT_EQ(zero.getHostName(), "0.0.0.0");
    EXPECT_EQ(zero.getHostName(), "0.0.0.0");
    Inet4Address loop(0x7F000001);
    EXPECT_FALSE(loop.getHostName().empty());  // from /etc/hosts
}

TEST(InetSocketAddress, FromUrl) {
    InetSocketAddress a("syslog://127.0.0.1:514");
    EXPECT_EQ(a.getAddress().getAddress(), 0x7F000001u);
    EXPECT_EQ(a.getPort(), 514u);
    const sockaddr_in& sa = a.getSockAddr();
    EXPECT_EQ(sa.sin_family, AF_INET);
    EXPECT_EQ(ntohs(sa.sin_port), 514);
    EXPECT_EQ(ntohl(sa.sin_addr.s_addr), 0x7F000001u);

    EXPECT_THROW(InetSocketAddress("smtp://bad..host:25"), CantResolveException);

    a.reset();
    EXPECT_EQ(a.getPort(), 0u);
    EXPECT_EQ(a.getSockAddr().sin_addr.s_addr, 0u);
    EXPECT_EQ(InetSocketAddress(Inet4Address(1), 70000).getPort(), 0u);
}

}  // namespace
}  // namespace vantrel::utils
