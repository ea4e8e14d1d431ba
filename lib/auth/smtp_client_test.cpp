/*
 * Drives SMTPClientStream against loopback servers that run in their own threads.
 * ScriptedSmtpServer answers each client line from a script, checks the line's prefix and records
 * it, while EndlessReplyServer floods one reply to test the client's bounds. Each test builds its
 * server first, so the port is listening before the client connects, and runs the client on the
 * test thread. The client closes or quits before join(), and received() and mismatches() are read
 * only after join(), so they hold the whole dialogue.
 */
#include "auth/smtp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include "auth/base64.h"
#include "auth/testing/smtp_test_server.h"
#include "utils/unique_fd.h"

namespace vantrel::auth {
namespace {

using testing::ScriptedSmtpServer;
using Step = ScriptedSmtpServer::Step;
using Lines = std::vector<std::string>;

// Sets bodyOpen as a deriving stream does after data().
class BodyStream : public SMTPClientStream {
public:
    using SMTPClientStream::SMTPClientStream;
    // With bodyOpen_ set, quit() (and so the destructor) first ends the body with the "." line,
    // which is what ends the server's kData step.
    void openBody() { bodyOpen_ = true; }
};

utils::InetSocketAddress addressOf(const ScriptedSmtpServer& server) { return utils::InetSocketAddress(server.url()); }

// The steps run in order: greeting, EHLO, AUTH LOGIN with two 334 prompts, MAIL, RCPT, DATA, the
// message, then QUIT. A client line that does not start with its step's prefix shows up in
// mismatches().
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
        // EHLO lines after the first are filed with the keyword lowercased and the rest split into
        // parameters. "AUTH LOGIN PLAIN" gives auth with two parameters, "SIZE 1000" gives size
        // with one, and a keyword with no parameters gets an empty list.
        EXPECT_EQ(smtp.capabilities(), (std::map<std::string, std::vector<std::string>>{
                                           {"auth", {"LOGIN", "PLAIN"}}, {"auth=login", {}}, {"size", {"1000"}}}));
        smtp.mailFrom("vpn@example.org");
        smtp.rcptTo("ops@example.org");
        smtp.data();
        smtp.openBody();
        smtp << "Subject: x\r\n\r\nbody\r\n";
        EXPECT_TRUE(smtp.good());
        // No reply has been read since DATA's 354, so writing the body leaves lastCode at 354.
        EXPECT_EQ(smtp.lastCode(), 354);
    }  // the destructor quits
    server.join();
    EXPECT_EQ(server.mismatches(), Lines{});
    const Lines got = server.received();
    // There are nine entries: EHLO, AUTH, two credentials, MAIL, RCPT, DATA, the message as one
    // entry, and QUIT. The "." line only ends the message and is not kept.
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[4], "mail from:<vpn@example.org>");
    EXPECT_EQ(got[5], "rcpt to:<ops@example.org>");
    EXPECT_EQ(got[7], "Subject: x\r\n\r\nbody\r\n");
}

TEST(SMTPClientStream, RefusedEhloFallsBackToHelo) {
    ScriptedSmtpServer server("220 old.test", {{"ehlo ", "500 what?"}, {"helo ", "250 old.test"}, {"quit", "221 bye"}});
    SMTPClientStream smtp(addressOf(server));
    smtp.open();
    EXPECT_TRUE(smtp.good());
    // The HELO path files no capabilities, and lastCode holds HELO's 250 rather than EHLO's 500.
    EXPECT_TRUE(smtp.capabilities().empty());
    EXPECT_EQ(smtp.lastCode(), 250);
    smtp.quit();
    server.join();
    EXPECT_EQ(server.mismatches(), Lines{});
}

