// Control RPC latency in one run: the round trip of a registered function
// returning 10 rows over established TLS sessions (1, 8 and 31 sessions at
// once), connect plus login, and an event fanned out to 31 sessions; beside
// them redis-benchmark's PING with one client over plain TCP, when
// redis-server and redis-benchmark are installed (scripts/install-deps
// --bench-extras). The one-session calls and Redis alternate over ROUNDS
// rounds, so that a drift of the machine's load hits both; the ratios are
// taken per round and their median printed. Prints p50 and p99 in
// microseconds, the machine's null-system-call cost and its load.
//
//   rpc_bench [ROUND_TRIPS_PER_SESSION [ROUNDS]]   (defaults 2000 and 3)

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cellbase/error_code.h"
#include "cellbase/server.h"
#include "cellbase/testing/rpc_test_client.h"
#include "utils/testing/temp_folder.h"

// posix_spawnp in redisPing passes this environment on to redis-server.
extern char** environ;

namespace {

using namespace vantrel::cellbase;
using testing::RpcTestClient;
using Clock = std::chrono::steady_clock;

// The server's query executor: it answers only "select status()", with the ten rows from the test
// helper. Any other query gets CB_ERR_FUNC_NOT_FOUND, which roundTrips treats as a failure and
// exits on.
int32_t tenRows(CellbaseSession&, std::string_view query, char& kind, std::unique_ptr<cellbase_result>& result) {
    kind = 's';
    if (query != "select status()") return CB_ERR_FUNC_NOT_FOUND;
    result = testing::tenRows();
    return CB_ERR_OK;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Percentiles {
    double p50 = 0, p99 = 0;
};
// Takes the samples by value, so sorting leaves the caller's vector as it was. p50 is index size/2
// and p99 is size*99/100, clamped to the last index: 2000 samples give 1000 and 1980, 50 give 25
// and 49. No samples give zeros.
Percentiles percentiles(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// Returns null if either the connect or the login fails, so each caller decides what to do. The
// session id sent is the effective uid.
std::unique_ptr<RpcTestClient> login(uint16_t port) {
    auto c = std::make_unique<RpcTestClient>();
    if (!c->connect(port) || !c->login("sessionId=" + std::to_string(geteuid()))) return nullptr;
    return c;
}

// Round trips from `sessions` clients at once, each on its own thread.
Percentiles roundTrips(uint16_t port, int sessions, int count) {
    // All sessions log in before any thread starts, so the samples hold no login time and every
    // session's calls overlap.
    std::vector<std::unique_ptr<RpcTestClient>> clients;
    for (int i = 0; i < sessions; ++i) {
        clients.push_back(login(port));
        if (!clients.back()) {
            std::fprintf(stderr, "login %d failed\n", i);
            std::exit(1);
        }
    }
    // Each thread appends only to its own vector, so no lock is needed; the vectors are merged
    // after the joins.
    std::vector<std::vector<double>> samples(sessions);
    std::vector<std::thread> threads;
    for (int i = 0; i < sessions; ++i) {
        threads.emplace_back([&, i] {
            for (int k = 0; k < count; ++k) {
                const auto t0 = Clock::now();
                auto reply = clients[i]->query("select status()");
                // A missing reply, or a result without exactly ten rows, ends the process with
                // status 1 instead of adding a sample.
                if (!reply || !reply->result || reply->result->rows.size() != 10) std::exit(1);
                samples[i].push_back(micros(Clock::now() - t0));
            }
        });
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    return percentiles(all);
}

// Connect plus login, and of that the TCP connect with the TLS handshake.
std::pair<Percentiles, Percentiles> connectLogin(uint16_t port, int count) {
    std::vector<double> total, handshake;
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        // A new client on each pass, dropped at the end of the pass. Its connect time is taken as
        // the TCP connect with the TLS handshake, and the total also holds the login.
        auto c = std::make_unique<RpcTestClient>();
        if (!c->connect(port)) std::exit(1);
        handshake.push_back(micros(Clock::now() - t0));
        if (!c->login("sessionId=" + std::to_string(geteuid()))) std::exit(1);
        total.push_back(micros(Clock::now() - t0));
    }
    return {percentiles(total), percentiles(handshake)};
}

// Time from send until every one of 31 sessions holds the event, sealed for
// each.
Percentiles fanOut(uint16_t port, int count) {
    std::vector<std::unique_ptr<RpcTestClient>> clients;
    for (int i = 0; i < 31; ++i) {
        clients.push_back(login(port));
        // Each of the 31 sessions must have logged in and taken the event port; otherwise there is
        // nothing to time, and the process exits.
        if (!clients.back() || !clients.back()->eventPortTaken) std::exit(1);
    }
    const char payload[] = "status update";
    std::vector<double> v;
    for (int i = 0; i < count; ++i) {
        const auto t0 = Clock::now();
        // sizeof includes the terminating NUL, so the 13 characters go out as 14 bytes.
        cellbase_server_send_event(payload, sizeof(payload), nullptr);
        // The clients are waited on in turn, each with a timeout of 1000. The sample ends when the
        // last of them holds the event, and a single miss exits the process.
        for (auto& c : clients) {
            if (!c->event(1000)) std::exit(1);
        }
        v.push_back(micros(Clock::now() - t0));
    }
    return percentiles(v);
}

bool haveProgram(const char* name) {
    // A shell's "command -v" exits with 0 only when the program is found on the PATH.
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// redis-benchmark PING, one client, on a redis-server of our own; p50 and
// p99 in microseconds from its CSV line.
std::optional<Percentiles> redisPing(int requests) {
    if (!haveProgram("redis-server") || !haveProgram("redis-benchmark")) return std::nullopt;
    // The port is in 20000..39999, derived from the pid: pid 54321 gives 20000 + 14321 = 34321.
    const std::string port = std::to_string(20000 + getpid() % 20000);
    // "--save" with an empty value and "--appendonly no" turn off Redis persistence, so disk
    // writes do not disturb the timing.
    std::vector<std::string> args = {"redis-server", "--port", port,          "--bind", "127.0.0.1", "--save", "",
                                     "--appendonly", "no",     "--daemonize", "no"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t server = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // redis-server's stdout goes to /dev/null, so its banner does not mix with this program's
    // output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // A failed spawn yields nullopt, which main reports the same way as a missing program.
    if (posix_spawnp(&server, "redis-server", &actions, nullptr, argv.data(), environ) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Gives the server half a second to start listening before redis-benchmark connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // One client (-c 1), only the PING tests (-t ping), CSV output, with stderr dropped.
    const std::string cmd = "redis-benchmark -h 127.0.0.1 -p " + port + " -c 1 -n " + std::to_string(requests) +
                            " -t ping --csv 2>/dev/null";
    FILE* out = popen(cmd.c_str(), "r");
    std::optional<Percentiles> best;
    char line[512];
    while (out && fgets(line, sizeof(line), out)) {
        // "PING_INLINE","rps","avg","min","p50","p95","p99","max"
        std::vector<double> fields;
        // Splits on quotes and commas and keeps only the fields strtod can read. The leading test
        // name gives no number, so fields[0] is rps, fields[3] is p50 and fields[5] is p99, all in
        // milliseconds. The header line gives no numbers at all and is skipped.
        for (char* p = line; *p;) {
            while (*p == '"' || *p == ',') ++p;
            char* end = nullptr;
            const double v = std::strtod(p, &end);
            if (end != p) fields.push_back(v);
            while (*p && *p != ',') ++p;
        }
        if (fields.size() >= 7 && std::strstr(line, "PING")) {
            const Percentiles p{fields[3] * 1000, fields[5] * 1000};
            // When more than one PING line comes, the one with the lower p50 is kept.
            if (!best || p.p50 < best->p50) best = p;
        }
    }
    if (out) pclose(out);
    // The server is stopped and reaped whether or not a CSV line was found.
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return best;
}

}  // namespace

// The cheapest system call's cost (ns), the median of 5 runs of 200,000.
double nullSyscallNs() {
    std::vector<double> runs;
    for (int r = 0; r < 5; ++r) {
        const auto t0 = Clock::now();
        // Calls through syscall() directly, so every iteration enters the kernel. Each run's
        // figure is its total time divided by 200,000 calls, and the median of the 5 sorted runs
        // is index 2.
        for (int i = 0; i < 200000; ++i) ::syscall(SYS_getppid);
        runs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / 200000);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

std::string loadAverage() {
    char text[128] = "?";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(text, sizeof text, f)) std::strcpy(text, "?");
        std::fclose(f);
    }
    std::string s(text);
    // The three averages only.
    std::size_t spaces = 0, i = 0;
    // For "0.52 0.48 0.40 1/312 4567", the loop stops just past the third space; i - 1 is that
    // space's index, so the result is "0.52 0.48 0.40".
    for (; i < s.size() && spaces < 3; ++i) spaces += s[i] == ' ';
    return s.substr(0, i ? i - 1 : 0);
}

double medianOf(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // An even count averages the two middle values, so {0.9, 1.2} gives 1.05; an empty vector
    // gives 0.
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int main(int argc, char** argv) {
    // A non-numeric argument parses as 0 and is raised to the floor: 10 round trips, or 1 round.
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    std::printf("conditions: %u CPUs, load average %s, null system call %.0f ns\n", std::thread::hardware_concurrency(),
                loadAverage().c_str(), nullSyscallNs());
    vantrel::utils::testing::TempFolder tmp;
    CellbaseServerSettings settings;
    settings.port = 0;
    settings.baseDir = tmp.path();
    settings.maxSessionsPerUid = 0;
    settings.queryExecutor = tenRows;
    if (cellbase_server_start(settings) != 0) {
        std::fprintf(stderr, "start: %s\n", settings.errorText.c_str());
        return 1;
    }
    // Connect plus login is measured first, 100 times, on an otherwise idle server.
    const auto [login, handshake] = connectLogin(settings.port, 100);
    std::printf("connect+login           p50 %8.1f us  p99 %8.1f us  (target <= 5000 us)\n", login.p50, login.p99);
    std::printf("  of that TCP+TLS       p50 %8.1f us  p99 %8.1f us\n", handshake.p50, handshake.p99);
    std::vector<std::pair<int, Percentiles>> rtt;
    for (int sessions : {1, 8, 31}) {
        rtt.emplace_back(sessions, roundTrips(settings.port, sessions, count));
        std::printf("10-row call, %2d sessions p50 %8.1f us  p99 %8.1f us\n", sessions, rtt.back().second.p50,
                    rtt.back().second.p99);
    }
    const Percentiles fan = fanOut(settings.port, 200);
    std::printf("event to 31 sessions    p50 %8.1f us  p99 %8.1f us\n", fan.p50, fan.p99);

    // One session beside Redis, alternating.
    std::vector<double> p50s, p99s;
    // Each round measures a fresh one-session run and then Redis, so both sit under the same load.
    // Redis gets at least 20,000 requests, or 10 times the round trips. Without Redis the program
    // stops the server and exits 0 in the first round, before the ratio line.
    for (int r = 1; r <= rounds; ++r) {
        const Percentiles one = roundTrips(settings.port, 1, count);
        const auto redis = redisPing(std::max(count * 10, 20000));
        if (!redis) {
            std::printf("redis-server/redis-benchmark not installed: scripts/install-deps --bench-extras\n");
            cellbase_server_stop();
            return 0;
        }
        std::printf("round %d: 1 session p50 %6.1f us p99 %6.1f us; redis PING, 1 client, p50 %6.1f us p99 %6.1f us\n",
                    r, one.p50, one.p99, redis->p50, redis->p99);
        // A ratio above 1 means the session's call took longer than Redis's PING.
        p50s.push_back(one.p50 / redis->p50);
        p99s.push_back(one.p99 / redis->p99);
    }
    cellbase_server_stop();
    std::printf("1 session / redis, median of %d rounds: p50 %.2fx (target <= 1.0x)  p99 %.2fx (target <= 2x)\n",
                rounds, medianOf(p50s), medianOf(p99s));
    // The conditions are printed again, so a change in the machine's load during the run shows
    // beside the figures.
    std::printf("conditions at the end: load average %s, null system call %.0f ns\n", loadAverage().c_str(),
                nullSyscallNs());
    return 0;
}
