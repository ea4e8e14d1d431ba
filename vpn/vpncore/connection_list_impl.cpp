/*
 * Implements ConnectionList on top of a TAP driver. The constructor opens the adapter and builds
 * the DHCP server, adapter address list, route table, packet loop, UDP sockets, optional timer and
 * the seal and open worker pools before it starts any thread. Connections live in two maps guarded
 * by mu_: bySecret_ owns each one, keyed by peer address and secret, and byAddress_ indexes those
 * with a known peer port by address and port without owning them. Methods look a connection up
 * under mu_, copy or change what they need, and drop the lock before destroyConnection or the wait
 * for an adapter address. The destructor stops every thread before it destroys any connection or
 * part.
 */
#include "vpncore/connection_list_impl.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <exception>

#include "crypto/wipe.h"
#include "platform/ip_helper.h"
#include "utils/assert_held.h"
#include "utils/error_text.h"
#include "utils/mutex.h"
#include "vpncore/cipher_blowfish.h"
#include "vpncore/data_jobs.h"
#include "vpncore/dhcp_server.h"
#include "vpncore/iface_ip_list.h"
#include "vpncore/internal/ip_args.h"
#include "vpncore/packet_loop.h"
#include "vpncore/pxfcommon.h"
#include "vpncore/timer.h"
#include "vpncore/udp_socket_list.h"

namespace vantrel::vpncore {
namespace {

// Added to every code the driver layer reports through errorHook before the failure is logged.
constexpr int kDriverErrorBase = 7600;

}  // namespace

// ---- driver -------------------------------------------------------------

VpnDriver::VpnDriver(std::unique_ptr<platform::TapDevice> device) : VVpnApi(std::move(device)) {}

VpnDriver::~VpnDriver() = default;

void VpnDriver::infoHook(const char* format, va_list args) {
    // Text past 511 characters is cut off by vsnprintf, which always leaves the buffer terminated.
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);  // `format` is the driver layer's own text
    // Passed as a "%s" argument so that the formatted text is not read as a format a second time.
    pxfcommon::log("%s", line);
}

void VpnDriver::errorHook(int code, int sysError, const char* format, va_list args) {
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    // The driver's code is moved into this module's range; the system error goes through
    // unchanged.
    pxfcommon::logFailure(code + kDriverErrorBase, sysError, "%s", line);
}

// ---- life cycle ---------------------------------------------------------

