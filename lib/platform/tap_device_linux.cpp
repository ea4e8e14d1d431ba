#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/internal/trusted_files.h"
#include "platform/ip_helper.h"
#include "platform/ip_helper_internal.h"
#include "platform/tap_device.h"
#include "platform/vnet_io.h"
#include "platform/vnet_offload.h"

namespace vantrel::platform {

namespace {

using internal::UniqueFd;

int failIo(int err) {
    errno = err;
    return -1;
}

TapStatus fail(TapError error, int sysError) {
    errno = sysError;
    return {error, sysError};
}

// A non-blocking rtnetlink socket that hears of link changes in the calling
// thread's namespace; invalid on failure, with errno set.
UniqueFd openLinkWatch() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.valid()) return fd;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fd.reset();
    return fd;
}

// Reads what the link watch holds; true when it tells that interface
// `ifIndex` was deleted. An overrun watch (ENOBUFS) may have lost that news,
// so the interface is then looked up instead.
bool linkDeleted(int watch, int ctl, uint32_t ifIndex) {
    alignas(nlmsghdr) char buffer[8192];
    bool deleted = false;
    bool overrun = false;
    for (;;) {
        const ssize_t n = ::recv(watch, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            overrun = overrun || errno == ENOBUFS;
            if (errno == ENOBUFS) continue;
            break;
        }
        long left = n;  // NLMSG_OK compares it with the unsigned nlmsg_len
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type != RTM_DELLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
            const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            if (static_cast<uint32_t>(info->ifi_index) == ifIndex) deleted = true;
        }
    }
    if (!deleted && overrun) {
        ifreq req{};
        req.ifr_ifindex = static_cast<int>(ifIndex);
        deleted = ::ioctl(ctl, SIOCGIFNAME, &req) != 0 && errno == ENODEV;
    }
    return deleted;
}

// The queues attached to TAP device `ifIndex` of the calling thread's
// namespace, enabled or not, as the kernel reports them: every one belongs
// to an open descriptor of a live process. Nothing when not known (a kernel
// that does not report them, or no such device).
std::optional<uint32_t> attachedQueues(uint32_t ifIndex) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd.valid()) return std::nullopt;
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    request.info.ifi_index = static_cast<int>(ifIndex);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        return std::nullopt;
    }
    alignas(nlmsghdr) char buffer[16384];
    ssize_t n = 0;
    do {
        n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    long left = n;  // NLMSG_OK compares it with the unsigned nlmsg_len
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type != RTM_NEWLINK || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) continue;
        std::optional<uint32_t> queues, disabled;
        int size = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(static_cast<ifinfomsg*>(NLMSG_DATA(h))); RTA_OK(a, size); a = RTA_NEXT(a, size)) {
            if (a->rta_type != IFLA_LINKINFO) continue;
            int infoSize = static_cast<int>(RTA_PAYLOAD(a));
            for (auto* i = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(i, infoSize); i = RTA_NEXT(i, infoSize)) {
                if ((i->rta_type & NLA_TYPE_MASK) != IFLA_INFO_DATA) continue;
                int dataSize = static_cast<int>(RTA_PAYLOAD(i));
                for (auto* d = static_cast<rtattr*>(RTA_DATA(i)); RTA_OK(d, dataSize); d = RTA_NEXT(d, dataSize)) {
                    if (RTA_PAYLOAD(d) < sizeof(uint32_t)) continue;
                    uint32_t value = 0;
                    std::memcpy(&value, RTA_DATA(d), sizeof value);
                    if (d->rta_type == IFLA_TUN_NUM_QUEUES) queues = value;
                    if (d->rta_type == IFLA_TUN_NUM_DISABLED_QUEUES) disabled = value;
                }
            }
        }
        if (!queues) return std::nullopt;
        return *queues + disabled.value_or(0);
    }
    return std::nullopt;
}

