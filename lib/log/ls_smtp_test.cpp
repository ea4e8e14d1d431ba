#include "log/ls_smtp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "auth/base64.h"
#include "auth/testing/smtp_test_server.h"
#include "log/testing/log_test_util.h"

namespace vantrel::log {
namespace {

using auth::testing::ScriptedSmtpServer;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

constexpr const char* kDateLine = "Date:<Sun Dec 13 21:07:18 2026>\r\n";

std::vector<ScriptedSmtpServer::Step> plainDialogue() {
    return {
        {"ehlo ", "250 mail.test"}, {"mail from:<vpn@example.org>", "250 ok"}, {"rcpt to:<ops@example.org>", "250 ok"},
        {"data", "354 go ahead"},   {ScriptedSmtpServer::kData, "250 queued"}, {"quit", "221 bye"}};
}

// A started manager with one log mailing to ops@example.org through `server`.
struct MailLog {
    explicit MailLog(const std::string& serverUrl) {
        f.man.setSmtpServer(utils::Url(serverUrl));
        f.man.setMailFrom("vpn@example.org");
        log = std::make_unique<Log>(f.man, "mail", 256, LogTarget(utils::Url("smtp://ops@example.org"), 0, 0, 0));
        f.man.start();
    }
    LSSmtp& stream() {
        auto s = f.man.createStream(LogTarget(utils::Url("smtp://ops@example.org"), 0, 0, 0), *log);
        keep = s;
        return static_cast<LSSmtp&>(*s);
    }
    testing::Fixture f;
    std::unique_ptr<Log> log;
    std::shared_ptr<LogStream> keep;
};

TEST(LSSmtp, MailsTheMessageWithItsFirstLineAsSubject) {
    ScriptedSmtpServer server("220 mail.test", plainDialogue());
    MailLog m("smtp://127.0.0.1:" + std::to_string(server.port()));
    LSSmtp& stream = m.stream();
    EXPECT_EQ(stream.getTransport(), 1);
    LogMessage message;
    message.text = "first line\nsecond\n.\n.dot";
    ASSERT_TRUE(stream.put(message));
    ASSERT_TRUE(stream.waitIdle(20s));
    server.join();
    EXPECT_EQ(server.mismatches(), Lines{});
    const Lines got = server.received();
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[4], std::string(kDateLine) +
                          "From:<vpn@example.org>\r\nTo:<ops@example.org>\r\nSubject: first line\r\n\r\n"
                          "first line\nsecond\n..\n..dot\r\n");
}

TEST(LSSmtp, LogsInWithTheServersUserAndPassword) {
    ScriptedSmtpServer server("220 mail.test", {{"ehlo ", "250-mail.test\r\n250 AUTH LOGIN"},
                                                {"auth login", "334 VXNlcm5hbWU6"},
                                                {auth::base64Encode("bob"), "334 UGFzc3dvcmQ6"},
                                                {auth::base64Encode("s3cret"), "235 ok"},
                                                {"mail from:<", "250 ok"},
                                                {"rcpt to:<", "250 ok"},
                                                {"data", "354 go ahead"},
                                                {ScriptedSmtpServer::kData, "250 queued"},
                                                {"quit", "221 bye"}});
    MailLog m("smtp://bob:s3cret@127.0.0.1:" + std::to_string(server.port()));
    m.log->write("hello");
    ASSERT_TRUE(m.stream().waitIdle(20s));  // a second stream: waits for nothing of the first
    server.join();
    EXPECT_EQ(server.mismatches(), Lines{});
    ASSERT_EQ(server.received().size(), 9u);
    EXPECT_NE(server.received()[7].find("Subject: hello\r\n"), std::string::npos);
}

TEST(LSSmtp, ASlowServerDoesNotHoldUpTheLog) {
    ScriptedSmtpServer server("220 mail.test", plainDialogue(), 2, 1500);
    MailLog m("smtp://127.0.0.1:" + std::to_string(server.port()));
    const auto start = std::chrono::steady_clock::now();
    m.log->write("one");
    m.log->write("two");  // queued behind the first
    // Below the server's 1.5 s delay, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "writing waited for the mail server";
    server.join();
    const Lines got = server.received();
    ASSERT_EQ(got.size(), 12u);
    EXPECT_NE(got[4].find("Subject: one\r\n"), std::string::npos);
    EXPECT_NE(got[10].find("Subject: two\r\n"), std::string::npos);
}

TEST(LSSmtp, RefusedRecipientSendsNoMessage) {
    ScriptedSmtpServer server("220 mail.test", {{"ehlo ", "250 mail.test"},
                                                {"mail from:<", "250 ok"},
                                                {"rcpt to:<", "550 no such user"},
                                                {"quit", "221 bye"}});
    MailLog m("smtp://127.0.0.1:" + std::to_string(server.port()));
    LSSmtp& stream = m.stream();
    LogMessage message;
    message.text = "x";
    stream.put(message);
    ASSERT_TRUE(stream.waitIdle(20s));
    server.join();
    const Lines got = server.received();
    ASSERT_EQ(got.size(), 3u) << "after the refusal nothing more is sent";
}

TEST(LSSmtp, ServerSettingsAndUnresolvableHost) {
    {
        MailLog m("");
        EXPECT_EQ(m.stream().getServer(), "127.0.0.1:25");
    }
    MailLog m("smtp://bob:pw@bad..host:2525");
    LSSmtp& stream = m.stream();
    EXPECT_EQ(stream.getServer(), "bad..host:2525");
    LogMessage message;
    message.text = "dropped";
    EXPECT_TRUE(stream.put(message));
    EXPECT_TRUE(stream.waitIdle(20s));
}

}  // namespace
}  // namespace vantrel::log