ConnectionListImpl::ConnectionListImpl(CoreOptions options)
    : clock_(options.clock ? *options.clock : utils::steadyClock()),
      ipHelper_(options.ipHelper ? *options.ipHelper : platform::systemIpHelper()),
      driver_(options.device ? std::move(options.device) : platform::makeLinuxTapDevice()),
      inlineBatch_(options.inlineBatch),
      onAdapterGone_(std::move(options.onAdapterGone)) {
    // One queue per reader: the option's count, or the platform default when it is 0. Set before
    // the driver is opened.
    driver_.set_queue_limit(
        static_cast<uint32_t>(options.adapterQueues ? options.adapterQueues : platform::defaultQueueCount()));
    // A throw here escapes before any thread exists; createConnectionList turns it into a logged
    // null result.
    if (driver_.open(&ifIndex_) != 0) throw pxfcommon::Exception("unable to open VPN driver");
    if (driver_.get_mac(mac_) != 0) throw pxfcommon::Exception("unable to get MAC address of VPN adapter");
    std::string version;
    // A failed version query is not fatal; only the log line shows "unknown".
    if (!getDriverVersion(version)) version = "unknown";
    pxfcommon::log("VPN driver opened, version = %s, ifIndex = %d (0x%X), MAC %02X:%02X:%02X:%02X:%02X:%02X",
                   version.c_str(), static_cast<int>(ifIndex_), ifIndex_, mac_[0], mac_[1], mac_[2], mac_[3], mac_[4],
                   mac_[5]);
    dhcp_ = std::make_unique<DhcpServer>();
    // Built after dhcp_, because it keeps a reference to the DHCP server.
    ifaceIps_ = std::make_unique<IfaceIpList>(driver_, *dhcp_, ipHelper_);
    routes_ = std::make_unique<VpnRouteTable>(ifIndex_, ipHelper_);
    // Built before udpSockets_, which receives a pointer to it.
    packetLoop_ = std::make_unique<PacketLoop>(driver_, *this, true);
    udpSockets_ =
        std::make_unique<UdpSocketList>(*this, options.udpPollTimeoutMs, packetLoop_.get(), options.ioIdleSpin);
    // Without a timer thread, timer_ stays null and each use of it is guarded.
    if (options.timerThread) timer_ = std::make_unique<Timer>(*this, clock_, options.timerLongestWait);
    // The same count serves both directions.
    const std::size_t workers = options.cipherWorkers ? options.cipherWorkers : OrderedWorkers::defaultCount();
    // Enough batches that every worker has one while the I/O thread fills
    // the next and a completion step sends the last.
    for (std::size_t i = 0; i < workers + 2; ++i) {
        // Example: 4 workers give 6 TxJob and 6 RxJob objects.
        txJobs_.push_back(std::make_unique<TxJob>(*this));
        rxJobs_.push_back(std::make_unique<RxJob>(*this));
    }
    txWorkers_ = std::make_unique<OrderedWorkers>(workers, "vpncore::Seal");
    rxWorkers_ = std::make_unique<OrderedWorkers>(workers, "vpncore::Open");
    // Each thread calls into the parts the others own (the receiver queues
    // into the reader's pool, the reader answers ARP through it), so none
    // starts before every part is in place.
    // The cipher workers start with the first batch too large for the I/O
    // thread to seal or open itself: a tunnel that carries little has none.
    txWorkers_->startWhenNeeded();
    rxWorkers_->startWhenNeeded();
    // If any thread fails to start, the ones already running are stopped before the exception goes
    // on to createConnectionList.
    try {
        // The receiver asks for the adapter's descriptor when it starts.
        packetLoop_->start();
        udpSockets_->start();
        if (timer_) timer_->start();
    } catch (...) {
        stopThreads();
        throw;
    }
}

// Used both by the destructor and by the constructor when a start throws.
void ConnectionListImpl::stopThreads() {
    // Stopped, not gone: the other threads may still wake it.
    if (timer_) timer_->stop();
    packetLoop_->stop();
    udpSockets_->stop();
    // Nothing submits any more; the batches in flight complete (sent, or
    // written to the adapter) while every part they use is still there.
    txWorkers_->stop();
    rxWorkers_->stop();
}

ConnectionListImpl::~ConnectionListImpl() {
    // Each packet thread calls into parts the others own (the reader sends on
    // the receiver's sockets, the receiver queues into the reader's pool), so
    // all of them, workers included, stop before any part goes.
    stopThreads();
    writeHeldBack(true);  // no count is lost
    // Connections are moved out under the lock and destroyed after it, so releasing their
    // addresses and sockets runs without mu_.
    std::map<SecretKey, std::unique_ptr<VpnConnection>> remaining;
    {
        cell::WriteGuard lock(mu_);
        byAddress_.clear();
        remaining.swap(bySecret_);
    }
    for (auto& entry : remaining) destroyConnection(std::move(entry.second));
    // The parts go in turn after every connection that used them, and the driver module is
    // unloaded last.
    packetLoop_.reset();
    udpSockets_.reset();
    routes_.reset();  // drops its routes without touching the system table
    ifaceIps_.reset();
    dhcp_.reset();
    driver_.unload_module();
}

std::unique_ptr<ConnectionList> createConnectionList(CoreOptions options) {
    // Only std::exception is caught and logged; anything else propagates to the caller.
    try {
        return std::make_unique<ConnectionListImpl>(std::move(options));
    } catch (const std::exception& e) {
        pxfcommon::logFailure(0, 0, "Unable to initialize vpn core: %s", e.what());
        return nullptr;
    }
}

// ---- lookups ------------------------------------------------------------

