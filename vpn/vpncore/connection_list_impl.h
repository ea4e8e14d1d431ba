#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "utils/mutex.h"
#include "vpnapi/vvpn_api.h"
#include "vpncore/connection_list.h"
#include "vpncore/datagram_batch.h"
#include "vpncore/ordered_workers.h"
#include "vpncore/packet_consumers.h"
#include "vpncore/packet_lines.h"
#include "vpncore/route_table.h"
#include "vpncore/vpn_connection.h"

namespace vantrel::vpncore {

class DhcpServer;
class IfaceIpList;
class PacketLoop;
class Timer;
class UdpSocketList;

// The adapter driver with its log hooks sent to the packet-core log (errors
// with the driver code plus 7600).
class VpnDriver final : public vpnapi::VVpnApi {
public:
    explicit VpnDriver(std::unique_ptr<platform::TapDevice> device);
    ~VpnDriver() override;

protected:
    void infoHook(const char* format, va_list args) override;
    void errorHook(int code, int sysError, const char* format, va_list args) override;
};

// Why a frame or datagram was dropped; each reason is counted.
enum class Drop : int {
    // UDP datagrams
    kShort,          // under 5 bytes
    kBadMagic,       // byte 0 not "V"
    kBadKind,        // unknown packet kind
    kOversized,      // longer than the receive buffer
    kNoConnection,   // no connection by source address and port
    kNoBuffer,       // the frame pool could not give a buffer
    kBadSlot,        // slot above 1, or no cipher in it
    kUndecryptable,  // the cipher refused the body
    kRunt,           // decrypted length too small for the frame it must carry
    kBadChecksum,
    kReplayed,         // the replay window refused the packet id
    kIcmpRedirect,     // from the tunnel or the adapter
    kBadRegistration,  // short, unexpected or conflicting VPNPACKET_CONNECT
    // frames from the adapter
    kDriverShort,  // under 14 bytes, or an ARP frame under 42
    kDriverBadIp,  // short or malformed IPv4 header
    kNoRoute,
    kTooLong,   // no room for the packet trailer
    kNoCipher,  // the connection has no primary cipher
    kEncryptFailed,
    kSendFailed,
    kConnectionGone,  // deleted between sealing and sending
    kStaleKey,        // opened under a key its slot no longer holds
    kCount,
};

// The packet core: opens the adapter driver, keeps the VPN connections, and
// moves frames between the adapter and the VPN server over UDP on three
// threads (UDP receiver, adapter reader, timer) and two small pools of
// cipher workers (one per direction, see data_path.cpp).
//
// Lock order: mu_ (the list lock) before the UdpSocketList's and the
// PacketLoop's own locks. Data in both directions and the timer hold mu_ for
// reading; connection changes and registrations hold it for writing.
class ConnectionListImpl final : public ConnectionList,
                                 public IUdpPacketConsumer,
                                 public IDriverPacketConsumer,
                                 public ITimerConsumer {
public:
    // Opens the driver and starts the threads; throws pxfcommon::Exception
    // ("unable to open VPN driver", ...) when that fails.
    explicit ConnectionListImpl(CoreOptions options);
    // Stops the threads, then destroys the connections still registered.
    ~ConnectionListImpl() override;

    bool addConnection(const IpConfig& ipConfig, const ConnectionParams& params,
                       const ConnectionOptions& options) override;
    bool deleteConnection(uint32_t peerAddress, uint16_t peerPort,
                          std::span<const uint8_t, kSecretSize> secret) override;
    bool getConnectionStatus(uint32_t peerAddress, uint16_t peerPort, ConnectionStatus& status) override;
    bool checkConnection(uint32_t peerAddress, std::span<const uint8_t, kSecretSize> secret, uint16_t& boundPort,
                         bool& portConflict) override;
    bool addVpnRoute(uint32_t network, uint32_t mask, uint32_t peerAddress, uint16_t peerPort,
                     uint32_t gateway) override;
    bool deleteVpnRoute(uint32_t network, uint32_t mask) override;
    bool configureCipher(uint32_t peerAddress, uint16_t peerPort, std::span<const uint8_t, kSecretSize> secret,
                         uint8_t slot, int algorithmId, bool makePrimary, std::span<const uint8_t> config) override;
    bool setPrimaryCipher(uint32_t peerAddress, uint16_t peerPort, uint8_t slot) override;
    void setLocalPort(uint16_t port) override;
    bool startSendingSecret(uint32_t peerAddress, uint16_t peerPort) override;
    bool stopSendingSecret(uint32_t peerAddress, uint16_t peerPort) override;
    void getAdapterInfo(uint32_t& ifIndex, std::array<uint8_t, 6>& mac) override;
    bool getDriverVersion(std::string& version) override;
    bool setAdapterIp(uint32_t address, uint32_t mask, const std::atomic<bool>* abort) override;
    bool releaseAdapterIp() override;
    bool setConnectionIp(uint32_t peerAddress, uint16_t peerPort, std::span<const uint8_t, kSecretSize> secret,
                         const std::atomic<bool>* abort) override;
    bool adapterGone() const override { return adapterGone_.load(std::memory_order_acquire); }

    // The data path (see data_path.cpp). Nothing here allocates, throws or
    // logs for a good frame.
    void onUdpPacket(const uint8_t* data, std::size_t length, uint32_t address, uint16_t port) override;
    void onUdpBatchEnd() override;
    void onDriverFrame(FrameBuffer& frame) override;
    void onDriverFrameSlot(FrameBuffer*& slot) override;
    void onDriverBatchEnd() override;
    void onDriverGone(int error) override;
    int64_t onTimer(int64_t now) override;

    uint64_t dropped(Drop reason) const;
    uint64_t framesToTunnel() const { return framesToTunnel_.load(std::memory_order_relaxed); }
    uint64_t framesFromTunnel() const { return framesFromTunnel_.load(std::memory_order_relaxed); }
    // Ticks of the timer thread so far (0 without one).
    uint64_t timerTicksForTest() const;

    // The local address and port of the socket a connection sends from,
    // found by peer address and secret. For tests and benchmarks that wire
    // two cores together.
    bool connectionEndpointForTest(uint32_t peerAddress, std::span<const uint8_t, kSecretSize> secret,
                                   uint32_t& localAddress, uint16_t& localPort);

private:
    class TxJob;
    class RxJob;
    using AddressKey = std::pair<uint32_t, uint16_t>;         // (peer address, peer port)
    using SecretKey = std::pair<uint32_t, ConnectionSecret>;  // (peer address, secret)

    // Lookups; mu_ held by the caller.
    VpnConnection* findByAddress(uint32_t address, uint16_t port) const;
    VpnConnection* findBySecret(uint32_t address, std::span<const uint8_t, kSecretSize> secret) const;
    // Stops the three packet threads, each at most once; the parts stay.
    void stopThreads();
    // Frees what the connection holds outside itself; mu_ not held.
    void destroyConnection(std::unique_ptr<VpnConnection> connection);

    void count(Drop reason) { drops_[static_cast<int>(reason)].fetch_add(1, std::memory_order_relaxed); }
    // Adds the frame to `job` with its packet id and counter (false: dropped
    // and counted); mu_ held for reading.
    bool sendFrame(VpnConnection& connection, FrameBuffer*& slot, bool swap, TxJob& job);
    // onDriverFrame's work: true when the frame joined the batch with the
    // read hold kept (see holdForTx).
    // With `swap` the frame's buffer may go to the batch, a free one taking
    // its place in `slot` (see IDriverPacketConsumer::onDriverFrameSlot).
    bool takeDriverFrame(FrameBuffer*& slot, bool swap);
    // The batch the adapter reader (txJob) or the UDP receiver (rxJob) is
    // filling: the next one of its ring, once its last use has completed.
    // Never called with mu_ held: the wait may need a completion step that
    // takes it.
    TxJob& txJob();
    RxJob& rxJob();
    // Hands the batch being filled to the direction's workers; mu_ not held.
    void submitTx();
    void submitRx();
    // The I/O thread of each direction keeps its read hold of mu_ from one
    // frame to the next of a batch (a hold per frame costs more than the
    // frame's bookkeeping) and lets it go before anything that may wait
    // for mu_ or for a completion step: the batch end, a full batch, the
    // wait for a free batch, ARP and registrations.
    void holdForTx();
    void releaseForTx();
    void holdForRx();
    void releaseForRx();
    // Completion step of a sealed batch: sends its datagrams, each run
    // through the connection it is addressed to (found again: the lock was
    // let go in between). Takes mu_ for reading.
    void sendBatch(DatagramBatch& batch);
    // Completion step of an opened batch: replay windows, then the frames
    // go to the adapter. Takes mu_ for reading.
    void deliver(RxJob& job);
    // True when the packet joined the batch with the read hold kept.
    bool handleData(const uint8_t* data, std::size_t length, uint32_t address, uint16_t port);
    // True when the read hold is kept: the registration changed nothing and
    // wrote nothing, as for every secret no connection has. Only one that
    // binds a port or marks a conflict takes mu_ for writing.
    bool handleRegistration(const uint8_t* data, std::size_t length, uint32_t address, uint16_t port);
    struct Registration;
    // What a registration from (address, port) with `secret` does, and what
    // it says; mu_ held. With `apply` (mu_ held for writing) it is done.
    Registration examineRegistration(uint32_t address, uint16_t port, std::span<const uint8_t, kSecretSize> secret,
                                     bool apply);
    void sendSecret(VpnConnection& connection);
    // startSendingSecret (on) and stopSendingSecret.
    bool switchSecretSending(uint32_t peerAddress, uint16_t peerPort, bool on);
    int64_t nowSeconds() const { return static_cast<int64_t>(clock_.nowMs() / 1000); }
    // Makes the timer tick now: a connection or a registration has work due
    // sooner than the timer's rest; any thread, no lock needed.
    void wakeTimer();

    const utils::Clock& clock_;
    platform::IpHelper& ipHelper_;

    // The list lock: guards the maps, the routes and the connections'
    // fields as VpnConnection describes.
    mutable cell::GmRwMutex mu_;
    std::map<AddressKey, VpnConnection*> byAddress_;                // bound ports only
    std::map<SecretKey, std::unique_ptr<VpnConnection>> bySecret_;  // owns every connection

    VpnDriver driver_;
    uint32_t ifIndex_ = 0;
    std::array<uint8_t, 6> mac_{};

    std::unique_ptr<DhcpServer> dhcp_;
    std::unique_ptr<IfaceIpList> ifaceIps_;
    std::unique_ptr<VpnRouteTable> routes_;
    std::unique_ptr<UdpSocketList> udpSockets_;
    std::unique_ptr<PacketLoop> packetLoop_;
    std::unique_ptr<Timer> timer_;  // null when the owner ticks the core itself
    // The timer sleeps until a keepalive or registration falls due; the
    // first send after that wakes it. Set by the timer, cleared by the send
    // that wakes it.
    std::atomic<bool> timerResting_{false};

    // Slot configurations made so far (mu_ held for writing).
    uint64_t generations_ = 0;

    // The cipher stages. Each direction has a ring of batches; the I/O
    // thread fills one at a time (txCurrent_/rxCurrent_, its own only) and
    // the workers complete them in order. The workers stop before the
    // batches go.
    const std::size_t inlineBatch_;
    std::vector<std::unique_ptr<TxJob>> txJobs_;
    std::vector<std::unique_ptr<RxJob>> rxJobs_;
    std::size_t txNext_ = 0;
    std::size_t rxNext_ = 0;
    TxJob* txCurrent_ = nullptr;
    RxJob* rxCurrent_ = nullptr;
    bool txHeld_ = false;  // the adapter side holds mu_ for reading
    bool rxHeld_ = false;  // the UDP receiver holds mu_ for reading
    // Free pool buffers the UDP receiver took ahead (the first
    // rxSpareCount_); its own. They stay the PacketLoop's.
    std::array<FrameBuffer*, 64> rxSpare_{};
    std::size_t rxSpareCount_ = 0;
    std::unique_ptr<OrderedWorkers> txWorkers_;
    std::unique_ptr<OrderedWorkers> rxWorkers_;

    // Lines about what arrives from outside are rationed per sender (see
    // PacketLineRations), whatever thread writes them, and written with
    // none of the core's locks held: a slow log stops no data. admitLine
    // takes the line's turn (any thread, locks held or not), from an
    // outside sender's lines; admitTunnelLine from those of the tunnel
    // whose server is (address, port). rxLine, rxTunnelLine and txLine also
    // let go of the UDP receiver's or the adapter reader's read hold when
    // the line is to be written, and write what the rations held back
    // before it. writeHeldBack writes the counts whose window has passed
    // (with `all`, every count); no lock of the core held.
    bool admitLine(PacketLine kind, uint32_t sender);
    bool admitTunnelLine(PacketLine kind, uint32_t address, uint16_t port);
    bool rxLine(PacketLine kind, uint32_t sender);
    bool rxTunnelLine(PacketLine kind, uint32_t address, uint16_t port);
    bool txLine(PacketLine kind, uint32_t sender);
    void writeHeldBack(bool all = false);
    PacketLineRations packetLines_{clock_};

    // The send completion step's: the send failures not logged yet.
    struct SendFailure {
        uint64_t lost = 0;  // since the last line
        uint32_t address = 0;
        uint16_t port = 0;
        int error = 0;
    };
    // The line about `lost` more datagrams to the connection's peer, when
    // one is due (at most one a second); mu_ held.
    std::optional<SendFailure> sendFailed(const VpnConnection& connection, std::size_t lost, int error);
    uint64_t unloggedSendFailures_ = 0;
    uint64_t sendFailureLogMs_ = 0;
    bool sendFailureLogged_ = false;

    std::array<std::atomic<uint64_t>, static_cast<int>(Drop::kCount)> drops_{};
    std::atomic<uint64_t> framesToTunnel_{0};
    std::atomic<uint64_t> framesFromTunnel_{0};
    std::atomic<bool> adapterGone_{false};  // set once by the reader
    const std::function<void()> onAdapterGone_;
};

}  // namespace vantrel::vpncore
