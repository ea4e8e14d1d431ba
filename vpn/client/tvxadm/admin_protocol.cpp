/*
 * Encodes, decodes and moves the messages between client and helper over a pipe. Each message is a
 * 4-byte big-endian body length followed by a body whose first byte is the method. SaveActive
 * requests add server, port, fingerprint, username and password, each text as a 16-bit big-endian
 * length plus its bytes. A GetApiVersion answer carries an int32, and every other answer carries
 * one 0/1 byte. readMessage checks the length with bodyLength before allocating, and the decoders
 * accept a body only when every field is present and nothing is left over. checkSaveActive then
 * validates the decoded values.
 */
#include "client/tvxadm/admin_protocol.h"

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "crypto/wipe.h"
#include "utils/clock.h"
#include "utils/inet_address.h"

namespace vantrel::tvxadm {
namespace {

void putU8(crypto::SecretBytes& out, uint8_t v) { out.push_back(v); }

// Big-endian: 0x1234 goes out as 0x12, 0x34.
void putU16(crypto::SecretBytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void putI32(crypto::SecretBytes& out, int32_t value) {
    // Through uint32 so a negative value keeps its two's-complement bits: -1 becomes FF FF FF FF.
    const auto v = static_cast<uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// Texts longer than a uint16 count cannot be sent; they are cut there and
// the helper refuses them as too long anyway.
void putText(crypto::SecretBytes& out, const std::string& text) {
    // For example, a 70000-byte text sends the length 0xFFFF followed by its first 65535 bytes.
    const std::size_t n = text.size() > 0xFFFF ? 0xFFFF : text.size();
    putU16(out, static_cast<uint16_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

// Puts the body's length in front of it.
crypto::SecretBytes framed(const crypto::SecretBytes& body) {
    crypto::SecretBytes out;
    out.reserve(kLengthBytes + body.size());
    // The length counts the body only, not its own 4 bytes: a one-byte body goes out as 00 00 00
    // 01 and then that byte.
    putI32(out, static_cast<int32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Reads fields off the front of a body; any short read sets `ok` false.
class Reader {
public:
    // Holds only views; the body must outlive the Reader.
    explicit Reader(std::span<const uint8_t> body) : rest_(body) {}

    uint8_t u8() {
        // A missing field reads as 0; callers check done() once at the end instead of after each
        // field.
        if (!take(1)) return 0;
        return last_[0];
    }
    int32_t i32() {
        if (!take(4)) return 0;
        return static_cast<int32_t>(static_cast<uint32_t>(last_[0]) << 24 | static_cast<uint32_t>(last_[1]) << 16 |
                                    static_cast<uint32_t>(last_[2]) << 8 | last_[3]);
    }
    void text(std::string& out) {
        if (!take(2)) return;
        // When the stated length runs past the bytes left, take fails and `out` is left unchanged.
        const std::size_t n = static_cast<std::size_t>(last_[0]) << 8 | last_[1];
        if (!take(n)) return;
        out.assign(reinterpret_cast<const char*>(last_.data()), n);
    }
    // Every field was there and nothing is left over.
    bool done() const { return ok_ && rest_.empty(); }

private:
    // Once one take fails, every later one fails too, so done() alone reports any short read
    // during the decode.
    bool take(std::size_t n) {
        if (!ok_ || rest_.size() < n) {
            ok_ = false;
            return false;
        }
        // last_ views the body and is valid only until the next take.
        last_ = rest_.first(n);
        rest_ = rest_.subspan(n);
        return true;
    }

    std::span<const uint8_t> rest_;
    std::span<const uint8_t> last_;
    bool ok_ = true;
};

bool knownMethod(uint8_t m) {
    // A method byte is accepted when it lies in the numeric range from kSaveActive to
    // kUndoSaveActive.
    return m >= static_cast<uint8_t>(Method::kSaveActive) && m <= static_cast<uint8_t>(Method::kUndoSaveActive);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A host name or dotted quad as the service reads it (utils::hostText),
// or an IPv6 address.
bool isServerText(const std::string& server) {
    // c_str() would end at an embedded NUL, so inet_pton and hostText would check a shorter string
    // than the one sent.
    if (server.find('\0') != std::string::npos) return false;
    // Any colon means IPv6; "host:port" therefore fails, since inet_pton refuses it.
    if (server.find(':') != std::string::npos) {
        in6_addr ignored{};
        return ::inet_pton(AF_INET6, server.c_str(), &ignored) == 1;
    }
    return utils::hostText(server) != utils::HostText::kInvalid;
}

// Whether `text` is well-formed UTF-8 without control characters but TAB
// (XML cannot hold most of them; a line break would split log and file
// lines).
bool isCleanUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
            ++i;
            continue;
        }
        std::size_t extra;
        uint32_t cp;
        // Lead bytes 0xC0 and 0xC1 only start overlong forms and 0xF5 and above exceed U+10FFFF,
        // so those ranges, like stray continuation bytes, fall to the else branch.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Bytes i+1..i+extra must exist: a lone 0xC3 as the whole text gives i=0, extra=1, n=1, so
        // 1 >= 1 refuses it.
        if (i + extra >= n) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            // Six bits per continuation byte: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates, beyond U+10FFFF, C1 controls.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0x80 && cp <= 0x9F))
            return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace

// The password is passed to crypto::wipe before the string is destroyed.
SaveActiveArgs::~SaveActiveArgs() { crypto::wipe(password); }

crypto::SecretBytes encodeRequest(const Request& request) {
    crypto::SecretBytes body;
    // The fixed fields take 13 bytes (the method, the port and four text lengths), so 64 plus the
    // texts covers the whole body.
    body.reserve(64 + request.args.server.size() + request.args.fingerprint.size() + request.args.username.size() +
                 request.args.password.size());
    putU8(body, static_cast<uint8_t>(request.method));
    // Every other method's request is the method byte alone.
    if (request.method == Method::kSaveActive) {
        const SaveActiveArgs& a = request.args;
        putText(body, a.server);
        putI32(body, a.port);
        putText(body, a.fingerprint);
        putText(body, a.username);
        putText(body, a.password);
    }
    return framed(body);
}

crypto::SecretBytes encodeAnswer(const Answer& answer) {
    crypto::SecretBytes body;
    putU8(body, static_cast<uint8_t>(answer.method));
    if (answer.method == Method::kGetApiVersion) {
        putI32(body, answer.value);
    } else {
        // Any nonzero value goes out as 1.
        putU8(body, answer.value ? 1 : 0);
    }
    return framed(body);
}

bool decodeRequest(std::span<const uint8_t> body, Request& request) {
    Reader r(body);
    const uint8_t method = r.u8();
    if (!knownMethod(method)) return false;
    request.method = static_cast<Method>(method);
    if (request.method == Method::kSaveActive) {
        SaveActiveArgs& a = request.args;
        r.text(a.server);
        // The port is read as a full int32 and range-checked later by checkSaveActive, not here.
        a.port = r.i32();
        r.text(a.fingerprint);
        r.text(a.username);
        r.text(a.password);
    }
    // Trailing bytes after the last field make the request invalid.
    return r.done();
}

bool decodeAnswer(std::span<const uint8_t> body, Answer& answer) {
    Reader r(body);
    const uint8_t method = r.u8();
    if (!knownMethod(method)) return false;
    answer.method = static_cast<Method>(method);
    if (answer.method == Method::kGetApiVersion) {
        answer.value = r.i32();
    } else {
        const uint8_t v = r.u8();
        // Only 0 and 1 are answers; any other byte refuses the whole body.
        if (v > 1) return false;
        answer.value = v;
    }
    return r.done();
}

std::size_t bodyLength(std::span<const uint8_t, kLengthBytes> header) {
    const uint32_t n = static_cast<uint32_t>(header[0]) << 24 | static_cast<uint32_t>(header[1]) << 16 |
                       static_cast<uint32_t>(header[2]) << 8 | header[3];
    // 0 stands for both an empty body and one above kMaxMessageBytes; no valid body is empty,
    // since each holds a method byte. Header 00 00 00 05 gives 5.
    return n >= 1 && n <= kMaxMessageBytes ? n : 0;
}

const char* checkSaveActive(const SaveActiveArgs& a) {
    // Returns the name of the first failing field in this order, or nullptr when all pass; the
    // size is checked before the text's form.
    if (a.server.empty() || a.server.size() > kMaxServerArgBytes) return "server length";
    if (!isServerText(a.server)) return "server";
    if (a.port < 1 || a.port > 65535) return "port";
    if (!a.fingerprint.empty()) {
        // "AA:BB:...": 16 pairs, 47 characters.
        if (a.fingerprint.size() != 47) return "fingerprint";
        for (std::size_t i = 0; i < a.fingerprint.size(); ++i) {
            const char c = a.fingerprint[i];
            // Positions 2, 5, 8, ... must be ':' and all others hex digits of either case; an
            // empty fingerprint is allowed.
            if (i % 3 == 2 ? c != ':' : !isHex(c)) return "fingerprint";
        }
    }
    // An empty username passes; only its length and clean UTF-8 are checked.
    if (a.username.size() > kMaxUsernameArgBytes || !isCleanUtf8(a.username)) return "username";
    if (a.password.size() > kMaxPasswordArgBytes || !isCleanUtf8(a.password)) return "password";
    return nullptr;
}

namespace {

// Reads the bytes of one message off `fd`; from the first byte on, each
// wait is bounded by the message's deadline, when it has one.
class MessageReader {
public:
    // restMs bounds the rest of a message after its first byte; a null clock means no deadline at
    // all.
    MessageReader(int fd, const utils::Clock* clock, uint64_t restMs) : fd_(fd), clock_(clock), restMs_(restMs) {}

    enum class Got { kAll, kEnd, kFailed, kTimedOut };

    // Fills `out`; `got` counts the bytes read before an end.
    Got read(std::span<uint8_t> out, std::size_t& got) {
        got = 0;
        while (got < out.size()) {
            // Before the first byte there is no wait, so read blocks as long as the peer stays
            // silent; the header and body share one reader, so the deadline set at the header's
            // first byte also covers the body.
            if (begun_ && !waitReadable()) return Got::kTimedOut;
            const ssize_t n = ::read(fd_, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Got::kFailed;
            if (n == 0) return Got::kEnd;
            got += static_cast<std::size_t>(n);
            // Set once, at the first byte read.
            if (!begun_ && clock_) end_ = clock_->nowMs() + restMs_;
            begun_ = true;
        }
        return Got::kAll;
    }

private:
    // Whether `fd_` has input (or its end) before the deadline; what is
    // there already is taken however late this thread looks. In short
    // slices, so that a clock that is not real time is read again.
    bool waitReadable() {
        if (!clock_) return true;
        for (;;) {
            const uint64_t now = clock_->nowMs();
            // The time left on the clock is turned into a real wait through realSpan and capped at
            // 20 ms by the slice below.
            const auto left =
                now < end_ ? clock_->realSpan(std::chrono::milliseconds(end_ - now)) : std::chrono::milliseconds(0);
            const auto slice = std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(20));
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(slice.count()));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return true;  // the read reports it
            // Uses `now` from before the poll, so after the deadline one last poll with a zero
            // slice still takes input already waiting before giving up.
            if (now >= end_) return false;
        }
    }

    const int fd_;
    const utils::Clock* const clock_;
    const uint64_t restMs_;
    bool begun_ = false;
    uint64_t end_ = 0;
};

}  // namespace

ReadResult readMessage(int fd, crypto::SecretBytes& body, const utils::Clock* clock, uint64_t restMs) {
    // Cleared first so that, after any failure, the caller holds an empty body.
    crypto::wipe(body);
    body.clear();
    MessageReader reader(fd, clock, restMs);
    uint8_t header[kLengthBytes];
    std::size_t got = 0;
    MessageReader::Got how = reader.read(header, got);
    // kClosed only when the input ends before any header byte, between messages; an end inside the
    // header is kBroken.
    if (how == MessageReader::Got::kEnd && got == 0) return ReadResult::kClosed;
    if (how == MessageReader::Got::kAll) {
        const std::size_t n = bodyLength(std::span<const uint8_t, kLengthBytes>(header));
        if (n == 0) return ReadResult::kBroken;
        body.resize(n);
        // The same reader is used for the body, so its deadline keeps running.
        how = reader.read(body, got);
        if (how == MessageReader::Got::kAll) return ReadResult::kMessage;
        // A partly read body is wiped and cleared before returning.
        crypto::wipe(body);
        body.clear();
    }
    // A read error and an end inside a message both count as kBroken.
    return how == MessageReader::Got::kTimedOut ? ReadResult::kTimedOut : ReadResult::kBroken;
}

bool writeAll(int fd, std::span<const uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, which ends the loop instead of spinning.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace vantrel::tvxadm
