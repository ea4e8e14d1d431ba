#include "utils/url.h"

#include <gtest/gtest.h>

namespace vantrel::utils {
namespace {

TEST(Url, SplitsParts) {
    struct Case {
        const char* name;
        const char* text;
        const char* scheme;
        const char* user;
        const char* password;
        const char* host;
        const char* port;
        uint32_t portNumber;
        const char* path;
        const char* directory;
        const char* fileName;
        const char* query;
        const char* fragment;
    };
    const Case kCases[] = {
        {"file", "file:///C:/logs/debug.log", "file", "", "", "", "", 0, "/C:/logs/debug.log", "/C:/logs/", "debug.log",
         "", ""},
        {"syslog with user", "syslog://admin:pw@loghost:514", "syslog", "admin", "pw", "loghost", "514", 514, "", "",
         "", "", ""},
        {"no scheme", "loghost:514", "", "", "", "loghost", "514", 514, "", "", "", "", ""},
        {"password with colon", "smtp://u:p:q@mail:25/", "smtp", "u", "p:q", "mail", "25", 25, "/", "/", "", "", ""},
        {"query and fragment", "http://h/a/b.txt?x=1#f", "http", "", "", "h", "", 0, "/a/b.txt?x=1#f", "/a/", "b.txt",
         "x=1", "f"},
        {"fragment only", "http://h/a/b#c#d", "http", "", "", "h", "", 0, "/a/b#c#d", "/a/", "b#c", "", "d"},
        {"user without password", "radius://nas@10.0.0.1", "radius", "nas", "", "10.0.0.1", "", 0, "", "", "", "", ""},
        {"service name port", "smtp://mail:smtp", "smtp", "", "", "mail", "smtp", 25, "", "", "", "", ""},
        {"bare path", "/var/log/x.log", "", "", "", "", "", 0, "/var/log/x.log", "/var/log/", "x.log", "", ""},
        {"at sign in path", "http://h/a@b", "http", "", "", "h", "", 0, "/a@b", "/", "a@b", "", ""},
        {"empty", "", "", "", "", "", "", 0, "", "", "", "", ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Url url(c.text);
        EXPECT_EQ(url.getScheme(), c.scheme);
        EXPECT_EQ(url.getUser(), c.user);
        EXPECT_EQ(url.hasUser(), *c.user != '\0');
        EXPECT_EQ(url.getPassword(), c.password);
        EXPECT_EQ(url.getHost(), c.host);
        EXPECT_EQ(url.getPort(), c.port);
        EXPECT_EQ(url.getPortNumber(), c.portNumber);
        EXPECT_EQ(url.getPath(), c.path);
        EXPECT_EQ(url.getDirectory(), c.directory);
        EXPECT_EQ(url.getFileName(), c.fileName);
        EXPECT_EQ(url.getQuery(), c.query);
        EXPECT_EQ(url.getFragment(), c.fragment);
        EXPECT_EQ(url.toString(), c.text);
    }
}

TEST(Url, RefusesBadPorts) {
    // Unknown service names and numbers that would wrap in 16 bits.
    for (const char* text : {"udp://h:nosuchservice-x", "udp://h:65536", "udp://h:99999999999999999999"}) {
        SCOPED_TRACE(text);
        Url url(text);
        EXPECT_EQ(url.getPortNumber(), 0u);
        EXPECT_EQ(url.getPort(), "");
        EXPECT_FALSE(url.resolve(false));
        EXPECT_EQ(url.toString(), "");
        EXPECT_FALSE(url.isValid());
    }
    Url url("udp://h:65535");
    EXPECT_EQ(url.getPortNumber(), 65535u);
}

TEST(Url, Predicates) {
    struct Case {
        const char* text;
        bool localFile;
        bool valid;
        bool portNumeric;
    };
    const Case kCases[] = {
        {"file:///x", true, true, true},       {"FILE:///x", false, true, true},      {"/x/y", true, true, true},
        {"syslog://h:514", false, true, true}, {"smtp://h:smtp", false, true, false}, {"", true, false, true},
        {"file://host/x", false, true, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.text);
        const Url url(c.text);
        EXPECT_EQ(url.isLocalFile(), c.localFile);
        EXPECT_EQ(url.isValid(), c.valid);
        EXPECT_EQ(url.isPortNumeric(), c.portNumeric);
    }
}

TEST(Url, ChangedPartsRebuildTheTextAndResolveAgain) {
    Url url("syslog://127.0.0.1:514/p");
    ASSERT_TRUE(url.resolve(false));
    EXPECT_EQ(url.getAddress().getAddress(), 0x7F000001u);

    url.setHost("10.1.2.3");
    url.setUser("me");
    url.setPassword("secret");
    EXPECT_EQ(url.toString(), "syslog://me:secret@10.1.2.3:514/p");
    ASSERT_TRUE(url.resolve(false));
    EXPECT_EQ(url.getAddress().getAddress(), 0x0A010203u);

    EXPECT_TRUE(url.setPort("1813"));
    EXPECT_EQ(url.toString(), "syslog://me:secret@10.1.2.3:1813/p");

    Url bare("h");
    bare.setHost("x");
    EXPECT_EQ(bare.toString(), "://x");
}

TEST(Url, ResolveFailure) {
    // A malformed name fails inside the resolver, without a DNS query.
    Url quiet("syslog://bad..host:514");
    EXPECT_FALSE(quiet.resolve(false));
    EXPECT_EQ(quiet.getHost(), "");
    EXPECT_EQ(quiet.toString(), "");

    Url loud("syslog://bad..host:514");
    EXPECT_THROW(loud.resolve(true), CantResolveException);

    Url local("file:///tmp/x.log");
    EXPECT_TRUE(local.resolve(true));
    EXPECT_EQ(local.getAddress().getAddress(), 0u);
}

TEST(Url, CopyAndAssign) {
    Url source("http://u:p@127.0.0.1:80/d/f?q#r");
    ASSERT_TRUE(source.resolve(false));

    const Url copy(source);  // address not copied
    EXPECT_EQ(copy.getAddress().getAddress(), 0u);
    EXPECT_EQ(copy.toString(), "http://u:p@127.0.0.1:80/d/f?q#r");
    EXPECT_EQ(copy.getFileName(), "f");
    EXPECT_EQ(copy.getQuery(), "q");
    EXPECT_EQ(copy.getFragment(), "r");

    Url assigned;
    assigned = source;  // address copied
    EXPECT_EQ(assigned.getAddress().getAddress(), 0x7F000001u);
    EXPECT_EQ(assigned.getPortNumber(), 80u);

    Url empty;
    EXPECT_FALSE(empty.isValid());
    EXPECT_EQ(empty.toString(), "");
}

TEST(Url, ClearEmptiesEverything) {
    Url url("smtp://u:p@127.0.0.1:25/x");
    ASSERT_TRUE(url.resolve(false));
    url.clear();
    EXPECT_EQ(url.getHost(), "");
    EXPECT_EQ(url.getPortNumber(), 0u);
    EXPECT_EQ(url.getAddress().getAddress(), 0u);
    EXPECT_EQ(url.toString(), "");
}

}  // namespace
}  // namespace vantrel::utils