VpnConnection* ConnectionListImpl::findByAddress(uint32_t address, uint16_t port) const {
    // The caller must hold mu_ at least for reading. The pointer is owned by bySecret_ and stays
    // valid only while the lock is held.
    utils::assertReadHeld(mu_);
    auto it = byAddress_.find(AddressKey{address, port});
    return it == byAddress_.end() ? nullptr : it->second;
}

VpnConnection* ConnectionListImpl::findBySecret(uint32_t address, std::span<const uint8_t, kSecretSize> secret) const {
    utils::assertReadHeld(mu_);
    // The key is the address and the secret together, so one secret under two peer addresses names
    // two connections.
    auto it = bySecret_.find(SecretKey{address, ConnectionSecret(secret)});
    return it == bySecret_.end() ? nullptr : it->second.get();
}

// Null is accepted. The adapter address is released only if setConnectionIp put it there, then the
// socket goes back to udpSockets_, then the connection is destroyed. Callers drop mu_ first.
void ConnectionListImpl::destroyConnection(std::unique_ptr<VpnConnection> connection) {
    if (!connection) return;
    if (connection->addressAdded_) ifaceIps_->release(connection->ipConfig_.address);
    udpSockets_->release(&connection->socket_);
    connection.reset();
}

// ---- connections ----------------------------------------------------------

bool ConnectionListImpl::addConnection(const IpConfig& ipConfig, const ConnectionParams& params,
                                       const ConnectionOptions& options) {
    // Built before the lock is taken; socket setup and construction run without mu_.
    std::unique_ptr<VpnConnection> connection;
    try {
        pxfcommon::log("Creating new VPN connection: local IP %d.%d.%d.%d/%d.%d.%d.%d, DNS %d.%d.%d.%d, %d.%d.%d.%d",
                       VPNCORE_IP_ARGS(ipConfig.address), VPNCORE_IP_ARGS(ipConfig.mask),
                       VPNCORE_IP_ARGS(ipConfig.dns1), VPNCORE_IP_ARGS(ipConfig.dns2));
        // Kind 2 asks for port 0, an ephemeral port; any other kind uses the port from
        // setLocalPort.
        const uint16_t localPort = options.kind == 2 ? 0 : udpSockets_->localPort();
        UdpSocket* socket = udpSockets_->get(params.localAddress, localPort);
        if (!socket) throw pxfcommon::Exception("unable to create UDP socket");
        try {
            // Called on the tunnel's own thread: its lines' owner is the tunnel's.
            connection = std::make_unique<VpnConnection>(ipConfig, params, options, *socket, LineOwner::ofThisThread());
        } catch (...) {
            // A connection that failed to build gives its socket back before the error is logged.
            udpSockets_->release(socket);
            throw;
        }
    } catch (const std::exception& e) {
        pxfcommon::logFailure(0, 0, "Unable to add VPN connection: %s", e.what());
        return false;
    }

    cell::WriteGuard lock(mu_);
    SecretKey key{params.peerAddress, ConnectionSecret(params.secret)};
    bool refused = false;
    // A secret already in use under this address refuses the new connection.
    if (bySecret_.count(key)) {
        pxfcommon::logFailure(0, 0, "Unable to add VPN connection to %d.%d.%d.%d: connection already exists",
                              VPNCORE_IP_ARGS(params.peerAddress));
        refused = true;
    } else if (params.peerPort != 0 && findByAddress(params.peerAddress, params.peerPort)) {
        pxfcommon::logFailure(0, 0, "Unable to add VPN connection to %d.%d.%d.%d:%d: connection already exists",
                              VPNCORE_IP_ARGS(params.peerAddress), ntohs(params.peerPort));
        refused = true;
    }
    if (refused) {
        // The lock is dropped before the rejected connection and its socket are released.
        lock.unlock();
        destroyConnection(std::move(connection));
        return false;
    }
    try {
        VpnConnection* raw = connection.get();
        // bySecret_ takes ownership; `raw` stays valid because the map holds the same object.
        auto [it, inserted] = bySecret_.emplace(std::move(key), std::move(connection));
        if (params.peerPort != 0) {
            try {
                // Only a known port goes into byAddress_, so a connection with port 0 can be found
                // by secret alone.
                byAddress_.emplace(AddressKey{params.peerAddress, params.peerPort}, raw);
            } catch (...) {
                // On failure ownership comes back into `connection` and the first insert is
                // undone, so neither map refers to a connection the other lacks.
                connection = std::move(it->second);
                bySecret_.erase(it);
                throw;
            }
        }
    } catch (const std::exception& e) {
        lock.unlock();
        pxfcommon::logFailure(0, 0, "Unable to add VPN connection: %s", e.what());
        destroyConnection(std::move(connection));
        return false;
    }
    lock.unlock();
    // Its keepalive time starts at the timer's next tick.
    if (params.peerPort != 0) wakeTimer();
    return true;
}

