#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace vantrel::platform {
class PeerUidLookup;
class Registry;
}  // namespace vantrel::platform
namespace vantrel::utils {
class Clock;
}

// The service's control channel: the RPC server on 127.0.0.1, the eleven
// control commands and the session hooks that give every session its
// client object.
namespace vantrel::tvxsvc {

class VpnManager;

// Where the administrators' group is named; members, like root, may move the
// machine's persistent connection and send notifications to other logins.
inline constexpr const char* kServiceSettingsKey = "SOFTWARE\\Vantrel\\tvxsvc";
inline constexpr const char* kAdminGroupValue = "AdminGroup";
inline constexpr const char* kDefaultAdminGroup = "sudo";
// After this a pending remote-certificate detection reads as failed
// (VPNERR_TIMEOUT (145));
// it keeps counting against its uid until its getter has finished.
inline constexpr std::chrono::seconds kDetectTimeout{30};

struct RpcServerOptions {
    uint16_t port = 43434;   // host order; 0 picks one
    std::string baseFolder;  // "dbSSL" lies in it
    // The administrators' group's setting; null: VpnConfig's registry.
    platform::Registry* registry = nullptr;
    // Who owns a client connection; null: the kernel's answer.
    platform::PeerUidLookup* peerUidLookup = nullptr;
    std::chrono::milliseconds detectTimeout = kDetectTimeout;
    // The listening TCP and the UDP socket of the port when systemd passed
    // them; the server takes and closes them. -1: it binds its own.
    int passedStream = -1;
    int passedDatagram = -1;
    // The clock of the sessions' stall limit (outlives the server); null:
    // the steady clock.
    const utils::Clock* clock = nullptr;
};

// The running server; its destruction stops it, which ends every session.
class RpcServerHolder {
public:
    RpcServerHolder() = default;
    ~RpcServerHolder();
    RpcServerHolder(const RpcServerHolder&) = delete;
    RpcServerHolder& operator=(const RpcServerHolder&) = delete;
    uint16_t port() const { return port_; }

private:
    friend std::unique_ptr<RpcServerHolder> startRpcServer(VpnManager& manager, const RpcServerOptions& options,
                                                           std::string* why);
    uint16_t port_ = 0;
};

// The note a tray program of the version before the sealed status pushes
// gets once per session (it logs notifications in its window): it keeps
// taking pushes that any local user can send until it is started again.
inline constexpr const char* kRestartTrayNote =
    "The Vantrel VPN Client Service was updated: quit this program and start it again. Until then, the status "
    "and messages it shows may come from another user of this computer.";

// The public copy of the server's certificate in the state folder (which
// every user may enter), for the tray program to pin; never the key.
inline constexpr const char* kServiceCertificateFile = "service-cert.pem";

// Writes the certificate of `baseFolder`/dbSSL (that of the running server)
// to `baseFolder`/service-cert.pem, 0644 and atomically. False when it
// cannot be read or written (the error log names it).
bool publishServiceCertificate(const std::string& baseFolder);

// Registers the commands, installs the session hooks and starts the server
// over `manager` (which must outlive the holder). A server that runs is
// stopped first; a starting one publishes its certificate before it accepts
// a client. Null when it did not start; the reason is in the error log.
// `why` (when given) receives the reason of a failure.
std::unique_ptr<RpcServerHolder> startRpcServer(VpnManager& manager, const RpcServerOptions& options,
                                                std::string* why = nullptr);

// Whether `uid` is root or a member of the administrators' group `group`.
bool isAdministrator(uid_t uid, const std::string& groupName);

}  // namespace vantrel::tvxsvc