// The name of adapter `ifIndex`'s lock file: the calling thread's network
// namespace and the index name one adapter. Empty with errno on failure.
std::string adapterLockName(uint32_t ifIndex) {
    struct stat ns {};
    if (::stat("/proc/thread-self/ns/net", &ns) != 0) return {};
    return "adapter-" + std::to_string(static_cast<unsigned long long>(ns.st_ino)) + "-" + std::to_string(ifIndex) +
           ".lock";
}

// The pid a holder wrote into its lock file; 0 when none can be read.
int lockHolder(int fd) {
    char text[16] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    const long pid = std::strtol(text, nullptr, 10);
    return pid > 0 && pid < (1L << 22) ? static_cast<int>(pid) : 0;
}

// Takes adapter `ifIndex`'s ownership lock in `folder` (created 0700 when
// missing; it and the lock file must be root's and writable by root only,
// so that no other user can hold the lock). A lock held elsewhere fails
// with EBUSY and the holder's pid.
TapStatus lockAdapter(const std::string& folder, uint32_t ifIndex, UniqueFd& out) {
    const std::string name = adapterLockName(ifIndex);
    if (name.empty()) return fail(TapError::kOpenFailed, errno);
    const UniqueFd dir = internal::openTrustedFolder(folder, true, 0700);
    if (!dir.valid()) return fail(TapError::kOpenFailed, errno);
    UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) return fail(TapError::kOpenFailed, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(TapError::kOpenFailed, errno);
    if (!S_ISREG(st.st_mode) || !internal::trustedOwner(st) || (st.st_mode & 077) != 0) {
        return fail(TapError::kOpenFailed, EPERM);
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return fail(TapError::kOpenFailed, errno);
        TapStatus busy = fail(TapError::kOpenFailed, EBUSY);
        busy.holder = lockHolder(fd.get());
        errno = EBUSY;
        return busy;
    }
    // For the message of whoever is refused next; without it only the pid is missing.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
    out = std::move(fd);
    return {};
}

class LinuxTapDevice final : public TapDevice {
public:
    explicit LinuxTapDevice(const LinuxTapOptions& options) : options_(options) {}
    ~LinuxTapDevice() override { close(); }

    TapStatus checkDriver() override {
        struct stat st {};
        if (::stat(options_.tunPath.c_str(), &st) != 0) {
            const int err = errno;
            return fail(err == ENOENT ? TapError::kDriverMissing : TapError::kDriverUnusable, err);
        }
        if (!S_ISCHR(st.st_mode)) return fail(TapError::kDriverUnusable, ENODEV);
        // Opening without attaching shows whether the driver answers.
        UniqueFd probe(::open(options_.tunPath.c_str(), O_RDWR | O_CLOEXEC));
        if (!probe.valid()) {
            const int err = errno;
            return fail(err == ENODEV || err == ENXIO ? TapError::kDriverNotRunning : TapError::kDriverUnusable, err);
        }
        return {};
    }