bool ConnectionListImpl::deleteConnection(uint32_t peerAddress, uint16_t peerPort,
                                          std::span<const uint8_t, kSecretSize> secret) {
    cell::WriteGuard lock(mu_);
    VpnConnection* connection = nullptr;
    if (peerPort != 0) {
        // By port the owning entry is still found by secret, using the secret of the connection
        // the port names.
        VpnConnection* byPort = findByAddress(peerAddress, peerPort);
        if (!byPort) {
            pxfcommon::logFailure(0, 0, "Unable to delete connection to %d.%d.%d.%d:%d: connection not found",
                                  VPNCORE_IP_ARGS(peerAddress), ntohs(peerPort));
            return false;
        }
        connection = findBySecret(peerAddress, byPort->secret_.bytes());
    } else {
        connection = findBySecret(peerAddress, secret);
    }
    if (!connection) {
        pxfcommon::logFailure(0, 0, "Unable to delete connection to %d.%d.%d.%d: connection not found by secret",
                              VPNCORE_IP_ARGS(peerAddress));
        return false;
    }
    // Uses the connection's own peer port, which may be a learnt one when the call came with port
    // 0. The entry is erased only if it points to this connection.
    if (connection->peerPort_ != 0) {
        auto it = byAddress_.find(AddressKey{peerAddress, connection->peerPort_});
        if (it != byAddress_.end() && it->second == connection) byAddress_.erase(it);
    }
    // Routes that lead to this connection go while the lock still keeps other threads from using
    // them.
    routes_->removeConnection(connection);
    // Extracting keeps the node, and with it ownership, alive after the lock is released.
    auto node = bySecret_.extract(SecretKey{peerAddress, connection->secret_});
    lock.unlock();
    destroyConnection(std::move(node.mapped()));
    return true;
}

bool ConnectionListImpl::getConnectionStatus(uint32_t peerAddress, uint16_t peerPort, ConnectionStatus& status) {
    // Checked without the lock: once the adapter is gone, no status is reported.
    if (adapterGone()) {
        pxfcommon::logFailure(0, 0, "Unable to get status for connection to %d.%d.%d.%d:%d - VPN adapter is gone",
                              VPNCORE_IP_ARGS(peerAddress), ntohs(peerPort));
        return false;
    }
    uint32_t address = 0;  // the connection's address on the adapter, 0 while it has none
    {
        cell::WriteGuard lock(mu_);
        VpnConnection* connection = findByAddress(peerAddress, peerPort);
        if (!connection) {
            pxfcommon::log("Unable to get status for connection to %d.%d.%d.%d:%d - connection not found",
                           VPNCORE_IP_ARGS(peerAddress), ntohs(peerPort));
            return false;
        }
        // Cleared first, so a connection without a primary cipher reports zeros.
        status = ConnectionStatus{};
        if (CipherSlot* primary = connection->primary()) {
            // primary_ holds 0, 1 or -1; only slot 1 reads as 1.
            status.primarySlot = connection->primary_ == 1 ? 1 : 0;
            status.lastSentId = primary->lastSentId.load(std::memory_order_relaxed);
            status.lastAcceptedId = primary->replay.last();
        }
        // Copied out so the address check below can run after the lock is released.
        if (connection->addressAdded_) address = connection->ipConfig_.address;
    }
    // A lease that ended unrenewed took the address: traffic would leave
    // outside the tunnel, so the connection counts as broken.
    if (address != 0 && !ifaceIps_->onAdapter(address)) {
        pxfcommon::log(
            "Unable to get status for connection to %d.%d.%d.%d:%d - address %d.%d.%d.%d is no longer "
            "on VPN adapter",
            VPNCORE_IP_ARGS(peerAddress), ntohs(peerPort), VPNCORE_IP_ARGS(address));
        return false;
    }
    return true;
}

