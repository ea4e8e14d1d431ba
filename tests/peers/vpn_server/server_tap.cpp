/*
 * Creates the server's Linux TAP device through /dev/net/tun with a virtio-net header, then moves
 * Ethernet frames through it. open() names the device and sets its flags with TUNSETIFF, then uses
 * a short-lived UDP socket for the MTU, address, netmask, MAC and up ioctls; fd_ and rx_ are set
 * only after every step has succeeded. Reads go through the VnetReceiver, which keeps the frames
 * cut from one large segment until later reads take them. Writes go straight to the platform
 * helpers. Reads need a successful open() first, else they fail with EBADF.
 */
#include "vpn_server/server_tap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/vnet_io.h"

namespace vantrel::vpn_server {

namespace {

// Converts the host-order value with htonl and copies it into ifr_addr as an AF_INET sockaddr_in,
// the field that both SIOCSIFADDR and SIOCSIFNETMASK read.
void setAddress(ifreq& ifr, uint32_t hostOrder) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(hostOrder);
    std::memcpy(&ifr.ifr_addr, &a, sizeof a);
}

// Reads errno, so it has to be called right after the failing call, before anything else can
// change errno.
std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::string ServerTap::open(const std::string& name, uint32_t address, uint32_t mask, int mtu, bool offload) {
    // A name of IFNAMSIZ bytes or more is refused because ifr_name needs a terminating NUL, which
    // the zeroed ifreq supplies.
    if (name.empty() || name.size() >= IFNAMSIZ) return "bad device name '" + name + "'";
    utils::UniqueFd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (!tun) return failure("/dev/net/tun");
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI | IFF_VNET_HDR;
    if (ioctl(tun.get(), TUNSETIFF, &ifr) != 0) return failure("TUNSETIFF");
    if (platform::enableVnetHeader(tun.get(), offload) != 0) return failure("vnet header");

    utils::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s) return failure("socket");
    ifr.ifr_mtu = mtu;
    // The same ifreq keeps the device name across all the ioctls below, and each call overwrites
    // only the union field it uses.
    if (ioctl(s.get(), SIOCSIFMTU, &ifr) != 0) return failure("MTU");
    setAddress(ifr, address);
    if (ioctl(s.get(), SIOCSIFADDR, &ifr) != 0) return failure("address");
    setAddress(ifr, mask);
    if (ioctl(s.get(), SIOCSIFNETMASK, &ifr) != 0) return failure("netmask");
    if (ioctl(s.get(), SIOCGIFHWADDR, &ifr) != 0) return failure("MAC");
    std::memcpy(mac_.data(), ifr.ifr_hwaddr.sa_data, mac_.size());
    if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return failure("flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_NOARP);
    if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return failure("up");
    ifIndex_ = static_cast<int>(if_nametoindex(name.c_str()));
    fd_ = std::move(tun);
    rx_ = std::make_unique<platform::VnetReceiver>();
    return {};
}

void ServerTap::close() {
    fd_.reset();
    rx_.reset();
}

// Hands out a frame left over from an earlier packet if there is one; otherwise reads one more
// packet into the receiver and tries again. The fd is non-blocking, so an empty device ends the
// loop with -1 and EAGAIN.
ssize_t ServerTap::read(std::span<uint8_t> frame) {
    if (!rx_) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        if (const std::size_t n = rx_->next(frame); n > 0) return static_cast<ssize_t>(n);
        if (platform::readVnetPacket(fd_.get(), *rx_) < 0) return -1;
    }
}

ssize_t ServerTap::write(std::span<const uint8_t> frame) { return platform::writeVnetFrame(fd_.get(), frame); }

// Pending frames fill the batch from index 0, then further packets are read until the batch is
// full. EAGAIN, or any error after at least one frame, returns the count so far. For example, 3
// pending frames and then EAGAIN return 3, and EAGAIN with nothing pending returns 0.
int ServerTap::read(std::span<platform::FrameBuffer* const> batch) {
    if (!rx_) {
        errno = EBADF;
        return -1;
    }
    std::size_t frames = rx_->fill(batch, 0);
    while (frames < batch.size()) {
        if (platform::readVnetPacket(fd_.get(), *rx_) < 0) {
            if (errno == EAGAIN || frames > 0) break;
            return -1;
        }
        frames = rx_->fill(batch, frames);
    }
    return static_cast<int>(frames);
}

int ServerTap::write(std::span<platform::FrameBuffer* const> frames) {
    return platform::writeVnetFrames(fd_.get(), frames);
}

}  // namespace vantrel::vpn_server
