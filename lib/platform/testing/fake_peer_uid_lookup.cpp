/*
 * Looks up the uid by the client's port, turned to host order by ntohs, and falls back to the
 * default; the server address plays no part.
 */
#include "platform/testing/fake_peer_uid_lookup.h"

namespace vantrel::platform::testing {

std::optional<uid_t> FakePeerUidLookup::clientUid(const sockaddr_in& client, const sockaddr_in& /*server*/) {
    std::lock_guard lock(mu_);
    auto it = byPort_.find(ntohs(client.sin_port));
    if (it != byPort_.end()) return it->second;
    // With no default set, an unlisted port yields nullopt.
    return defaultUid_;
}

void FakePeerUidLookup::setDefault(std::optional<uid_t> uid) {
    std::lock_guard lock(mu_);
    defaultUid_ = uid;
}

void FakePeerUidLookup::setForClientPort(uint16_t port, uid_t uid) {
    std::lock_guard lock(mu_);
    byPort_[port] = uid;
}

}  // namespace vantrel::platform::testing
