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

// Opens the TUN/TAP node attached to `name` with `flags`; -1 with errno.
utils::UniqueFd attach(const std::string& name, short flags) {
    utils::UniqueFd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!fd) return fd;
    ifreq ifr{};
    ifr.ifr_flags = flags;
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) return utils::UniqueFd();
    return fd;
}

constexpr short kAdapterFlags = IFF_TAP | IFF_NO_PI | IFF_MULTI_QUEUE;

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
    if (!validAdapterName(name)) return session::kInvalidArgError;
    utils::UniqueFd fd = attach(name, kAdapterFlags);
    if (!fd) return fromErrno(errno);
    // Owned by root: only root attaches to it.
    if (ioctl(fd.get(), TUNSETOWNER, 0) != 0 || ioctl(fd.get(), TUNSETPERSIST, 1) != 0) {
        const int error = errno;
        return fromErrno(error);
    }
    reason = 0;
    return 0;
}

std::string LinuxAdapterDevices::bootLinkPath(const std::string& name) const {
    return machine_.unitFolder() + "/multi-user.target.wants/vantrel-adapter@" + name + ".service";
}

int32_t LinuxAdapterDevices::update(const std::string& name, const std::string& setupFile, bool& restart) {
    restart = false;
    if (!validAdapterName(name)) return session::kInvalidArgError;
    // The link names the unit as the running system sees it.
    std::string target = setupFile;
    if (!machine_.root.empty() && target.starts_with(machine_.root + "/")) target.erase(0, machine_.root.size());
    const std::string wants = machine_.unitFolder() + "/multi-user.target.wants";
    for (const std::string& folder :
         {machine_.root + "/etc", machine_.root + "/etc/systemd", machine_.unitFolder(), wants}) {
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return fromErrno(errno);
    }
    const std::string link = bootLinkPath(name);
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) return kNameTaken;
        unlink(link.c_str());
    }
    if (symlink(target.c_str(), link.c_str()) != 0) return fromErrno(errno);
    return 0;
}

int32_t LinuxAdapterDevices::enable(const std::string& name, bool& restart, int& reason) {
    restart = false;
    reason = kReasonProperties;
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
    SockPtr sock = connectRoute();
    if (!sock) return fromErrno(errno);
    rtnl_link* raw = nullptr;
    if (rtnl_link_get_kernel(sock.get(), 0, name.c_str(), &raw) < 0) return kNoSuchDevice;
    LinkPtr link(raw);
    LinkPtr change(rtnl_link_alloc());
    if (!change) return session::kOutOfMemoryError;
    // The alias is how the service finds the adapter.
    rtnl_link_set_ifalias(change.get(), platform::kAdapterDescription);
    rtnl_link_set_mtu(change.get(), kMtu);
    if (rtnl_link_change(sock.get(), link.get(), change.get(), 0) < 0) return fromErrno(EIO);
    return 0;
}

int32_t LinuxAdapterDevices::remove(const std::string& name, bool& restart) {
    restart = false;
    // Only the adapter is ever deleted; a device of another kind keeps its name.
    const int32_t found = find(name);
    if (found != 0) return found;
    utils::UniqueFd fd = attach(name, kAdapterFlags);
    // One made with a single queue (an older adapter script) takes that mode.
    if (!fd && errno == EINVAL) fd = attach(name, IFF_TAP | IFF_NO_PI);
    if (!fd) return fromErrno(errno);
    if (ioctl(fd.get(), TUNSETPERSIST, 0) != 0) return fromErrno(errno);
    fd.reset();
    removeBootUnit(name);
    return 0;
}

void LinuxAdapterDevices::removeBootUnit(const std::string& name) {
    if (!validAdapterName(name)) return;
    const std::string link = bootLinkPath(name);
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(link.c_str());
}

}  // namespace vantrel::vxdriver
