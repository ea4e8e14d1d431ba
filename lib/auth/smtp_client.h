#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/sasl.h"
#include "utils/inet_address.h"
#include "utils/tcp_stream.h"

namespace vantrel::auth {

class SMTPClientStream;

// Runs an AUTH exchange (RFC 4954) with a SASL client.
class IAuthenticator {
public:
    virtual std::string mechanism() const = 0;
    virtual ~IAuthenticator() = default;
    // 0 for 235, 1 for 534, 2 for 538, 4 for anything else (and for a failed
    // read or a challenge the client refuses, which also make the stream bad).
    int run(SMTPClientStream& stream);

protected:
    std::shared_ptr<auth::Sasl> client_;
};

// AUTH LOGIN with a user name and password.
class AuthenticatorLOGIN : public IAuthenticator {
public:
    AuthenticatorLOGIN(const std::string& user, const std::string& password);
    std::string mechanism() const override { return "login"; }
};

// SMTP client (RFC 5321) as an iostream to one server: open() or login(),
// then mailFrom(), rcptTo() per recipient, data(), the message written into
// the stream (ending with a line break, dot-stuffed by the writer), bodyOpen
// set, quit(). Replies that are not positive put the stream in its bad
// state; nothing is thrown.
class SMTPClientStream : public utils::basic_tcpclientiostream {
public:
    SMTPClientStream(const utils::InetSocketAddress& server,
                     const utils::InetSocketAddress& local = utils::InetSocketAddress());
    // Quits first while still connected.
    ~SMTPClientStream() override;

    // Connects, reads the greeting, EHLO (HELO when refused).
    void open();
    // open(), then AUTH LOGIN. 0 success (235), 1 (534), 2 (538), 3 already
    // authenticated, 4 anything else.
    int login(const std::string& user, const std::string& password);
    // An address with a CR or LF is refused: nothing is sent and the stream
    // turns bad, so that no address can add commands of its own.
    void mailFrom(const std::string& address);
    void rcptTo(const std::string& address);
    void data();
    // Ends an open body (".") and sends QUIT, reads until the server closes,
    // closes.
    void quit();

    // Files one EHLO reply line into capabilities().
    virtual void capabilityLine(const std::string& line);

    const std::map<std::string, std::vector<std::string>>& capabilities() const { return capabilities_; }
    int lastCode() const { return lastCode_; }
    const std::string& lastText() const { return lastText_; }
    int lastErrorCode() const { return lastErrorCode_; }
    const std::string& lastErrorText() const { return lastErrorText_; }
    // The standard text of a reply code; empty for an unknown one.
    std::string replyText(int code) const;

protected:
    friend class IAuthenticator;

    // One line without its line feed, taking its bytes from `budget`; false
    // when reading failed. A line over its bound, or past the budget, makes
    // the stream bad.
    bool readLine(std::string& line, std::size_t& budget);
    // One reply, continuation lines appended; false when reading failed. A
    // reply over its bounds (line length, lines, bytes) makes the stream bad.
    bool readReply(std::string& text);
    void parseReply(const std::string& text);
    void command(const std::string& line);
    // A command and its parsed reply.
    void exchange(const std::string& line);
    // MAIL or RCPT; refused when the address holds a line break.
    void addressCommand(const char* verb, const std::string& address);
    std::string localHostName();
    bool ehlo();
    void helo();
    int authenticate(IAuthenticator& authenticator);

    bool bodyOpen_ = false;

private:
    std::map<std::string, std::vector<std::string>> capabilities_;
    bool greeted_ = false;
    int lastCode_ = 250;
    std::string lastText_;
    int lastErrorCode_ = 250;
    std::string lastErrorText_;
    bool authenticated_ = false;
    int replyClass_ = 0;
    int replyCategory_ = 0;
};

}  // namespace vantrel::auth
