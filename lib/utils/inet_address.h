#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel::utils {

// The one reader of IPv4 address text, for every configuration and user
// text: exactly four decimal parts 0-255 joined by single dots, nothing
// before or after. A part is "0" or digits without a leading zero: inet_aton
// (and with it getaddrinfo) reads "010" as octal 8 and takes hex, fewer
// parts and trailing junk, so such text is no address here. Host order.
std::optional<uint32_t> parseDottedQuad(std::string_view text);

enum class HostText {
    kAddress,  // parseDottedQuad reads it
    kName,     // a host name to look up
    kInvalid,  // neither: never handed to the resolver
};
// What a server text is. A name is 1-253 ASCII characters of letters,
// digits, "-" and "_" in dot-separated labels of 1-63 that neither begin
// nor end with "-" (one dot may end it), whose last label is not all
// digits and which inet_aton would not read as a number: "1.2.3",
// "010.0.1", "0x0a.0.0.1", "256.0.0.1" are no names, so the resolver never
// turns them into addresses.
HostText hostText(std::string_view text);

// Name resolution failed; the message names the host.
class CantResolveException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InetAddress {
public:
    virtual ~InetAddress() = default;
    // Writes the address text.
    virtual void print(std::ostream& out) const = 0;
    // The host name; may look it up and remember it. Throws CantResolveException.
    virtual std::string getHostName() = 0;

    // The text that print() writes.
    std::string toString() const;
};

// IPv4 address in host byte order; 0 means any/none.
class Inet4Address : public InetAddress {
public:
    Inet4Address() = default;
    explicit Inet4Address(uint32_t address) : address_(address) {}
    Inet4Address(uint32_t address, std::string hostName)
        : address_(address), hostName_(std::move(hostName)), hostNameKnown_(true) {}

    // Dotted decimal, most significant byte first.
    void print(std::ostream& out) const override;
    // The known name, "0.0.0.0" for address 0, else a reverse lookup whose
    // result is kept. The lookup's result code becomes the socket error.
    // Throws CantResolveException("Can't resolve host: <dotted>").
    std::string getHostName() override;

    uint32_t getAddress() const { return address_; }

    // A dotted quad (parseDottedQuad), "0", "", "localhost" (any case) or a
    // host name (hostText) looked up with getaddrinfo (IPv4). Any other text
    // is refused with EAI_NONAME without a lookup. The result carries `host`
    // as its name. Throws CantResolveException; a failed lookup leaves its
    // negative EAI_* code as the socket error.
    static Inet4Address resolve(std::string_view host);

    friend bool operator==(const Inet4Address& a, const Inet4Address& b) { return a.address_ == b.address_; }

private:
    uint32_t address_ = 0;
    std::string hostName_;
    bool hostNameKnown_ = false;
};

inline std::ostream& operator<<(std::ostream& out, const InetAddress& address) {
    address.print(out);
    return out;
}

// IPv4 address and port, with the system socket address built on demand.
class InetSocketAddress {
public:
    InetSocketAddress() = default;
    // `port` in host order; must be 0 to 65535 (larger values count as 0).
    InetSocketAddress(const Inet4Address& address, uint32_t port);
    // Parses `url` (for example "tcp://mail.example.com:25") and resolves its
    // host; throws CantResolveException. The port is the URL's port number.
    explicit InetSocketAddress(std::string_view url);
    virtual ~InetSocketAddress() = default;

    const Inet4Address& getAddress() const { return address_; }
    uint32_t getPort() const { return port_; }

    // The socket address (network byte order), built on the first call.
    const sockaddr_in& getSockAddr() const;

    // Address 0 without a name, port 0, nothing cached.
    void reset();

private:
    Inet4Address address_;
    uint32_t port_ = 0;
    mutable sockaddr_in sockAddr_{};
    mutable bool cached_ = false;
};

}  // namespace vantrel::utils
