#include "vpn_server/tunnel_data_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "utils/sockets.h"
#include "utils/thread_name.h"

namespace vantrel::vpn_server {

using namespace vantrel::vpncore;

namespace {

constexpr std::size_t kBufferSize = 8192 + 64;  // a frame or datagram and the trailer
constexpr unsigned kBatch = 32;                  // datagrams per recvmmsg
constexpr int kSocketBuffer = 4 << 20;
constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kMinIpFrame = 34;
// A byte of the encrypted IP header: flipping it breaks the checksum.
constexpr std::size_t kCorruptOffset = kPacketHeaderSize + 9 + 4;

std::string dotted(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = "";
    in_addr a{networkOrder};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::string endpoint(uint32_t address, uint16_t port) { return dotted(address) + ":" + std::to_string(ntohs(port)); }


}  // namespace

// One configured session: its keys, its client's VPN address and, once
// registered, the client's UDP endpoint.
struct TunnelDataChannel::Tunnel {
    std::size_t id = 0;
    bool withTrailer = false;
    uint32_t clientAddress = 0;  // network order
    std::array<uint8_t, 6> mac{};  // source of its frames on the TAP
    std::array<uint8_t, kSecretSize> secret{};
    std::array<KeySlot, 2> slots;
    uint8_t sendSlot = 0;
    bool answered = false;  // the registration was answered
    uint32_t peerAddress = 0;  // network order; 0 until registered
    uint16_t peerPort = 0;
    uint64_t sent = 0;  // TAP reader only