bool ConnectionListImpl::checkConnection(uint32_t peerAddress, std::span<const uint8_t, kSecretSize> secret,
                                         uint16_t& boundPort, bool& portConflict) {
    cell::ReadGuard lock(mu_);
    VpnConnection* connection = findBySecret(peerAddress, secret);
    if (!connection) {
        pxfcommon::log("Unable to check status of VPN to %d.%d.%d.%d: connection not found",
                       VPNCORE_IP_ARGS(peerAddress));
        return false;
    }
    // 0 until a registration has bound a port.
    boundPort = connection->peerPort_;
    portConflict = connection->portConflict_;
    return true;
}

bool ConnectionListImpl::connectionEndpointForTest(uint32_t peerAddress, std::span<const uint8_t, kSecretSize> secret,
                                                   uint32_t& localAddress, uint16_t& localPort) {
    cell::ReadGuard lock(mu_);
    VpnConnection* connection = findBySecret(peerAddress, secret);
    if (!connection) return false;
    // The local end of the socket the connection sends from.
    localAddress = connection->socket_.address();
    localPort = connection->socket_.port();
    return true;
}

// ---- routes ---------------------------------------------------------------

bool ConnectionListImpl::addVpnRoute(uint32_t network, uint32_t mask, uint32_t peerAddress, uint16_t peerPort,
                                     uint32_t gateway) {
    cell::WriteGuard lock(mu_);
    VpnConnection* connection = findByAddress(peerAddress, peerPort);
    if (!connection) {
        pxfcommon::log("Unable to add route %d.%d.%d.%d/%d.%d.%d.%d -> %d.%d.%d.%d:%d - connection not found",
                       VPNCORE_IP_ARGS(network), VPNCORE_IP_ARGS(mask), VPNCORE_IP_ARGS(peerAddress), ntohs(peerPort));
        return false;
    }
    // The lock is held through the add, so the connection cannot be deleted while the route is
    // taken.
    return routes_->add(network, mask, connection, gateway, peerAddress, peerPort);
}

bool ConnectionListImpl::deleteVpnRoute(uint32_t network, uint32_t mask) {
    cell::WriteGuard lock(mu_);
    return routes_->remove(network, mask);
}

// ---- ciphers --------------------------------------------------------------

bool ConnectionListImpl::configureCipher(uint32_t peerAddress, uint16_t peerPort,
                                         std::span<const uint8_t, kSecretSize> secret, uint8_t slot,
                                         int /*algorithmId*/, bool makePrimary, std::span<const uint8_t> config) {
    cell::WriteGuard lock(mu_);
    VpnConnection* connection =
        peerPort != 0 ? findByAddress(peerAddress, peerPort) : findBySecret(peerAddress, secret);
    if (!connection) {
        pxfcommon::log("Unable to configure cipher for VPN connection to %d.%d.%d.%d:%d - connection not found",
                       VPNCORE_IP_ARGS(peerAddress), ntohs(peerPort));
        return false;
    }
    // Checked after the lookup, so a bad slot with a missing connection logs "not found"; a bad
    // slot alone fails without a log line.
    if (slot > 1) return false;
    CipherSlot& target = connection->slots_[slot];
    // Batches still in the workers keep the old key; their packets are
    // refused by the generation when they reach the replay window.
    target.cipher.reset();
    // Taken from one counter for every slot of every connection, so no two configurations share a
    // value. Example: slot 0, then slot 1 of another connection, get n + 1 and n + 2.
    target.generation = ++generations_;
    // The new key's ids start over, so the replay window and the send counter start over with it.
    target.replay.reset();
    target.lastSentId.store(0, std::memory_order_relaxed);

    bool configured = false;
    try {
        auto cipher = std::make_shared<DataCipher>();
        // A refused record leaves the slot empty: its old cipher and counters were already reset
        // above.
        configured = cipher->configure(config);
        if (configured) target.cipher = std::move(cipher);
    } catch (const std::bad_alloc&) {
        configured = false;
    }
    // The primary reference names a slot that holds a cipher, or none: a
    // refused key leaves its slot empty, and a secondary key added before any
    // primary one does not make the empty other slot primary.
    const int wanted = makePrimary ? slot : 1 - slot;
    connection->primary_ = connection->slots_[wanted].cipher ? wanted : -1;
    return configured;
}

