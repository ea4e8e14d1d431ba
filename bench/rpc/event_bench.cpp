// Event delivery through the tray program's link: how long a note takes
// from the service's send to the observer of an RpcClient (the tray
// program's reader, which vantrel-control shares), with the RPC server in
// this process standing in for the service (its keepalive answers with the
// held events, getStatus with the last status sent). Three loads: notes
// alone at 10 a second, at 50 a second, and at 50 a second while the status
// changes about 2,000 times a second (one user's connect loop to a port
// that refuses at once). Prints p50 and p99 in microseconds and how many
// notes arrived, and how many more than once. Runs as root: the client
// trusts the server's published certificate only in root's folders.
//
//   event_bench [NOTES]   (default 200 per load)
//
// It uses only what the previous version has too, so that the same file
// built there gives the figures to compare (bench/README.md).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cellbase/error_code.h"
#include "cellbase/server.h"
#include "client/vpnclient/rpc/rpc_client.h"
#include "utils/testing/temp_folder.h"
#include "vpncmgr/vpn_status.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

// The last status sent, as getStatus answers it.
std::atomic<int> lastState{1};

int32_t serviceQueries(cellbase::CellbaseSession& session, std::string_view query, char& kind,
                       std::unique_ptr<cellbase::cellbase_result>& result) {
    kind = 's';
    if (query == "select keepalive()") return cellbase::CB_ERR_OK;
    if (query.starts_with("select keepalive(")) {
        result = cellbase::cellbase_server_held_events(&session, std::strtoull(query.data() + 17, nullptr, 10));
        return cellbase::CB_ERR_OK;
    }
    if (query != "select getStatus()") return cellbase::CB_ERR_FUNC_NOT_FOUND;
    result = std::make_unique<cellbase::cellbase_result>(0);
    result->addColumn("resultInt", cellbase::CellbaseValueType::INT, 4);
    result->addColumn("resultString", cellbase::CellbaseValueType::STRING, 128);
    const int values[10] = {0, 7, lastState.load(), 0, 4090, 1, 0, 1, 0, 0};
    for (int i = 0; i < 10; ++i) {
        result->addRow();
        result->putInt(static_cast<uint32_t>(values[i]));
        result->putText(i == 0 ? "vpn.example" : "");
    }
    return cellbase::CB_ERR_OK;
}

// Marks statuses as superseding one another where the server knows it (the
// previous version does not).
template <typename Settings>
void statusesSupersede(Settings& settings) {
    if constexpr (requires { settings.statusEventKind; }) settings.statusEventKind = vpncmgr::kUpdateStatus;
}

std::vector<uint8_t> notePacket(int index) {
    const std::string text = "note " + std::to_string(index);
    std::vector<uint8_t> p(3 + text.size() + 1, 0);
    p[0] = vpncmgr::kUpdateNotification;
    p[2] = static_cast<uint8_t>(text.size() + 1);
    std::memcpy(p.data() + 3, text.data(), text.size());
    return p;
}

std::vector<uint8_t> statusPacket(int state) {
    vpncmgr::VpnStatus status;
    status.vpnId = 7;
    status.state = state;
    std::array<uint8_t, vpncmgr::kVpnStatusWireSize> record;
    vpncmgr::encodeVpnStatus(status, record);
    std::array<uint8_t, vpncmgr::kUpdateHeaderSize + vpncmgr::kMaxUpdateData> packet;
    const std::size_t n = vpncmgr::buildUpdatePacket(vpncmgr::kUpdateStatus, record, packet);
    return std::vector<uint8_t>(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n));
}

void send(const std::vector<uint8_t>& payload) {
    cellbase::cellbase_server_send_event(payload.data(), payload.size(), nullptr);
}