    ~Tunnel() { OPENSSL_cleanse(secret.data(), secret.size()); }
};

template <typename Match>
TunnelDataChannel::Tunnel* TunnelDataChannel::findTunnel(const Match& match) {
    // The newest session wins: a client that connected again owns its address.
    for (auto it = tunnels_.rbegin(); it != tunnels_.rend(); ++it) {
        if (match(*it->second)) return it->second.get();
    }
    return nullptr;
}

TunnelDataChannel::TunnelDataChannel(DataChannelOptions options, VpnTestServer::Log log)
    : options_(std::move(options)), log_(std::move(log)) {}

TunnelDataChannel::~TunnelDataChannel() { stop(); }

void TunnelDataChannel::log(const std::string& line) {
    if (!log_) return;
    std::lock_guard lock(logMu_);
    log_("data: " + line);
}

std::string TunnelDataChannel::start(VpnTestServer& server) {
    if (udp_) return "already started";
    stop_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    udp_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!stop_ || !udp_) return std::string("socket: ") + std::strerror(errno);
    const int receiveBuffer = utils::growSocketBuffer(udp_.get(), SO_RCVBUF, kSocketBuffer);
    const int sendBuffer = utils::growSocketBuffer(udp_.get(), SO_SNDBUF, kSocketBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(server.options().listenAddress);
    a.sin_port = htons(server.port());
    if (bind(udp_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const std::string why = std::string("UDP bind: ") + std::strerror(errno);
        udp_.reset();
        return why;
    }
    if (std::string why = tap_.open(options_.tapName, options_.tapAddress, options_.tapMask, options_.mtu);
        !why.empty()) {
        udp_.reset();
        return "TAP " + options_.tapName + ": " + why;
    }
    server_ = &server;
    out_ = std::make_unique<Outbound>();
    receiver_ = std::jthread([this] { receiveLoop(); });
    tapReader_ = std::jthread([this] { tapLoop(); });
    log("UDP on " + endpoint(a.sin_addr.s_addr, a.sin_port) + ", " + options_.tapName + " " +
        dotted(htonl(options_.tapAddress)) + ", socket buffers " + std::to_string(receiveBuffer) + " bytes in, " +
        std::to_string(sendBuffer) + " out");
    return {};
}

void TunnelDataChannel::stop() {
    if (!stop_) return;
    const uint64_t one = 1;
    (void)!write(stop_.get(), &one, sizeof one);  // never drained: both threads see it
    if (receiver_.joinable()) receiver_.join();
    if (tapReader_.joinable()) tapReader_.join();
    tap_.close();
    udp_.reset();
    server_ = nullptr;
}

DataChannelStats TunnelDataChannel::stats() const {
    DataChannelStats s;
    s.registrations = registrations_.load();
    s.framesToServer = framesToServer_.load();
    s.framesToClients = framesToClients_.load();
    s.replaysSent = replaysSent_.load();
    s.corruptSent = corruptSent_.load();
    s.droppedFromClients = droppedFromClients_.load();
    s.unrouted = unrouted_.load();
    return s;
}

// ---- keys from the control channel ---------------------------------------------

void TunnelDataChannel::onConfigured(std::size_t id, uint8_t protocolVersion, const vpn::IpConfigReply& config,
                                     uint8_t slot, const vpn::SecretBytes& key) {
    auto t = std::make_unique<Tunnel>();
    t->id = id;
    t->withTrailer = protocolVersion >= kPacketIdProtocolVersion;
    t->clientAddress = htonl(config.address);
    t->mac = {0x02, 0x56, 0x54, 0x00, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    t->secret = config.secret;
    t->sendSlot = slot & 1;
    const bool keyed = t->slots[t->sendSlot].configure(key);
    {
        std::unique_lock lock(mu_);
        tunnels_[id] = std::move(t);
    }
    log("session " + std::to_string(id) + ": " + dotted(htonl(config.address)) + ", key in slot " +
        std::to_string(slot & 1) + (keyed ? "" : " refused"));
}

void TunnelDataChannel::onNewKey(std::size_t id, uint8_t slot, const vpn::SecretBytes& key) {
    bool keyed = false;
    {
        std::unique_lock lock(mu_);
        const auto it = tunnels_.find(id);
        if (it == tunnels_.end()) return;
        Tunnel& t = *it->second;
        keyed = t.slots[slot & 1].configure(key);
        // The client takes both keys from the moment it asks for the change.
        if (keyed) t.sendSlot = slot & 1;
    }
    log("session " + std::to_string(id) + ": new key in slot " + std::to_string(slot & 1) +
        (keyed ? "" : " refused"));
}

void TunnelDataChannel::onClosed(std::size_t id) {
    std::unique_lock lock(mu_);
    tunnels_.erase(id);
}

bool TunnelDataChannel::waitReadable(int fd, bool spin) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (spin && options_.idleSpin.count() > 0) {
        // A thread that sleeps pays a wake-up (tens of microseconds on an
        // idle virtual CPU) for the next packet; the answer to the packet it
        // just moved often comes sooner than that.
        const auto until = std::chrono::steady_clock::now() + options_.idleSpin;
        do {
            if (poll(fds, 2, 0) > 0) return fds[1].revents == 0;
        } while (std::chrono::steady_clock::now() < until);
    }
    while (true) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents != 0) return false;
        if (fds[0].revents != 0) return true;
    }
}

// ---- client to server -------------------------------------------------------------

// The receiver's buffers, allocated once: a recvmmsg batch of datagrams
// and the frames opened from them.
struct TunnelDataChannel::Inbound {
    std::vector<std::array<uint8_t, kBufferSize>> datagrams{kBatch};
    std::vector<std::array<uint8_t, kBufferSize>> frames{kBatch};
    std::array<std::size_t, kBatch> lengths{};
    std::array<mmsghdr, kBatch> messages{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_in, kBatch> from{};
};

void TunnelDataChannel::receiveLoop() {
    utils::setThreadName("vpnsrv-udp");
    auto in = std::make_unique<Inbound>();
    bool busy = false;
    while (waitReadable(udp_.get(), busy)) {
        busy = receiveBatch(*in) > 0;
        if (busy) {
            // The server's kernel answered a ping or an ACK inside the TAP
            // write: send it from here rather than wake the TAP reader.
            std::unique_lock outLock(outMu_, std::try_to_lock);
            if (outLock.owns_lock()) (void)forwardTapBatch();
        }
    }
}

std::size_t TunnelDataChannel::receiveBatch(Inbound& in) {
    for (unsigned i = 0; i < kBatch; ++i) {
        in.iov[i] = {in.datagrams[i].data(), in.datagrams[i].size()};
        in.messages[i] = {};
        in.messages[i].msg_hdr.msg_iov = &in.iov[i];
        in.messages[i].msg_hdr.msg_iovlen = 1;
        in.messages[i].msg_hdr.msg_name = &in.from[i];
        in.messages[i].msg_hdr.msg_namelen = sizeof in.from[i];
    }
    const int n = recvmmsg(udp_.get(), in.messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    std::size_t frames = 0;
    {
        std::shared_lock lock(mu_);
        for (int i = 0; i < n; ++i) {
            const std::span<const uint8_t> packet(in.datagrams[i].data(), in.messages[i].msg_len);
            const uint32_t address = in.from[i].sin_addr.s_addr;
            const uint16_t port = in.from[i].sin_port;
            if ((in.messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || packet.size() < kMinPacketSize ||
                packet[0] != kPacketMagic) {
                droppedFromClients_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            switch (packet[2]) {
                case VPNPACKET_DATA:
                    if (const std::size_t length = openFromClient(packet, address, port, in.frames[frames])) {
                        in.lengths[frames++] = length;
                    }
                    break;
                case VPNPACKET_CONNECT:
                    // Takes mu_ itself and tells the control server: the frames
                    // before it go first, those after it see its endpoint.
                    lock.unlock();
                    writeFrames(in, frames);
                    frames = 0;
                    onRegistration(packet, address, port);
                    lock.lock();
                    break;
                case VPNPACKET_KEEPALIVE:
                    break;
                default:
                    droppedFromClients_.fetch_add(1, std::memory_order_relaxed);
                    break;
            }
        }
    }
    writeFrames(in, frames);
    return static_cast<std::size_t>(n);
}

void TunnelDataChannel::onRegistration(std::span<const uint8_t> packet, uint32_t address, uint16_t port) {
    if (packet.size() < kConnectPacketSize) {
        droppedFromClients_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uint8_t* secret = packet.data() + kPacketHeaderSize + 1;
    std::size_t id = 0;
    {
        std::unique_lock lock(mu_);
        Tunnel* found =
            findTunnel([&](const Tunnel& t) { return CRYPTO_memcmp(t.secret.data(), secret, kSecretSize) == 0; });
        if (!found) {
            droppedFromClients_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // The client repeats its registration every 3 s until it hears the answer.
        if (found->answered) return;
        found->answered = true;
        if (!options_.refuseRegistration) {
            found->peerAddress = address;
            found->peerPort = port;
        }
        id = found->id;
    }
    registrations_.fetch_add(1, std::memory_order_relaxed);
    if (options_.refuseRegistration) {
        log("session " + std::to_string(id) + ": registration from " + endpoint(address, port) + " refused with " +
            std::to_string(*options_.refuseRegistration));
        server_->registrationResult(id, false, *options_.refuseRegistration);
    } else {
        log("session " + std::to_string(id) + ": registered from " + endpoint(address, port));
        server_->registrationResult(id, true);
    }
}

std::size_t TunnelDataChannel::openFromClient(std::span<const uint8_t> packet, uint32_t address, uint16_t port,
                                              std::span<uint8_t> frame) {
    Tunnel* found = findTunnel([&](const Tunnel& t) { return t.peerPort == port && t.peerAddress == address; });
    std::size_t length = 0;
    if (!found || openDataPacket(found->slots, found->withTrailer, packet, frame, length) != OpenResult::kFrame) {
        droppedFromClients_.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    std::memcpy(frame.data(), tap_.mac().data(), 6);
    std::memcpy(frame.data() + 6, found->mac.data(), 6);
    return length;
}

void TunnelDataChannel::writeFrames(Inbound& in, std::size_t count) {
    std::size_t written = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (tap_.write(std::span(in.frames[i]).first(in.lengths[i])) == static_cast<ssize_t>(in.lengths[i]))
            ++written;
    }
    if (written != 0) framesToServer_.fetch_add(written, std::memory_order_relaxed);
}

// ---- server to client ---------------------------------------------------------------

// The TAP-to-client path's buffers, allocated once; used under outMu_.
struct TunnelDataChannel::Outbound {
    // The largest frame whose sealed packet fits a batch entry: the
    // trailer and the padding come on top of it.
    static constexpr std::size_t kLargestFrame =
        DatagramBatch::kDatagramSize - kPacketHeaderSize - kPacketTrailerSize - kCipherMaxPadding;
    static constexpr std::size_t kFrames = DatagramBatch::kCapacity;

    std::vector<std::array<uint8_t, kBufferSize>> frames{kFrames};
    std::array<std::size_t, kFrames> lengths{};
    std::array<uint8_t, kBufferSize> scratch{};  // a packet sent more than once
    DatagramBatch batch;
    std::map<std::pair<uint32_t, uint16_t>, SendPath> paths;  // by client endpoint
};

void TunnelDataChannel::tapLoop() {
    utils::setThreadName("vpnsrv-tap");
    bool busy = false;
    while (waitReadable(tap_.fd(), busy)) {
        std::lock_guard outLock(outMu_);
        // Frames read on a round whose batch came back full: more are waiting.
        std::size_t n = 0;
        for (int round = 0; round < 8 && (n = forwardTapBatch()) == Outbound::kFrames; ++round) {
        }
        busy = n > 0;
    }
}

std::size_t TunnelDataChannel::forwardTapBatch() {
    Outbound& out = *out_;
    std::size_t count = 0;
    while (count < Outbound::kFrames) {
        const ssize_t n = tap_.read(std::span(out.frames[count]).first(Outbound::kLargestFrame));
        if (n <= 0) break;
        out.lengths[count++] = static_cast<std::size_t>(n);
    }
    if (count == 0) return 0;
    {
        std::shared_lock lock(mu_);
        for (std::size_t i = 0; i < count; ++i) {
            // A frame makes up to three packets with the copies the options add.
            if (out.batch.size() + 3 > DatagramBatch::kCapacity) sendBatch();
            toClient(out.frames[i], out.lengths[i]);
        }
    }
    sendBatch();
    return count;
}

void TunnelDataChannel::sendBatch() {
    DatagramBatch& batch = out_->batch;
    const std::size_t n = batch.size();
    for (std::size_t first = 0; first < n;) {
        std::size_t last = first + 1;
        while (last < n && batch.address(last) == batch.address(first) && batch.port(last) == batch.port(first))
            ++last;
        auto [path, fresh] = out_->paths.try_emplace({batch.address(first), batch.port(first)});
        if (fresh) path->second.maxSegment = routeSegmentLimit(batch.address(first));
        (void)batch.send(udp_.get(), first, last, path->second);
        first = last;
    }
    batch.clear();
}

void TunnelDataChannel::toClient(std::span<uint8_t> frame, std::size_t length) {
    // Only IPv4 travels: the TAP does no ARP and IPv6 stays outside the tunnel.
    if (length < kMinIpFrame || frame[12] != 0x08 || frame[13] != 0x00) {
        unrouted_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    DatagramBatch& batch = out_->batch;
    uint32_t destination;
    std::memcpy(&destination, frame.data() + kEthernetHeader + 16, 4);
    Tunnel* found = findTunnel([&](const Tunnel& t) { return t.clientAddress == destination && t.peerPort != 0; });
    if (!found) {
        unrouted_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uint64_t count = found->sent + 1;
    const bool corrupt = options_.corruptEvery != 0 && count % options_.corruptEvery == 0;
    const bool replay = options_.replayEvery != 0 && count % options_.replayEvery == 0;
    // A packet sent more than once is sealed aside and copied in.
    const std::span<uint8_t> packet = corrupt || replay ? std::span<uint8_t>(out_->scratch) : batch.next();
    const std::size_t size = sealDataPacket(found->slots, found->sendSlot, found->withTrailer, frame, length, packet);
    if (size == 0) {
        unrouted_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ++found->sent;
    const uint32_t address = found->peerAddress;
    const uint16_t port = found->peerPort;
    if (!corrupt && !replay) {
        batch.commit(address, port, size);
        framesToClients_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const auto add = [&](bool damaged) {
        const std::span<uint8_t> copy = batch.next();
        std::memcpy(copy.data(), packet.data(), size);
        if (damaged) copy[kCorruptOffset] ^= 0x5A;
        batch.commit(address, port, size);
    };
    if (corrupt && size > kCorruptOffset) {
        add(true);
        corruptSent_.fetch_add(1, std::memory_order_relaxed);
    }
    add(false);
    framesToClients_.fetch_add(1, std::memory_order_relaxed);
    if (replay) {
        add(false);
        replaysSent_.fetch_add(1, std::memory_order_relaxed);
    }
}

// ---- the pair ---------------------------------------------------------------------------

TunnelServer::TunnelServer(ServerOptions options, DataChannelOptions data, VpnTestServer::Log log)
    : data_(std::move(data), log), control_(std::move(options), &data_, std::move(log)) {}

TunnelServer::~TunnelServer() { stop(); }

std::string TunnelServer::start() {
    if (std::string why = control_.start(); !why.empty()) return why;
    if (std::string why = data_.start(control_); !why.empty()) {
        control_.stop();
        return why;
    }
    return {};
}

void TunnelServer::stop() {
    data_.stop();
    control_.stop();
}

}  // namespace vantrel::vpn_server
