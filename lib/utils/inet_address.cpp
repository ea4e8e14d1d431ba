#include "utils/inet_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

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

enum class Quad { kNo, kYes, kLeadingZero };

// Four groups of one to three digits, each at most 255, joined by single dots.
// The value is read strictly in decimal: inet_addr would read a group with a
// leading zero as octal ("010" is 8) or, with an 8 or 9 in it, refuse the
// whole text as 255.255.255.255, so such a quad is no address at all.
Quad dottedQuad(std::string_view text, uint32_t& address) {
    int groups = 0;
    bool leadingZero = false;
    address = 0;
    std::size_t i = 0;
    while (true) {
        const std::size_t start = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (i - start == 3) return Quad::kNo;
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        if (i == start || value > 255) return Quad::kNo;
        if (i - start > 1 && text[start] == '0') leadingZero = true;
        address = address << 8 | value;
        ++groups;
        if (i == text.size()) {
            if (groups != 4) return Quad::kNo;
            return leadingZero ? Quad::kLeadingZero : Quad::kYes;
        }
        if (text[i] != '.' || groups == 4) return Quad::kNo;
        ++i;
    }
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

std::string InetAddress::toString() const {
    std::ostringstream out;
    print(out);
    return out.str();
}

void Inet4Address::print(std::ostream& out) const {
    out << ((address_ >> 24) & 0xFF) << '.' << ((address_ >> 16) & 0xFF) << '.' << ((address_ >> 8) & 0xFF) << '.'
        << (address_ & 0xFF);
}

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
    const int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&sa), sizeof sa, host.data(), host.size(), nullptr, 0,
                               NI_NAMEREQD);
    setSocketError(rc);
    if (rc != 0) throw CantResolveException("Can't resolve host: " + toString());
    hostName_ = host.data();
    hostNameKnown_ = true;
    return hostName_;
}

Inet4Address Inet4Address::resolve(std::string_view host) {
    const std::string name(host);
    uint32_t quad = 0;
    switch (dottedQuad(host, quad)) {
        case Quad::kYes: return Inet4Address(quad, name);
        case Quad::kLeadingZero:
            // Not handed to the resolver either: it reads such text as octal too.
            setSocketError(EAI_NONAME);
            throw CantResolveException("Cant resolve host: " + name + " (error " + std::to_string(socketError()) + ")");
        case Quad::kNo: break;
    }
    if (host == "0" || host.empty() || host == "0.0.0.0") return Inet4Address(0, name);
    if (equalsIgnoreCase(host, "localhost")) return Inet4Address(kLocalhost, name);

    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* raw = nullptr;
    const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &raw);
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

InetSocketAddress::InetSocketAddress(std::string_view url) {
    Url parsed{std::string(url)};
    parsed.resolve(true);
    port_ = parsed.getPortNumber();
    address_ = parsed.getAddress();
}

const sockaddr_in& InetSocketAddress::getSockAddr() const {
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