// Records when each note arrived.
class Arrivals : public vpnclient::rpc::RpcObserver {
public:
    void OnStatusChanged(const vpncmgr::VpnStatus&) override {}
    void OnNotification(const std::string& text) override {
        const auto now = Clock::now();
        std::lock_guard lock(mu_);
        if (text.rfind("note ", 0) == 0) arrived_[std::atoi(text.c_str() + 5)].push_back(now);
    }
    std::map<int, std::vector<Clock::time_point>> take() {
        std::lock_guard lock(mu_);
        return std::exchange(arrived_, {});
    }

private:
    std::mutex mu_;
    std::map<int, std::vector<Clock::time_point>> arrived_;
};

struct Figures {
    double p50 = 0, p99 = 0;
    int arrived = 0, twice = 0;
};

// `count` notes numbered from `first`, `perSecond` a second, with the
// status changing meanwhile when `churn`.
Figures run(Arrivals& arrivals, int first, int count, int perSecond, bool churn) {
    std::atomic<bool> stop{false};
    std::thread churner;
    if (churn) {
        churner = std::thread([&] {
            const auto start = Clock::now();
            for (long i = 0; !stop; ++i) {
                lastState = 1 + static_cast<int>(i % 2);
                send(statusPacket(lastState));
                // About 2,000 a second.
                std::this_thread::sleep_until(start + std::chrono::microseconds(500 * (i + 1)));
            }
        });
    }
    std::vector<Clock::time_point> sent(static_cast<std::size_t>(count));
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(1000000L * i / perSecond));
        sent[static_cast<std::size_t>(i)] = Clock::now();
        send(notePacket(first + i));
    }
    // The keepalive brings what the socket lost within a second or two.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    if (churner.joinable()) churner.join();
    const auto got = arrivals.take();
    Figures f;
    std::vector<double> latencies;
    for (const auto& [index, times] : got) {
        const int i = index - first;
        if (i < 0 || i >= count) continue;
        ++f.arrived;
        f.twice += times.size() > 1;
        latencies.push_back(
            std::chrono::duration<double, std::micro>(times[0] - sent[static_cast<std::size_t>(i)]).count());
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        f.p50 = latencies[latencies.size() / 2];
        f.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
    if (geteuid() != 0) {
        std::fprintf(stderr, "event_bench: run as root (the client trusts the certificate only in root's folders)\n");
        return 2;
    }
    utils::testing::TempFolder state;
    cellbase::CellbaseServerSettings settings;
    settings.port = 0;
    settings.baseDir = state.path();
    settings.queryExecutor = serviceQueries;
    statusesSupersede(settings);
    if (cellbase::cellbase_server_start(settings) != 0) {
        std::fprintf(stderr, "start: %s\n", settings.errorText.c_str());
        return 1;
    }
    const std::string certificate = state.path() + "/service-cert.pem";
    std::filesystem::copy_file(state.path() + "/dbSSL/server.crt", certificate);
    chmod(certificate.c_str(), 0644);

    vpnclient::rpc::RpcClientOptions options;
    options.port = settings.port;
    options.transport.serviceCertPath = certificate;
    options.knownHosts = std::make_shared<vpnclient::rpc::KnownHostsStore>(state.path() + "/known_hosts.cfg");
    Arrivals arrivals;
    vpnclient::rpc::RpcClient client(options);
    if (!client.start(vpnclient::rpc::defaultLoginName(), true, &arrivals)) {
        std::fprintf(stderr, "login: %s\n", client.lastConnectError().c_str());
        return 1;
    }
    // The session takes events once its thread has started it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    struct Load {
        const char* name;
        int perSecond;
        bool churn;
    };
    const Load loads[] = {{"10 notes/s", 10, false}, {"50 notes/s", 50, false}, {"50 notes/s, status churn", 50, true}};
    int first = 0;
    for (const Load& load : loads) {
        const int n = load.perSecond == 10 ? std::max(10, count / 4) : count;
        const Figures f = run(arrivals, first, n, load.perSecond, load.churn);
        first += n;
        std::printf("%-26s p50 %9.1f us  p99 %9.1f us  arrived %d of %d, %d more than once\n", load.name, f.p50, f.p99,
                    f.arrived, n, f.twice);
    }
    client.disconnect();
    cellbase::cellbase_server_stop();
    return 0;
}