bool ConnectionListImpl::setPrimaryCipher(uint32_t peerAddress, uint16_t peerPort, uint8_t slot) {
    cell::WriteGuard lock(mu_);
    VpnConnection* connection = findByAddress(peerAddress, peerPort);
    if (!connection) {
        pxfcommon::log("Unable to set primary cipher for VPN connection to %d.%d.%d.%d:%d - connection not found",
                       VPNCORE_IP_ARGS(peerAddress), ntohs(peerPort));
        return false;
    }
    if (slot > 1) return false;
    // Keeps the rule that primary_ names a slot with a cipher or none.
    if (!connection->slots_[slot].cipher) {
        pxfcommon::logFailure(0, 0, "Unable to set cipher %d as primary: cipher not configured", slot);
        return false;
    }
    connection->primary_ = slot;
    return true;
}

// ---- registration -----------------------------------------------------------

void ConnectionListImpl::setLocalPort(uint16_t port) { udpSockets_->setLocalPort(port); }

void ConnectionListImpl::sendSecret(VpnConnection& connection) {
    std::array<uint8_t, kConnectPacketSize> packet;
    // The packet holds the secret, so it is wiped right after the send whatever the result.
    buildConnectPacket(connection.secret_.bytes(), packet);
    const long sent =
        connection.socket_.sendTo(packet.data(), packet.size(), connection.peerAddress_, connection.peerPort_);
    crypto::wipe(packet);
    // A failed or short send is only logged; the next resend tries again.
    if (sent != static_cast<long>(packet.size())) pxfcommon::logFailure(0, 0, "Secret sending failed");
}

bool ConnectionListImpl::startSendingSecret(uint32_t peerAddress, uint16_t peerPort) {
    return switchSecretSending(peerAddress, peerPort, true);
}

bool ConnectionListImpl::stopSendingSecret(uint32_t peerAddress, uint16_t peerPort) {
    return switchSecretSending(peerAddress, peerPort, false);
}

bool ConnectionListImpl::switchSecretSending(uint32_t peerAddress, uint16_t peerPort, bool on) {
    cell::WriteGuard lock(mu_);
    VpnConnection* connection = findByAddress(peerAddress, peerPort);
    if (!connection) {
        pxfcommon::logFailure(0, 0, "Unable to %s sending secret to %d.%d.%d.%d:%d: connection not found",
                              on ? "start" : "stop", VPNCORE_IP_ARGS(peerAddress), ntohs(peerPort));
        return false;
    }
    if (on) {
        pxfcommon::log("Sending secret to %d.%d.%d.%d:%d", VPNCORE_IP_ARGS(peerAddress), ntohs(peerPort));
        // Runs with mu_ held, so the connection cannot go away during the send.
        sendSecret(*connection);
        // The 3 s resend interval is counted from this send.
        connection->lastSecretTime_ = nowSeconds();
    }
    connection->sendingSecret_ = on;
    lock.unlock();
    // Woken after the lock is released.
    if (on) wakeTimer();  // the resend falls due before the timer's rest ends
    return true;
}

// ---- adapter ----------------------------------------------------------------

void ConnectionListImpl::getAdapterInfo(uint32_t& ifIndex, std::array<uint8_t, 6>& mac) {
    // Both values were read once, when the driver was opened.
    ifIndex = ifIndex_;
    mac = mac_;
}

