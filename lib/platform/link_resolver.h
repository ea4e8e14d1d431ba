#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Where the name servers and the search domain of a lease go: the link's
// own entry in the system's resolver configuration. Addresses are 32-bit
// values in network byte order. Nothing here logs; callers log results.
namespace vantrel::platform {

struct LinkDns {
    std::vector<uint32_t> servers;
    std::string domain;  // empty: none
    bool operator==(const LinkDns&) const = default;
};

class LinkResolver {
public:
    virtual ~LinkResolver() = default;
    // What the configuration goes through, for the log; null when the
    // system has nothing that takes a link's name servers.
    virtual const char* name() const = 0;
    // Sets the link's name servers and search domain, replacing what an
    // earlier apply set. 0, or an errno value (ENOTSUP without a resolver,
    // EINVAL for a link name or domain that cannot be passed on).
    virtual int apply(uint32_t ifIndex, const LinkDns& dns) = 0;
    // Removes what apply set for the link. 0 or an errno value.
    virtual int revert(uint32_t ifIndex) = 0;
};

// Whether `domain` may be handed to the resolver: a DNS name of letters,
// digits, "-", "_" and dots, at most 253 characters.
bool isValidSearchDomain(const std::string& domain);
// Whether `name` is an interface name that may be passed as an argument:
// 1 to 15 of letters, digits, "_", "." and "-", not starting with "-" or ".".
bool isSafeInterfaceName(const std::string& name);

// systemd-resolved over D-Bus (SetLinkDNS, SetLinkDomains, RevertLink).
std::unique_ptr<LinkResolver> makeResolvedLinkResolver();
// The `resolvconf` program at `program`: the configuration on its standard
// input ("-a" with the interface name), "-d" to remove it. No shell.
std::unique_ptr<LinkResolver> makeResolvconfLinkResolver(std::string program);
// The one that takes nothing (name() is null, apply answers ENOTSUP).
std::unique_ptr<LinkResolver> makeNoLinkResolver();

// The machine's: systemd-resolved when it runs, else resolvconf when it is
// installed, else none. Chosen once, on first use.
LinkResolver& systemLinkResolver();

}  // namespace vantrel::platform
