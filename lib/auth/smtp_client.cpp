/*
 * Implements an SMTP client stream over a TCP iostream. open connects, reads the greeting and
 * sends EHLO, falling back to HELO, and records the capability keywords with their parameters.
 * Commands go out ending in CRLF, and replies are read line by line under limits on line length,
 * reply size and line count. parseReply keeps the last code and text and marks the stream bad for
 * any reply that does not start with 2 or 3. IAuthenticator::run sends AUTH and feeds each 334
 * challenge to a SASL client until another code arrives; AuthenticatorLOGIN builds that client
 * through a SaslManClient whose callback drops every message.
 */
#include "auth/smtp_client.h"

#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <istream>

#include "auth/sasl_clients.h"

namespace vantrel::auth {
namespace {

// Every message a SASL client logs during SMTP authentication is dropped.
class SmtpCallback : public auth::CallbackClient {
public:
    void log(int, const char*, ...) override {}
};

std::shared_ptr<auth::CallbackClient> smtpCallback() {
    // One callback, created on first use, is shared by every authenticator.
    static const auto callback = std::make_shared<SmtpCallback>();
    return callback;
}

struct ReplyText {
    int code;
    const char* text;
};
// Descriptions looked up by replyText. A code not listed gives an empty text, and so does code 0.
constexpr ReplyText kReplyTexts[] = {
    {0, ""},
    {200, "(nonstandard success response, see rfc876)"},
    {211, "System status, or system help reply"},
    {214, "Help message"},
    {220, "<domain> Service ready"},
    {221, "<domain> Service closing transmission channel"},
    {235, "Authentication successful"},
    {250, "Requested mail action okay, completed"},
    {251, "User not local; will forward to <forward-path>"},
    {334, "Server challenge with BASE64 encoded string"},
    {354, "Start mail input; end with <CRLF>.<CRLF>"},
    {421, "<domain> Service not available, closing transmission channel"},
    {432, "A password transition is needed"},
    {450, "Requested mail action not taken: mailbox unavailable"},
    {451, "Requested action aborted: local error in processing"},
    {452, "Requested action not taken: insufficient system storage"},
    {454, "Temporary authentication failure"},
    {455, "The definition of the specific parameter does not mandate the use of another code"},
    {500, "Syntax error, command unrecognised"},
    {501, "Syntax error in parameters or arguments"},
    {502, "Command not implemented"},
    {503, "Bad sequence of commands"},
    {504, "Command parameter not implemented/unrecognized authentication type"},
    {521, "<domain> does not accept mail (see rfc1846)"},
    {530, "Authentication required"},
    {534, "Authentication mechanism is too weak"},
    {535, "Incorrect authentication data"},
    {538, "Encryption required for requested authentication mechanism"},
    {550, "Requested action not taken: mailbox unavailable"},
    {551, "User not local; please try <forward-path>"},
    {552, "Requested mail action aborted: exceeded storage allocation"},
    {553, "Requested action not taken: mailbox name not allowed"},
    {554, "Transaction failed"},
    {555,
     "the server SMTP does not recognize or cannot implement one or more of the parameters associated with a "
     "particular MAIL FROM or RCPT TO command"},
};

bool isLocalhost(const std::string& name) { return strcasecmp(name.c_str(), "localhost") == 0; }

// The machine's fully qualified name; empty when it cannot be found.
std::string fullyQualifiedName() {
    char host[1024] = {};
    // One byte is held back so the name stays NUL-terminated even when gethostname truncates it.
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* info = nullptr;
    std::string name = host;
    // When the lookup fails or gives no canonical name, the bare host name is returned.
    if (::getaddrinfo(host, nullptr, &hints, &info) == 0) {
        if (info && info->ai_canonname) name = info->ai_canonname;
        ::freeaddrinfo(info);
    }
    return name;
}

// Used to reject addresses that would split a command into two lines.
bool hasLineBreak(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

// A server that never ends a reply line or a multi-line reply must not make
// us hold all it sends. Replies come in lines of at most 512 octets (RFC
// 5321); these bounds leave room for servers that overstep that.
constexpr std::size_t kMaxReplyLineBytes = 4096;
constexpr std::size_t kMaxReplyBytes = 64 * 1024;
constexpr int kMaxReplyLines = 512;

}  // namespace

// Returns 0 after 235, 1 after 534, 2 after 538 and 4 for any other final code. A read failure or
// a failed step also returns 4 and leaves the stream bad.
int IAuthenticator::run(SMTPClientStream& stream) {
    stream.command("auth " + mechanism());
    int result = 4;
    for (;;) {
        std::string line;
        // Each challenge line gets a fresh budget.
        std::size_t budget = kMaxReplyBytes;
        if (!stream.readLine(line, budget)) {
            stream.setstate(std::ios::badbit);
            return 4;
        }
        stream.parseReply(line);
        // A 334 reply carries the base64 challenge in lastText_; any other code ends the exchange.
        if (stream.lastCode_ != 334) {
            const int code = stream.lastCode_;
            result = code == 235 ? 0 : code == 534 ? 1 : code == 538 ? 2 : 4;
            break;
        }
        std::string work = stream.lastText_;
        // Without a client the step counts as refused; only a done or continue result has a
        // response worth sending.
        const int step = client_ ? client_->step(work) : auth::kStepRefused;
        if (step != auth::kStepDone && step != auth::kStepContinue) {
            stream.setstate(std::ios::badbit);
            return 4;
        }
        // The response is sent as a bare line, even when it is empty.
        stream.command(work);
    }
    // authenticated_ is set only after 235, and a later authenticate then returns 3.
    stream.authenticated_ = result == 0;
    return result;
}

AuthenticatorLOGIN::AuthenticatorLOGIN(const std::string& user, const std::string& password) {
    // The manager is temporary; the LOGIN client keeps the shared callback itself. The host is
    // left empty because LOGIN never reads it.
    auth::SaslManClient manager(smtpCallback());
    client_ = manager.create("LOGIN", auth::AuthParamClient(user, "", password));
}

SMTPClientStream::SMTPClientStream(const utils::InetSocketAddress& server, const utils::InetSocketAddress& local)
    : utils::basic_tcpclientiostream(server, local) {}

SMTPClientStream::~SMTPClientStream() {
    // Only a stream that is still connected sends QUIT when destroyed.
    if (rdbuf()->isConnected()) quit();
}

std::string SMTPClientStream::replyText(int code) const {
    for (const ReplyText& r : kReplyTexts)
        if (r.code == code) return r.text;
    return {};
}

void SMTPClientStream::command(const std::string& line) {
    *this << line << "\r\n";
    flush();
}

// Reads bytes up to LF, dropping the LF but keeping any CR. Each byte read, the LF included, costs
// one unit of the caller's budget, which is shared across all lines of one reply.
bool SMTPClientStream::readLine(std::string& line, std::size_t& budget) {
    using Traits = std::char_traits<char>;
    line.clear();
    // With noskipws true, the sentry checks the stream state without skipping whitespace, so a
    // stream that is not good reads nothing.
    const std::istream::sentry ok(*this, true);
    if (!ok) return false;
    std::streambuf* buf = rdbuf();
    for (;;) {
        const Traits::int_type c = buf->sbumpc();
        if (Traits::eq_int_type(c, Traits::eof())) {
            // As getline: a last line without its line feed still counts.
            setstate(line.empty() ? std::ios::eofbit | std::ios::failbit : std::ios::eofbit);
            return !line.empty();
        }
        // The check runs before the byte is stored, so at 4096 stored characters even an LF fails;
        // the longest accepted line has 4095 characters.
        if (budget == 0 || line.size() == kMaxReplyLineBytes) {
            setstate(std::ios::badbit);
            return false;
        }
        --budget;
        if (Traits::to_char_type(c) == '\n') return true;
        line += Traits::to_char_type(c);
    }
}

bool SMTPClientStream::readReply(std::string& text) {
    std::size_t budget = kMaxReplyBytes;
    std::string line;
    if (!readLine(line, budget)) return false;
    text = line;
    // A hyphen at index 3 marks a continuation line. Lines are joined without separators, and one
    // reply may have at most 512 lines.
    for (int lines = 1; line.size() >= 4 && line[3] == '-'; ++lines) {
        if (lines == kMaxReplyLines) {
            setstate(std::ios::badbit);
            return false;
        }
        if (!readLine(line, budget)) return false;
        text += line;
    }
    return true;
}

void SMTPClientStream::parseReply(const std::string& text) {
    // A reply that does not start with 2 or 3 marks the stream bad, but a reply of three or more
    // characters is still parsed, so its code and text are kept.
    if (text.empty() || (text[0] != '2' && text[0] != '3')) setstate(std::ios::badbit);
    if (text.size() < 3) return;
    replyClass_ = text[0] - '0';
    replyCategory_ = text[1] - '0';
    lastCode_ = std::atoi(text.substr(0, 3).c_str());
    // The text starts after the code and its separator, and a CR left by readLine is removed.
    lastText_ = text.size() > 4 ? text.substr(4) : std::string();
    if (text.size() > 4 && !lastText_.empty() && lastText_.back() == '\r') lastText_.pop_back();
    // Codes of 400 and up are also kept as the last error.
    if (lastCode_ >= 400) {
        lastErrorCode_ = lastCode_;
        lastErrorText_ = lastText_;
    }
}

std::string SMTPClientStream::localHostName() {
    std::string name;
    try {
        // A failed reverse lookup falls back to localhost, which, like an empty name, is replaced
        // by the fully qualified name or finally by unspecified.host.
        utils::Inet4Address local = rdbuf()->localAddress().getAddress();
        name = local.getHostName();
    } catch (const utils::CantResolveException&) {
        name = "localhost";
    }
    if (name.empty() || isLocalhost(name)) {
        name = fullyQualifiedName();
        if (name.empty()) name = "unspecified.host";
    }
    return name;
}

bool SMTPClientStream::ehlo() {
    if (!good()) return false;
    command("ehlo " + localHostName());
    std::size_t budget = kMaxReplyBytes;
    std::string line;
    // The first line must be a 2xx or 3xx reply and is not passed to capabilityLine; only the
    // lines after it are.
    if (!readLine(line, budget) || line.empty() || (line[0] != '2' && line[0] != '3')) return false;
    for (int lines = 1; line.size() >= 4 && line[3] == '-'; ++lines) {
        if (lines == kMaxReplyLines) {
            setstate(std::ios::badbit);
            return false;
        }
        if (!readLine(line, budget)) return false;
        capabilityLine(line);
    }
    return true;
}

void SMTPClientStream::helo() {
    // Only failbit is cleared, so a failed EHLO can fall back while a bad stream stays bad.
    clear(rdstate() & ~std::ios::failbit);
    exchange("helo " + localHostName());
}

void SMTPClientStream::capabilityLine(const std::string& line) {
    // The keyword is lower-cased and its parameters keep their case, so "250-AUTH LOGIN PLAIN"
    // gives capabilities_["auth"] = {LOGIN, PLAIN}. A keyword that is repeated appends to the same
    // list.
    if (line.size() <= 4) return;
    std::size_t end = line.find_first_of(" \r\n", 4);
    if (end == std::string::npos) end = line.size();
    std::string keyword = line.substr(4, end - 4);
    if (keyword.empty()) return;
    for (char& c : keyword)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    std::vector<std::string>& words = capabilities_[keyword];
    std::size_t pos = end;
    // Several spaces in a row add no empty words, and a CR or LF ends the list.
    while (pos < line.size() && line[pos] == ' ') {
        const std::size_t start = pos + 1;
        std::size_t stop = line.find_first_of(" \r\n", start);
        if (stop == std::string::npos) stop = line.size();
        if (stop > start) words.push_back(line.substr(start, stop - start));
        pos = stop;
    }
}

void SMTPClientStream::open() {
    connect();
    if (good()) {
        std::string greeting;
        // greeted_ decides later whether quit sends QUIT.
        greeted_ = readReply(greeting);
    }
    // ehlo returns false on a stream that is not good, and helo is then tried anyway.
    if (!ehlo()) helo();
}

int SMTPClientStream::login(const std::string& user, const std::string& password) {
    // The authenticator is built before connecting; open then connects, reads the greeting and
    // sends EHLO before AUTH LOGIN.
    AuthenticatorLOGIN authenticator(user, password);
    open();
    return authenticate(authenticator);
}

int SMTPClientStream::authenticate(IAuthenticator& authenticator) {
    // Returns 3 when already authenticated, 4 when the stream is not good, and otherwise the run's
    // result.
    if (authenticated_) return 3;
    if (!good()) return 4;
    return authenticator.run(*this);
}

void SMTPClientStream::exchange(const std::string& line) {
    command(line);
    std::string reply;
    // A reply that cannot be read is not parsed, so lastCode_ keeps its previous value.
    if (readReply(reply)) parseReply(reply);
}

void SMTPClientStream::addressCommand(const char* verb, const std::string& address) {
    // An address with CR or LF would end the command early, so nothing is sent and the stream is
    // marked bad.
    if (hasLineBreak(address)) {
        setstate(std::ios::badbit);
        return;
    }
    exchange(verb + ("<" + address + ">"));
}

void SMTPClientStream::mailFrom(const std::string& address) { addressCommand("mail from:", address); }

void SMTPClientStream::rcptTo(const std::string& address) { addressCommand("rcpt to:", address); }

void SMTPClientStream::data() { exchange("data"); }

void SMTPClientStream::quit() {
    std::string reply;
    // An open message body is ended with a lone dot first, and its reply is parsed.
    if (bodyOpen_) {
        command(".");
        if (readReply(reply)) parseReply(reply);
    }
    if (greeted_) command("quit");
    while (good() && readReply(reply)) parseReply(reply);
    close();
    // Reset after close, so a later quit does not send the dot again.
    bodyOpen_ = false;
}

}  // namespace vantrel::auth
