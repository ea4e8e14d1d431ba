#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "utils/thread.h"
#include "utils/unique_fd.h"
#include "vpncore/packet_consumers.h"
#include "vpncore/pxfcommon.h"

namespace vantrel::vpncore {

// One bound, non-blocking UDP socket, shared by the connections that use the
// same local address and port. Addresses and ports in network byte order.
class UdpSocket {
public:
    // Thrown and caught inside UdpSocketList only.
    class Exception : public pxfcommon::Exception {
    public:
        using pxfcommon::Exception::Exception;
    };

    UdpSocket(utils::UniqueFd fd, uint32_t address, uint16_t port)
        : fd_(std::move(fd)), address_(address), port_(port) {}

    int fd() const { return fd_.get(); }
    uint32_t address() const { return address_; }  // as bound
    uint16_t port() const { return port_; }        // as bound

    // sendto the peer; the result of sendto (bytes sent or -1 with errno).
    // Safe from any thread while the socket is referenced.
    long sendTo(const uint8_t* data, std::size_t length, uint32_t address, uint16_t port) const;

private:
    friend class UdpSocketList;
    utils::UniqueFd fd_;
    uint32_t address_;
    uint16_t port_;
    uint32_t refs_ = 1;  // guarded by the owning list's mu_
};

// The size of each datagram in a received message of `length` bytes: the
// segment size when the kernel handed over a coalesced run (UDP_GRO; the
// last datagram may be shorter), else `length`.
std::size_t receivedDatagramSize(msghdr& message, std::size_t length);

// The UDP receiver: owns the tunnel's UDP sockets and one thread that polls
// them and hands every datagram to the consumer. A loopback socket pair wakes
// the thread when a socket is added and at stop. The thread may serve one
// more polled source (the adapter's queues). With one, after a round that
// moved data it keeps looking for up to the idle spin before it sleeps: the
// answer to what it just sent often comes within that, and a thread that
// does not sleep does not wait to be woken. It looks so only while the
// traffic is request and answer: within kBulkMemory of a round that moved
// kBulkRound frames or more (bulk traffic, where the next batch is due
// anyway and looking costs more than a wake-up) it sleeps at once.
class UdpSocketList {
public:
    // Receive buffer size; a longer datagram is dropped and counted.
    static constexpr std::size_t kDatagramCapacity = 8192;
    // The receive and send buffer each tunnel socket asks for.
    static constexpr int kSocketBuffer = 4 << 20;
    // Datagrams taken from a socket per system call, and calls per socket
    // before the others and the polled source have their turn.
    static constexpr std::size_t kReceiveBatch = 32;
    static constexpr std::size_t kReceiveRounds = 4;
    // Room per received message: the kernel may hand over a run of
    // equal-sized datagrams of one sender as one message (UDP_GRO), which
    // is cut up again here.
    static constexpr std::size_t kMessageCapacity = 65536;
    // A round that moves this many frames or more is bulk traffic; the
    // thread then sleeps at once after rounds for the next kBulkMemory.
    static constexpr std::size_t kBulkRound = 8;
    static constexpr std::chrono::milliseconds kBulkMemory{2};

    // Creates the wake-up sockets; the receiver starts with start(). Throws
    // pxfcommon::Exception when they cannot be made. `pollTimeoutMs` bounds
    // how long sockets whose last reference went wait before they are closed.
    // `source`, when given, is served by the receiver's thread and must have
    // its descriptor when the receiver starts; `idleSpin`: see above.
    explicit UdpSocketList(IUdpPacketConsumer& consumer, int pollTimeoutMs = 10000, IPolledSource* source = nullptr,
                           std::chrono::microseconds idleSpin = std::chrono::microseconds(0));
    // Stops the receiver and closes every socket.
    ~UdpSocketList();
    UdpSocketList(const UdpSocketList&) = delete;
    UdpSocketList& operator=(const UdpSocketList&) = delete;

    // Starts the receiver, which calls the consumer from then on: only once
    // the consumer can take datagrams. Throws pxfcommon::Exception when the
    // thread cannot start. Call once.
    void start();

    // Stops the receiver thread and waits for it; returns at once, the
    // wake-up ends its poll. Idempotent; sockets stay open until destruction.
    void stop();

    // A socket bound to (address, port), network byte order. An existing one
    // with exactly that key gains a reference; otherwise a new socket is
    // bound (port 0 always makes a new one) and entered under its bound
    // address and port. Null when the socket cannot be made (logged).
    UdpSocket* get(uint32_t address, uint16_t port);
    // Drops one reference taken by get; the receiver closes the socket in
    // its next round after the last one.
    void release(UdpSocket* socket);

    void setLocalPort(uint16_t port);  // network byte order
    uint16_t localPort() const;

    // Rounds after which the thread looked before sleeping, so far; for tests.
    uint64_t looksForTest() const { return looks_.load(std::memory_order_relaxed); }

    // Datagrams longer than kDatagramCapacity dropped so far.
    uint64_t oversizedDropped() const { return oversized_.load(std::memory_order_relaxed); }
    // Sockets open (referenced or waiting to be closed).
    std::size_t socketCount() const;

private:
    using Key = std::pair<uint32_t, uint16_t>;  // (address, port), compared as plain integers

    static void threadMain(void* self);
    void run();
    void wake();
    void drainWakeup();
    // Closes released sockets and fills pollFds_/polled_; receiver thread only.
    void collect();
    // The datagrams read and handed on.
    std::size_t receive(UdpSocket& socket);

    IUdpPacketConsumer& consumer_;
    const int pollTimeoutMs_;
    IPolledSource* const source_;  // may be null; outlives the thread
    const std::chrono::microseconds idleSpin_;

    // Guards localPort_, sockets_ and every socket's refs_. Taken after the
    // packet core's list lock; never held across poll or recvfrom.
    mutable std::mutex mu_;
    uint16_t localPort_ = 0;
    std::map<Key, std::unique_ptr<UdpSocket>> sockets_;

    utils::UniqueFd wakeSend_;
    utils::UniqueFd wakeEvent_;
    uint32_t wakeAddress_ = 0;
    uint16_t wakePort_ = 0;

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> oversized_{0};
    std::atomic<uint64_t> looks_{0};

    // Receiver thread only.
    std::vector<pollfd> pollFds_;
    std::vector<UdpSocket*> polled_;
    bool sourcePolled_ = false;  // the source's descriptor is pollFds_.back()
    // kReceiveBatch messages of kMessageCapacity, left unwritten: only the
    // pages that datagrams land in are ever made.
    std::unique_ptr<uint8_t[]> buffers_;
    // Per message: room for the UDP_GRO control message (the datagram size).
    std::array<std::array<uint8_t, CMSG_SPACE(sizeof(int))>, kReceiveBatch> controls_{};
    std::array<mmsghdr, kReceiveBatch> messages_{};
    std::array<iovec, kReceiveBatch> vectors_{};
    std::array<sockaddr_in, kReceiveBatch> sources_{};

    cell::ThreadHandle thread_;
};

}  // namespace vantrel::vpncore
