#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netlink/netlink.h>
#include <netlink/route/link.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/tap_device.h"
#include "support/session/session.h"
#include "support/vxdriver/adapter_devices.h"
#include "utils/c_deleter.h"
#include "utils/unique_fd.h"

namespace vantrel::vxdriver {
namespace {

using SockPtr = std::unique_ptr<nl_sock, utils::CDeleter<nl_socket_free>>;
using LinkPtr = std::unique_ptr<rtnl_link, utils::CDeleter<rtnl_link_put>>;

constexpr int kMtu = 1500;

int32_t fromErrno(int error) { return session::hresultFromWin32(static_cast<uint32_t>(error == 0 ? EIO : error)); }

SockPtr connectRoute() {
    SockPtr sock(nl_socket_alloc());
    if (!sock || nl_connect(sock.get(), NETLINK_ROUTE) < 0) return nullptr;
    return sock;
}

// Opens the TUN/TAP node attached to `name` with `flags`; -1 with errno,
// and `cause` set when the device file itself cannot be opened.
utils::UniqueFd attach(const std::string& name, short flags, std::string& cause) {
    utils::UniqueFd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        cause = tunDeviceCause(error);
        errno = error;
        return fd;
    }
    ifreq ifr{};
    ifr.ifr_flags = flags;
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return utils::UniqueFd();
    return fd;
}

constexpr short kAdapterFlags = IFF_TAP | IFF_NO_PI | IFF_MULTI_QUEUE;

// Gives the device `name` the adapter's identity: the alias by which it is
// found, and its MTU.
int32_t setIdentity(nl_sock* sock, const std::string& name) {
    rtnl_link* raw = nullptr;
    if (rtnl_link_get_kernel(sock, 0, name.c_str(), &raw) < 0) return kNoSuchDevice;
    LinkPtr link(raw);
    LinkPtr change(rtnl_link_alloc());
    if (!change) return session::kOutOfMemoryError;
    rtnl_link_set_ifalias(change.get(), platform::kAdapterDescription);
    rtnl_link_set_mtu(change.get(), kMtu);
    if (rtnl_link_change(sock, link.get(), change.get(), 0) < 0) return fromErrno(EIO);
    return 0;
}

}  // namespace

int32_t LinuxAdapterDevices::find(const std::string& name) {
    if (!validAdapterName(name)) return session::kInvalidArgError;
    SockPtr sock = connectRoute();
    if (!sock) return fromErrno(errno);
    rtnl_link* raw = nullptr;
    const int e = rtnl_link_get_kernel(sock.get(), 0, name.c_str(), &raw);
    LinkPtr link(raw);
    if (e < 0 || !link) return kNoSuchDevice;
    const char* kind = rtnl_link_get_type(link.get());
    const char* alias = rtnl_link_get_ifalias(link.get());
    const bool tap =
        kind != nullptr && std::strcmp(kind, "tun") == 0 && rtnl_link_get_arptype(link.get()) == ARPHRD_ETHER;
    if (tap && alias != nullptr && std::strcmp(alias, platform::kAdapterDescription) == 0) return 0;
    return kNameTaken;
}

int32_t LinuxAdapterDevices::create(const std::string& name, int& reason) {
    reason = kReasonRegister;
    cause_.clear();
    if (!validAdapterName(name)) return session::kInvalidArgError;
    SockPtr sock = connectRoute();
    if (!sock) return fromErrno(errno);
    // A new device only: a device of that name, whoever made it, is not
    // taken over.
    utils::UniqueFd fd = attach(name, static_cast<short>(kAdapterFlags | IFF_TUN_EXCL), cause_);
    if (!fd) {
        const int error = errno;
        return find(name) == kNoSuchDevice ? fromErrno(error) : kNameTaken;
    }
    // The device lives only as long as this descriptor until it is made
    // persistent, and it is made persistent only once it carries the
    // adapter's alias: whatever fails before, even the end of this process,
    // leaves no TAP without the alias by which it is found and removed again.
    if (ioctl(fd.get(), TUNSETOWNER, 0) != 0) return fromErrno(errno);  // only root attaches to it
    reason = kReasonProperties;
    if (const int32_t named = setIdentity(sock.get(), name); named != 0) return named;
    if (ioctl(fd.get(), TUNSETPERSIST, 1) != 0) return fromErrno(errno);
    reason = 0;
    return 0;
}

int32_t LinuxAdapterDevices::update(const std::string& name, const std::string& setupFile, bool& restart) {
    restart = false;
    if (!validAdapterName(name)) return session::kInvalidArgError;
    struct stat st {};
    if (lstat(setupFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return session::hresultFromWin32(2);  // ERROR_FILE_NOT_FOUND
    }
    return 0;
}

int32_t LinuxAdapterDevices::enable(const std::string& name, bool& restart, int& reason) {
    restart = false;
    reason = kReasonProperties;
    if (const int32_t found = find(name); found != 0) return found;
    SockPtr sock = connectRoute();
    if (!sock) return fromErrno(errno);
    rtnl_link* raw = nullptr;
    if (rtnl_link_get_kernel(sock.get(), 0, name.c_str(), &raw) < 0) return kNoSuchDevice;
    LinkPtr link(raw);
    LinkPtr change(rtnl_link_alloc());
    if (!change) return session::kOutOfMemoryError;
    rtnl_link_set_flags(change.get(), IFF_UP);
    if (rtnl_link_change(sock.get(), link.get(), change.get(), 0) < 0) return fromErrno(EIO);
    reason = 0;
    return 0;
}

int32_t LinuxAdapterDevices::configure(const std::string& name, uint32_t /*flags*/,
                                       const std::string& /*connectionName*/) {
    if (const int32_t found = find(name); found != 0) return found;
    SockPtr sock = connectRoute();
    if (!sock) return fromErrno(errno);
    return setIdentity(sock.get(), name);
}

int32_t LinuxAdapterDevices::remove(const std::string& name, bool& restart) {
    restart = false;
    // Only the adapter is ever deleted; a device of another kind keeps its name.
    cause_.clear();
    const int32_t found = find(name);
    if (found != 0) return found;
    utils::UniqueFd fd = attach(name, kAdapterFlags, cause_);
    // One made with a single queue (an older adapter script) takes that mode.
    if (!fd && errno == EINVAL) fd = attach(name, IFF_TAP | IFF_NO_PI, cause_);
    if (!fd) return fromErrno(errno);
    if (ioctl(fd.get(), TUNSETPERSIST, 0) != 0) return fromErrno(errno);
    return 0;
}

}  // namespace vantrel::vxdriver
