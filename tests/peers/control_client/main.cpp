// vantrel-control [--port N] [--login NAME] [--description TEXT] < script
//
// Logs in to the service's control channel on 127.0.0.1 (port 43434 unless
// given) as "sessionId=" and the calling uid (or NAME), with the client
// description "ownerEligible" (or TEXT), names its port for status pushes and
// runs the script from stdin, one line at a time:
//   select CALL(ARGS)       a control command; prints "reply STATUS" and
//                           each row as "row INT TEXT" (getStatus's rows
//                           labelled: "row state=3", "row vpnId=5 user=bob")
//   wait STATE SECONDS      prints pushes until a status push with STATE
//   pushes MILLISECONDS     prints the pushes that arrive meanwhile
//   sleep MILLISECONDS
//   # ...                   a comment
// "$vpnId" in a line is the id that the last accepted connect returned.
// While it waits it sends the keepalive once a second (sooner after a sign
// of lost pushes), which takes over the session the pushes its event socket
// lost. It names its event port over its session and takes only pushes
// sealed for it. Each status push is printed as "push status LENGTH
// state=S (NAME) error=E vpnId=I owner=O persistent=P server=... user=...",
// a notification as "push note TEXT"; "pushes lost N" for pushes the
// service no longer held. "pushes off: WHY; ..." when the service did not
// take its event port (no push is taken then) or is of an earlier version
// (it ended the login at the event port: logged in again without it); the
// status is then read with each keepalive and printed as "polled status
// state=S (NAME) ..." when it changes, and a wait ends on it. Exit status: 0; 1 no
// connection or login; 2 a command line or script line it does not take; 3
// a wait timed out; 4 connection lost. Passwords travel only in the script,
// never on the command line.
//
// It speaks through the tray program's own link (vpnclient_rpc's
// transport): nothing is sent before the server proves to be the service,
// its certificate must equal the copy the service published (under
// VANTREL_ROOT, a test root, the copy there), so that whoever took the port
// while the service was down learns nothing.

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/vpnclient/rpc/event_reader.h"
#include "client/vpnclient/rpc/known_hosts.h"
#include "client/vpnclient/rpc/rpc_transport.h"
#include "utils/standard_output.h"
#include "vpncmgr/vpn_status.h"

namespace {

namespace vpncmgr = vantrel::vpncmgr;
namespace rpc = vantrel::vpnclient::rpc;
using Clock = std::chrono::steady_clock;

constexpr auto kKeepalive = std::chrono::seconds(1);
constexpr auto kTimeout = std::chrono::seconds(10);  // the TCP connect, every read and write

std::string boundedText(std::span<const uint8_t> bytes) {
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    return std::string(text, strnlen(text, bytes.size()));
}

// Prints one push; its state when it is a status push, else -1.
int printPush(const std::vector<uint8_t>& push) {
    const auto packet = vpncmgr::decodeUpdatePacket(push);
    if (!packet) {
        std::printf("push malformed %zu\n", push.size());
        return -1;
    }
    if (packet->kind == vpncmgr::kUpdateStatus) {
        if (const auto s = vpncmgr::decodeVpnStatus(packet->data)) {
            uint16_t port;  // network order in the field's first two bytes
            std::memcpy(&port, &s->port, sizeof port);
            std::printf(
                "push status %zu state=%u (%s) error=%u vpnId=%u owner=%u persistent=%u port=%u server=%s "
                "user=%s\n",
                push.size(), static_cast<uint32_t>(s->state), vpncmgr::vpnStateName(s->state),
                static_cast<uint32_t>(s->error), s->vpnId, s->isOwner, s->persistent, ntohs(port), s->server, s->user);
            return s->state;
        }
    }
    if (packet->kind == vpncmgr::kUpdateNotification && !packet->data.empty()) {
        std::printf("push note %s\n", boundedText(packet->data).c_str());
        return -1;
    }
    std::printf("push unknown kind %u length %zu\n", packet->kind, push.size());
    return -1;
}

// Says whether pushes are on (the service took the event port named over
// the session) or why not.
void reportRefusal(const rpc::RpcConnection& link) {
    static std::string last;
    const std::string why = link.eventRefusal();
    if (why == last) return;
    if (why.empty()) {
        std::printf("pushes on\n");
    } else {
        std::printf("pushes off: %s; the status is read with each keepalive\n", why.c_str());
    }
    last = why;
}

// Prints what the tray program's event reader brings. A wait ends on the
// first status with its state; the states printed after it (the rest of a
// keepalive's answer) and those printed while no wait looks count for the
// next wait.
class Printer final : public rpc::EventSink {
public:
    explicit Printer(rpc::RpcConnection& link) : link_(link) {}

    // Starts a wait for `state` (-1: none); true when a state printed
    // before already ends it.
    bool begin(int state) {
        want_ = state;
        reached_ = false;
        const auto found = state >= 0 ? std::find(pending_.begin(), pending_.end(), state) : pending_.end();
        if (found == pending_.end()) {
            pending_.clear();
            return false;
        }
        pending_.erase(pending_.begin(), found + 1);
        reached_ = true;
        return true;
    }
    bool reached() const { return reached_; }
    // After a wait: nothing more ends it.
    void end(bool keepPending) {
        want_ = -1;
        reached_ = false;
        if (!keepPending) pending_.clear();
    }

