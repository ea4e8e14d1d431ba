/*
 * Checks and parses IPv4 host text, resolves names through getaddrinfo and addresses through
 * getnameinfo, and builds sockaddr_in values from an address and a port. The strict checks keep
 * text that C's address parsers read loosely, such as bare numbers or hex parts, away from the
 * resolver. Lookup failures set the thread's socket error and throw CantResolveException.
 * InetSocketAddress builds its sockaddr once and keeps it until reset.
 */
#include "utils/inet_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <sstream>

#include "utils/error_text.h"
#include "utils/url.h"

namespace vantrel::utils {
namespace {

constexpr uint32_t kLocalhost = 0x7F000001;
constexpr uint32_t kMaxPort = 65535;

// The whole name may have at most 253 characters, and each dot-separated label at most 63.
constexpr std::size_t kMaxName = 253;
constexpr std::size_t kMaxLabel = 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isNameChar(char c) {
    // Letters, digits, '-' and '_' are accepted in labels.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '_';
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

struct AddrInfoFree {
    void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

}  // namespace

std::optional<uint32_t> parseDottedQuad(std::string_view text) {
    uint32_t address = 0;
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i == text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
        const std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && isDigit(text[i]) && i - start < 3) value = value * 10 + (text[i++] - '0');
        // A leading zero is refused, so an octal-looking "010" is never read as ten.
        if (i == start || value > 255 || (i - start > 1 && text[start] == '0')) return std::nullopt;
        address = address << 8 | value;
    }
    if (i != text.size()) return std::nullopt;
    return address;
}

HostText hostText(std::string_view text) {
    if (parseDottedQuad(text)) return HostText::kAddress;
    std::string_view name = text;
    // One trailing dot, the fully qualified form, is dropped before the checks.
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > kMaxName) return HostText::kInvalid;
    bool lastAllDigits = false;
    std::size_t labelStart = 0;
    // The loop runs to i == size, so the last label is checked like the others.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '.') {
            if (!isNameChar(name[i])) return HostText::kInvalid;
            continue;
        }
        const std::string_view label = name.substr(labelStart, i - labelStart);
        if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-') {
            return HostText::kInvalid;
        }
        // Only the last label's value survives the loop, and the check below needs only that one.
        lastAllDigits = std::all_of(label.begin(), label.end(), isDigit);
        labelStart = i + 1;
    }
    // No top-level domain is all digits; the resolver would read it as a number.
    if (lastAllDigits) return HostText::kInvalid;
    // Nor what inet_aton reads with hex parts ("0x0a", "0xa.0xb").
    in_addr ignored{};
    // A nonzero result means inet_aton read the text as an address, so it is refused as a name.
    if (::inet_aton(std::string(name).c_str(), &ignored) != 0) return HostText::kInvalid;
    return HostText::kName;
}

std::string InetAddress::toString() const {
    std::ostringstream out;
    print(out);
    return out.str();
}

void Inet4Address::print(std::ostream& out) const {
    out << ((address_ >> 24) & 0xFF) << '.' << ((address_ >> 16) & 0xFF) << '.' << ((address_ >> 8) & 0xFF) << '.'
        << (address_ & 0xFF);
}

// Only a success is cached. A failed lookup throws, and the next call tries again.
std::string Inet4Address::getHostName() {
    if (hostNameKnown_) return hostName_;
    if (address_ == 0) {
        hostName_ = "0.0.0.0";
        hostNameKnown_ = true;
        return hostName_;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address_);
    std::array<char, 1025> host{};
    // NI_NAMEREQD makes the lookup fail instead of returning the numeric text when no name exists.
    const int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host.data(), host.size(), nullptr, 0,
                               NI_NAMEREQD);
    // The socket error is set on success too, to 0.
    setSocketError(rc);
    if (rc != 0) throw CantResolveException("Can't resolve host: " + toString());
    hostName_ = host.data();
    hostNameKnown_ = true;
    return hostName_;
}

Inet4Address Inet4Address::resolve(std::string_view host) {
    const std::string name(host);
    if (const std::optional<uint32_t> quad = parseDottedQuad(host)) return Inet4Address(*quad, name);
    if (host == "0" || host.empty()) return Inet4Address(0, name);
    if (equalsIgnoreCase(host, "localhost")) return Inet4Address(kLocalhost, name);
    if (hostText(host) != HostText::kName) {
        // Not handed to the resolver: it would read a number in C's forms
        // (octal, hex, fewer parts) as an address.
        setSocketError(EAI_NONAME);
        throw CantResolveException("Cant resolve host: " + name + " (error " + std::to_string(socketError()) + ")");
    }

    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* raw = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
    // The list is freed on every path, including the throws below.
    std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
    if (rc != 0) {
        setSocketError(rc);
        throw CantResolveException("Cant resolve host: " + name + " (error " + std::to_string(socketError()) + ")");
    }
    setSocketError(0);
    const addrinfo* first = list.get();
    while (first && (first->ai_family != AF_INET || !first->ai_addr)) first = first->ai_next;
    if (!first) throw CantResolveException("Resolve ok. No address for host: " + name);
    sockaddr_in sa{};
    std::memcpy(&sa, first->ai_addr, sizeof sa);
    const uint32_t address = ntohl(sa.sin_addr.s_addr);
    if (address == 0xFFFFFFFF) throw CantResolveException("Resolve ok. No address for host: " + name);
    return Inet4Address(address, name);
}

InetSocketAddress::InetSocketAddress(const Inet4Address& address, uint32_t port)
    : address_(address), port_(port <= kMaxPort ? port : 0) {}

// The port and address are read from the Url after its resolve step.
InetSocketAddress::InetSocketAddress(std::string_view url) {
    Url parsed{std::string(url)};
    parsed.resolve(true);
    port_ = parsed.getPortNumber();
    address_ = parsed.getAddress();
}

const sockaddr_in& InetSocketAddress::getSockAddr() const {
    // The sockaddr is built on the first call and reused after that. reset() clears it.
    if (!cached_) {
        sockAddr_ = {};
        sockAddr_.sin_family = AF_INET;
        sockAddr_.sin_port = htons(static_cast<uint16_t>(port_));
        sockAddr_.sin_addr.s_addr = htonl(address_.getAddress());
        cached_ = true;
    }
    return sockAddr_;
}

void InetSocketAddress::reset() {
    address_ = Inet4Address();
    port_ = 0;
    sockAddr_ = {};
    cached_ = false;
}

}  // namespace vantrel::utils
