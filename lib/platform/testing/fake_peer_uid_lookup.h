#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "platform/peer_uid.h"

namespace vantrel::platform::testing {

// Answers from a table (by the client's port) or with one uid for every
// connection; for tests.
class FakePeerUidLookup final : public PeerUidLookup {
public:
    std::optional<uid_t> clientUid(const sockaddr_in& client, const sockaddr_in& server) override;
    // The same table, by the sender's port.
    std::optional<uid_t> udpSenderUid(const sockaddr_in& sender, const sockaddr_in& server) override {
        return clientUid(sender, server);
    }
    // Every connection not in the table gets `uid` (nullopt: none).
    void setDefault(std::optional<uid_t> uid);
    // The connection from client port `port` (host order) gets `uid`.
    void setForClientPort(uint16_t port, uid_t uid);

private:
    std::mutex mu_;  // guards defaultUid_ and byPort_; a leaf lock
    std::optional<uid_t> defaultUid_;
    std::map<uint16_t, uid_t> byPort_;
};

}  // namespace vantrel::platform::testing
