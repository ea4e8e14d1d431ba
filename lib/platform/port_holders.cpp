#include "platform/port_holders.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace vantrel::platform {
namespace {

constexpr unsigned kTimeWait = 6;

// Socket inodes (and their owners) of the /proc/net table `file` whose
// local end holds the port: the fields are "sl local rem st queues timer
// retransmits uid timeout inode", addresses as the kernel's words in hex.
void collect(const std::string& file, bool v6, uint32_t address, uint16_t port, std::map<unsigned long, uid_t>& found) {
    std::ifstream table(file);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, queues, timer, retransmits;
        unsigned state = 0;
        unsigned long uid = 0, timeout = 0, inode = 0;
        if (!(in >> slot >> local >> remote >> std::hex >> state >> std::dec >> queues >> timer >> retransmits >> uid >>
              timeout >> inode)) {
            continue;
        }
        const std::size_t colon = local.find(':');
        if (inode == 0 || state == kTimeWait || colon == std::string::npos) continue;
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
        const std::string host = local.substr(0, colon);
        bool covers = false;
        if (!v6 && host.size() == 8) {
            const auto word = static_cast<uint32_t>(std::strtoul(host.c_str(), nullptr, 16));
            covers = word == address || word == htonl(INADDR_ANY);
        } else if (v6 && host.size() == 32) {
            uint32_t words[4];
            for (int i = 0; i < 4; ++i) {
                words[i] = static_cast<uint32_t>(std::strtoul(host.substr(8 * i, 8).c_str(), nullptr, 16));
            }
            const bool any = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
            const bool mapped = words[0] == 0 && words[1] == 0 && words[2] == htonl(0xFFFF) && words[3] == address;
            covers = any || mapped;
        }
        if (covers) found.emplace(inode, static_cast<uid_t>(uid));
    }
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
    // Any user names his own processes: nothing of it may break a log line.
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return name;
}

// The processes whose descriptors name one of `inodes`, each with its
// effective uid; sockets that none holds come last, with their owner and
// pid 0.
std::vector<PortHolder> holdersOf(const std::map<unsigned long, uid_t>& inodes) {
    std::vector<PortHolder> holders;
    std::map<unsigned long, bool> seen;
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
            if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
            const auto owner = inodes.find(inode);
            if (owner == inodes.end()) continue;
            const bool again = std::any_of(holders.begin(), holders.end(),
                                           [&](const PortHolder& h) { return h.pid == static_cast<pid_t>(pid); });
            seen[inode] = true;
            if (!again) {
                const auto holder = static_cast<pid_t>(pid);
                holders.push_back({uidOf(holder, owner->second), holder, commandOf(holder)});
            }
        }
    }
    for (const auto& [inode, uid] : inodes) {
        if (!seen.contains(inode)) holders.push_back({uid, 0, {}});
    }
    return holders;
}

}  // namespace

std::vector<PortHolder> portHolders(int protocol, uint32_t address, uint16_t port) {
    const std::string name = protocol == IPPROTO_UDP ? "udp" : "tcp";
    std::map<unsigned long, uid_t> inodes;
    collect("/proc/net/" + name, false, address, port, inodes);
    collect("/proc/net/" + name + "6", true, address, port, inodes);
    if (inodes.empty()) return {};
    return holdersOf(inodes);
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

}  // namespace vantrel::platform
