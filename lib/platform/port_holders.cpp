#include "platform/port_holders.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/internal/sock_diag.h"
#include "utils/unique_fd.h"

namespace vantrel::platform {
namespace {

using internal::DiagRequest;
using internal::sendDiagRequest;

// Holders and processes named in an administrator's text before "and N
// more": a user may hold thousands.
constexpr std::size_t kNamed = 3;

// Whether a socket of `family` bound to `bound` (the kernel's idiag_src)
// takes what is sent to the IPv4 `address`.
bool coversAddress(uint8_t family, const uint32_t* bound, uint32_t address) {
    if (family == AF_INET) return bound[0] == address || bound[0] == htonl(INADDR_ANY);
    const bool zeroHead = bound[0] == 0 && bound[1] == 0;
    const bool any = zeroHead && bound[2] == 0 && bound[3] == 0;
    // ::ffff:0.0.0.0 is the IPv4 wildcard to the kernel, as 0.0.0.0 is.
    const bool mapped = zeroHead && bound[2] == htonl(0xFFFF) && (bound[3] == address || bound[3] == htonl(INADDR_ANY));
    return any || mapped;
}

// Whether the kernel's answer `h` marks its IPv6 socket IPV6_V6ONLY: such
// a socket at :: takes nothing sent to an IPv4 address. The kernel adds the
// flag unasked for unconnected sockets; an answer without it counts as
// dual-stack.
bool v6Only(const nlmsghdr* h) {
    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    auto* attr = reinterpret_cast<const rtattr*>(msg + 1);
    int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
    for (; RTA_OK(attr, left); attr = RTA_NEXT(attr, left)) {
        if (attr->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attr) >= 1) {
            return *static_cast<const uint8_t*>(RTA_DATA(attr)) != 0;
        }
    }
    return false;
}

// Adds the sockets of `family` and `protocol` that hold `port` at `address`
// to `found`; false when the dump could not be read to its end.
bool dumpPort(uint8_t family, uint8_t protocol, uint32_t address, uint16_t port, std::vector<PortSocket>& found) {
    DiagRequest req{};
    req.header.nlmsg_len = sizeof(req);
    req.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    req.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.header.nlmsg_seq = 1;
    req.body.sdiag_family = family;
    req.body.sdiag_protocol = protocol;
    // Every state: bound, listening and connected alike; the kernels that
    // know TCP's "bound, inactive" pseudo-state take it from here too.
    req.body.idiag_states = ~0U;
    // The kernel passes over the sockets of other ports itself; each answer
    // is still checked below.
    req.body.id.idiag_sport = htons(port);
    const utils::UniqueFd nl = sendDiagRequest(req);
    if (!nl) return false;
    alignas(nlmsghdr) std::array<char, 32768> buf{};
    for (;;) {
        const ssize_t n = recv(nl.get(), buf.data(), buf.size(), 0);
        if (n <= 0) return false;
        long left = n;
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE) return true;
            if (h->nlmsg_type == NLMSG_ERROR) return false;
            if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                continue;
            }
            const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // No file holds a connection's remains in TIME_WAIT or a request
            // not yet accepted (inode 0): they hold the port for nobody.
            if (msg->idiag_family != family || ntohs(msg->id.idiag_sport) != port || msg->idiag_inode == 0 ||
                !coversAddress(family, msg->id.idiag_src, address) || (family == AF_INET6 && v6Only(h))) {
                continue;
            }
            char text[INET6_ADDRSTRLEN] = {};
            inet_ntop(family, msg->id.idiag_src, text, sizeof text);
            found.push_back({static_cast<uid_t>(msg->idiag_uid), text, port, msg->idiag_inode});
        }
    }
}

// Any user names his own processes, and an administrator his users: every
// byte outside printable ASCII becomes "?", so that no name can break a
// line or reach a terminal as a control sequence.
std::string printable(std::string text) {
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    }
    return text;
}

// The effective uid of process `pid`, or `fallback` when it cannot be read.
uid_t uidOf(pid_t pid, uid_t fallback) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        unsigned long real = 0, effective = 0;
        if (std::sscanf(line.c_str(), "Uid: %lu %lu", &real, &effective) == 2) return static_cast<uid_t>(effective);
    }
    return fallback;
}

std::string commandOf(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name, '\0');
    if (name.ends_with('\n')) name.pop_back();
    return printable(std::move(name));
}

// " (bob)" for a uid with a name, else nothing.
std::string userOf(uid_t uid) {
    passwd pw{};
    passwd* found = nullptr;
    std::array<char, 4096> buf{};
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_name) return {};
    return " (" + printable(pw.pw_name) + ")";
}

// For each of `inodes` that some process's descriptor names, those
// processes, pid ascending.
std::map<uint64_t, std::vector<pid_t>> processesHolding(const std::set<uint64_t>& inodes) {
    std::map<uint64_t, std::vector<pid_t>> held;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    for (dirent* entry = proc ? readdir(proc.get()) : nullptr; entry; entry = readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string fdFolder = "/proc/" + std::string(entry->d_name) + "/fd";
        std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(fdFolder.c_str()), closedir);
        for (dirent* fd = fds ? readdir(fds.get()) : nullptr; fd; fd = readdir(fds.get())) {
            char target[64];
            const ssize_t n = readlinkat(dirfd(fds.get()), fd->d_name, target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            unsigned long inode = 0;
            if (std::sscanf(target, "socket:[%lu]", &inode) != 1 || !inodes.contains(inode)) continue;
            std::vector<pid_t>& pids = held[inode];
            if (pids.empty() || pids.back() != static_cast<pid_t>(pid)) pids.push_back(static_cast<pid_t>(pid));
        }
    }
    for (auto& [inode, pids] : held) std::sort(pids.begin(), pids.end());
    return held;
}

