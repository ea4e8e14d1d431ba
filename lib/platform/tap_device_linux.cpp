#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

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
        int left = static_cast<int>(n);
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
            return fail(err == ENODEV || err == ENXIO ? TapError::kDriverNotRunning
                                                      : TapError::kDriverUnusable,
                        err);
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
        if (tun_.valid()) return fail(TapError::kOpenFailed, EBUSY);
        if (adapter.name.empty() || adapter.name.size() >= IFNAMSIZ) {
            return fail(TapError::kOpenFailed, EINVAL);
        }
        UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!cancel.valid()) return fail(TapError::kCancelInitFailed, errno);

        UniqueFd tun(::open(options_.tunPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!tun.valid()) return fail(TapError::kOpenFailed, errno);
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, adapter.name.data(), adapter.name.size());
        // With the vnet header the kernel hands over TCP segments of up to
        // 64 KB and leaves checksums partial: fewer, larger reads.
        ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
        if (::ioctl(tun.get(), TUNSETIFF, &ifr) != 0) return fail(TapError::kOpenFailed, errno);
        // TUNSETIFF makes a new device when the named one vanished since it
        // was found: attach only to the installed (persistent) adapter.
        ifreq got{};
        if (::ioctl(tun.get(), TUNGETIFF, &got) != 0) return fail(TapError::kOpenFailed, errno);
        UniqueFd ctl(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (!ctl.valid()) return fail(TapError::kOpenFailed, errno);
        ifreq index{};
        std::memcpy(index.ifr_name, got.ifr_name, IFNAMSIZ);
        if (::ioctl(ctl.get(), SIOCGIFINDEX, &index) != 0)
            return fail(TapError::kOpenFailed, errno);
        if ((got.ifr_flags & IFF_PERSIST) == 0 ||
            static_cast<uint32_t>(index.ifr_ifindex) != adapter.ifIndex) {
            return fail(TapError::kOpenFailed, ENODEV);
        }
        if (enableVnetHeader(tun.get()) != 0) return fail(TapError::kOpenFailed, errno);
        internal::NlSockPtr nl = internal::connectRoute();
        if (!nl) return fail(TapError::kOpenFailed, errno);
        UniqueFd watch = openLinkWatch();
        if (!watch.valid()) return fail(TapError::kOpenFailed, errno);

        // The cable stays out until the packet core plugs it in.
        int carrier = 0;
        (void)::ioctl(tun.get(), TUNSETCARRIER, &carrier);

        tun_ = std::move(tun);
        cancel_ = std::move(cancel);
        ctl_ = std::move(ctl);
        watch_ = std::move(watch);
        nl_ = std::move(nl);
        adapter_ = adapter;
        rx_ = std::make_unique<VnetReceiver>();
        return {};
    }

    void close() override {
        if (tun_.valid()) disableVnetOffload(tun_.get());
        tun_.reset();
        rx_.reset();
        cancel_.reset();
        ctl_.reset();
        watch_.reset();
        std::lock_guard lock(nlMu_);
        nl_.reset();
    }

    bool isOpen() const override { return tun_.valid(); }

    int queryInfo(DriverInfo& out) override {
        if (!tun_.valid()) return failIo(EBADF);
        ifreq hw{};
        if (::ioctl(tun_.get(), SIOCGIFHWADDR, &hw) != 0) return -1;
        DriverInfo info;
        info.apiVersion = kDriverApiVersion;
        info.apiVersionMinor = kDriverApiVersionMinor;
        std::memcpy(info.mac.data(), hw.ifr_hwaddr.sa_data, info.mac.size());
        std::string text = "tun";
        ifreq name{};
        if (::ioctl(tun_.get(), TUNGETIFF, &name) == 0) {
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

    int read(std::span<FrameBuffer* const> batch) override {
        if (!tun_.valid()) return failIo(EBADF);
        if (batch.empty()) return failIo(EINVAL);
        for (;;) {
            // Frames left over from a segment that overfilled the last batch
            // are waiting already: look at cancel and removal, don't block.
            pollfd p[3] = {{cancel_.get(), POLLIN, 0}, {tun_.get(), POLLIN, 0}, {watch_.get(), POLLIN, 0}};
            if (::poll(p, 3, rx_->pending() ? 0 : -1) < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (p[0].revents & POLLIN) {
                uint64_t count = 0;
                (void)::read(cancel_.get(), &count, sizeof count);
                return 0;
            }
            // A deleted adapter: its reads fail with EBADFD, and the removal
            // is told on rtnetlink, whichever comes first.
            if (p[2].revents != 0 && linkDeleted(watch_.get(), ctl_.get(), adapter_.ifIndex)) return failIo(ENODEV);
            std::size_t frames = rx_->fill(batch, 0);
            if (p[1].revents != 0) {
                while (frames < batch.size()) {
                    if (readVnetPacket(tun_.get(), *rx_) < 0) {
                        if (errno == EAGAIN || frames > 0) break;
                        return -1;
                    }
                    frames = rx_->fill(batch, frames);
                }
            }
            if (frames > 0) return static_cast<int>(frames);
        }
    }

    int write(std::span<const uint8_t> frame) override {
        if (!tun_.valid()) return failIo(EBADF);
        return writeVnetFrame(tun_.get(), frame);
    }

    int write(std::span<FrameBuffer* const> frames) override {
        if (!tun_.valid()) return failIo(EBADF);
        return writeVnetFrames(tun_.get(), frames);
    }

    int cancelRead() override {
        if (!cancel_.valid()) return failIo(EBADF);
        const uint64_t one = 1;
        return ::write(cancel_.get(), &one, sizeof one) == sizeof one ? 0 : -1;
    }

    int setCarrier(bool connected) override {
        if (!tun_.valid()) return failIo(EBADF);
        int on = connected ? 1 : 0;
        if (::ioctl(tun_.get(), TUNSETCARRIER, &on) != 0) return -1;
        if (connected) return 0;
        std::lock_guard lock(nlMu_);
        return internal::removeLeaseAddresses(nl_.get(), adapter_.ifIndex) == kIpHelperOk ? 0 : -1;
    }

private:
    LinuxTapOptions options_;
    UniqueFd tun_;            // the attached adapter, with the vnet header
    UniqueFd cancel_;         // eventfd polled beside tun_; a write wakes the reader
    UniqueFd ctl_;            // socket for interface queries, in the adapter's namespace
    UniqueFd watch_;          // rtnetlink link events, read by the reader only
    std::mutex nlMu_;         // guards nl_; leaf lock
    internal::NlSockPtr nl_;  // rtnetlink in the adapter's namespace
    AdapterId adapter_;
    std::unique_ptr<VnetReceiver> rx_;  // the reader's: what the last read left over
};

}  // namespace

std::unique_ptr<TapDevice> makeLinuxTapDevice(const LinuxTapOptions& options) {
    return std::make_unique<LinuxTapDevice>(options);
}

}  // namespace vantrel::platform
