#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/tap_device.h"
#include "utils/clock.h"
#include "vpncore/ip_config.h"
#include "vpncore/tunnel_packet.h"

namespace vantrel::platform {
class IpHelper;
}

namespace vantrel::vpncore {

// Where a connection's UDP socket binds and whom it talks to. Addresses and
// ports in network byte order.
struct ConnectionParams {
    uint32_t localAddress = 0;  // 0 = any
    uint32_t peerAddress = 0;
    uint16_t peerPort = 0;                      // 0 = learnt from the first valid registration
    std::array<uint8_t, kSecretSize> secret{};  // the registration secret
};

struct ConnectionOptions {
    // 2 binds the connection's socket to an ephemeral port; any other kind
    // binds it to the local port of setLocalPort. Also picks byte 4 of the
    // connection MAC. The driver-call layer passes 2.
    uint32_t kind = 2;
    uint16_t clientId = 0;        // the session number; bytes 5-6 of the connection MAC
    uint8_t protocolVersion = 0;  // 2 and above: packet ids and checksums
};

struct ConnectionStatus {
    uint8_t primarySlot = 0;      // 1 when slot 1 is primary, else 0
    uint32_t lastSentId = 0;      // with the primary cipher
    uint32_t lastAcceptedId = 0;  // with the primary cipher
};

// The packet core as the driver-call layer sees it. Addresses, ports and
// masks in network byte order. Operations that take (peer address, peer
// port, secret) find the connection by address and port when the port is
// not 0, else by address and secret. A connection that is not found is
// logged and answered with false; nothing throws.
class ConnectionList {
public:
    virtual ~ConnectionList() = default;

    virtual bool addConnection(const IpConfig& ipConfig, const ConnectionParams& params,
                               const ConnectionOptions& options) = 0;
    virtual bool deleteConnection(uint32_t peerAddress, uint16_t peerPort,
                                  std::span<const uint8_t, kSecretSize> secret) = 0;
    // By address and port. Without a primary cipher the counters read 0.
    // False once the adapter is gone: no connection can carry data then.
    virtual bool getConnectionStatus(uint32_t peerAddress, uint16_t peerPort, ConnectionStatus& status) = 0;
    // By secret: the peer port bound so far (0 = not registered yet) and
    // whether a registration collided with another connection's port.
    virtual bool checkConnection(uint32_t peerAddress, std::span<const uint8_t, kSecretSize> secret,
                                 uint16_t& boundPort, bool& portConflict) = 0;
    // Gateway 0 keeps the route out of the system routing table.
    virtual bool addVpnRoute(uint32_t network, uint32_t mask, uint32_t peerAddress, uint16_t peerPort,
                             uint32_t gateway) = 0;
    virtual bool deleteVpnRoute(uint32_t network, uint32_t mask) = 0;
    // Puts a new key (the 26-byte CipherConfig record) into `slot` (0 or 1),
    // restarting its packet ids and replay window. With `makePrimary` the
    // slot sends from now on; without, the other slot stays the sending one
    // (a key change). `algorithmId` is accepted and not used.
    virtual bool configureCipher(uint32_t peerAddress, uint16_t peerPort, std::span<const uint8_t, kSecretSize> secret,
                                 uint8_t slot, int algorithmId, bool makePrimary, std::span<const uint8_t> config) = 0;
    virtual bool setPrimaryCipher(uint32_t peerAddress, uint16_t peerPort, uint8_t slot) = 0;
    // The local port for later connections whose kind is not 2.
    virtual void setLocalPort(uint16_t port) = 0;
    // Sends the registration now and every 3 s until stopSendingSecret.
    virtual bool startSendingSecret(uint32_t peerAddress, uint16_t peerPort) = 0;
    virtual bool stopSendingSecret(uint32_t peerAddress, uint16_t peerPort) = 0;
    virtual void getAdapterInfo(uint32_t& ifIndex, std::array<uint8_t, 6>& mac) = 0;
    virtual bool getDriverVersion(std::string& version) = 0;
    // The adapter's own primary address. `abort` (may be null) ends the wait
    // for the address early once it reads true.
    virtual bool setAdapterIp(uint32_t address, uint32_t mask, const std::atomic<bool>* abort) = 0;
    virtual bool releaseAdapterIp() = 0;
    // Puts the connection's VPN address on the adapter (waits up to 30 s
    // for it; `abort` as above).
    virtual bool setConnectionIp(uint32_t peerAddress, uint16_t peerPort, std::span<const uint8_t, kSecretSize> secret,
                                 const std::atomic<bool>* abort) = 0;
    // Whether the adapter went away under the running core (deleted). Cheap;
    // any thread.
    virtual bool adapterGone() const = 0;
};

// What the packet core runs on. The defaults are the system's.
struct CoreOptions {
    std::unique_ptr<platform::TapDevice> device;  // null: the TAP device
    platform::IpHelper* ipHelper = nullptr;       // null: the system's; must outlive the core
    const utils::Clock* clock = nullptr;          // null: steady time; must outlive the core
    // The longest the timer thread sleeps when no connection has work due
    // sooner; 0: until work falls due or it is woken. Tests that move a
    // FakeClock shorten it.
    std::chrono::milliseconds timerLongestWait{0};
    // False: no timer thread; the owner calls onTimer itself (tests).
    bool timerThread = true;
    // Called once, on a packet thread, when the adapter goes away under the
    // running core (adapterGone() answers true from then on). May be empty.
    std::function<void()> onAdapterGone;
    int udpPollTimeoutMs = 10000;  // how long released sockets may stay open
    // Cipher worker threads per direction; 0: OrderedWorkers::defaultCount().
    std::size_t cipherWorkers = 0;
    // A batch of at most this many frames read while the direction's workers
    // are idle is sealed or opened by the thread that read it.
    std::size_t inlineBatch = 4;
    // Adapter queues to read in parallel, one reader each (as many as the
    // adapter was made with, at most this); 0: platform::defaultQueueCount().
    std::size_t adapterQueues = 0;
    // How long the thread that serves the UDP socket and the adapter keeps
    // looking for more after it moved data, before it sleeps; 0: never.
    std::chrono::microseconds ioIdleSpin{50};
};

// Opens the adapter driver and starts the packet threads. Null when that
// fails ("Unable to initialize vpn core: %s" is logged).
std::unique_ptr<ConnectionList> createConnectionList(CoreOptions options = {});

}  // namespace vantrel::vpncore