TEST(SMTPClientStream, RefusedRecipientMakesTheStreamBad) {
    ScriptedSmtpServer server("220 mail.test", {{"ehlo ", "250 mail.test"},
                                                {"mail from:<", "250 ok"},
                                                {"rcpt to:<", "550 5.1.1 no such user"},
                                                {"quit", "221 bye"}});
    SMTPClientStream smtp(addressOf(server));
    smtp.open();
    smtp.mailFrom("vpn@example.org");
    smtp.rcptTo("nobody@example.org");
    EXPECT_FALSE(smtp.good());
    // The error text is the reply without its code and the space after it.
    EXPECT_EQ(smtp.lastErrorCode(), 550);
    EXPECT_EQ(smtp.lastErrorText(), "5.1.1 no such user");
    // After the 550 the stream is bad, so the server, whose next step expects quit, never sees a
    // data line.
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
    // Both addresses hold line breaks that would otherwise start new commands; the loop below
    // checks that neither verb reached the server.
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

// Each case runs its own server, and the empty expectation on the password step matches any line.
// smtp is declared after server, so it is destroyed first and closes the connection before the
// server's destructor joins. Only a positive reply other than 235 leaves the stream good while
// login() still returns 4.
TEST(SMTPClientStream, LoginResults) {
    struct Case {
        const char* name;
        const char* finalReply;
        int result;
        bool good;
    };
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
        // Among the cases, only the 535 one is a refusal mapped to 4, so only it checks
        // lastErrorCode.
        if (c.result == 4 && !c.good) {
            EXPECT_EQ(smtp.lastErrorCode(), 535);
        }
    }
}

// The client refuses this 334 challenge, so run() gives 4 and the stream turns bad.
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
    // A multi-line reply keeps the continuation line's code inside the text, as pinned here. A
    // bare "250" gives an empty text.
    EXPECT_EQ(smtp.lastText(), "first\r250 second");
    smtp.rcptTo("c@d");
    EXPECT_EQ(smtp.lastText(), "");
    EXPECT_EQ(smtp.replyText(354), "Start mail input; end with <CRLF>.<CRLF>");
}

// Answers the client's first lines from a script, then answers the next
// line with `endless` repeated until the client goes away or `kCap` bytes
// are out; counts what that endless reply sent.
class EndlessReplyServer {
public:
    // This is 64 MiB; flooding stops here even if the client keeps reading.
    static constexpr std::size_t kCap = 64u << 20;

    // sa is zeroed, so binding asks for port 0 and the kernel picks a free port, which
    // getsockname() reads back.
    EndlessReplyServer(std::vector<std::string> script, std::string endless)
        : script_(std::move(script)), endless_(std::move(endless)) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(listener_.get(), 1);
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~EndlessReplyServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        join();
    }
    utils::InetSocketAddress address() const {
        return utils::InetSocketAddress("tcp://127.0.0.1:" + std::to_string(port_));
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Bytes of the endless reply that the client took or the kernel buffered.
    std::size_t endlessBytesSent() const { return endlessSent_; }

private:
    // Reads one byte at a time up to a line feed and discards the line. It returns false when the
    // peer closed or recv failed.
    static bool skipLine(int fd) {
        char c;
        while (::recv(fd, &c, 1, 0) == 1)
            if (c == '\n') return true;
        return false;
    }
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of SIGPIPE. A short write
    // also counts as failure, which ends serve().
    static bool sendAll(int fd, const std::string& bytes) {
        return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    void serve() {
        utils::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) return;
        // The first entry is the greeting; every later one answers a line.
        bool first = true;
        for (const std::string& reply : script_) {
            if (!first && !skipLine(fd.get())) return;
            first = false;
            if (!sendAll(fd.get(), reply)) return;
        }
        // With a script, the flood answers the client's next command; with an empty script, the
        // flood is itself the greeting.
        if (!script_.empty() && !skipLine(fd.get())) return;
        // The reply is repeated into a block of at least 64 KiB: "220-hello\r\n" is 11 bytes, so
        // 5958 copies make 65538 bytes. endlessSent_ then grows by whole blocks until it reaches
        // kCap or a send fails.
        std::string block;
        while (block.size() < 64 * 1024) block += endless_;
        while (endlessSent_ < kCap && sendAll(fd.get(), block)) endlessSent_ += block.size();
    }

    std::vector<std::string> script_;
    std::string endless_;
    utils::UniqueFd listener_;
    uint16_t port_ = 0;
    std::size_t endlessSent_ = 0;  // written by the server thread, read after join()
    std::thread thread_;
};

