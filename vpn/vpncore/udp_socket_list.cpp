#include "vpncore/udp_socket_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "utils/error_text.h"
#include "utils/sockets.h"
#include "vpncore/internal/ip_args.h"

namespace vantrel::vpncore {
namespace {

sockaddr_in makeAddress(uint32_t address, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = address;
    sa.sin_port = port;
    return sa;
}

// A non-blocking UDP socket bound to (address, port); invalid after a failure,
// which is logged.
utils::UniqueFd openBound(uint32_t address, uint16_t port) {
    utils::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!fd) {
        utils::setSocketError(errno);
        pxfcommon::logFailure(0, 0, "Unable to create socket (%d.%d.%d.%d:%d) for UDP tunnel: %s",
                              VPNCORE_IP_ARGS(address), ntohs(port), utils::systemErrorText(utils::kSocketError));
        return {};
    }
    const sockaddr_in sa = makeAddress(address, port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        utils::setSocketError(errno);
        pxfcommon::logFailure(0, 0, "Unable to bind socket (%d.%d.%d.%d:%d) for UDP tunnel: %s",
                              VPNCORE_IP_ARGS(address), ntohs(port), utils::systemErrorText(utils::kSocketError));
        return {};
    }
    return fd;
}

// The address and port the system bound `fd` to.
bool boundAddress(int fd, uint32_t& address, uint16_t& port) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        utils::setSocketError(errno);
        pxfcommon::logFailure(0, 0, "Unable to get socket info: %s", utils::systemErrorText(utils::kSocketError));
        return false;
    }
    address = sa.sin_addr.s_addr;
    port = sa.sin_port;
    return true;
}

}  // namespace