    bool onEvent(const std::vector<uint8_t>& payload) override { return seen(printPush(payload)); }
    bool onStatusRead(const vpncmgr::VpnStatus& s, bool news) override {
        if (news) {
            uint16_t port;  // network order in the field's first two bytes
            std::memcpy(&port, &s.port, sizeof port);
            std::printf(
                "polled status state=%d (%s) error=%d vpnId=%u owner=%u persistent=%u port=%u server=%s user=%s\n",
                s.state, vpncmgr::vpnStateName(s.state), s.error, s.vpnId, s.isOwner, s.persistent, ntohs(port),
                s.server, s.user);
        }
        return seen(s.state);
    }
    void onLost(uint64_t count) override { std::printf("pushes lost %llu\n", static_cast<unsigned long long>(count)); }
    bool exchange(const std::function<int(rpc::RpcConnection&)>& exchange) override {
        exchange(link_);
        if (link_.broken()) return false;
        reportRefusal(link_);
        return true;
    }

private:
    bool seen(int state) {
        if (state < 0) return true;
        if (want_ >= 0 && !reached_) {
            if (state != want_) return true;
            reached_ = true;
            return false;
        }
        pending_.push_back(state);
        return true;
    }

    rpc::RpcConnection& link_;
    int want_ = -1;
    bool reached_ = false;
    std::vector<int> pending_;
};

// Prints the pushes that arrive until `end`, or until a status with
// `state` (-1: none), pushed or read over the session, when that comes
// first; keeps the session alive meanwhile. 1 the state came, 0 time is up,
// -1 the connection was lost.
int pump(rpc::EventReader& reader, Printer& printer, Clock::time_point end, int state) {
    if (printer.begin(state)) {
        printer.end(true);
        return 1;
    }
    const rpc::EventReader::Stop stop = reader.run(end);
    const bool reached = printer.reached();
    printer.end(state >= 0);
    if (stop == rpc::EventReader::Stop::kLinkFailed) return -1;
    return reached ? 1 : 0;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
        text.replace(at, from.size(), to);
    }
}

constexpr char kUsage[] =
    "usage: vantrel-control [--port N] [--login NAME] [--description TEXT] < script\n"
    "Script lines: select CALL(ARGS) | wait STATE SECONDS | pushes MS | sleep MS | # comment\n"
    "($vpnId: the id the last connect returned)\n";
constexpr int kExitLost = 4;

