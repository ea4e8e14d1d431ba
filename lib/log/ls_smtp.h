#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "auth/smtp_client.h"
#include "log/log_stream.h"

namespace vantrel::log {

// One mail per message over SMTP, from the manager's sender address to the
// target URL's user@host.
class SmtpStream : public auth::SMTPClientStream {
public:
    SmtpStream(const utils::InetSocketAddress& server, std::string from, std::string to);

    // MAIL, RCPT, DATA, then the header: Date (`date`, ctime form), From,
    // To, Subject (the text's first line), an empty line.
    void sendHeaders(const std::string& text, const std::string& date);
    // The text and "\r\n"; a line beginning with "." gets one more in front.
    void sendBody(const std::string& text);

private:
    std::string from_;
    std::string to_;
};

// Scheme "smtp": each message mailed through the manager's mail server
// (default 127.0.0.1 port 25; AUTH LOGIN when its URL has a user).
//
// write() only queues the message; a thread of the stream sends the mails
// one by one, so no log waits for a mail server while holding its mutex.
// At most kMaxQueued mails wait; more are dropped (write() answers false).
// Mails still queued when the stream is destroyed are dropped; the one being
// sent is finished. The server's password appears in no text.
class LSSmtp : public LogStream {
public:
    static constexpr std::size_t kMaxQueued = 1000;

    LSSmtp(const LogTarget& target, Log& owner);
    ~LSSmtp() override;

    int getTransport() const override { return 1; }
    bool write(const LogMessage& message) override;

    // "host:port" of the mail server.
    const std::string& getServer() const { return server_; }
    // Waits until no mail is queued or being sent; false on time-out.
    bool waitIdle(std::chrono::milliseconds timeout);

private:
    void run(std::stop_token stop);
    void sendMail(const std::string& text);

    std::string user_;
    std::string password_;  // wiped on destruction
    std::string server_;
    std::string from_;
    std::string to_;

    std::mutex queueMu_;  // guards queue_ and busy_; a leaf lock, never held while mailing
    std::condition_variable_any queueCv_;
    std::deque<std::string> queue_;
    bool busy_ = false;
    std::jthread sender_;  // last: stopped and joined before the rest goes
};

}  // namespace vantrel::log