long UdpSocket::sendTo(const uint8_t* data, std::size_t length, uint32_t address, uint16_t port) const {
    const sockaddr_in sa = makeAddress(address, port);
    return ::sendto(fd_.get(), data, length, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

UdpSocketList::UdpSocketList(IUdpPacketConsumer& consumer, int pollTimeoutMs, IPolledSource* source,
                             std::chrono::microseconds idleSpin)
    : consumer_(consumer), pollTimeoutMs_(pollTimeoutMs), source_(source), idleSpin_(idleSpin) {
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    try {
        wakeSend_ = openBound(loopback, 0);
        if (!wakeSend_) throw pxfcommon::Exception("unable to create sendSock");
        wakeEvent_ = openBound(loopback, 0);
        if (!wakeEvent_) throw pxfcommon::Exception("unable to create eventSock");
        if (!boundAddress(wakeEvent_.get(), wakeAddress_, wakePort_))
            throw pxfcommon::Exception("unable to get eventSock IP:port");
    } catch (const pxfcommon::Exception& e) {
        pxfcommon::logFailure(0, 0, "Unable to create event socket: %s", e.what());
        throw pxfcommon::Exception("unable to create event socket");
    }
    pollFds_.reserve(16);
    polled_.reserve(16);
    buffers_ = std::make_unique_for_overwrite<uint8_t[]>(kReceiveBatch * kMessageCapacity);
    for (std::size_t i = 0; i < kReceiveBatch; ++i) {
        vectors_[i] = {buffers_.get() + i * kMessageCapacity, kMessageCapacity};
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
    }
}

void UdpSocketList::start() {
    if (!cell::startThread(&thread_, &UdpSocketList::threadMain, this, "vpncore::IO")) {
        pxfcommon::logFailure(0, 0, "UdpSocketList: unable to create receiver thread");
        throw pxfcommon::Exception("unable to start receiver thread");
    }
    pxfcommon::log("UdpSocketList: receiver thread started");
}

UdpSocketList::~UdpSocketList() {
    stop();
    // Sockets still referenced go too: their users are gone with the packet core.
    std::lock_guard lock(mu_);
    sockets_.clear();
}

void UdpSocketList::stop() {
    if (!thread_) return;
    stop_.store(true);
    wake();
    pxfcommon::log("UdpSocketList: waiting for the receiver thread to stop");
    cell::joinThread(thread_);
    pxfcommon::log("UdpSocketList: receiver thread stopped");
}

UdpSocket* UdpSocketList::get(uint32_t address, uint16_t port) {
    std::lock_guard lock(mu_);
    if (auto it = sockets_.find(Key{address, port}); it != sockets_.end()) {
        ++it->second->refs_;
        return it->second.get();
    }
    utils::UniqueFd fd = openBound(address, port);
    if (!fd) return nullptr;
    uint32_t boundAddr = 0;
    uint16_t boundPort = 0;
    try {
        if (!boundAddress(fd.get(), boundAddr, boundPort))
            throw UdpSocket::Exception("unable to fill socket information");
    } catch (const UdpSocket::Exception& e) {
        pxfcommon::logFailure(0, 0, "Unable to create socket object (%d.%d.%d.%d:%d) for UDP tunnel: %s",
                              VPNCORE_IP_ARGS(address), ntohs(port), e.what());
        return nullptr;
    }
    // Room for the bursts a fast server sends while the receiver is busy:
    // the default (about 208 KB) drops them.
    const int receiveBuffer = utils::growSocketBuffer(fd.get(), SO_RCVBUF, kSocketBuffer);
    const int sendBuffer = utils::growSocketBuffer(fd.get(), SO_SNDBUF, kSocketBuffer);
    // A run of datagrams from the server arrives as one message: one trip
    // through the kernel's receive path instead of one per datagram. A
    // kernel without it hands them over one by one.
    const int on = 1;
    (void)::setsockopt(fd.get(), SOL_UDP, UDP_GRO, &on, sizeof on);
    auto socket = std::make_unique<UdpSocket>(std::move(fd), boundAddr, boundPort);
    UdpSocket* raw = socket.get();
    auto [it, inserted] = sockets_.emplace(Key{boundAddr, boundPort}, std::move(socket));
    if (!inserted) return nullptr;  // cannot happen: the system hands out a bound pair once
    pxfcommon::log("UdpSocket: socket 0x%X binded to %d.%d.%d.%d:%d", static_cast<unsigned>(raw->fd()),
                   VPNCORE_IP_ARGS(boundAddr), ntohs(boundPort));
    pxfcommon::log("UdpSocket: socket 0x%X buffers %d bytes in, %d out", static_cast<unsigned>(raw->fd()),
                   receiveBuffer, sendBuffer);
    wake();
    return raw;
}

void UdpSocketList::release(UdpSocket* socket) {
    if (!socket) return;
    std::lock_guard lock(mu_);
    if (socket->refs_ > 0) --socket->refs_;
}

void UdpSocketList::setLocalPort(uint16_t port) {
    std::lock_guard lock(mu_);
    localPort_ = port;
}

uint16_t UdpSocketList::localPort() const {
    std::lock_guard lock(mu_);
    return localPort_;
}

std::size_t UdpSocketList::socketCount() const {
    std::lock_guard lock(mu_);
    return sockets_.size();
}

void UdpSocketList::threadMain(void* self) { static_cast<UdpSocketList*>(self)->run(); }

void UdpSocketList::wake() {
    static const char kByte = 'x';
    const sockaddr_in sa = makeAddress(wakeAddress_, wakePort_);
    // A full event socket already holds a wake-up; nothing more is needed.
    (void)::sendto(wakeSend_.get(), &kByte, 1, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
}

void UdpSocketList::drainWakeup() {
    char scratch[128];
    while (::recv(wakeEvent_.get(), scratch, sizeof scratch, 0) > 0) {}
}

void UdpSocketList::collect() {
    pollFds_.clear();
    polled_.clear();
    pollFds_.push_back({wakeEvent_.get(), POLLIN, 0});
    std::lock_guard lock(mu_);
    for (auto it = sockets_.begin(); it != sockets_.end();) {
        if (it->second->refs_ == 0) {
            pxfcommon::log("UdpSocket: socket 0x%X closed", static_cast<unsigned>(it->second->fd()));
            it = sockets_.erase(it);
            continue;
        }
        pollFds_.push_back({it->second->fd(), POLLIN, 0});
        polled_.push_back(it->second.get());
        ++it;
    }
    const int source = source_ ? source_->pollDescriptor() : -1;
    sourcePolled_ = source >= 0;
    if (sourcePolled_) pollFds_.push_back({source, POLLIN, 0});
}

// Reads a batch of datagrams per call until the socket has nothing left or
// kReceiveRounds batches were read: a socket that never runs dry (a flood)
// must not keep the thread from the other sockets and the adapter. Returns
// how many datagrams were handed on.
std::size_t UdpSocketList::receive(UdpSocket& socket) {
    std::size_t any = 0;
    for (std::size_t round = 0; round < kReceiveRounds; ++round) {
        for (std::size_t i = 0; i < kReceiveBatch; ++i) {
            msghdr& h = messages_[i].msg_hdr;
            h.msg_name = &sources_[i];
            h.msg_namelen = sizeof sources_[i];
            h.msg_control = controls_[i].data();
            h.msg_controllen = controls_[i].size();
            h.msg_flags = 0;
        }
        const int n = ::recvmmsg(socket.fd(), messages_.data(), kReceiveBatch, 0, nullptr);
        if (n <= 0) return any;  // EAGAIN: drained; anything else ends this socket's round
        for (int i = 0; i < n; ++i) {
            const uint8_t* data = buffers_.get() + static_cast<std::size_t>(i) * kMessageCapacity;
            const std::size_t length = messages_[i].msg_len;
            msghdr& h = messages_[i].msg_hdr;
            const std::size_t size = receivedDatagramSize(h, length);
            // The kernel flags a message longer than the buffer instead of
            // failing; it is dropped, not handed on cut. So is a datagram
            // longer than a tunnel packet can be.
            if ((h.msg_flags & MSG_TRUNC) || size > kDatagramCapacity) {
                oversized_.fetch_add(size > kDatagramCapacity ? (length + size - 1) / size : 1,
                                     std::memory_order_relaxed);
                continue;
            }
            const uint32_t address = sources_[i].sin_addr.s_addr;
            const uint16_t port = sources_[i].sin_port;
            if (size == 0) {
                consumer_.onUdpPacket(data, 0, address, port);
                ++any;
            }
            for (std::size_t at = 0; at < length; at += size, ++any)
                consumer_.onUdpPacket(data + at, std::min(size, length - at), address, port);
        }
        if (static_cast<std::size_t>(n) < kReceiveBatch) return any;
    }
    return any;  // more waits; the next poll says so at once
}

std::size_t receivedDatagramSize(msghdr& message, std::size_t length) {
    std::size_t size = length;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int segment = 0;
            std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
            if (segment > 0) size = std::min(length, static_cast<std::size_t>(segment));
        }
    }
    return size;
}

void UdpSocketList::run() {
    using Clock = std::chrono::steady_clock;
    bool more = false;             // the source filled its batch: serve it again at once
    Clock::time_point spinEnd{};   // look without sleeping until then
    Clock::time_point bulkSeen{};  // the last round of bulk traffic
    while (!stop_.load()) {
        collect();
        const bool look = more || (sourcePolled_ && Clock::now() < spinEnd);
        const int ready = ::poll(pollFds_.data(), pollFds_.size(), look ? 0 : pollTimeoutMs_);
        // The wake-up socket is drained only when it woke us: one system
        // call less per round of data.
        if (ready > 0 && (pollFds_[0].revents & POLLIN)) drainWakeup();
        if (stop_.load()) break;
        if (ready < 0) continue;
        // While looking, a thread woken on this CPU (the local peer of a
        // test, or the program the answer is for) gets it at once instead of
        // after the look.
        if (ready == 0 && look) sched_yield();
        std::size_t moved = 0;
        bool any = false;
        // polled_[i] belongs to pollFds_[i + 1]; only this thread closes sockets.
        for (std::size_t i = 0; ready > 0 && i < polled_.size(); ++i) {
            if (pollFds_[i + 1].revents & (POLLIN | POLLERR | POLLHUP)) moved += receive(*polled_[i]);
        }
        if (moved > 0) consumer_.onUdpBatchEnd();
        any = moved > 0;
        const bool sourceReady = sourcePolled_ && ready > 0 && pollFds_.back().revents != 0;
        if (more || sourceReady) {
            const IPolledSource::Served served = source_->serve();
            more = served.more;
            moved += served.frames;
            any = true;
        }
        if (any) {
            const Clock::time_point now = Clock::now();
            if (moved >= kBulkRound) bulkSeen = now;
            const bool bulk = bulkSeen != Clock::time_point{} && now - bulkSeen < kBulkMemory;
            spinEnd = bulk ? now : now + idleSpin_;
            if (!bulk && idleSpin_.count() > 0) looks_.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

}  // namespace vantrel::vpncore