std::set<uint64_t> inodesOf(const std::vector<PortSocket>& sockets) {
    std::set<uint64_t> inodes;
    for (const PortSocket& s : sockets) inodes.insert(s.inode);
    return inodes;
}

}  // namespace

std::optional<std::vector<PortSocket>> portSockets(int protocol, uint32_t address, uint16_t port) {
    const auto proto = static_cast<uint8_t>(protocol);
    std::vector<PortSocket> found;
    if (!dumpPort(AF_INET, proto, address, port, found)) return std::nullopt;
    // Without IPv6 in the kernel there is nothing of that family to find.
    std::vector<PortSocket> v6;
    if (dumpPort(AF_INET6, proto, address, port, v6)) {
        found.insert(found.end(), v6.begin(), v6.end());
    } else {
        const utils::UniqueFd probe(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        if (probe || errno != EAFNOSUPPORT) return std::nullopt;
    }
    return found;
}

std::vector<PortHolder> portHolders(int protocol, uint32_t address, uint16_t port) {
    const auto sockets = portSockets(protocol, address, port);
    if (!sockets || sockets->empty()) return {};
    const auto held = processesHolding(inodesOf(*sockets));
    std::map<pid_t, uid_t> owners;  // each process and the owner of a socket it holds
    for (const PortSocket& s : *sockets) {
        const auto pids = held.find(s.inode);
        if (pids == held.end()) continue;
        for (const pid_t pid : pids->second) owners.emplace(pid, s.uid);
    }
    std::vector<PortHolder> holders;
    for (const auto& [pid, owner] : owners) holders.push_back({uidOf(pid, owner), pid, commandOf(pid)});
    for (const PortSocket& s : *sockets) {
        if (!held.contains(s.inode)) holders.push_back({s.uid, 0, {}});
    }
    return holders;
}

std::string portHolderText(int protocol, uint32_t address, uint16_t port) {
    const std::vector<PortHolder> holders = portHolders(protocol, address, port);
    if (holders.empty()) return {};
    char host[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    inet_ntop(AF_INET, &a, host, sizeof host);
    std::string text = std::string(host) + ":" + std::to_string(port) +
                       (protocol == IPPROTO_UDP ? " (UDP)" : " (TCP)") + " is held by ";
    for (std::size_t i = 0; i < holders.size(); ++i) {
        const PortHolder& h = holders[i];
        if (i > 0) text += ", ";
        if (h.pid > 0) {
            text += "process " + std::to_string(h.pid) + " (" + h.command + ") of uid " + std::to_string(h.uid);
        } else {
            text += "a socket of uid " + std::to_string(h.uid);
        }
    }
    return text;
}

std::optional<std::string> portHolderLines(uint32_t address, uint16_t port) {
    struct Held {
        const char* protocol;
        PortSocket socket;
    };
    std::vector<Held> all;
    for (const int protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
        const auto sockets = portSockets(protocol, address, port);
        if (!sockets) return std::nullopt;
        for (const PortSocket& s : *sockets) all.push_back({protocol == IPPROTO_TCP ? "TCP" : "UDP", s});
    }
    std::vector<PortSocket> sockets;
    for (const Held& h : all) sockets.push_back(h.socket);
    const auto held = processesHolding(inodesOf(sockets));

    // A socket's holder: its first process, or its owner when no process is
    // seen. The lines name different holders first, in the kernel's order.
    auto holderOf = [&](const PortSocket& s) {
        const auto pids = held.find(s.inode);
        return pids == held.end() ? "uid " + std::to_string(s.uid) : "pid " + std::to_string(pids->second.front());
    };
    std::vector<bool> chosen(all.size(), false);
    std::set<std::string> named;
    std::size_t count = 0;
    for (const bool newHoldersOnly : {true, false}) {
        for (std::size_t i = 0; i < all.size() && count < kNamed; ++i) {
            if (chosen[i] || (newHoldersOnly && named.contains(holderOf(all[i].socket)))) continue;
            chosen[i] = true;
            named.insert(holderOf(all[i].socket));
            ++count;
        }
    }

    std::string text;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (!chosen[i]) continue;
        const PortSocket& s = all[i].socket;
        const bool v6 = s.address.find(':') != std::string::npos;
        if (!text.empty()) text += "\n";
        text += std::string(all[i].protocol) + " " + (v6 ? "[" + s.address + "]" : s.address) + ":" +
                std::to_string(s.port) + ": uid " + std::to_string(s.uid) + userOf(s.uid);
        const auto pids = held.find(s.inode);
        if (pids == held.end()) continue;
        for (std::size_t p = 0; p < pids->second.size() && p < kNamed; ++p) {
            const pid_t pid = pids->second[p];
            text += ", process " + commandOf(pid) + " (pid " + std::to_string(pid) + ")";
        }
        if (pids->second.size() > kNamed) text += " and " + std::to_string(pids->second.size() - kNamed) + " more";
    }
    if (all.size() > count) {
        const std::size_t more = all.size() - count;
        text += "\nand " + std::to_string(more) + (more == 1 ? " more socket" : " more sockets");
    }
    return text;
}

}  // namespace vantrel::platform
