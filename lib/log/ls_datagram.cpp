/*
 * Sends log messages as UDP datagrams. LSDatagram takes the host and port from the URL, or from
 * the given defaults, when it is built, and binds its socket. It resolves the host lazily: the
 * address is cached once a lookup succeeds, and every send retries the lookup until then. LSWinLog
 * sends the message text unchanged, while LSSysLog puts a "<priority>" prefix in front of it,
 * computed once from the URL's user and password parts.
 */
#include "log/ls_datagram.h"

#include <charconv>

namespace vantrel::log {
namespace {

constexpr uint32_t kSyslogPort = 514;
constexpr unsigned kDefaultFacility = 1;  // user-level messages
constexpr unsigned kDefaultSeverity = 5;  // notice

// A decimal number up to `max`, else `fallback`.
unsigned decimalOr(const std::string& text, unsigned max, unsigned fallback) {
    unsigned value = 0;
    // from_chars must consume the whole string and the value must be at most max. "7x" stops
    // early, "" parses nothing and "30" with max 23 is too large, so all three give the fallback.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) return fallback;
    return value;
}

std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

LSDatagram::LSDatagram(const LogTarget& target, Log& owner, uint32_t defaultPort, const std::string& defaultHost)
    : LogStream(target, owner) {
    host_ = url_.getHost().empty() ? defaultHost : url_.getHost();
    port_ = url_.getPortNumber() != 0 ? url_.getPortNumber() : defaultPort;
    resolveTarget();
    if (!socket_.bindAnyPort()) enabled_ = false;
}

bool LSDatagram::resolveTarget() {
    if (resolved_) return true;
    if (host_.empty()) return false;
    try {
        address_ = utils::Inet4Address::resolve(host_);
        // An address of 0 leaves resolved_ false, so the next send looks the host up again.
        resolved_ = address_.getAddress() != 0;
    } catch (const utils::CantResolveException&) {
        resolved_ = false;
    }
    return resolved_;
}

int LSDatagram::send(std::span<const uint8_t> bytes) {
    if (!resolveTarget()) return -1;
    return socket_.sendTo(address_, port_, bytes);
}

LSWinLog::LSWinLog(const LogTarget& target, Log& owner) : LSDatagram(target, owner, kSyslogPort) {}

bool LSWinLog::write(const LogMessage& message) { return send(bytesOf(message.text)) >= 0; }

LSSysLog::LSSysLog(const LogTarget& target, Log& owner)
    : LSDatagram(target, owner, kSyslogPort),
      priority_(decimalOr(url_.getUser(), 23, kDefaultFacility) * 8 +
                decimalOr(url_.getPassword(), 7, kDefaultSeverity)) {
    // A failed bind in the base constructor has already cleared enabled_, so write then returns
    // false without sending.
    ready_ = enabled_;
}

bool LSSysLog::write(const LogMessage& message) {
    if (!ready_) return false;
    const std::string datagram = "<" + std::to_string(priority_) + ">" + message.text;
    return send(bytesOf(datagram)) >= 0;
}

}  // namespace vantrel::log