bool ConnectionListImpl::getDriverVersion(std::string& version) {
    std::array<char, 32> text{};
    if (driver_.get_version_string(text) != 0) return false;
    // The last byte is forced to NUL, so at most 31 characters are read even if the driver filled
    // all 32.
    text.back() = '\0';
    version = text.data();
    return true;
}

bool ConnectionListImpl::setAdapterIp(uint32_t address, uint32_t mask, const std::atomic<bool>* abort) {
    return ifaceIps_->setPrimary(address, mask, abort);
}

// Nothing on the adapter counts as released, without calling releasePrimary.
bool ConnectionListImpl::releaseAdapterIp() { return ifaceIps_->empty() || ifaceIps_->releasePrimary(); }

bool ConnectionListImpl::setConnectionIp(uint32_t peerAddress, uint16_t peerPort,
                                         std::span<const uint8_t, kSecretSize> secret, const std::atomic<bool>* abort) {
    IpConfig ipConfig;
    ConnectionSecret key;
    {
        cell::ReadGuard lock(mu_);
        VpnConnection* connection =
            peerPort != 0 ? findByAddress(peerAddress, peerPort) : findBySecret(peerAddress, secret);
        if (!connection) {
            if (peerPort != 0) {
                pxfcommon::logFailure(0, 0, "Unable to set IP for connection to %d.%d.%d.%d:%d - connection not found",
                                      VPNCORE_IP_ARGS(peerAddress), ntohs(peerPort));
            } else {
                pxfcommon::logFailure(0, 0, "Unable to set IP for connection to %d.%d.%d.%d - connection not found",
                                      VPNCORE_IP_ARGS(peerAddress));
            }
            return false;
        }
        // The configuration and secret are copied, because the connection pointer is not used
        // again after the lock is dropped.
        ipConfig = connection->ipConfig_;
        key = connection->secret_;
    }
    // The wait for the address (up to 30 s) runs without the list lock: a
    // writer queued behind a held read lock would stop both packet threads,
    // the ARP answers the address depends on among them.
    if (!ifaceIps_->add(ipConfig, abort)) {
        pxfcommon::logFailure(
            0, 0, "Unable to register VPN connection, unable to set IP %d.%d.%d.%d/%d.%d.%d.%d on VPN adapter",
            VPNCORE_IP_ARGS(ipConfig.address), VPNCORE_IP_ARGS(ipConfig.mask));
        return false;
    }
    cell::WriteGuard lock(mu_);
    // Looked up again by the saved secret, because the connection may have been deleted while the
    // lock was free.
    if (VpnConnection* connection = findBySecret(peerAddress, key.bytes())) {
        // Marks the address as the connection's, so destroyConnection releases it later.
        connection->addressAdded_ = true;
        return true;
    }
    lock.unlock();
    ifaceIps_->release(ipConfig.address);  // deleted meanwhile: nobody would release it
    return false;
}

void ConnectionListImpl::onDriverGone(int error) {
    // systemErrorText reads errno, so the driver's error is put there first.
    errno = error;
    const char* why = utils::systemErrorText();
    pxfcommon::logFailure(0, error, "VPN adapter is gone (ifIndex = %d): %s", static_cast<int>(ifIndex_), why);
    // Set before the callback runs, so the callback already sees the adapter as gone.
    adapterGone_.store(true, std::memory_order_release);
    if (onAdapterGone_) onAdapterGone_();
}

// 0 when there is no timer thread.
uint64_t ConnectionListImpl::timerTicksForTest() const { return timer_ ? timer_->ticksForTest() : 0; }

uint64_t ConnectionListImpl::dropped(Drop reason) const {
    uint64_t n = drops_[static_cast<int>(reason)].load(std::memory_order_relaxed);
    // Oversized drops are also counted inside udpSockets_, so its count is added whenever the
    // socket list exists.
    if (reason == Drop::kOversized && udpSockets_) n += udpSockets_->oversizedDropped();
    return n;
}

}  // namespace vantrel::vpncore
