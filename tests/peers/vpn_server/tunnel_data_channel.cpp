#include "vpn_server/tunnel_data_channel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "crypto/wipe.h"
#include "utils/sockets.h"
#include "utils/thread_name.h"
#include "vpncore/udp_socket_list.h"

namespace vantrel::vpn_server {

using namespace vantrel::vpncore;

namespace {

constexpr std::size_t kBufferSize = 8192 + 64;  // a frame or datagram and the trailer
// Messages per recvmmsg. With UDP_GRO the kernel hands over a client's run
// of equal-sized datagrams (its GSO send of a 64 KB segment) as one message:
// no segmentation on the way in, one copy out.
constexpr unsigned kMessages = 2;
constexpr std::size_t kMessageSize = 65536;
// The most datagrams one message holds (a sender's UDP_SEGMENT run).
constexpr std::size_t kRunMost = 128;
constexpr std::size_t kDatagrams = kMessages * kRunMost;
constexpr int kSocketBuffer = 4 << 20;
constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kMinIpFrame = 34;
// A byte of the encrypted IP header: flipping it breaks the checksum.
constexpr std::size_t kCorruptOffset = kPacketHeaderSize + 9 + 4;
// Jobs in flight per direction: enough that the I/O thread goes on reading
// while the workers open batches and a TAP write (the kernel's whole receive
// path) completes an earlier one; with 6 the socket queue filled up.
constexpr std::size_t kJobs = 12;
// A batch this small goes through on the I/O thread when the workers are
// idle: a lone packet wakes no other thread.
constexpr std::size_t kSmallBatch = 2;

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
    uint32_t clientAddress = 0;    // network order
    std::array<uint8_t, 6> mac{};  // source of its frames on the TAP
    std::array<uint8_t, kSecretSize> secret{};
    std::array<KeySlot, 2> slots;
    uint8_t sendSlot = 0;
    bool answered = false;     // the registration was answered
    uint32_t peerAddress = 0;  // network order; 0 until registered
    uint16_t peerPort = 0;
    uint64_t sent = 0;  // the I/O thread's

    ~Tunnel() { crypto::wipe(secret); }
};

// One recvmmsg batch, its datagrams and the frames opened from them; a ring
// of these is reused, each waiting for its previous completion.
struct TunnelDataChannel::InJob final : OrderedJob {
    enum class Kind : uint8_t { kDropped, kData, kRegistration };
    struct Datagram {
        const uint8_t* data = nullptr;
        std::size_t length = 0;
        uint32_t address = 0;  // the sender, network order
        uint16_t port = 0;
    };
    struct Entry {
        Kind kind = Kind::kDropped;
        uint8_t slot = 0;
        bool withTrailer = false;
        uint32_t generation = 0;
        uint32_t id = 0;
        std::size_t tunnel = 0;
        std::size_t length = 0;  // of the opened frame
    };

    explicit InJob(TunnelDataChannel& c) : channel(c) {}
    void work() override { channel.openBatch(*this); }
    void complete() override { channel.deliverBatch(*this); }

    TunnelDataChannel& channel;
    std::size_t count = 0;  // datagrams
    // Left unwritten until the kernel writes: only the pages used are made.
    std::unique_ptr<uint8_t[]> area = std::make_unique_for_overwrite<uint8_t[]>(kMessages * kMessageSize);
    std::array<Datagram, kDatagrams> datagrams{};
    std::vector<platform::FrameBuffer> frames{kDatagrams};
    std::array<platform::FrameBuffer*, kDatagrams> toWrite{};
    std::array<Entry, kDatagrams> entries{};
    std::array<mmsghdr, kMessages> messages{};
    std::array<iovec, kMessages> iov{};
    std::array<sockaddr_in, kMessages> from{};
    std::array<std::array<uint8_t, CMSG_SPACE(sizeof(int))>, kMessages> controls{};
};

// One batch of frames read from the TAP and the datagrams sealed from them.
struct TunnelDataChannel::OutJob final : OrderedJob {
    // The largest frame whose sealed packet fits a batch entry: the
    // trailer and the padding come on top of it.
    static constexpr std::size_t kLargestFrame =
        DatagramBatch::kDatagramSize - kPacketHeaderSize - kPacketTrailerSize - kCipherMaxPadding;
    static constexpr std::size_t kFrames = DatagramBatch::kCapacity;

