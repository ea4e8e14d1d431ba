/*
 * Drives SMTPClientStream against a ScriptedSmtpServer built from a greeting and a list of steps,
 * each pairing a command start with the reply to send. After the client is done, the server is
 * joined and its received lines and mismatches are checked. The cases cover a full login and mail,
 * the HELO fallback, refusals that make the stream bad, addresses with line breaks, login result
 * codes, reply parsing and an unreachable server.
 */
#include "utils/smtp_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/base64.h"
#include "utils/smtp_test_server.h"

namespace vantrel::utils {
namespace {

using testing::ScriptedSmtpServer;
using Step = ScriptedSmtpServer::Step;
using Lines = std::vector<std::string>;

// Sets bodyOpen as a deriving stream does after data().
class BodyStream : public SMTPClientStream {
public:
    using SMTPClientStream::SMTPClientStream;
    void openBody() { bodyOpen_ = true; }
};

InetSocketAddress addressOf(const ScriptedSmtpServer& server) { return InetSocketAddress(server.url()); }

// A full session: login answers the two 334 prompts with the user name and the base64 password,
// then one mail goes out, and the destructor sends QUIT.
TEST(SMTPClientStream, AuthLoginAndAMail) {
    ScriptedSmtpServer server("220 mail.test ESMTP",
                              {{"ehlo ", "250-mail.test\r\n250-AUTH LOGIN PLAIN\r\n250-auth=login\r\n250 SIZE 1000"},
                               {"auth login", "334 VXNlcm5hbWU6"},
                               {"Ym9i", "334 UGFzc3dvcmQ6"},
                               {auth::base64Encode("s3cret"), "235 2.7.0 Authentication successful"},
                               {"mail from:<", "250 ok"},
                               {"rcpt to:<", "250 ok"},
                               {"data", "354 go ahead"},
                               {ScriptedSmtpServer::kData, "250 queued"},
                               {"quit", "221 bye"}});
    {
        BodyStream smtp(addressOf(server));
        EXPECT_EQ(smtp.login("bob", "s3cret"), 0);
        // Keywords become lower-case keys and the rest of each EHLO line splits into parameters,
        // so "AUTH LOGIN PLAIN" gives two parameters and "auth=login" gives none.
        EXPECT_EQ(smtp.capabilities(),
                  (std::map<std::string, std::vector<std::string>>{
                      {"auth", {"LOGIN", "PLAIN"}}, {"auth=login", {}}, {"size", {"1000"}}}));
        smtp.mailFrom("vpn@example.org");
        smtp.rcptTo("ops@example.org");
        smtp.data();
        smtp.openBody();
        smtp << "Subject: x\r\n\r\nbody\r\n";
        EXPECT_TRUE(smtp.good());
        // Writing the body reads no reply, so lastCode still holds the 354 from DATA.
        EXPECT_EQ(smtp.lastCode(), 354);
    }  // the destructor quits
    server.join();
    EXPECT_EQ(server.mismatches(), Lines{});
    const Lines got = server.received();
    // Nine lines: EHLO, AUTH LOGIN, the two credentials, MAIL FROM, RCPT TO, DATA, the body and
    // QUIT, which gives the indices 4, 5 and 7 checked below.
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[4], "mail from:<vpn@example.org>");
    EXPECT_EQ(got[5], "rcpt to:<ops@example.org>");
    EXPECT_EQ(got[7], "Subject: x\r\n\r\nbody\r\n");
}

TEST(SMTPClientStream, RefusedEhloFallsBackToHelo) {
    // A 500 to EHLO makes open() send HELO; the 250 to HELO leaves the stream good, with no
    // capabilities and lastCode 250.
    ScriptedSmtpServer server("220 old.test", {{"ehlo ", "500 what?"}, {"helo ", "250 old.test"}, {"quit", "221 bye"}});
    SMTPClientStream smtp(addressOf(server));
    smtp.open();
    EXPECT_TRUE(smtp.good());
    EXPECT_TRUE(smtp.capabilities().empty());
    EXPECT_EQ(smtp.lastCode(), 250);
    smtp.quit();
    server.join();
    EXPECT_EQ(server.mismatches(), Lines{});
}

// After a 550 to RCPT TO, the stream is bad and keeps the code and the text after it; data() then
// sends nothing to the server.
TEST(SMTPClientStream, RefusedRecipientMakesTheStreamBad) {
    ScriptedSmtpServer server("220 mail.test",
                              {{"ehlo ", "250 mail.test"},
                               {"mail from:<", "250 ok"},
                               {"rcpt to:<", "550 5.1.1 no such user"},
                               {"quit", "221 bye"}});
    SMTPClientStream smtp(addressOf(server));
    smtp.open();
    smtp.mailFrom("vpn@example.org");
    smtp.rcptTo("nobody@example.org");
    EXPECT_FALSE(smtp.good());
    EXPECT_EQ(smtp.lastErrorCode(), 550);
    EXPECT_EQ(smtp.lastErrorText(), "5.1.1 no such user");
    smtp.data();  // goes nowhere
    smtp.quit();
    server.join();
    const Lines got = server.received();
    EXPECT_EQ(std::count(got.begin(), got.end(), "data"), 0) << "nothing sent after the refusal";
}

TEST(SMTPClientStream, LineBreaksInAddressesAreRefused) {
    ScriptedSmtpServer server("220 mail.test", {{"ehlo ", "250 mail.test"}, {"quit", "221 bye"}});
    SMTPClientStream smtp(addressOf(server));
    smtp.open();
    // Each address holds a CR or LF that would begin a new command line. The stream goes bad, and
    // no received line contains MAIL FROM or RCPT TO.
    smtp.mailFrom("a@b>\r\nrcpt to:<victim@example.org");
    EXPECT_FALSE(smtp.good());
    smtp.rcptTo("x@y\nDATA");
    smtp.quit();
    server.join();
    for (const std::string& line : server.received()) {
        EXPECT_EQ(line.find("rcpt"), std::string::npos) << line;
        EXPECT_EQ(line.find("mail from"), std::string::npos) << line;
    }
}

TEST(SMTPClientStream, LoginResults) {
    struct Case {
        const char* name;
        const char* finalReply;
        int result;
        bool good;
    };
    // login's result depends on the final reply: 534 gives 1, 538 gives 2, and 535 gives 4 with
    // the stream bad. A 250 also gives 4 but leaves the stream good.
    constexpr Case kCases[] = {
        {"too weak", "534 5.7.9 weak", 1, false},
        {"encryption required", "538 5.7.11 encrypt", 2, false},
        {"wrong password", "535 5.7.8 Authentication credentials invalid", 4, false},
        {"other success code", "250 fine", 4, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server("220 mail.test", {{"ehlo ", "250 mail.test"},
                                                    {"auth login", "334 VXNlcm5hbWU6"},
                                                    {"Ym9i", "334 UGFzc3dvcmQ6"},
                                                    {"", c.finalReply},
                                                    {"quit", "221 bye"}});
        SMTPClientStream smtp(addressOf(server));
        EXPECT_EQ(smtp.login("bob", "pw"), c.result);
        EXPECT_EQ(smtp.good(), c.good);
        // Only the refused-password case checks that the reply code is kept as lastErrorCode.
        if (c.result == 4 && !c.good) {
            EXPECT_EQ(smtp.lastErrorCode(), 535);
        }
    }
}

// The second prompt differs from the one in AuthLoginAndAMail in its first character; login does
// not answer it, returns 4 and leaves the stream bad.
TEST(SMTPClientStream, UnexpectedPromptIsRefused) {
    ScriptedSmtpServer server("220 mail.test",
                              {{"ehlo ", "250 mail.test"}, {"auth login", "334 dXNlcm5hbWU6"}, {"quit", "221 bye"}});
    SMTPClientStream smtp(addressOf(server));
    EXPECT_EQ(smtp.login("bob", "pw"), 4);
    EXPECT_FALSE(smtp.good());
}

TEST(SMTPClientStream, ReplyParsing) {
    ScriptedSmtpServer server("220 mail.test", {{"ehlo ", "250 mail.test"},
                                                {"mail from:<", "250-first\r\n250 second"},
                                                {"rcpt to:<", "250"},
                                                {"quit", "221 bye"}});
    SMTPClientStream smtp(addressOf(server));
    smtp.open();
    smtp.mailFrom("a@b");
    EXPECT_EQ(smtp.lastCode(), 250);
    // With a two-line reply, the text is the first line's text, then a CR, then the second line as
    // received, code included.
    EXPECT_EQ(smtp.lastText(), "first\r250 second");
    smtp.rcptTo("c@d");
    // A reply that is only a code gives an empty lastText.
    EXPECT_EQ(smtp.lastText(), "");
    // replyText looks up a fixed text by its code, without any server reply.
    EXPECT_EQ(smtp.replyText(354), "Start mail input; end with <CRLF>.<CRLF>");
}

TEST(SMTPClientStream, UnreachableServerSendsNothingAndStaysBad) {
    InetSocketAddress nowhere;
    {
        ScriptedSmtpServer closed("220 x", {}, 0);
        nowhere = InetSocketAddress(closed.url());
    }  // its port is closed now
    SMTPClientStream smtp(nowhere);
    smtp.open();
    EXPECT_FALSE(smtp.good());
    EXPECT_EQ(smtp.login("bob", "pw"), 4);
}

}  // namespace
}  // namespace vantrel::utils
