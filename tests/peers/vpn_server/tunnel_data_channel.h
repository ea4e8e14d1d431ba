#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "utils/unique_fd.h"
#include "vpn_server/data_codec.h"
#include "vpn_server/server_tap.h"
#include "vpn_server/vpn_test_server.h"
#include "vpncore/datagram_batch.h"
#include "vpncore/ordered_workers.h"

namespace vantrel::vpn_server {

// Everything a test can turn on the data channel. Addresses in host order.
struct DataChannelOptions {
    // The server's TAP device, made at start in the calling thread's
    // namespace, with the VPN gateway's address: its kernel answers there.
    std::string tapName = "vts0";
    uint32_t tapAddress = 0x0A630001;  // 10.99.0.1
    uint32_t tapMask = 0xFFFFFF00;
    int mtu = 1500;
    // Answer each UDP registration with `VPNMESSAGE_ERR` and this code
    // instead of `VPNMESSAGE_SECRET_RECEIVED` (226: a duplicate connection).
    std::optional<uint8_t> refuseRegistration;
    // Every Nth data packet to a client goes out a second time, unchanged:
    // the client must drop the copy as a replay. 0: never.
    unsigned replayEvery = 0;
    // Every Nth data packet to a client is preceded by a copy with one
    // encrypted byte flipped: the client must drop it by its checksum. 0: never.
    unsigned corruptEvery = 0;
    // How long a data thread that just moved packets keeps looking for more
    // before it sleeps in poll: a request answered within it costs no
    // wake-up. Bounded, so an idle server uses no CPU. 0: sleep at once.
    std::chrono::microseconds idleSpin{50};
    // Cipher workers per direction; 0: as many as the client takes
    // (vpncore::OrderedWorkers::defaultCount).
    std::size_t workers = 0;
};

// What the data channel did, for tests and the program's last line.
struct DataChannelStats {
    uint64_t registrations = 0;    // registrations answered (accepted or refused)
    uint64_t framesToServer = 0;   // client frames written to the TAP
    uint64_t framesToClients = 0;  // TAP frames sent to a client
    uint64_t replaysSent = 0;
    uint64_t corruptSent = 0;
    uint64_t droppedFromClients = 0;  // bad or unknown data packets
    uint64_t unrouted = 0;            // TAP frames no client takes
};

// The UDP side of the test VPN server: takes the clients' registrations
// (`VPNPACKET_CONNECT` with the connection secret) on the server's port,
// decrypts their data packets with the keys the control channel brought
// and writes the frames to the server's TAP device; frames the server's
// kernel sends back are routed by destination address to the client that
// has it, encrypted under the client's newest key and sent.
//
// Threads: the control server's session threads call the DataChannel
// operations; an I/O thread and cipher workers of its own run the data.
class TunnelDataChannel : public DataChannel {
public:
    explicit TunnelDataChannel(DataChannelOptions options, VpnTestServer::Log log = {});
    ~TunnelDataChannel() override;
    TunnelDataChannel(const TunnelDataChannel&) = delete;
    TunnelDataChannel& operator=(const TunnelDataChannel&) = delete;

    // Binds UDP to the server's listen address and port, makes the TAP
    // device and starts the threads. Call on a thread in the server's
    // namespace once `server` listens; `server` hears the registrations
    // until stop(). Empty on success, else what failed.
    std::string start(VpnTestServer& server);
    // Joins the threads and removes the TAP device. Call before the server
    // goes; the DataChannel operations stay safe afterwards.
    void stop();

    DataChannelStats stats() const;
    const DataChannelOptions& options() const { return options_; }

    void onConfigured(std::size_t id, uint8_t protocolVersion, const vpn::IpConfigReply& config, uint8_t slot,
                      const crypto::SecretBytes& key) override;
    void onNewKey(std::size_t id, uint8_t slot, const crypto::SecretBytes& key) override;
    void onClosed(std::size_t id) override;

private:
    struct Tunnel;
    struct InJob;
    struct OutJob;
    struct Rings;

