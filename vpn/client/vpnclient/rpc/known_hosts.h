#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <string>

// What the tray program remembers of the control servers it reached:
// known_hosts.cfg, one "key: fingerprint" line per server, shared with the
// administration console (lines that are not ours stay as they are). And the
// trust in the local service, which rests on the public copy of its
// certificate that the service publishes, never on first use.
namespace vantrel::vpnclient::rpc {

// Codes of the store and the certificate check.
inline constexpr int kKnownHostsOk = 0;
inline constexpr int kKnownHostsRefused = 604;  // refused, or the store or fingerprint unreadable
inline constexpr int kKnownHostsLocked = 703;   // the file stayed locked

class KnownHostsStore {
public:
    // `path` of the file; its missing folders are made 0700. Writers take
    // `path` + ".lock" (flock), trying every 100 ms for `lockWait`.
    // `formerPath`: where an older version kept the file; when it is there,
    // the first access moves its entries into `path` (see below).
    explicit KnownHostsStore(std::string path, std::chrono::milliseconds lockWait = std::chrono::seconds(30),
                             std::string formerPath = {});
    // The folder the tray program shares with the administration console:
    // $XDG_CONFIG_HOME/Vantrel/Admin, and "/known_hosts.cfg"; empty when the
    // user has no home.
    static std::string defaultPath();
    // Where versions before it kept the file: the tray program's own folder
    // (vpncmgr::userDir) and "/known_hosts.cfg".
    static std::string formerDefaultPath();

    // The value of the first line that is an entry of host ":" port (case
    // ignored). 0 with `value` empty when there is none; 604 when that
    // entry's value is empty, the file unreadable, or host or port empty or
    // holding a control character or ": ".
    int get(const std::string& host, const std::string& port, std::string& value) const;
    // Stores `value` under host ":" port: the first matching line gets the
    // value after its key text, every other line stays byte for byte; a new
    // entry is appended as key ": " value CR LF, after a line end is put to
    // a last line that lacks one. The file is replaced atomically, 0600. 604
    // on a bad key or value or a failed write, 703 when another writer holds
    // the lock for lockWait.
    int put(const std::string& host, const std::string& port, const std::string& value);

    const std::string& path() const { return path_; }

private:
    // Moves the former file's lines into the file once: the file's own
    // entries stay first (so they win), the former file's lines follow
    // except entries of keys the file has already, then the former file is
    // removed. Nothing changes when either cannot be read or written.
    void takeOverFormerFile() const;

    std::string path_;
    std::chrono::milliseconds lockWait_;
    std::string formerPath_;
};

// What the user is asked before a server with a new or changed certificate
// is trusted.
struct HostQuestion {
    std::string shownName;  // the host, or "host (address)" when they differ
    std::string product;    // the product the port belongs to, or the port itself
    std::string host;
    std::string address;
    std::string port;
    std::string fingerprint;
    bool changed = false;  // a different fingerprint was stored
};
// True trusts the server. Called on the connecting thread; it blocks the
// connect until answered.
using HostConfirmation = std::function<bool(const HostQuestion&)>;

// Checks the server certificate of a control server that is not the local
// service against the store; asks `confirm` for a new or changed one and then
// stores it under the host and the address. 0, 604 or 703; `fingerprint`
// receives the certificate's on 0.
int checkKnownHost(KnownHostsStore& store, X509* certificate, const std::string& host, const std::string& port,
                   const std::string& address, const HostConfirmation& confirm, std::string& fingerprint);

// Whether `host`/`address` name the local machine ("localhost" in any case,
// or an address in 127.0.0.0/8).
bool isLocalService(const std::string& host, const std::string& address);

// The public copy of the local service's certificate: under VANTREL_ROOT (a
// test root) its var/lib/vantrel, else /var/lib/vantrel, and
// "/service-cert.pem".
std::string defaultServiceCertPath();

// Whether `certificate` equals the copy at `path`, which must be a regular
// file owned by root, readable by everyone and writable by root only, in
// folders that only root can change. False with the reason in `why`.
bool matchesPublishedCertificate(X509* certificate, const std::string& path, std::string& why);

}  // namespace vantrel::vpnclient::rpc
