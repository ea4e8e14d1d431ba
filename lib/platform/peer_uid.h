#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace vantrel::platform {

// Who owns the client end of a local TCP connection, as the kernel knows it.
class PeerUidLookup {
public:
    virtual ~PeerUidLookup() = default;
    // The uid owning the socket bound to `client` and connected to `server`
    // (both IPv4, network order); nullopt when the kernel reports none (the
    // client is gone, or lives on another machine).
    virtual std::optional<uid_t> clientUid(const sockaddr_in& client,
                                           const sockaddr_in& server) = 0;
    // The uid owning the UDP socket that sent from `sender` to `server`.
    virtual std::optional<uid_t> udpSenderUid(const sockaddr_in& sender,
                                              const sockaddr_in& server) = 0;
    // clientUid for the accepted socket `fd`, by its own two addresses.
    std::optional<uid_t> clientUidOfAccepted(int fd);
};

// NETLINK_SOCK_DIAG: one inet_diag request for exactly that connection.
class LinuxPeerUidLookup final : public PeerUidLookup {
public:
    std::optional<uid_t> clientUid(const sockaddr_in& client, const sockaddr_in& server) override;
    std::optional<uid_t> udpSenderUid(const sockaddr_in& sender, const sockaddr_in& server) override;
};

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

// The process's lookup: the kernel's.
PeerUidLookup& systemPeerUidLookup();

}  // namespace vantrel::platform