int usage(const std::string& why) {
    std::fprintf(stderr, "vantrel-control: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// The labels of getStatus's ten rows: the number's, then the text's (empty:
// the text is shown only when there is one).
constexpr std::pair<const char*, const char*> kStatusLabels[] = {
    {"result", "server"}, {"vpnId", "user"},  {"state", "reserved"}, {"error", ""},   {"port", ""},
    {"isOwner", ""},      {"persistent", ""}, {"sameUser", ""},      {"safeLan", ""}, {"connectedSince", ""},
};

void printRows(const vantrel::cellbase::WireResult& result, bool status) {
    for (std::size_t r = 0; r < result.rows.size(); ++r) {
        const auto& row = result.rows[r];
        const bool labelled = status && r < std::size(kStatusLabels) && row.cells.size() == 2;
        std::printf("row");
        for (std::size_t c = 0; c < row.cells.size(); ++c) {
            const bool text = result.columns.at(c).type == vantrel::cellbase::kWireString;
            std::string shown;
            if (text) {
                shown = row.cells[c].text;
                if (!shown.empty() && shown.back() == '\n') shown.pop_back();
            } else {
                shown = std::to_string(row.cells[c].number);
            }
            if (!labelled) {
                std::printf(" %s", shown.c_str());
                continue;
            }
            const char* label = c == 0 ? kStatusLabels[r].first : kStatusLabels[r].second;
            if (text && (shown.empty() || *label == '\0')) continue;
            std::printf(" %s=%s", label, shown.c_str());
            if (r == 2 && c == 0) std::printf(" (%s)", vpncmgr::vpnStateName(static_cast<int>(row.cells[c].number)));
        }
        std::printf("\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    int port = 43434;
    std::string login = "sessionId=" + std::to_string(getuid());
    std::string description = "ownerEligible";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return vantrel::utils::standardOutputWritten("vantrel-control") ? 0 : 1;
        }
        if (arg != "--port" && arg != "--login" && arg != "--description") return usage("unknown option " + arg);
        if (i + 1 >= argc) return usage(arg + " needs a value");
        if (arg == "--port") {
            port = std::atoi(argv[++i]);
            if (port < 1 || port > 65535) return usage("--port takes a number from 1 to 65535");
        } else if (arg == "--login") {
            login = argv[++i];
        } else {
            description = argv[++i];
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    rpc::TransportOptions transport;
    transport.connectTimeout = kTimeout;
    transport.readTimeout = kTimeout;
    rpc::KnownHostsStore noFile("");  // the service is trusted by its published copy alone
    auto opened = rpc::RpcConnection::open("127.0.0.1", static_cast<uint16_t>(port), transport, noFile, {});
    if (!opened.connection) {
        if (opened.code == rpc::kKnownHostsRefused) {
            const std::string why = opened.reason.empty() ? opened.error : opened.reason;
            // The service's copy is looked for under VANTREL_ROOT: a service
            // started with another root (or none) published it elsewhere, and
            // then nothing can be said about the server.
            const std::string certificate = rpc::defaultServiceCertPath();
            if (::access(certificate.c_str(), R_OK) != 0) {
                const char* root = std::getenv("VANTREL_ROOT");
                std::printf(
                    "connect refused: cannot tell whether the server on port %d is the service: %s (looked in the "
                    "folder %s, %s; a service started with VANTREL_ROOT publishes its certificate under that root: "
                    "give vantrel-control the same VANTREL_ROOT)\n",
                    port, why.c_str(), certificate.substr(0, certificate.rfind('/') + 1).c_str(),
                    root && *root ? ("VANTREL_ROOT=" + std::string(root)).c_str() : "VANTREL_ROOT is not set");
            } else {
                std::printf("connect refused: the server on port %d is not the service: %s\n", port, why.c_str());
            }
        } else {
            std::printf("connect failed\n");
        }
        return 1;
    }
    vantrel::cellbase::LoginInfo info;
    if (opened.connection->login(login, description, info) != 0) {
        // A service of an earlier version ends the login at the event port:
        // once more without it, as the tray program does.
        if (!opened.connection->endedAtEventPort()) {
            std::printf("login refused\n");
            return 1;
        }
        std::printf("login ended at the event port: logging in without it\n");
        opened = rpc::RpcConnection::open("127.0.0.1", static_cast<uint16_t>(port), transport, noFile, {});
        if (!opened.connection) {
            std::printf("connect failed\n");
            return 1;
        }
        if (opened.connection->login(login, description, info, false) != 0) {
            std::printf("login refused\n");
            return 1;
        }
    }
    rpc::RpcConnection& link = *opened.connection;
    std::printf("login ok session=%u\n", link.sessionId());
    reportRefusal(link);
    Printer printer(link);
    // As the tray program reads them: the keepalive once a second.
    rpc::EventReader reader(link, printer);

    std::string vpnId = "0";
    std::string line;
    while (std::getline(std::cin, line)) {
        replaceAll(line, "$vpnId", vpnId);
        if (line.empty() || line[0] == '#') continue;
        if (line.rfind("select ", 0) == 0) {
            vantrel::cellbase::WireResult result;
            const int status = link.query(line, result);
            if (link.broken()) {
                std::printf("connection lost\n");
                return kExitLost;
            }
            std::printf("reply %d\n", status);
            if (status == 0) {
                printRows(result, line.rfind("select getStatus(", 0) == 0);
                if (line.rfind("select connect(", 0) == 0 && !result.rows.empty() && result.rows[0].cells.size() == 2 &&
                    result.rows[0].cells[0].number == 0) {
                    vpnId = std::to_string(result.rows[0].cells[1].number);
                }
            }
        } else if (line.rfind("wait ", 0) == 0) {
            int state = 0, seconds = 0;
            if (std::sscanf(line.c_str(), "wait %d %d", &state, &seconds) != 2 || state < 0) {
                return usage("not \"wait STATE SECONDS\": " + line);
            }
            const int got = pump(reader, printer, Clock::now() + std::chrono::seconds(seconds), state);
            if (got < 0) {
                std::printf("connection lost\n");
                return kExitLost;
            }
            if (got == 0) {
                std::printf("wait %d timed out\n", state);
                return 3;
            }
        } else if (line.rfind("pushes ", 0) == 0) {
            if (pump(reader, printer, Clock::now() + std::chrono::milliseconds(std::atoi(line.c_str() + 7)), -1) < 0) {
                std::printf("connection lost\n");
                return kExitLost;
            }
        } else if (line.rfind("sleep ", 0) == 0) {
            // The pushes stay queued for the next wait (those the keepalive
            // takes count for it too); the session is kept.
            const auto end = Clock::now() + std::chrono::milliseconds(std::atoi(line.c_str() + 6));
            for (auto now = Clock::now(); now < end; now = Clock::now()) {
                std::this_thread::sleep_for(std::min<Clock::duration>(end - now, kKeepalive));
                if (Clock::now() < end && reader.keepalive() == rpc::EventReader::Stop::kLinkFailed) {
                    std::printf("connection lost\n");
                    return kExitLost;
                }
            }
        } else {
            std::printf("unknown line: %s\n", line.c_str());
            return 2;
        }
    }
    return vantrel::utils::standardOutputWritten("vantrel-control") ? 0 : 1;
}
