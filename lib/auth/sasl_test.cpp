/*
 * Tests the mechanism registry and the four built-in SASL clients. The registry tests check
 * case-insensitive lookup and an empty result for unknown names. They also check that a client
 * made by SaslManClient keeps logging through the callback after the manager is gone. The client
 * tests feed base64 challenges into step and decode the base64 responses. The DIGEST-MD5 tests
 * inject a fixed client nonce so their responses can be reproduced, except one that checks the
 * default random source, and the parser tests fix how directives are split, trimmed and escaped.
 */
#include "auth/sasl.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "auth/base64.h"
#include "auth/sasl_clients.h"
#include "auth/testing/recording_callback.h"

namespace vantrel::auth {
namespace {

using testing::RecordingCallback;

TEST(SaslMan, NamesIgnoreCaseAndUnknownGivesNothing) {
    SaslMan man;
    const AuthParamClient param("bob", "", "pw");
    for (const char* name : {"login", "LOGIN", "Login"}) {
        SCOPED_TRACE(name);
        auto client = man.create(name, param);
        ASSERT_NE(dynamic_cast<LoginClient*>(client.get()), nullptr);
    }
    // An unregistered name gives a null pointer rather than an exception.
    EXPECT_EQ(man.create("GSSAPI", param), nullptr);
    EXPECT_NE(dynamic_cast<PlainClient*>(man.create("plain", param).get()), nullptr);
    EXPECT_NE(dynamic_cast<CramMD5Client*>(man.create("cram-md5", param).get()), nullptr);
    EXPECT_NE(dynamic_cast<DigestMD5Client*>(man.create("Digest-MD5", param).get()), nullptr);
}

TEST(SaslMan, ClientLogsThroughTheCallbackAfterTheManagerIsGone) {
    auto callback = std::make_shared<RecordingCallback>();
    std::shared_ptr<Sasl> client;
    {
        // The manager is destroyed at the closing brace, but the client still holds the callback
        // through its own shared_ptr.
        SaslManClient man(callback);
        client = man.create("PLAIN", AuthParamClient("bob", "", "pw"));
    }
    EXPECT_FALSE(client->delegateCredentials("anything"));
    // The recorded line carries level 1 and the mechanism's name in front of the message.
    EXPECT_EQ(callback->lines, std::vector<std::string>{"1 PLAIN: Can't delegate credentials."});
}

TEST(SaslClient, APlainRecordGivesEmptyTexts) {
    // A base AuthParam is not an AuthParamClient, so none of the fields are copied.
    PlainClient client{AuthParam()};
    const AuthParamClient& p = client.params();
    EXPECT_TRUE(p.user.empty() && p.host.empty() && p.password.empty() && p.service.empty() && p.serviceHost.empty() &&
                p.serviceRealm.empty());
}

TEST(PlainClient, OneResponseForAnyChallenge) {
    PlainClient client(AuthParamClient("bob", "", "pw"));
    std::string text;
    EXPECT_EQ(client.step(text), kStepContinue);
    // The explicit length of 7 keeps the embedded NULs in the expected bytes.
    EXPECT_EQ(base64Decode(text), std::string("\0bob\0pw", 7));
    text = "abc";
    // The second step is refused whatever the text.
    EXPECT_EQ(client.step(text), kStepRefused);
}

TEST(LoginClient, AnswersTheTwoStandardPrompts) {
    LoginClient client(AuthParamClient("bob", "", "secret"));
    // Prompts are compared as base64 text, and the answer is the base64 of the user name bob.
    std::string text = "VXNlcm5hbWU6";
    EXPECT_EQ(client.step(text), kStepContinue);
    EXPECT_EQ(text, "Ym9i");
    text = "UGFzc3dvcmQ6";
    EXPECT_EQ(client.step(text), kStepContinue);
    EXPECT_EQ(text, base64Encode("secret"));
    // A third prompt is refused even when it repeats the password prompt.
    text = "UGFzc3dvcmQ6";
    EXPECT_EQ(client.step(text), kStepRefused);

    LoginClient other(AuthParamClient("bob", "", "secret"));
    // The comparison is exact, so any other base64 text on the first step is refused.
    text = "dXNlcm5hbWU6";  // lower-case u
    EXPECT_EQ(other.step(text), kStepRefused);
}

TEST(CramMD5Client, Rfc2195Example) {
    CramMD5Client client(AuthParamClient("tim", "", "tanstaaftanstaaf"));
    std::string text = base64Encode("<1896.697170952@postoffice.reston.mci.net>");
    EXPECT_EQ(client.step(text), kStepContinue);
    EXPECT_EQ(text, "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw");
    EXPECT_EQ(base64Decode(text), "tim b913a602c7eda7a495b4e6e7334d3890");
    // The counter is now 1, so a second challenge is refused.
    EXPECT_EQ(client.step(text), kStepRefused);
}

TEST(HmacMd5Hex, Rfc2104Vector) {
    EXPECT_EQ(hmacMd5Hex("Jefe", "what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738");
}

AuthParamClient rfc2831Param() {
    AuthParamClient p("chris", "elwood.innosoft.com", "secret");
    p.service = "imap";
    return p;
}

TEST(DigestMD5Client, Rfc2831Example) {
    // A fixed client nonce makes the response the same on every run.
    DigestMD5Client client(rfc2831Param(), [] { return std::string("OA6MHXh6VqTrRk"); });
    std::string text = base64Encode(
        "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,charset=utf-8");
    ASSERT_EQ(client.step(text), kStepContinue);
    EXPECT_EQ(base64Decode(text),
              "username=\"chris\",realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\","
              "digest-uri=\"imap/elwood.innosoft.com\",qop=auth,nc=00000001,cnonce=\"OA6MHXh6VqTrRk\","
              "response=\"d388dad90d4bbd760a152321f2143af7\"");
    // The expected rspauth was computed in the first step; a match continues with an empty text,
    // and any later step is refused.
    text = base64Encode("rspauth=ea40f60335c427b5527b84dbabcdfffd");
    EXPECT_EQ(client.step(text), kStepContinue);
    EXPECT_EQ(text, "");
    text = base64Encode("rspauth=ea40f60335c427b5527b84dbabcdfffd");
    EXPECT_EQ(client.step(text), kStepRefused) << "one authentication only";
}

TEST(DigestMD5Client, ChallengeChecks) {
    struct Case {
        const char* name;
        const char* challenge;
        int result;
    };
    // Each case uses a fresh client; every accepted challenge must still be answered with qop=auth
    // alone.
    constexpr Case kCases[] = {
        {"auth among others", "nonce=\"n\",qop=\"auth,auth-int\",algorithm=md5-sess", kStepContinue},
        {"upper case with space", "nonce=\"n\",qop=\"auth\",algorithm=\"MD5-SESS \"", kStepContinue},
        {"auth-int only", "nonce=\"n\",qop=\"auth-int\",algorithm=md5-sess", kStepRefused},
        {"no algorithm", "nonce=\"n\",qop=\"auth\"", kStepRefused},
        {"unparsable", "nonce", kStepRefused},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        DigestMD5Client client(rfc2831Param(), [] { return std::string("cn"); });
        std::string text = base64Encode(c.challenge);
        EXPECT_EQ(client.step(text), c.result);
        if (c.result == kStepContinue) {
            EXPECT_NE(base64Decode(text).find(",qop=auth,"), std::string::npos);
        }
    }
}

TEST(DigestMD5Client, WrongRspauthIsRefused) {
    DigestMD5Client client(rfc2831Param(), [] { return std::string("OA6MHXh6VqTrRk"); });
    std::string text = base64Encode("nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess");
    ASSERT_EQ(client.step(text), kStepContinue);
    // A value that differs from the one computed in the first step is refused.
    text = base64Encode("rspauth=00000000000000000000000000000000");
    EXPECT_EQ(client.step(text), kStepRefused);
}

TEST(DigestMD5Client, ValuesCannotAddDirectives) {
    // The user name and the realm try to close their quotes and add directives; the reply must
    // still parse into exactly eight directives.
    AuthParamClient p("eve\",qop=auth-conf,x=\"", "host", "pw");
    p.service = "smtp";
    DigestMD5Client client(p, [] { return std::string("cn"); });
    // The unquoted realm holds a bare quote, which echoed escapes, while the nonce's own escape
    // passes through unchanged.
    std::string text = base64Encode("realm=evil\"r,nonce=\"a\\\"b\",qop=auth,algorithm=md5-sess");
    ASSERT_EQ(client.step(text), kStepContinue);
    std::map<std::string, std::string> sent;
    ASSERT_TRUE(DigestMD5Client::parseDirectives(base64Decode(text), sent));
    EXPECT_EQ(sent.size(), 8u) << base64Decode(text);
    EXPECT_EQ(sent["username"], "eve\\\",qop=auth-conf,x=\\\"");
    EXPECT_EQ(sent["realm"], "evil\\\"r");
    EXPECT_EQ(sent["nonce"], "a\\\"b") << "the server's escape is kept as it came";
    EXPECT_EQ(sent["qop"], "auth");
}

TEST(DigestMD5Client, ClientNonceIsRandom) {
    std::string first, second;
    // Two clients use the default source; 16 random bytes in hex give 32 characters, and the two
    // nonces must differ.
    for (std::string* out : {&first, &second}) {
        DigestMD5Client client(rfc2831Param());
        std::string text = base64Encode("nonce=\"n\",qop=\"auth\",algorithm=md5-sess");
        ASSERT_EQ(client.step(text), kStepContinue);
        std::map<std::string, std::string> sent;
        ASSERT_TRUE(DigestMD5Client::parseDirectives(base64Decode(text), sent));
        *out = sent["cnonce"];
    }
    EXPECT_EQ(first.size(), 32u);
    EXPECT_NE(first, second);
}

TEST(DigestMD5Client, DirectiveParser) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        std::map<std::string, std::string> want;
    };
    // Only successful parses are compared with want, so the failing cases check just the return
    // value.
    const Case kCases[] = {
        {"escaped quote stays", "a=\"x\\\"y\",b=2", true, {{"a", "x\\\"y"}, {"b", "2"}}},
        {"text after closing quote", "a=\"x\"y,b=2", false, {}},
        {"trailing comma", "a=1,", true, {{"a", "1"}}},
        {"empty", "", false, {}},
        {"unterminated", "a=\"x", false, {}},
        {"trimmed, last wins", " a = 1 ,a=2", true, {{"a", "2"}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> got;
        EXPECT_EQ(DigestMD5Client::parseDirectives(c.text, got), c.ok);
        if (c.ok) {
            EXPECT_EQ(got, c.want);
        }
    }
}

}  // namespace
}  // namespace vantrel::auth