    TapStatus findAdapter(std::string_view description, AdapterId& out) override {
        internal::NlSockPtr sock = internal::connectRoute();
        if (!sock) {
            const int err = errno;
            return fail(err == ENOMEM ? TapError::kNoMemory : TapError::kEnumFailed, err);
        }
        nl_cache* raw = nullptr;
        if (int e = rtnl_link_alloc_cache(sock.get(), AF_UNSPEC, &raw); e < 0) {
            const int err = internal::nlErrno(e);
            return fail(err == ENOMEM ? TapError::kNoMemory : TapError::kEnumFailed, err);
        }
        internal::NlCachePtr cache(raw);
        bool found = false;
        for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
            auto* link = reinterpret_cast<rtnl_link*>(o);
            const char* alias = rtnl_link_get_ifalias(link);
            const char* name = rtnl_link_get_name(link);
            const int index = rtnl_link_get_ifindex(link);
            if (!alias || !name || index <= 0) continue;
            if (std::string_view(alias).find(description) == std::string_view::npos) continue;
            if (found && static_cast<uint32_t>(index) >= out.ifIndex) continue;
            out = {static_cast<uint32_t>(index), name};
            found = true;
        }
        if (!found) return fail(TapError::kNoAdapter, ENOENT);
        return {};
    }

    TapStatus open(const AdapterId& adapter) override {
        if (isOpen()) return fail(TapError::kOpenFailed, EBUSY);
        if (adapter.name.empty() || adapter.name.size() >= IFNAMSIZ) {
            return fail(TapError::kOpenFailed, EINVAL);
        }
        // Before anything touches the adapter: a device made with several
        // queues takes any number of attachments, so the kernel alone does
        // not keep a second program from reconfiguring a live one. The lock
        // orders the programs that share the lock folder; a queue attached
        // already tells of a live holder that keeps its lock elsewhere.
        UniqueFd lock;
        if (!options_.lockFolder.empty()) {
            if (TapStatus locked = lockAdapter(options_.lockFolder, adapter.ifIndex, lock); !locked) return locked;
        }
        if (attachedQueues(adapter.ifIndex).value_or(0) != 0) return fail(TapError::kOpenFailed, EBUSY);
        UniqueFd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!ctl.valid()) return fail(TapError::kOpenFailed, errno);
        // A device made with several queues takes only multi-queue
        // attachments, one made with one queue only plain ones (EINVAL for
        // the other kind).
        std::vector<Queue> queues;
        TapStatus attached = attachQueue(adapter, ctl.get(), IFF_MULTI_QUEUE, queues);
        if (!attached && attached.sysError == EINVAL) {
            attached = attachQueue(adapter, ctl.get(), 0, queues);
        } else if (attached) {
            // As many as asked for, or as the kernel gives.
            const std::size_t wanted = queueLimit_.load();
            while (queues.size() < wanted && attachQueue(adapter, ctl.get(), IFF_MULTI_QUEUE, queues)) continue;
        }
        if (!attached) return attached;
        // Another holder that attached meanwhile: both stand back.
        if (attachedQueues(adapter.ifIndex).value_or(queues.size()) != queues.size()) {
            return fail(TapError::kOpenFailed, EBUSY);
        }
        if (enableVnetHeader(queues[0].tun.get()) != 0) return fail(TapError::kOpenFailed, errno);
        internal::NlSockPtr nl = internal::connectRoute();
        if (!nl) return fail(TapError::kOpenFailed, errno);

        // The cable stays out until the packet core plugs it in.
        int carrier = 0;
        (void)::ioctl(queues[0].tun.get(), TUNSETCARRIER, &carrier);

        queues_ = std::move(queues);
        ctl_ = std::move(ctl);
        nl_ = std::move(nl);
        adapter_ = adapter;
        lock_ = std::move(lock);
        return {};
    }

    void close() override {
        if (isOpen()) disableVnetOffload(queues_[0].tun.get());
        queues_.clear();
        ctl_.reset();
        {
            std::lock_guard lock(nlMu_);
            nl_.reset();
        }
        // Last: the adapter is let go before the next holder may take it.
        lock_.reset();
    }

    bool isOpen() const override { return !queues_.empty(); }

    void setQueueLimit(std::size_t queues) override { queueLimit_.store(std::max<std::size_t>(queues, 1)); }
    std::size_t queueCount() const override { return queues_.size(); }

    int queryInfo(DriverInfo& out) override {
        if (!isOpen()) return failIo(EBADF);
        const int tun = queues_[0].tun.get();
        ifreq hw{};
        if (::ioctl(tun, SIOCGIFHWADDR, &hw) != 0) return -1;
        DriverInfo info;
        info.apiVersion = kDriverApiVersion;
        info.apiVersionMinor = kDriverApiVersionMinor;
        std::memcpy(info.mac.data(), hw.ifr_hwaddr.sa_data, info.mac.size());
        std::string text = "tun";
        ifreq name{};
        if (::ioctl(tun, TUNGETIFF, &name) == 0) {
            ethtool_drvinfo drv{};
            drv.cmd = ETHTOOL_GDRVINFO;
            name.ifr_data = reinterpret_cast<char*>(&drv);
            if (::ioctl(ctl_.get(), SIOCETHTOOL, &name) == 0) {
                drv.driver[sizeof drv.driver - 1] = '\0';
                drv.version[sizeof drv.version - 1] = '\0';
                text = std::string(drv.driver) + " " + drv.version;
            }
        }
        const std::size_t n = std::min(text.size(), info.version.size() - 1);
        std::memcpy(info.version.data(), text.data(), n);
        out = info;
        return 0;
    }

    int read(std::span<FrameBuffer* const> batch) override { return read(0, batch); }

    int read(std::size_t queue, std::span<FrameBuffer* const> batch) override { return readQueue(queue, batch, true); }

    int readyDescriptor(std::size_t queue) const override {
        return queue < queues_.size() ? queues_[queue].ready.get() : -1;
    }

    int readReady(std::size_t queue, std::span<FrameBuffer* const> batch) override {
        return readQueue(queue, batch, false);
    }

    int write(std::span<const uint8_t> frame) override {
        if (!isOpen()) return failIo(EBADF);
        return writeVnetFrame(queues_[0].tun.get(), frame);
    }

    int write(std::span<FrameBuffer* const> frames) override { return write(0, frames); }

    int write(std::size_t queue, std::span<FrameBuffer* const> frames) override {
        if (!isOpen()) return failIo(EBADF);
        if (queue >= queues_.size()) return failIo(EINVAL);
        return writeVnetFrames(queues_[queue].tun.get(), frames);
    }

    int cancelRead() override {
        if (!isOpen()) return failIo(EBADF);
        const uint64_t one = 1;
        int result = 0;
        for (Queue& q : queues_) {
            if (::write(q.cancel.get(), &one, sizeof one) != sizeof one) result = -1;
        }
        return result;
    }

    int setCarrier(bool connected) override {
        if (!isOpen()) return failIo(EBADF);
        int on = connected ? 1 : 0;
        if (::ioctl(queues_[0].tun.get(), TUNSETCARRIER, &on) != 0) return -1;
        if (connected) return 0;
        std::lock_guard lock(nlMu_);
        return internal::removeLeaseAddresses(nl_.get(), adapter_.ifIndex) == kIpHelperOk ? 0 : -1;
    }

