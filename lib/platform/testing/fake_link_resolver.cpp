/*
 * Keeps each link's DNS settings in a map under a mutex and counts applies; a null name makes
 * apply and revert answer ENOTSUP without recording anything.
 */
#include "platform/testing/fake_link_resolver.h"

#include <cerrno>

namespace vantrel::platform::testing {

int FakeLinkResolver::apply(uint32_t ifIndex, const LinkDns& dns) {
    if (!name_) return ENOTSUP;
    std::lock_guard lock(mu_);
    links_[ifIndex] = dns;
    ++applied_;
    return 0;
}

int FakeLinkResolver::revert(uint32_t ifIndex) {
    if (!name_) return ENOTSUP;
    std::lock_guard lock(mu_);
    // Reverting a link that was never applied still answers 0.
    links_.erase(ifIndex);
    return 0;
}

std::map<uint32_t, LinkDns> FakeLinkResolver::links() const {
    std::lock_guard lock(mu_);
    return links_;
}

int FakeLinkResolver::applyCount() const {
    std::lock_guard lock(mu_);
    return applied_;
}

}  // namespace vantrel::platform::testing
