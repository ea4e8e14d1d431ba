#pragma once

// Test helpers: a thread living in a network namespace of its own, TAP
// devices inside it, and a packet socket for the kernel's side of a device.
// For tests only.

#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ip_helper_internal.h"
#include "platform/testing/links.h"

namespace vantrel::platform::testing {

// A thread that leaves the process's network namespace for a fresh one
// (with only "lo", up, and IPv6 off so that the kernel sends no frames of
// its own). Work posted with run() executes there; the namespace and the
// devices in it vanish when the thread ends. Other threads are unaffected.
class NetnsThread {
public:
    NetnsThread() : thread_([this] { loop(); }) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return ready_; });
    }
    ~NetnsThread() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    NetnsThread(const NetnsThread&) = delete;
    NetnsThread& operator=(const NetnsThread&) = delete;

    // Empty when the namespace exists; else why it could not be made.
    const std::string& error() const { return error_; }

    // Runs `fn` on the namespace thread and waits for it to finish.
    void run(const std::function<void()>& fn) {
        std::unique_lock lock(mu_);
        job_ = &fn;
        cv_.notify_all();
        cv_.wait(lock, [&] { return job_ == nullptr; });
    }

private:
    void loop() {
        if (::unshare(CLONE_NEWNET) != 0) {
            error_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        } else {
            setUp();
        }
        std::unique_lock lock(mu_);
        ready_ = true;
        cv_.notify_all();
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || job_ != nullptr; });
            if (job_) {
                const std::function<void()>* job = job_;
                lock.unlock();
                (*job)();
                lock.lock();
                job_ = nullptr;
                cv_.notify_all();
                continue;
            }
            if (stop_) return;
        }
    }

    void setUp() {
        for (const char* path :
             {"/proc/sys/net/ipv6/conf/default/disable_ipv6", "/proc/sys/net/ipv6/conf/all/disable_ipv6"}) {
            internal::UniqueFd f(::open(path, O_WRONLY | O_CLOEXEC));
            if (f.valid()) (void)!::write(f.get(), "1", 1);
        }
        internal::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        if (!s.valid() || ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) {
            error_ = std::string("lo: ") + std::strerror(errno);
            return;
        }
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) {
            error_ = std::string("lo up: ") + std::strerror(errno);
        }
    }

    std::string error_;
    std::mutex mu_;  // guards job_, ready_, stop_
    std::condition_variable cv_;
    const std::function<void()>* job_ = nullptr;
    bool ready_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// A name of at most 15 characters, unique per process and call, carrying
// the pid so that parallel test processes do not collide.
inline std::string uniqueName(const char* prefix) {
    static std::atomic<int> counter{0};
    std::string name =
        std::string(prefix) + std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++ % 1000);
    if (name.size() > 15) name.erase(0, name.size() - 15);
    return name;
}

// Creates a persistent TAP device in the calling thread's namespace, sets
// its alias and MTU and brings it up, as the adapter script does (with
// several queues when `multiQueue`). Returns its interface index, or 0 with
// the reason in `*why`.
inline uint32_t createTap(const std::string& name, const std::string& alias, std::string* why, int mtu = 1500,
                          bool multiQueue = false) {
    auto failed = [&](const char* what, int err) {
        *why = std::string(what) + ": " + std::strerror(err);
        return 0u;
    };
    internal::UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!tun.valid()) return failed("/dev/net/tun", errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | (multiQueue ? IFF_MULTI_QUEUE : 0));
    if (::ioctl(tun.get(), TUNSETIFF, &ifr) != 0) return failed("TUNSETIFF", errno);
    if (::ioctl(tun.get(), TUNSETPERSIST, 1) != 0) return failed("TUNSETPERSIST", errno);
    tun.reset();

    internal::NlSockPtr sock = internal::connectRoute();
    if (!sock) return failed("netlink", errno);
    rtnl_link* raw = nullptr;
    if (int e = rtnl_link_get_kernel(sock.get(), 0, name.c_str(), &raw); e < 0) {
        return failed("link", internal::nlErrno(e));
    }
    internal::LinkPtr link(raw);
    if (int e = bringLinkUp(sock.get(), link.get(), mtu, alias); e != 0) return failed("link change", e);
    return static_cast<uint32_t>(rtnl_link_get_ifindex(link.get()));
}

// Deletes a device made by createTap; true when it is gone.
inline bool removeTap(const std::string& name) {
    internal::UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    return tun.valid() && ::ioctl(tun.get(), TUNSETIFF, &ifr) == 0 && ::ioctl(tun.get(), TUNSETPERSIST, 0) == 0;
}

// Whether the interface reports carrier (IFLA_CARRIER); none on failure.
inline std::optional<bool> linkCarrier(uint32_t ifIndex) {
    internal::NlSockPtr sock = internal::connectRoute();
    rtnl_link* raw = nullptr;
    if (!sock || rtnl_link_get_kernel(sock.get(), static_cast<int>(ifIndex), nullptr, &raw) < 0) {
        return std::nullopt;
    }
    internal::LinkPtr link(raw);
    return rtnl_link_get_carrier(link.get()) != 0;
}

inline constexpr uint8_t kOperUp = 6;  // IF_OPER_UP of RFC 2863, as rtnetlink reports it

// Waits up to `timeout` until the kernel sends on the interface. A carrier-on
// takes effect asynchronously (linkwatch): until the interface's queueing
// discipline is attached, "noop" drops every frame the kernel sends on it.
inline bool waitKernelSends(uint32_t ifIndex, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        internal::NlSockPtr sock = internal::connectRoute();
        rtnl_link* raw = nullptr;
        if (sock && rtnl_link_get_kernel(sock.get(), static_cast<int>(ifIndex), nullptr, &raw) >= 0) {
            internal::LinkPtr link(raw);
            const char* qdisc = rtnl_link_get_qdisc(link.get());
            if (qdisc && std::string_view(qdisc) != "noop" && rtnl_link_get_operstate(link.get()) == kOperUp) {
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The kernel's side of an interface: whole Ethernet frames as the stack sees
// them arrive on it (frames the adapter wrote) and as it sends them out.
class KernelPort {
public:
    // Binds to `ifIndex` in the calling thread's namespace.
    explicit KernelPort(uint32_t ifIndex) : ifIndex_(static_cast<int>(ifIndex)) {
        sock_.reset(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = ifIndex_;
        if (sock_.valid() && ::bind(sock_.get(), reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
            sock_.reset();
        }
    }
    bool valid() const { return sock_.valid(); }

    // Sends one whole frame out of the interface (towards the adapter).
    bool send(std::span<const uint8_t> frame) {
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = ifIndex_;
        to.sll_halen = 6;
        std::memcpy(to.sll_addr, frame.data(), 6);
        return ::sendto(sock_.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(frame.size());
    }

    // The next frame received on the interface whose EtherType is
    // `etherType` (host order), or none after `timeout`.
    std::optional<std::vector<uint8_t>> receive(uint16_t etherType, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<uint8_t> buf(9000);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{sock_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            sockaddr_ll from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(sock_.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 14 || from.sll_pkttype == PACKET_OUTGOING) continue;
            if ((buf[12] << 8 | buf[13]) != etherType) continue;
            buf.resize(static_cast<std::size_t>(n));
            return buf;
        }
    }

private:
    int ifIndex_;
    internal::UniqueFd sock_;
};

}  // namespace vantrel::platform::testing