    struct Entry {
        bool routed = false;
        bool corrupt = false;
        bool replay = false;
        std::size_t tunnel = 0;
        uint32_t address = 0;  // the client's endpoint, network order
        uint16_t port = 0;
        std::size_t length = 0;  // as read
        SealTicket ticket;
    };

    explicit OutJob(TunnelDataChannel& c) : channel(c) {}
    void work() override { channel.sealBatch(*this); }
    void complete() override { channel.sendBatch(*this); }

    TunnelDataChannel& channel;
    std::size_t count = 0;
    std::vector<platform::FrameBuffer> frames{kFrames};
    std::array<platform::FrameBuffer*, kFrames> toRead{};
    std::array<Entry, kFrames> entries{};
    std::array<uint8_t, kBufferSize> scratch{};  // a packet sent more than once
    DatagramBatch batch;
};

// The I/O thread's job rings; the send paths, used by the outbound jobs'
// completion only.
struct TunnelDataChannel::Rings {
    std::vector<std::unique_ptr<InJob>> inRing;
    std::size_t nextIn = 0;
    std::vector<std::unique_ptr<OutJob>> outRing;
    std::size_t nextOut = 0;
    std::map<std::pair<uint32_t, uint16_t>, SendPath> paths;  // by client endpoint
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
    const int on = 1;
    (void)setsockopt(udp_.get(), SOL_UDP, UDP_GRO, &on, sizeof on);  // without it, datagram by datagram
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(server.options().listenAddress);
    a.sin_port = htons(server.port());
    if (bind(udp_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const std::string why = std::string("UDP bind: ") + std::strerror(errno);
        udp_.reset();
        return why;
    }
    if (std::string why =
            tap_.open(options_.tapName, options_.tapAddress, options_.tapMask, options_.mtu, /*offload=*/true);
        !why.empty()) {
        udp_.reset();
        return "TAP " + options_.tapName + ": " + why;
    }
    server_ = &server;
    rings_ = std::make_unique<Rings>();
    for (std::size_t i = 0; i < kJobs; ++i) {
        rings_->inRing.push_back(std::make_unique<InJob>(*this));
        rings_->outRing.push_back(std::make_unique<OutJob>(*this));
    }
    const std::size_t workers = options_.workers != 0 ? options_.workers : OrderedWorkers::defaultCount();
    inWorkers_ = std::make_unique<OrderedWorkers>(workers, "vpnsrv-rx");
    outWorkers_ = std::make_unique<OrderedWorkers>(workers, "vpnsrv-tx");
    try {
        inWorkers_->start();
        outWorkers_->start();
    } catch (const std::exception& e) {
        inWorkers_.reset();
        outWorkers_.reset();
        tap_.close();
        udp_.reset();
        server_ = nullptr;
        return std::string("cipher workers: ") + e.what();
    }
    ioThread_ = std::jthread([this] { ioLoop(); });
    log("UDP on " + endpoint(a.sin_addr.s_addr, a.sin_port) + ", " + options_.tapName + " " +
        dotted(htonl(options_.tapAddress)) + ", socket buffers " + std::to_string(receiveBuffer) + " bytes in, " +
        std::to_string(sendBuffer) + " out, " + std::to_string(workers) + " cipher workers each way");
    return {};
}

void TunnelDataChannel::stop() {
    if (!stop_) return;
    const uint64_t one = 1;
    (void)!write(stop_.get(), &one, sizeof one);  // never drained: both threads see it
    if (ioThread_.joinable()) ioThread_.join();
    // What the workers still hold completes first, with the TAP and the
    // socket still there.
    if (inWorkers_) inWorkers_->stop();
    if (outWorkers_) outWorkers_->stop();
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
                                     uint8_t slot, const crypto::SecretBytes& key) {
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

void TunnelDataChannel::onNewKey(std::size_t id, uint8_t slot, const crypto::SecretBytes& key) {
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
    log("session " + std::to_string(id) + ": new key in slot " + std::to_string(slot & 1) + (keyed ? "" : " refused"));
}

void TunnelDataChannel::onClosed(std::size_t id) {
    std::unique_lock lock(mu_);
    tunnels_.erase(id);
}

bool TunnelDataChannel::waitReadable(pollfd (&fds)[3], bool spin) const {
    if (spin && options_.idleSpin.count() > 0) {
        // A thread that sleeps pays a wake-up (tens of microseconds on an
        // idle virtual CPU) for the next packet; the answer to the packet it
        // just moved often comes sooner than that.
        const auto until = std::chrono::steady_clock::now() + options_.idleSpin;
        do {
            if (poll(fds, 3, 0) > 0) return fds[2].revents == 0;
            // A thread woken on this CPU (the client of a test on this
            // machine, the program an answer is for) runs at once.
            sched_yield();
        } while (std::chrono::steady_clock::now() < until);
    }
    while (true) {
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[2].revents != 0) return false;
        if (fds[0].revents != 0 || fds[1].revents != 0) return true;
    }
}

void TunnelDataChannel::ioLoop() {
    utils::setThreadName("vpnsrv-io");
    pollfd fds[3] = {{udp_.get(), POLLIN, 0}, {tap_.fd(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    bool busy = false;
    while (true) {
        // Frames cut from a large segment and not yet taken do not make the
        // TAP readable: with those waiting, only look.
        if (tap_.pending()) {
            if (poll(fds, 3, 0) < 0 && errno != EINTR) break;
            if (fds[2].revents != 0) break;
        } else if (!waitReadable(fds, busy)) {
            break;
        }
        busy = false;
        bool answerWaiting = false;
        if (fds[0].revents != 0) {
            const std::size_t n = receiveBatch();
            busy = n > 0;
            // A small batch was written to the TAP by this thread: the
            // kernel's answer to a ping or an ACK is already waiting there.
            answerWaiting = busy && n <= kSmallBatch;
        }
        if (answerWaiting || fds[1].revents != 0 || tap_.pending()) busy = forwardTapBatch() > 0 || busy;
    }
    // The rings stay; the workers finish what they hold in stop().
}

std::size_t TunnelDataChannel::receiveBatch() {
    InJob& job = *rings_->inRing[rings_->nextIn % kJobs];
    inWorkers_->waitCompleted(job.sequence());
    for (unsigned i = 0; i < kMessages; ++i) {
        job.iov[i] = {job.area.get() + i * kMessageSize, kMessageSize};
        job.messages[i] = {};
        msghdr& h = job.messages[i].msg_hdr;
        h.msg_iov = &job.iov[i];
        h.msg_iovlen = 1;
        h.msg_name = &job.from[i];
        h.msg_namelen = sizeof job.from[i];
        h.msg_control = job.controls[i].data();
        h.msg_controllen = job.controls[i].size();
    }
    const int n = recvmmsg(udp_.get(), job.messages.data(), kMessages, MSG_DONTWAIT, nullptr);
    if (n <= 0) return 0;
    job.count = 0;
    for (int m = 0; m < n; ++m) {
        msghdr& h = job.messages[m].msg_hdr;
        const std::size_t length = job.messages[m].msg_len;
        const std::size_t size = receivedDatagramSize(h, length);
        // Cut or too long for a frame buffer: dropped, not opened in part.
        if ((h.msg_flags & MSG_TRUNC) != 0 || size > kBufferSize || size == 0) {
            droppedFromClients_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        const uint8_t* data = job.area.get() + static_cast<std::size_t>(m) * kMessageSize;
        for (std::size_t at = 0; at < length; at += size) {
            if (job.count == kDatagrams) {
                droppedFromClients_.fetch_add(1, std::memory_order_relaxed);
                continue;
            }
            job.datagrams[job.count++] = {data + at, std::min(size, length - at), job.from[m].sin_addr.s_addr,
                                          job.from[m].sin_port};
        }
    }
    if (job.count == 0) return 0;
    ++rings_->nextIn;
    inWorkers_->run(job, job.count <= kSmallBatch);
    return job.count;
}

void TunnelDataChannel::openBatch(InJob& job) {
    std::shared_lock lock(mu_);
    for (std::size_t i = 0; i < job.count; ++i) {
        InJob::Entry& e = job.entries[i];
        e = {};
        const InJob::Datagram& d = job.datagrams[i];
        const std::span<const uint8_t> packet(d.data, d.length);
        const uint32_t address = d.address;
        const uint16_t port = d.port;
        if (packet.size() < kMinPacketSize || packet[0] != kPacketMagic || packet[2] > VPNPACKET_KEEPALIVE) {
            droppedFromClients_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (packet[2] == VPNPACKET_CONNECT) e.kind = InJob::Kind::kRegistration;
        if (packet[2] != VPNPACKET_DATA) continue;
        const Tunnel* found =
            findTunnel([&](const Tunnel& t) { return t.peerPort == port && t.peerAddress == address; });
        std::span<uint8_t> frame(job.frames[i].data);
        if (!found || decryptDataPacket(found->slots, found->withTrailer, packet, frame, e.length, e.id,
                                        &job.frames[i].sum12) != OpenResult::kFrame) {
            droppedFromClients_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        std::memcpy(frame.data(), tap_.mac().data(), 6);
        std::memcpy(frame.data() + 6, found->mac.data(), 6);
        e.kind = InJob::Kind::kData;
        e.tunnel = found->id;
        e.slot = packet[3];
        e.generation = found->slots[e.slot].generation;
        e.withTrailer = found->withTrailer;
    }
}

void TunnelDataChannel::deliverBatch(InJob& job) {
    std::array<uint16_t, kDatagrams> frames{};
    std::size_t count = 0;
    std::shared_lock lock(mu_);
    for (std::size_t i = 0; i < job.count; ++i) {
        InJob::Entry& e = job.entries[i];
        if (e.kind == InJob::Kind::kRegistration) {
            // Takes mu_ itself and tells the control server: the frames
            // before it go first, those after it see its endpoint.
            lock.unlock();
            writeFrames(job, std::span(frames).first(count));
            count = 0;
            const InJob::Datagram& d = job.datagrams[i];
            onRegistration(std::span(d.data, d.length), d.address, d.port);
            lock.lock();
            continue;
        }
        if (e.kind != InJob::Kind::kData) continue;
        // Checked in arrival order, against the key the packet was opened with.
        const auto it = tunnels_.find(e.tunnel);
        if (it == tunnels_.end() || it->second->slots[e.slot].generation != e.generation ||
            !acceptPacketId(it->second->slots, e.slot, e.withTrailer, e.id)) {
            droppedFromClients_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        frames[count++] = static_cast<uint16_t>(i);
    }
    lock.unlock();
    writeFrames(job, std::span(frames).first(count));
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

void TunnelDataChannel::writeFrames(InJob& job, std::span<const uint16_t> indices) {
    if (indices.empty()) return;
    // One call: the frames of one TCP flow go to the kernel as one segment.
    std::size_t count = 0, bytes = 0;
    for (const uint16_t i : indices) {
        job.frames[i].length = static_cast<uint32_t>(job.entries[i].length);
        job.toWrite[count++] = &job.frames[i];
        bytes += job.entries[i].length;
    }
    if (tap_.write(std::span(job.toWrite).first(count)) == static_cast<int>(bytes))
        framesToServer_.fetch_add(count, std::memory_order_relaxed);
}

// ---- server to client ---------------------------------------------------------------

std::size_t TunnelDataChannel::forwardTapBatch() {
    OutJob& job = *rings_->outRing[rings_->nextOut % kJobs];
    outWorkers_->waitCompleted(job.sequence());
    // Each frame may make three packets with the copies the options add.
    const std::size_t most =
        options_.replayEvery != 0 || options_.corruptEvery != 0 ? OutJob::kFrames / 3 : OutJob::kFrames;
    for (std::size_t i = 0; i < most; ++i) {
        job.frames[i].length = OutJob::kLargestFrame;
        job.frames[i].sum12 = 0;
        job.toRead[i] = &job.frames[i];
    }
    const int read = tap_.read(std::span(job.toRead).first(most));
    if (read <= 0) return 0;
    const std::size_t count = static_cast<std::size_t>(read);
    for (std::size_t i = 0; i < count; ++i) {
        job.entries[i] = {};
        job.entries[i].length = job.frames[i].length;
    }
    job.count = count;
    {
        // Ids and counters are given here, in read order, so that each
        // client sees its ids rise in the order the packets leave.
        std::shared_lock lock(mu_);
        for (std::size_t i = 0; i < count; ++i) {
            OutJob::Entry& e = job.entries[i];
            const std::span<uint8_t> frame(job.frames[i].data);
            // Only IPv4 travels: the TAP does no ARP and IPv6 stays outside the tunnel.
            if (e.length < kMinIpFrame || frame[12] != 0x08 || frame[13] != 0x00) continue;
            uint32_t destination;
            std::memcpy(&destination, frame.data() + kEthernetHeader + 16, 4);
            Tunnel* found =
                findTunnel([&](const Tunnel& t) { return t.clientAddress == destination && t.peerPort != 0; });
            if (!found || !prepareSeal(found->slots, found->sendSlot, found->withTrailer, frame, e.length, e.ticket,
                                       job.frames[i].sum12))
                continue;
            const uint64_t sent = ++found->sent;
            e.routed = true;
            e.corrupt = options_.corruptEvery != 0 && sent % options_.corruptEvery == 0;
            e.replay = options_.replayEvery != 0 && sent % options_.replayEvery == 0;
            e.tunnel = found->id;
            e.address = found->peerAddress;
            e.port = found->peerPort;
        }
    }
    ++rings_->nextOut;
    outWorkers_->run(job, count <= kSmallBatch);
    return count;
}

void TunnelDataChannel::sealBatch(OutJob& job) {
    DatagramBatch& batch = job.batch;
    batch.clear();
    std::shared_lock lock(mu_);
    for (std::size_t i = 0; i < job.count; ++i) {
        const OutJob::Entry& e = job.entries[i];
        const auto it = e.routed ? tunnels_.find(e.tunnel) : tunnels_.end();
        // A key changed since the id was given: the frame is lost, as at any rekey.
        if (it == tunnels_.end() || it->second->slots[e.ticket.slot].generation != e.ticket.generation) {
            unrouted_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        // A packet sent more than once is sealed aside and copied in.
        const bool copies = e.corrupt || e.replay;
        const std::span<uint8_t> packet = copies ? std::span<uint8_t>(job.scratch) : batch.next();
        const std::size_t size = sealPrepared(it->second->slots, e.ticket, job.frames[i].data, packet);
        if (size == 0) {
            unrouted_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (!copies) {
            batch.commit(e.address, e.port, size);
            framesToClients_.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        const auto add = [&](bool damaged) {
            const std::span<uint8_t> copy = batch.next();
            std::memcpy(copy.data(), packet.data(), size);
            if (damaged) copy[kCorruptOffset] ^= 0x5A;
            batch.commit(e.address, e.port, size);
        };
        if (e.corrupt && size > kCorruptOffset) {
            add(true);
            corruptSent_.fetch_add(1, std::memory_order_relaxed);
        }
        add(false);
        framesToClients_.fetch_add(1, std::memory_order_relaxed);
        if (e.replay) {
            add(false);
            replaysSent_.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

void TunnelDataChannel::sendBatch(OutJob& job) {
    DatagramBatch& batch = job.batch;
    const std::size_t n = batch.size();
    for (std::size_t first = 0; first < n;) {
        std::size_t last = first + 1;
        while (last < n && batch.address(last) == batch.address(first) && batch.port(last) == batch.port(first)) ++last;
        auto [path, fresh] = rings_->paths.try_emplace({batch.address(first), batch.port(first)});
        if (fresh) path->second.maxSegment = routeSegmentLimit(batch.address(first));
        (void)batch.send(udp_.get(), first, last, path->second);
        first = last;
    }
    batch.clear();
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
