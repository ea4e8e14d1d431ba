#pragma once

#include <cstdint>
#include <string>

#include "utils/inet_address.h"

namespace vantrel::utils {

// One URL text, split lazily into its parts:
//   scheme://user:password@host:port/dir/file?query#fragment
// Reading a part parses (once) and caches, so even const use of one object
// from several threads needs the owner's lock.
class Url {
public:
    // Empty URL.
    Url();
    // Keeps the text; nothing is parsed yet.
    explicit Url(std::string text);
    // Copies the parts (parsing the source when needed); the resolved
    // address is not copied.
    Url(const Url& other);
    // Copies everything, the address and its state included.
    Url& operator=(const Url& other) = default;

    std::string getScheme() const;
    std::string getUser() const;
    std::string getPassword() const;
    std::string getHost() const;
    // The port text as written, a number or a service name.
    std::string getPort() const;
    // From the first "/" after the host, query and fragment included.
    std::string getPath() const;
    bool hasUser() const;

    std::string getQuery() const;
    std::string getFragment() const;
    std::string getFileName() const;
    // Up to and including the last "/" before query and fragment.
    std::string getDirectory() const;

    // Port in host order; 0 when there is no port text.
    uint32_t getPortNumber() const;

    // The URL text, rebuilt from the parts after a change.
    std::string toString() const;
    // The address found by resolve(); 0 until then.
    Inet4Address getAddress() const { return address_; }

    // True when the path or the host is not empty.
    bool isValid() const;
    // No host, and no scheme or exactly "file".
    bool isLocalFile() const;
    // Only decimal digits (an empty port text counts).
    bool isPortNumeric() const;

    void setUser(const std::string& user);
    void setPassword(const std::string& password);
    void setHost(const std::string& host);
    // A decimal number (0 to 65535) or a service name from the services
    // database. Anything else leaves port number 0 and an empty port text
    // and returns false.
    bool setPort(const std::string& port);

    // Empties every part; the address becomes 0.
    void clear();

    // Resolves the host to an IPv4 address (once; again after a change).
    // An empty host leaves address 0 and succeeds. On an unknown port
    // service the URL is cleared and false returned; on a host that cannot
    // be resolved CantResolveException propagates when `throwErrors` is set,
    // otherwise the URL is cleared and false returned.
    bool resolve(bool throwErrors);

private:
    bool parse() const;
    void ensureParsed() const;
    void ensureSplit() const;
    std::string rebuild() const;
    bool assignPort(const std::string& port) const;

    mutable std::string scheme_;
    mutable std::string user_;
    mutable std::string password_;
    mutable std::string host_;
    mutable std::string portText_;
    mutable std::string path_;
    mutable std::string text_;
    mutable std::string query_;
    mutable std::string fragment_;
    mutable std::string fileName_;
    mutable std::string directory_;
    mutable uint32_t port_ = 0;
    Inet4Address address_;
    bool resolved_ = false;
    mutable bool parsed_ = false;
    bool changed_ = false;
    mutable bool pathSplit_ = false;
};

}  // namespace vantrel::utils