private:
    // One attachment of the adapter, read by its own reader.
    struct Queue {
        UniqueFd tun;                      // with the vnet header
        UniqueFd cancel;                   // eventfd polled beside tun; a write wakes the reader
        UniqueFd watch;                    // rtnetlink link events
        UniqueFd ready;                    // epoll over the three above, for readReady's caller
        std::unique_ptr<VnetReceiver> rx;  // what the last read left over
    };

    // read (`wait`) or readReady.
    int readQueue(std::size_t queue, std::span<FrameBuffer* const> batch, bool wait) {
        if (!isOpen()) return failIo(EBADF);
        if (batch.empty() || queue >= queues_.size()) return failIo(EINVAL);
        Queue& q = queues_[queue];
        for (;;) {
            // Frames left over from a segment that overfilled the last batch
            // are waiting already: look at cancel and removal, don't block.
            pollfd p[3] = {{q.cancel.get(), POLLIN, 0}, {q.tun.get(), POLLIN, 0}, {q.watch.get(), POLLIN, 0}};
            if (::poll(p, 3, wait && !q.rx->pending() ? -1 : 0) < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (p[0].revents & POLLIN) {
                uint64_t count = 0;
                (void)!::read(q.cancel.get(), &count, sizeof count);  // the cancel is taken either way
                return 0;
            }
            // A deleted adapter: its reads fail with EBADFD, and the removal
            // is told on rtnetlink, whichever comes first.
            if (p[2].revents != 0 && linkDeleted(q.watch.get(), ctl_.get(), adapter_.ifIndex)) return failIo(ENODEV);
            std::size_t frames = q.rx->fill(batch, 0);
            if (p[1].revents != 0) {
                while (frames < batch.size()) {
                    if (readVnetPacket(q.tun.get(), *q.rx) < 0) {
                        if (errno == EAGAIN || frames > 0) break;
                        return -1;
                    }
                    frames = q.rx->fill(batch, frames);
                }
            }
            if (frames > 0 || !wait) return static_cast<int>(frames);
        }
    }

    // Attaches one more queue of `adapter` to `queues` (`flags`: 0 or
    // IFF_MULTI_QUEUE).
    TapStatus attachQueue(const AdapterId& adapter, int ctl, int flags, std::vector<Queue>& queues) {
        Queue q;
        q.cancel.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!q.cancel.valid()) return fail(TapError::kCancelInitFailed, errno);
        q.tun.reset(::open(options_.tunPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!q.tun.valid()) return fail(TapError::kOpenFailed, errno);
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, adapter.name.data(), adapter.name.size());
        // With the vnet header the kernel hands over TCP segments of up to
        // 64 KB and leaves checksums partial: fewer, larger reads.
        ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | IFF_VNET_HDR | flags);
        if (::ioctl(q.tun.get(), TUNSETIFF, &ifr) != 0) return fail(TapError::kOpenFailed, errno);
        // TUNSETIFF makes a new device when the named one vanished since it
        // was found: attach only to the installed (persistent) adapter.
        ifreq got{};
        if (::ioctl(q.tun.get(), TUNGETIFF, &got) != 0) return fail(TapError::kOpenFailed, errno);
        ifreq index{};
        std::memcpy(index.ifr_name, got.ifr_name, IFNAMSIZ);
        if (::ioctl(ctl, SIOCGIFINDEX, &index) != 0) return fail(TapError::kOpenFailed, errno);
        if ((got.ifr_flags & IFF_PERSIST) == 0 || static_cast<uint32_t>(index.ifr_ifindex) != adapter.ifIndex) {
            return fail(TapError::kOpenFailed, ENODEV);
        }
        q.watch = openLinkWatch();
        if (!q.watch.valid()) return fail(TapError::kOpenFailed, errno);
        q.ready.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!q.ready.valid()) return fail(TapError::kOpenFailed, errno);
        for (const int fd : {q.cancel.get(), q.tun.get(), q.watch.get()}) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            if (::epoll_ctl(q.ready.get(), EPOLL_CTL_ADD, fd, &event) != 0) return fail(TapError::kOpenFailed, errno);
        }
        q.rx = std::make_unique<VnetReceiver>();
        queues.push_back(std::move(q));
        return {};
    }

    LinuxTapOptions options_;
    std::atomic<std::size_t> queueLimit_{1};
    std::vector<Queue> queues_;  // set by open, cleared by close; queue i read by one thread
    UniqueFd ctl_;               // socket for interface queries, in the adapter's namespace
    std::mutex nlMu_;            // guards nl_; leaf lock
    internal::NlSockPtr nl_;     // rtnetlink in the adapter's namespace
    AdapterId adapter_;
    UniqueFd lock_;  // the adapter's ownership lock while open (with a lock folder)
};

}  // namespace

std::size_t defaultQueueCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return static_cast<std::size_t>(std::clamp(cores, 1, 4));
}

std::string adapterLockPath(const std::string& folder, uint32_t ifIndex) {
    const std::string name = adapterLockName(ifIndex);
    return name.empty() ? std::string() : folder + "/" + name;
}

std::unique_ptr<TapDevice> makeLinuxTapDevice(const LinuxTapOptions& options) {
    return std::make_unique<LinuxTapDevice>(options);
}

}  // namespace vantrel::platform