// Each case overflows a different bound: an endless run of long or of short continuation lines, a
// line with no end, an endless EHLO or MAIL reply, or an AUTH challenge with no line end, after
// which login() returns 4.
TEST(SMTPClientStream, EndlessRepliesFailTheExchange) {
    struct Case {
        const char* name;
        std::vector<std::string> script;
        std::string endless;
        void (*act)(SMTPClientStream&);
    };
    const Case kCases[] = {
        {"greeting of endless long lines",
         {},
         "220-" + std::string(196, 'x') + "\r\n",
         [](SMTPClientStream& s) { s.open(); }},
        {"greeting of endless short lines", {}, "220-hello\r\n", [](SMTPClientStream& s) { s.open(); }},
        {"greeting line without an end", {}, "220 mail.test ", [](SMTPClientStream& s) { s.open(); }},
        {"endless EHLO reply",
         {"220 mail.test\r\n"},
         "250-AUTH LOGIN PLAIN\r\n",
         [](SMTPClientStream& s) { s.open(); }},
        {"endless reply to MAIL",
         {"220 mail.test\r\n", "250 mail.test\r\n"},
         "250-ok\r\n",
         [](SMTPClientStream& s) {
             s.open();
             s.mailFrom("a@b");
         }},
        {"endless AUTH challenge",
         {"220 mail.test\r\n", "250 mail.test\r\n"},
         "334 VXNlcm5hbWU6",
         [](SMTPClientStream& s) { EXPECT_EQ(s.login("bob", "pw"), 4); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EndlessReplyServer server(c.script, c.endless);
        {
            SMTPClientStream smtp(server.address());
            c.act(smtp);
            EXPECT_FALSE(smtp.good());
        }  // closes: the server's next send fails
        // Leaving the block closed the client, so the server's next send fails and join() returns.
        server.join();
        // The client stopped reading long before the server would have
        // stopped sending; what is out is what the socket buffers held.
        EXPECT_LT(server.endlessBytesSent(), EndlessReplyServer::kCap / 2);
    }
}

TEST(SMTPClientStream, LongRepliesWithinTheBoundsAreRead) {
    // 100 lines of 500 octets: within RFC 5321's line length, 50 kB in all.
    std::string greeting;
    // Each greeting line is 4 + 494 octets plus CRLF, 500 in all. The last line gets its CRLF from
    // the server's send(), so 100 lines make 50,000 octets.
    for (int i = 0; i < 99; ++i) greeting += "220-" + std::string(494, 'g') + "\r\n";
    greeting += "220 " + std::string(494, 'g');
    std::string ehlo = "250-mail.test";
    // Each extension line stays under 500 octets: 9 for "250-X-EXT", up to 2 digits, a space, 480
    // octets and CRLF.
    for (int i = 0; i < 60; ++i) ehlo += "\r\n250-X-EXT" + std::to_string(i) + " " + std::string(480, 'p');
    ehlo += "\r\n250 SIZE 1000";
    ScriptedSmtpServer server(greeting, {{"ehlo ", ehlo}, {"quit", "221 bye"}});
    SMTPClientStream smtp(addressOf(server));
    smtp.open();
    EXPECT_TRUE(smtp.good());
    // The count is the 60 X-EXT keys plus size; the first EHLO line, the server name, is not
    // filed.
    EXPECT_EQ(smtp.capabilities().size(), 61u);
    smtp.quit();
    server.join();
    EXPECT_EQ(server.mismatches(), Lines{});
}

TEST(SMTPClientStream, UnreachableServerSendsNothingAndStaysBad) {
    utils::InetSocketAddress nowhere;
    {
        // With zero connections the server thread accepts nothing, and leaving the block closes
        // the listener, so nothing listens on that port afterwards.
        ScriptedSmtpServer closed("220 x", {}, 0);
        nowhere = utils::InetSocketAddress(closed.url());
    }  // its port is closed now
    SMTPClientStream smtp(nowhere);
    smtp.open();
    EXPECT_FALSE(smtp.good());
    // login() on a stream that never connected gives 4, its code for anything other than 235, 534,
    // 538 or an earlier login.
    EXPECT_EQ(smtp.login("bob", "pw"), 4);
}

}  // namespace
}  // namespace vantrel::auth