    // The newest tunnel that `match` accepts, or null. Call under mu_.
    template <typename Match>
    Tunnel* findTunnel(const Match& match);

    // The one I/O thread: waits for the UDP socket or the TAP, reads a
    // batch from whichever is ready and hands it on. One thread, so that a
    // packet and the answer the server's kernel gives to it inside the TAP
    // write leave without waking another.
    void ioLoop();
    // Waits until the socket or the TAP is readable (the revents in `fds`):
    // first for options_.idleSpin when `spin`, then in poll. False once
    // stop() began or poll failed.
    bool waitReadable(pollfd (&fds)[3], bool spin) const;

    // Client to server. The I/O thread reads a recvmmsg batch into a job
    // (runs of datagrams the kernel coalesced are cut apart there);
    // a cipher worker (or the I/O thread itself, for a small batch when the
    // workers are idle) decrypts it; the jobs complete in read order: the
    // replay check, the registrations and the frames to the TAP.
    // Returns the datagrams read.
    std::size_t receiveBatch();
    void openBatch(InJob& job);     // work: any thread, under mu_ shared
    void deliverBatch(InJob& job);  // completion: in read order
    void onRegistration(std::span<const uint8_t> packet, uint32_t address, uint16_t port);
    // The opened frames of `job`, in order, to the TAP.
    void writeFrames(InJob& job, std::span<const uint16_t> indices);

    // Server to client. The I/O thread reads a batch of frames from the
    // TAP into a job and gives each its packet id and counter in read order
    // (forwardTapBatch, returns the frames read); a cipher worker seals them
    // (sealBatch) and the jobs complete, in read order, with their sendmmsg
    // (sendBatch).
    std::size_t forwardTapBatch();
    void sealBatch(OutJob& job);  // work: any thread, under mu_ shared
    void sendBatch(OutJob& job);  // completion: in read order
    void log(const std::string& line);

    const DataChannelOptions options_;
    const VpnTestServer::Log log_;
    VpnTestServer* server_ = nullptr;
    utils::UniqueFd udp_;
    utils::UniqueFd stop_;  // eventfd, readable once stop() began
    ServerTap tap_;

    // Guards tunnels_: the map and each tunnel's keys, secret and client
    // endpoint, written by the session threads and by a registration. The
    // data threads read under it shared, once per batch; within a tunnel the
    // replay windows belong to the inbound jobs' completion (one at a time)
    // and the send ids, counters and packet counts to the I/O thread.
    // A leaf lock: nothing is called while it is held.
    mutable std::shared_mutex mu_;
    std::map<std::size_t, std::unique_ptr<Tunnel>> tunnels_;

    std::mutex logMu_;  // serialises log_; a leaf lock

    // The job rings and send paths, allocated at start.
    std::unique_ptr<Rings> rings_;
    std::unique_ptr<vpncore::OrderedWorkers> inWorkers_, outWorkers_;

    std::atomic<uint64_t> registrations_{0}, framesToServer_{0}, framesToClients_{0}, replaysSent_{0}, corruptSent_{0},
        droppedFromClients_{0}, unrouted_{0};

    std::jthread ioThread_;
};

// The test VPN server with its data channel, stopped in the order the two
// need: the data threads first, then the control sessions that still
// report to the channel.
class TunnelServer {
public:
    TunnelServer(ServerOptions options, DataChannelOptions data, VpnTestServer::Log log = {});
    ~TunnelServer();
    TunnelServer(const TunnelServer&) = delete;
    TunnelServer& operator=(const TunnelServer&) = delete;

    // Starts both on the calling thread's namespace. Empty on success.
    std::string start();
    void stop();

    VpnTestServer& control() { return control_; }
    TunnelDataChannel& data() { return data_; }

private:
    TunnelDataChannel data_;  // first: outlives the control server's threads
    VpnTestServer control_;
};

}  // namespace vantrel::vpn_server
