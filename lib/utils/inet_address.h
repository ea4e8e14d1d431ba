#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel::utils {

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

    // A dotted quad (strict decimal: one with a leading zero in a group, as
    // "010.0.0.1", is refused with EAI_NONAME), "0", "", "0.0.0.0",
    // "localhost" (any case) or a host name looked up with getaddrinfo (IPv4).
    // The result carries `host` as its name. Throws CantResolveException; a
    // failed lookup leaves its negative EAI_* code as the socket error.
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
