#include "log/ls_smtp.h"

#include <ctime>

#include "crypto/wipe.h"
#include "log/log.h"
#include "log/log_man.h"
#include "utils/thread_name.h"

namespace vantrel::log {
namespace {

// ctime form of a time in seconds since 1970, local time, no line break.
std::string ctimeText(uint64_t seconds) {
    const auto t = static_cast<std::time_t>(seconds);
    char buf[64] = {};
    if (!::ctime_r(&t, buf)) return {};
    std::string text = buf;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

}  // namespace

SmtpStream::SmtpStream(const utils::InetSocketAddress& server, std::string from, std::string to)
    : SMTPClientStream(server), from_(std::move(from)), to_(std::move(to)) {}

void SmtpStream::sendHeaders(const std::string& text, const std::string& date) {
    mailFrom(from_);
    rcptTo(to_);
    data();
    bodyOpen_ = true;
    const std::size_t firstBreak = text.find_first_of("\r\n");
    *this << "Date:<" << date << ">\r\n"
          << "From:<" << from_ << ">\r\n"
          << "To:<" << to_ << ">\r\n"
          << "Subject: " << text.substr(0, firstBreak) << "\r\n"
          << "\r\n";
}

void SmtpStream::sendBody(const std::string& text) {
    std::string body;
    body.reserve(text.size() + 8);
    bool lineStart = true;
    for (const char c : text) {
        if (lineStart && c == '.') body += '.';
        body += c;
        lineStart = c == '\n';
    }
    *this << body << "\r\n";
    flush();
}

LSSmtp::LSSmtp(const LogTarget& target, Log& owner) : LogStream(target, owner) {
    const utils::Url server = owner.manager().getSmtpServer();
    const std::string host = server.getHost().empty() ? "127.0.0.1" : server.getHost();
    const std::string port = server.getPort().empty() ? "25" : server.getPort();
    user_ = server.getUser();
    password_ = server.getPassword();
    server_ = host + ":" + port;
    from_ = owner.manager().getMailFrom();
    to_ = url_.getUser() + "@" + url_.getHost();
    sender_ = utils::startNamedThread("LogSmtp", [this](std::stop_token stop) { run(std::move(stop)); });
}

LSSmtp::~LSSmtp() {
    sender_.request_stop();
    if (sender_.joinable()) sender_.join();
    crypto::wipe(password_);
}

bool LSSmtp::write(const LogMessage& message) {
    {
        std::lock_guard lock(queueMu_);
        if (queue_.size() >= kMaxQueued) return false;
        queue_.push_back(message.text);
    }
    queueCv_.notify_one();
    return true;
}

bool LSSmtp::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(queueMu_);
    return queueCv_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

void LSSmtp::run(std::stop_token stop) {
    std::unique_lock lock(queueMu_);
    for (;;) {
        if (!queueCv_.wait(lock, stop, [this] { return !queue_.empty(); })) break;
        const std::string text = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        sendMail(text);
        lock.lock();
        busy_ = false;
        queueCv_.notify_all();
    }
    queue_.clear();
    busy_ = false;
    queueCv_.notify_all();
}

void LSSmtp::sendMail(const std::string& text) {
    try {
        const utils::InetSocketAddress address("tcp://" + server_);
        SmtpStream mail(address, from_, to_);
        if (!user_.empty()) {
            mail.login(user_, password_);
        } else {
            mail.open();
        }
        mail.sendHeaders(text, ctimeText(owner_.manager().calendar().nowMs() / 1000));
        mail.sendBody(text);
        mail.quit();
    } catch (const utils::CantResolveException&) {
        // The mail server's name does not resolve: the message is dropped.
    }
}

}  // namespace vantrel::log
