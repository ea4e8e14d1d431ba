#pragma once

// Test helpers for links: a veth pair between two network namespaces, so
// that datagrams really cross a link with the MTU the test gives, and the
// deletion of a link as "ip link del" does it. For tests only.

#include <net/if.h>
#include <netlink/route/link/veth.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/ip_helper_internal.h"

namespace vantrel::platform::testing {

// Sets the MTU (and the alias, when one is given) of `link` and brings it
// up. 0 or an errno value.
inline int bringLinkUp(nl_sock* sock, rtnl_link* link, int mtu, const std::string& alias = {}) {
    internal::LinkPtr change(rtnl_link_alloc());
    if (!change) return ENOMEM;
    if (!alias.empty()) rtnl_link_set_ifalias(change.get(), alias.c_str());
    rtnl_link_set_mtu(change.get(), static_cast<unsigned>(mtu));
    rtnl_link_set_flags(change.get(), IFF_UP);
    const int e = rtnl_link_change(sock, link, change.get(), 0);
    return e < 0 ? internal::nlErrno(e) : 0;
}

// Creates the pair `name` <-> `peer` in the calling thread's namespace and
// moves `peer` into the namespace of the thread (or process) `peerTid`.
// False with the reason in `*why`.
inline bool createVethPair(const std::string& name, const std::string& peer, pid_t peerTid, std::string* why) {
    internal::NlSockPtr sock = internal::connectRoute();
    if (!sock) {
        *why = std::string("netlink: ") + std::strerror(errno);
        return false;
    }
    if (int e = rtnl_link_veth_add(sock.get(), name.c_str(), peer.c_str(), peerTid); e < 0) {
        *why = std::string("veth add: ") + std::strerror(internal::nlErrno(e));
        return false;
    }
    return true;
}

// Gives the interface `name` of the calling thread's namespace its MTU and
// address/prefix and brings it up. Returns its index, or 0 with `*why`.
inline uint32_t configureLink(const std::string& name, uint32_t address, int prefix, int mtu, std::string* why) {
    auto failed = [&](const char* what, int err) {
        *why = name + ": " + what + ": " + std::strerror(err);
        return 0u;
    };
    internal::NlSockPtr sock = internal::connectRoute();
    if (!sock) return failed("netlink", errno);
    rtnl_link* raw = nullptr;
    if (int e = rtnl_link_get_kernel(sock.get(), 0, name.c_str(), &raw); e < 0) {
        return failed("link", internal::nlErrno(e));
    }
    internal::LinkPtr link(raw);
    if (int e = bringLinkUp(sock.get(), link.get(), mtu); e != 0) return failed("link change", e);
    const auto ifIndex = static_cast<uint32_t>(rtnl_link_get_ifindex(link.get()));
    internal::NlAddrPtr local = internal::makeAddr(address, prefix);
    std::unique_ptr<rtnl_addr, utils::CDeleter<rtnl_addr_put>> a(rtnl_addr_alloc());
    if (!local || !a) return failed("address", ENOMEM);
    rtnl_addr_set_ifindex(a.get(), static_cast<int>(ifIndex));
    rtnl_addr_set_local(a.get(), local.get());
    if (int e = rtnl_addr_add(sock.get(), a.get(), NLM_F_EXCL); e < 0) {
        return failed("address", internal::nlErrno(e));
    }
    return ifIndex;
}

// Deletes the interface `name` of the calling thread's namespace, also one
// that a program holds open. False with the reason in `*why`.
inline bool deleteLink(const std::string& name, std::string* why) {
    internal::NlSockPtr sock = internal::connectRoute();
    internal::LinkPtr link(rtnl_link_alloc());
    if (!sock || !link) {
        *why = std::string("netlink: ") + std::strerror(errno);
        return false;
    }
    rtnl_link_set_name(link.get(), name.c_str());
    if (int e = rtnl_link_delete(sock.get(), link.get()); e < 0) {
        *why = name + ": " + std::strerror(internal::nlErrno(e));
        return false;
    }
    return true;
}

}  // namespace vantrel::platform::testing
