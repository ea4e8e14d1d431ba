// The program tvxsvc end to end: started in application mode in the
// client's network namespace (all its folders under a test root), driven
// over its TLS control channel on 127.0.0.1 as the tray program drives it,
// against the test VPN server one hop away.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cellbase/server.h"
#include "cellbase/testing/rpc_test_client.h"
#include "platform/registry.h"
#include "platform/testing/commands.h"
#include "platform/testing/foreign_udp_socket.h"
#include "platform/testing/lock_holder_tree.h"
#include "tunnel_network.h"
#include "tvxsvc/vpn_fsm.h"
#include "utils/testing/program_path.h"
#include "utils/testing/temp_folder.h"
#include "utils/testing/udp_as.h"
#include "vpncmgr/vpn_client_ctrl.h"
#include "vpncmgr/vpn_config.h"

namespace vantrel::tvxsvc::e2e {
namespace {

using cellbase::testing::RpcTestClient;
using vpncmgr::kVpnErrorReconnect;
using vpncmgr::VpnConfig;
using SteadyClock = std::chrono::steady_clock;

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One run of the program with its output collected.
class Program : public platform::testing::ProgramWithOutput {
public:
    // The service's clock runs kTimeScale times as fast: its 30 s reconnect delay lasts 3 s.
    static constexpr int kTimeScale = 10;

    Program(const std::string& root, uint16_t port, const std::vector<std::string>& args = {}) {
        std::vector<std::string> argv{"env", "VANTREL_ROOT=" + root, "VANTREL_CONTROL_PORT=" + std::to_string(port),
                                      "VANTREL_TIME_SCALE=" + std::to_string(kTimeScale),
                                      utils::testing::fromThisProgram(TVXSVC_PROGRAM)};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = platform::testing::spawnWithOutput(argv, out_);
    }
    // Started as systemd starts a socket-activated service: `passed` from
    // descriptor 3 on, LISTEN_FDS and LISTEN_PID (the program's own pid,
    // which the shell it is started through keeps when it execs it).
    Program(const std::string& root, uint16_t port, const std::vector<int>& passed) {
        const std::vector<std::string> argv{"env",
                                            "VANTREL_ROOT=" + root,
                                            "VANTREL_CONTROL_PORT=" + std::to_string(port),
                                            "LISTEN_FDS=" + std::to_string(passed.size()),
                                            "sh",
                                            "-c",
                                            "export LISTEN_PID=$$; exec \"$0\"",
                                            utils::testing::fromThisProgram(TVXSVC_PROGRAM)};
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
        out_.reset(pipeFds[0]);
        const utils::UniqueFd writeEnd(pipeFds[1]);
        // Above every number the file actions write to.
        std::vector<utils::UniqueFd> high;
        for (const int fd : passed) high.emplace_back(fcntl(fd, F_DUPFD_CLOEXEC, 100));
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
        for (std::size_t i = 0; i < high.size(); ++i) {
            posix_spawn_file_actions_adddup2(&actions, high[i].get(), 3 + static_cast<int>(i));
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
    }
    // The exit status within `seconds`, or -1.
    int wait(int seconds) {
        for (int i = 0; i < seconds * 20 && pid_ > 0; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                drain();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }
    // Reads what is left in the pipe until its end.
    void drain() {
        char buf[512];
        for (int i = 0; i < 50; ++i) {
            pollfd p{out_.get(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(out_.get(), buf, sizeof buf);
            if (n <= 0) return;
            text_.append(buf, static_cast<std::size_t>(n));
        }
    }
    void signal(int sig) { kill(pid_, sig); }
};

struct Push {
    std::vector<uint8_t> bytes;
    // A big-endian word of the record.
    uint32_t word(std::size_t offset) const {
        const uint8_t* p = bytes.data() + 3 + offset;
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    }
    uint32_t state() const { return word(4); }
    uint32_t error() const { return word(12); }
};

// Status pushes until one with `state` (the pushes seen on the way in
// `seen`), or nullopt after `seconds`.
std::optional<Push> waitState(RpcTestClient& c, uint32_t state, int seconds, std::vector<uint32_t>* seen = nullptr) {
    const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
    while (SteadyClock::now() < end) {
        auto event = c.event(200);
        if (!event || event->empty() || (*event)[0] != 0xFE || event->size() != 455) continue;
        Push p{*event};
        if (seen) seen->push_back(p.state());
        if (p.state() == state) return p;
    }
    return std::nullopt;
}

// The first row's two numbers of a pair reply; {-1, -1} on an error.
std::pair<int64_t, int64_t> pairOf(RpcTestClient& c, const std::string& query) {
    auto r = c.query(query);
    if (!r || r->header.status != 0 || !r->result || r->result->rows.empty()) return {-1, -1};
    return {r->result->rows[0].cells.at(0).number, r->result->rows[0].cells.at(1).number};
}

uint16_t randomPort() {
    // Below the kernel's ephemeral ports (32768 on), so that no connection
    // another test opens meanwhile holds it for a moment as its own end.
    std::random_device rd;
    return static_cast<uint16_t>(20000 + rd() % 12000);
}

class ServiceEndToEnd : public TunnelNetwork {
protected:
    std::string ownName() { return "sessionId=" + std::to_string(getuid()); }
    // Waits until `c` gets events: a second login of the same uid sends a
    // note (which reaches the uid's other logins) until `c` gets one. A
    // client of an earlier version registers first, which the service reads
    // on a thread of its own: a status push sent before would be lost.
    bool registerAndWait(RpcTestClient& c) {
        if (!c.sealed() && !c.registerEvents()) return false;
        RpcTestClient other;
        if (!other.connect(port_) || !other.login(ownName(), "")) return false;
        const auto end = SteadyClock::now() + std::chrono::seconds(30);
        while (SteadyClock::now() < end) {
            if (!other.query("select notifyVCC('registered', '0')")) return false;
            const auto event = c.event(200);
            if (event && !event->empty() && (*event)[0] == 0xFD) return true;
            if (!c.keepalive()) return false;  // registers again
        }
        return false;
    }
    std::string connectQuery(const std::string& password) {
        return std::string("select connect('") + kServerPublic + "', '" + std::to_string(kPort) + "', 'vpnuser', '" +
               password + "', '0')";
    }
    // What the service logged, for failure messages.
    std::string serviceLog() { return readAll(root_.path() + "/var/log/vantrel/debug.log"); }
    // Each test has its own namespace, so the port is free there.
    uint16_t port_ = randomPort();
};

TEST_F(ServiceEndToEnd, LoginConnectCertificatePushesReconnectAndStop) {
    network();
    startServer();
    Program service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();

    // A second instance is refused.
    {
        Program second(root_.path(), port_);
        EXPECT_EQ(second.wait(30), 2);
        EXPECT_NE(second.output().find("Cannot run concurrently with another Vantrel VPN Client."), std::string::npos)
            << second.output();
    }

    // Another uid's session is not ours to claim.
    RpcTestClient intruder;
    ASSERT_TRUE(intruder.connect(port_));
    EXPECT_FALSE(intruder.login("sessionId=" + std::to_string(getuid() + 4242), "ownerEligible"));

    RpcTestClient c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.login(ownName(), "ownerEligible"));
    ASSERT_TRUE(registerAndWait(c));

    // Connect, the certificate question, the answer, connected.
    auto [result, vpnId] = pairOf(c, connectQuery("vpnpass"));
    ASSERT_EQ(result, 0) << serviceLog();
    ASSERT_TRUE(waitState(c, kVpnCheckingCertificate, 30));
    EXPECT_EQ(pairOf(c, "select acceptCertificate('" + std::to_string(vpnId) + "', '1')").first, 0);
    auto up = waitState(c, kVpnConnected, 30);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->bytes.size(), 455u);
    EXPECT_EQ(up->bytes[0], 0xFE);

    // Disconnect: 4, then 0. A push is a cue that carries the status of its
    // moment: one sent after both changes shows 0 alone, so 4 is read from
    // the service's log.
    EXPECT_EQ(pairOf(c, "select disconnect('" + std::to_string(vpnId) + "', '0')").first, 0);
    ASSERT_TRUE(waitState(c, kVpnDisconnected, 30));
    EXPECT_NE(serviceLog().find("VpnFSM: Sending status to Engine (disconnecting)."), std::string::npos)
        << serviceLog();

    // A wrong password (checked after the certificate) ends in an error
    // with the tunnel's code.
    std::tie(result, vpnId) = pairOf(c, connectQuery("wrong"));
    ASSERT_EQ(result, 0) << serviceLog();
    ASSERT_TRUE(waitState(c, kVpnCheckingCertificate, 30));
    EXPECT_EQ(pairOf(c, "select acceptCertificate('" + std::to_string(vpnId) + "', '1')").first, 0);
    auto failed = waitState(c, kVpnError, 30);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->error(), 0u);

    // Up again; the server closing gives 6 with 142 and a planned reconnect.
    std::tie(result, vpnId) = pairOf(c, connectQuery("vpnpass"));
    ASSERT_EQ(result, 0) << serviceLog();
    ASSERT_TRUE(waitState(c, kVpnCheckingCertificate, 30));
    EXPECT_EQ(pairOf(c, "select acceptCertificate('" + std::to_string(vpnId) + "', '1')").first, 0);
    ASSERT_TRUE(waitState(c, kVpnConnected, 30));
    stopServer();
    auto lost = waitState(c, kVpnErrorReconnect, 30);
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->error(), 142u);
    // The planned reconnect (30 s on the program's own clock, a tenth of it
    // here) finds the server back and asks about its certificate again.
    startServer();
    EXPECT_TRUE(waitState(c, kVpnCheckingCertificate, 20)) << serviceLog();

    // SIGTERM ends the service normally.
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(60), 0) << service.output();

    const std::string logs =
        readAll(root_.path() + "/var/log/vantrel/debug.log") + readAll(root_.path() + "/var/log/vantrel/error.log");
    EXPECT_NE(logs.find("Vantrel VPN Client Service 6.6.0 build 5729 stopped."), std::string::npos);
    EXPECT_EQ(logs.find("vpnpass"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(root_.path() + "/var/lib/vantrel/dbSSL/server.crt"));
}

// The instance lock file as an older version left it, open to every user,
// locked by a user whose locking process has exited while its child keeps
// the lock, has run a setuid program since, or has sent the open file over
// a unix socket and closed its own: none is an instance, and the service
// starts with a fresh file of its own.
TEST_F(ServiceEndToEnd, AUsersLockOnAnOldLockFileDoesNotKeepTheServiceDown) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to lock as another uid";
    network();
    constexpr uid_t kNobody = 65534;
    const std::string run = root_.path() + "/run/vantrel";
    const std::string lock = run + "/VPNChkEvent.lock";
    // Users reach the folders and the file, and can start the program.
    const std::string setuidSleep = root_.path() + "/setuid-sleep";
    std::filesystem::copy_file("/bin/sleep", setuidSleep);
    ASSERT_EQ(chmod(setuidSleep.c_str(), 04755), 0);
    using Ready = std::function<void()>;
    struct Case {
        const char* name;
        platform::testing::HolderTree::Then then;
        bool becomesRoot;  // in its effective uid
    };
    const Case cases[] = {
        {"its child keeps it",
         [](int, const Ready& ready) {
             if (fork() == 0) {
                 ready();
                 for (;;) pause();
             }
             _exit(0);
         },
         false},
        {"it runs a setuid program",
         [&](int, const Ready& ready) {
             ready();
             execl(setuidSleep.c_str(), "setuid-sleep", "1000", nullptr);
             _exit(1);
         },
         true},
        {"it sent the file over a unix socket that nobody reads", platform::testing::HolderTree::sendAway, false},
    };
    for (const auto& [name, then, becomesRoot] : cases) {
        SCOPED_TRACE(name);
        std::filesystem::remove_all(root_.path() + "/run");
        std::filesystem::create_directories(run);
        for (const std::string& folder : {root_.path(), root_.path() + "/run", run}) {
            ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
        }
        std::ofstream(lock).put('\0');
        ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
        struct stat planted {};
        ASSERT_EQ(stat(lock.c_str(), &planted), 0);
        const platform::testing::HolderTree user(lock, kNobody, then);
        ASSERT_NE(user.holder(), 0);
        if (user.holder() != user.first()) {
            ASSERT_EQ(waitpid(user.first(), nullptr, 0), user.first());
        } else if (becomesRoot) {
            // Until the program runs: its effective uid becomes root.
            ASSERT_TRUE(eventually(
                [&] {
                    std::ifstream status("/proc/" + std::to_string(user.holder()) + "/status");
                    for (std::string line; std::getline(status, line);) {
                        if (line.starts_with("Uid:")) return line.find("\t0\t") != std::string::npos;
                    }
                    return false;
                },
                10s));
        }
        Program service(root_.path(), port_);
        ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
        struct stat now {};
        ASSERT_EQ(stat(lock.c_str(), &now), 0);
        EXPECT_NE(now.st_ino, planted.st_ino);
        EXPECT_EQ(now.st_mode & 07777, 0600u);
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait(60), 0) << service.output();
    }
}

// A connection's final status is pushed once: a client that connects again
// at once must not take a late repeat of the last connection's
// "disconnected" for its new connection's answer. Statuses name their
// connection by vpnId; none of the old one may follow its first
// "disconnected", up to the new connection's certificate question.
TEST_F(ServiceEndToEnd, AfterADisconnectOneFinalStatusArrives) {
    network();
    startServer();
    Program service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    RpcTestClient c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.login(ownName(), "ownerEligible"));
    ASSERT_TRUE(registerAndWait(c));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        auto [result, vpnId] = pairOf(c, connectQuery("vpnpass"));
        ASSERT_EQ(result, 0) << serviceLog();
        ASSERT_TRUE(waitState(c, kVpnCheckingCertificate, 30));
        EXPECT_EQ(pairOf(c, "select acceptCertificate('" + std::to_string(vpnId) + "', '1')").first, 0);
        ASSERT_TRUE(waitState(c, kVpnConnected, 30));
        EXPECT_EQ(pairOf(c, "select disconnect('" + std::to_string(vpnId) + "', '0')").first, 0);
        std::vector<Push> pushes;
        int finals = 0;
        const auto end = SteadyClock::now() + std::chrono::seconds(30);
        bool next = false;
        while (!next && SteadyClock::now() < end) {
            auto event = c.event(200);
            if (!event || event->size() != 455 || (*event)[0] != 0xFE) continue;
            const Push p{*event};
            if (p.word(0) == static_cast<uint32_t>(vpnId)) {
                if (p.state() == kVpnDisconnected && ++finals == 1) {
                    // The next connection at once, as a script would.
                    const auto [again, nextId] = pairOf(c, connectQuery("vpnpass"));
                    ASSERT_EQ(again, 0) << serviceLog();
                    ASSERT_NE(nextId, vpnId);
                }
            } else if (finals > 0 && p.state() == kVpnCheckingCertificate) {
                next = true;
                EXPECT_EQ(pairOf(c, "select disconnect('" + std::to_string(p.word(0)) + "', '0')").first, 0);
                ASSERT_TRUE(waitState(c, kVpnDisconnected, 30));
            }
        }
        ASSERT_TRUE(next) << serviceLog();
        EXPECT_EQ(finals, 1) << "the ended connection's \"disconnected\" came " << finals << " times";
    }
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(60), 0) << service.output();
}

TEST_F(ServiceEndToEnd, PersistentConfigurationComesUpAtStart) {
    network();
    startServer();
    // With the server's fingerprint: no question, no owner.
    ASSERT_NO_FATAL_FAILURE(savePersistent());

    Program service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    RpcTestClient c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.login(ownName(), "ownerEligible"));
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
        auto r = c.query("select getStatus()");
        ASSERT_TRUE(r && r->result && r->result->rows.size() == 10);
        up = r->result->rows[2].cells[0].number == kVpnConnected;
        if (up) {
            EXPECT_EQ(r->result->rows[5].cells[0].number, 0);  // no owner
            EXPECT_EQ(r->result->rows[6].cells[0].number, 1);  // persistent
        } else {
            std::this_thread::sleep_for(100ms);
        }
    }
    EXPECT_TRUE(up);
    // SIGTERM ends the service with the machine's connection up.
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(60), 0) << service.output();
}

constexpr uid_t kNobody = 65534;

// A socket of `type` bound at `host`:`port` (listening when TCP), as the
// socket unit holds it; invalid on failure.
utils::UniqueFd socketAt(int type, const char* host, uint16_t port) {
    utils::UniqueFd fd(socket(AF_INET, type | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (type == SOCK_STREAM) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, host, &at.sin_addr);
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return {};
    if (type == SOCK_STREAM && listen(fd.get(), 16) != 0) return {};
    return fd;
}

// A process of uid 65534 named "porthog" that holds `type` at
// 127.0.0.1:`port` until the object goes.
class PortHog {
public:
    PortHog(int type, uint16_t port) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            prctl(PR_SET_NAME, "porthog");
            char ok = 0;
            utils::UniqueFd fd;
            if (setgid(kNobody) == 0 && setuid(kNobody) == 0) {
                fd = socketAt(type, "127.0.0.1", port);
                ok = fd ? 1 : 0;
            }
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            for (;;) pause();
        }
        close(ready[1]);
        char ok = 0;
        held_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~PortHog() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

// Under systemd the socket unit holds the port from boot and passes its TCP
// and UDP socket to the service: the control channel and the status pushes
// go through them, nobody else can take the port while the service is
// down, and a client that came meanwhile is served once it is back.
TEST_F(ServiceEndToEnd, SocketActivationServesThroughThePassedSockets) {
    network();
    const utils::UniqueFd stream = socketAt(SOCK_STREAM, "127.0.0.1", port_);
    const utils::UniqueFd datagram = socketAt(SOCK_DGRAM, "127.0.0.1", port_);
    ASSERT_TRUE(stream && datagram);
    utils::UniqueFd early;
    {
        // The UDP socket first: the service picks them by kind, not place.
        Program service(root_.path(), port_, std::vector<int>{datagram.get(), stream.get()});
        ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
        RpcTestClient sender, c;
        ASSERT_TRUE(sender.connect(port_));
        ASSERT_TRUE(sender.login(ownName(), ""));
        ASSERT_TRUE(c.connect(port_));
        ASSERT_TRUE(c.login(ownName(), "ownerEligible"));
        ASSERT_TRUE(c.eventPortTaken);
        // A notification to the other logins goes out of the passed UDP
        // socket.
        std::optional<std::vector<uint8_t>> push;
        for (int i = 0; i < 50 && !push; ++i) {
            auto reply = sender.query("select notifyVCC('through the passed socket', '1')");
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->header.status, 0u);
            push = c.event(200);
            if (!push) c.keepalive();
        }
        ASSERT_TRUE(push) << serviceLog();
        const std::string text(push->begin(), push->end());
        EXPECT_NE(text.find("through the passed socket"), std::string::npos);
        EXPECT_NE(serviceLog().find("the sockets systemd passed"), std::string::npos) << serviceLog();
        // The service dies (systemd would restart it).
        service.signal(SIGKILL);
        EXPECT_EQ(service.wait(30), 128 + SIGKILL);
        // The port stays held: no user binds it meanwhile.
        const PortHog tcpHog(SOCK_STREAM, port_);
        const PortHog udpHog(SOCK_DGRAM, port_);
        EXPECT_FALSE(tcpHog.held());
        EXPECT_FALSE(udpHog.held());
        early = cellbase::testing::tcpConnect(port_);  // queued by the kernel
        ASSERT_TRUE(early);
    }
    Program again(root_.path(), port_, std::vector<int>{stream.get(), datagram.get()});
    ASSERT_TRUE(again.waitFor("Engine is running", 30)) << again.output();
    RpcTestClient c;
    ASSERT_TRUE(c.connect(port_, std::move(early)));
    ASSERT_TRUE(c.login(ownName(), "ownerEligible"));
    auto version = c.query("select getVersion()");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->header.status, 0u);
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(60), 0) << again.output();
}

// Passed sockets that are not the control port at 127.0.0.1 are refused:
// the service does not start, and says why.
TEST_F(ServiceEndToEnd, SocketActivationRefusesSocketsOffTheLoopbackPort) {
    network();
    const utils::UniqueFd everywhere = socketAt(SOCK_STREAM, "0.0.0.0", port_);
    const utils::UniqueFd datagram = socketAt(SOCK_DGRAM, "127.0.0.1", port_);
    ASSERT_TRUE(everywhere && datagram);
    Program service(root_.path(), port_, std::vector<int>{everywhere.get(), datagram.get()});
    EXPECT_EQ(service.wait(30), 1);
    EXPECT_NE(service.output().find("Vantrel VPN Client Service failed to start: systemd passed descriptor 3 (TCP "
                                    "0.0.0.0:" +
                                    std::to_string(port_) +
                                    "), not a listening TCP or a UDP socket at 127.0.0.1:" + std::to_string(port_)),
              std::string::npos)
        << service.output();
}

// In application mode the service binds the port itself; when another
// user's process holds it (TCP or UDP), the refusal names that process,
// its pid and its uid, on the status lines (stdout) as on stderr.
TEST_F(ServiceEndToEnd, ApplicationModeNamesWhoHoldsThePort) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    network();
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(type == SOCK_STREAM ? "TCP" : "UDP");
        const PortHog hog(type, port_);
        ASSERT_TRUE(hog.held());
        Program service(root_.path(), port_);
        EXPECT_EQ(service.wait(60), 1) << service.output();
        const std::string holder = "127.0.0.1:" + std::to_string(port_) + (type == SOCK_STREAM ? " (TCP)" : " (UDP)") +
                                   " is held by process " + std::to_string(hog.pid()) + " (porthog) of uid 65534";
        EXPECT_NE(service.output().find(holder), std::string::npos) << service.output();
        EXPECT_NE(readAll(root_.path() + "/var/log/vantrel/error.log").find(holder), std::string::npos);
        const platform::testing::Output statusLines = platform::testing::run(
            {"env", "VANTREL_ROOT=" + root_.path(), "VANTREL_CONTROL_PORT=" + std::to_string(port_), "sh", "-c",
             "exec \"$0\" 2>/dev/null", utils::testing::fromThisProgram(TVXSVC_PROGRAM)});
        EXPECT_EQ(statusLines.status, 1) << statusLines.text;
        EXPECT_NE(statusLines.text.find("Failed to start VPN Client Service.\nthe control channel cannot be opened: "),
                  std::string::npos)
            << statusLines.text;
        EXPECT_NE(statusLines.text.find(holder), std::string::npos) << statusLines.text;
    }
}

platform::testing::Output runControl(const std::string& root, uint16_t port, const std::string& script);

// A UDP socket of uid 65534 with SO_REUSEADDR at 127.0.0.1:`port`, bound
// beside systemd's socket before the service cleared the flag there, as
// any user's loop can at boot or at a restart of the socket unit.
utils::UniqueFd foreignBesideSystemd(uint16_t port) { return platform::testing::reuseUdpSocketOf(kNobody, port); }

// Answers each datagram that reaches `fd` with a forged note from the
// port, as a user's program that took the registrations of clients of an
// earlier version would; counts them. Forges to any address on demand.
class Forger {
public:
    explicit Forger(utils::UniqueFd fd) : fd_(std::move(fd)) {
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) {
                pollfd p{fd_.get(), POLLIN, 0};
                if (poll(&p, 1, 50) != 1) continue;
                uint8_t buf[1500];
                sockaddr_in from{};
                socklen_t n = sizeof from;
                if (recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n) < 0) continue;
                ++taken_;
                forge(from);
            }
        });
    }
    void forge(const sockaddr_in& to) const {
        // The protocol byte, then a note: kind, length, text and its NUL.
        const uint8_t note[] = {22, 0xFD, 0, 5, 'E', 'V', 'I', 'L', 0};
        sendto(fd_.get(), note, sizeof note, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    int taken() const { return taken_; }

private:
    utils::UniqueFd fd_;
    std::atomic<int> taken_{0};
    std::jthread thread_;  // last: ends before the socket closes
};

// A user's SO_REUSEADDR socket that got in beside systemd's UDP socket
// before the service cleared the flag: the service names it in its error
// log; the clients name their event ports over their sessions, so it takes
// nothing of theirs, and what it sends them from the port is not taken,
// while the service's own pushes reach them.
TEST_F(ServiceEndToEnd, AUsersSocketBesideThePassedUdpSocketForgesNoPush) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
    network();
    const utils::UniqueFd stream = socketAt(SOCK_STREAM, "127.0.0.1", port_);
    utils::UniqueFd datagram(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    setsockopt(datagram.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port_);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(datagram.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_TRUE(stream);
    auto forger = std::make_unique<Forger>(foreignBesideSystemd(port_));

    Program service(root_.path(), port_, std::vector<int>{stream.get(), datagram.get()});
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    const std::string errorLog = root_.path() + "/var/log/vantrel/error.log";
    const std::string holder = "127.0.0.1:" + std::to_string(port_) + " (UDP) is also held by a socket of uid 65534";
    EXPECT_TRUE(service.waitFor(holder, 30)) << service.output();
    EXPECT_NE(readAll(errorLog).find(holder + " at 127.0.0.1 (inode "), std::string::npos) << readAll(errorLog);
    EXPECT_NE(readAll(errorLog).find("; clients of this version take no datagram from it."), std::string::npos)
        << readAll(errorLog);

    RpcTestClient c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.login(ownName(), "ownerEligible"));
    EXPECT_TRUE(c.eventPortTaken);
    ASSERT_TRUE(registerAndWait(c)) << serviceLog();
    const platform::testing::Output control = runControl(root_.path(), port_, "pushes 1500\nselect getVersion()\n");
    EXPECT_EQ(control.status, 0) << control.text;
    EXPECT_EQ(control.text.find("pushes off"), std::string::npos) << control.text;
    EXPECT_NE(control.text.find("reply 0"), std::string::npos) << control.text;
    EXPECT_EQ(control.text.find("EVIL"), std::string::npos) << control.text;
    // Forged notes, then one of the service's: only that one is taken.
    RpcTestClient other;
    ASSERT_TRUE(other.connect(port_) && other.login(ownName(), ""));
    for (int i = 0; i < 3; ++i) {
        forger->forge(c.eventAddress());
        ASSERT_TRUE(other.query("select notifyVCC('real " + std::to_string(i) + "', '0')"));
        const auto event = c.event(5000);
        ASSERT_TRUE(event);
        const std::string text(event->begin(), event->end());
        EXPECT_NE(text.find("real " + std::to_string(i)), std::string::npos) << text;
    }
    EXPECT_EQ(forger->taken(), 0);
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(60), 0) << service.output();
}

// A tray program of the version before the sealed pushes, still running
// after an upgrade, logs in as it did and registers over UDP: the service
// tells it once to start again. A client of this version is never told.
TEST_F(ServiceEndToEnd, ATrayProgramOfTheEarlierVersionIsToldToStartAgain) {
    network();
    Program service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    RpcTestClient current;
    ASSERT_TRUE(current.connect(port_));
    ASSERT_TRUE(current.login(ownName(), "ownerEligible"));
    ASSERT_TRUE(current.eventPortTaken);
    RpcTestClient earlier;
    ASSERT_TRUE(earlier.connect(port_));
    ASSERT_TRUE(
        earlier.login(ownName(), "ownerEligible", cellbase::CB_MECH_PLAIN | cellbase::CB_MECH_OPEN_SESSION, false));
    ASSERT_TRUE(earlier.registerEvents());
    const std::string text =
        "The Vantrel VPN Client Service was updated: quit this program and start it again. Until then, the status "
        "and messages it shows may come from another user of this computer.";
    std::vector<uint8_t> note = {0xFD, 0x00, static_cast<uint8_t>(text.size() + 1)};
    note.insert(note.end(), text.begin(), text.end());
    note.push_back(0);
    std::optional<std::vector<uint8_t>> first;
    for (int i = 0; i < 100 && !first; ++i) {
        first = earlier.event(100);
        if (!first) {
            ASSERT_TRUE(earlier.keepalive());  // registers again, as it does
        }
    }
    EXPECT_EQ(first, note) << serviceLog();
    // The service makes a session's client once it has sent the session its
    // id, and a note sent before has nobody to go to; a reply comes after.
    for (RpcTestClient* c : {&current, &earlier}) ASSERT_TRUE(c->query("select getVersion()"));
    // Then each gets the other's notes, and nothing else.
    for (RpcTestClient* from : {&current, &earlier}) {
        RpcTestClient* to = from == &current ? &earlier : &current;
        ASSERT_TRUE(from->query("select notifyVCC('hello', '0')"));
        EXPECT_EQ(to->event(5000), (std::vector<uint8_t>{0xFD, 0x00, 0x06, 'h', 'e', 'l', 'l', 'o', 0}))
            << (to == &current ? "to current\n" : "to earlier\n") << serviceLog();
    }
    ASSERT_TRUE(earlier.keepalive());
    EXPECT_EQ(earlier.event(300), std::nullopt);
    EXPECT_EQ(current.event(300), std::nullopt);
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(60), 0) << service.output();
}

// vantrel-control with `script` on its standard input, trusting the
// certificate published under `root`.
platform::testing::Output runControl(const std::string& root, uint16_t port, const std::string& script) {
    const utils::testing::TempFolder folder;
    {
        std::ofstream out(folder / "script");
        out << script;
    }
    return platform::testing::run({"env", "VANTREL_ROOT=" + root, "sh", "-c", "exec \"$0\" --port \"$1\" < \"$2\"",
                                   utils::testing::fromThisProgram(CONTROL_PROGRAM), std::to_string(port),
                                   folder / "script"});
}

// A local user's flood of junk at the client sockets `to` that arrives from
// 127.0.0.1:`port` (his socket at 127.0.0.2:`port` sends with IP_PKTINFO),
// on two threads until it is destroyed.
class EventSocketFlood {
public:
    EventSocketFlood(uint16_t port, std::vector<uint16_t> to) : to_(std::move(to)) {
        fd_.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(0x7F000002);
        at.sin_port = htons(port);
        bound_ = bind(fd_.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        for (int i = 0; bound_ && i < 2; ++i) {
            threads_.emplace_back([this](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    for (uint16_t client : to_) send(client);
                    ++sent_;
                }
            });
        }
    }
    bool bound() const { return bound_; }
    int sent() const { return sent_; }

private:
    void send(uint16_t clientPort) const {
        uint8_t junk[480];
        std::memset(junk, 0xEE, sizeof junk);
        junk[0] = 22;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(clientPort);
        utils::testing::sendUdpAs(fd_.get(), junk, to, htonl(INADDR_LOOPBACK));
    }

    utils::UniqueFd fd_;
    const std::vector<uint16_t> to_;
    bool bound_ = false;
    std::atomic<int> sent_{0};
    std::vector<std::jthread> threads_;  // last: they end before the socket closes
};

// Another local user floods vantrel-control's event socket while the
// service sends notes and root's tunnel comes up and goes down: it prints
// every note once and its waits end on the states the service reaches.
TEST_F(ServiceEndToEnd, AFloodedEventSocketStillGetsEveryNoteAndEveryState) {
    network();
    startServer();
    Program service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    RpcTestClient c;
    ASSERT_TRUE(c.connect(port_));
    ASSERT_TRUE(c.login(ownName(), "ownerEligible"));
    ASSERT_TRUE(registerAndWait(c));
    const std::vector<uint16_t> before = utils::testing::udpSocketsConnectedTo(port_);
    auto control = std::async(std::launch::async,
                              [&] { return runControl(root_.path(), port_, "wait 3 60\nwait 0 60\npushes 2000\n"); });
    std::vector<uint16_t> theirs;
    for (int i = 0; i < 600 && theirs.empty(); ++i) {
        for (uint16_t p : utils::testing::udpSocketsConnectedTo(port_)) {
            if (std::find(before.begin(), before.end(), p) == before.end()) theirs.push_back(p);
        }
        if (theirs.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(theirs.empty()) << "vantrel-control's event socket did not show";
    EventSocketFlood flood(port_, theirs);
    ASSERT_TRUE(flood.bound());
    for (int i = 0; i < 500 && flood.sent() < 5000; ++i) std::this_thread::sleep_for(10ms);
    constexpr int kNotes = 20;
    for (int i = 0; i < kNotes; ++i) {
        ASSERT_EQ(pairOf(c, "select notifyVCC('note " + std::to_string(i) + "', '1')").first, 0);
    }
    auto [result, vpnId] = pairOf(c, connectQuery("vpnpass"));
    ASSERT_EQ(result, 0) << serviceLog();
    ASSERT_TRUE(waitState(c, kVpnCheckingCertificate, 30));
    EXPECT_EQ(pairOf(c, "select acceptCertificate('" + std::to_string(vpnId) + "', '1')").first, 0);
    ASSERT_TRUE(waitState(c, kVpnConnected, 30));
    EXPECT_EQ(pairOf(c, "select disconnect('" + std::to_string(vpnId) + "', '0')").first, 0);
    ASSERT_TRUE(waitState(c, kVpnDisconnected, 30));
    const platform::testing::Output said = control.get();
    EXPECT_EQ(said.status, 0) << said.text << serviceLog();
    for (int i = 0; i < kNotes; ++i) {
        const std::string line = "push note note " + std::to_string(i) + "\n";
        std::size_t count = 0;
        for (std::size_t at = said.text.find(line); at != std::string::npos; at = said.text.find(line, at + 1)) ++count;
        EXPECT_EQ(count, 1u) << line << said.text;
    }
    EXPECT_EQ(said.text.find("pushes off"), std::string::npos) << said.text;
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(60), 0) << service.output();
}

// What another program on the service's port received.
struct Received {
    std::mutex mu;  // guards the rest; a leaf lock
    std::vector<std::string> logins;
    std::vector<std::string> queries;
};
Received* received = nullptr;

// The section of docs/USAGE.md that lists the codes a query can get
// instead of a reply (the source tree comes from ctest's environment).
std::string usageCodesSection() {
    const char* source = std::getenv("VANTREL_SOURCE_DIR");
    if (!source) return {};
    const std::string text = readAll(std::string(source) + "/docs/USAGE.md");
    const std::size_t from = text.find("Replies to control calls");
    if (from == std::string::npos) return {};
    return text.substr(from, text.find("\n#", from) - from);
}

// Every code the service answers a query with is listed in docs/USAGE.md,
// and the forms FuncList gives for connect and disconnect are taken.
TEST_F(ServiceEndToEnd, TheCodesOfQueriesAreTheOnesUsageLists) {
    const std::string section = usageCodesSection();
    ASSERT_FALSE(section.empty()) << "docs/USAGE.md not found: run through ctest (VANTREL_SOURCE_DIR)";
    network();
    Program service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    const std::pair<const char*, int> cases[] = {
        {"select getVersion()", 0},
        {"select FuncList()", 0},
        {"select getStatus()", 0},
        {"select connect('198.19.0.1', '4090', 'user', 'pw', '0')", 0},
        {"select disconnect('$vpnId', '0')", 0},
        {"select noSuchCommand()", 301},
        {"select connect('198.19.0.1', '4090', 'user', 'pw')", 302},
        {"select disconnect('1')", 302},
        {"select connect('198.19.0.1', 'port', 'user', 'pw', '0')", 302},
        {"select getStatus(", 400},
        {"select * from nothing", 201},
        {"select a from nothing where b = 1 or c = 2", 401},
    };
    std::string script;
    for (const auto& [query, code] : cases) script += std::string(query) + "\n";
    const platform::testing::Output out = runControl(root_.path(), port_, script);
    ASSERT_EQ(out.status, 0) << out.text;
    std::istringstream lines(out.text);
    std::vector<int> got;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("reply ", 0) == 0) got.push_back(std::stoi(line.substr(6)));
    }
    ASSERT_EQ(got.size(), std::size(cases)) << out.text;
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(got[i], cases[i].second) << out.text;
        if (got[i] != 0) {
            EXPECT_NE(section.find("| " + std::to_string(got[i]) + " |"), std::string::npos)
                << "code " << got[i] << " is not listed in docs/USAGE.md";
        }
    }
    // getStatus's rows are labelled.
    for (const char* label : {"\nrow result=0", "\nrow vpnId=", "\nrow state=", "\nrow error=", "\nrow persistent=",
                              "\nrow connectedSince="}) {
        EXPECT_NE(out.text.find(label), std::string::npos) << label << " in " << out.text;
    }
    // The form FuncList describes is the form the service took above.
    EXPECT_NE(out.text.find("<server> <port> <username> <password> <persistent 0|1>"), std::string::npos);
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(60), 0) << service.output();
}

// A control client under another test root than the service's finds no
// published certificate: it says where it looked and which VANTREL_ROOT it
// had, not that the server is not the service.
TEST_F(ServiceEndToEnd, AControlClientUnderAnotherRootSaysWhereItLooked) {
    network();
    Program service(root_.path(), port_);
    ASSERT_TRUE(service.waitFor("Engine is running", 30)) << service.output();
    const utils::testing::TempFolder elsewhere;
    const platform::testing::Output out = runControl(elsewhere.path(), port_, "select getVersion()\n");
    EXPECT_EQ(out.status, 1) << out.text;
    EXPECT_EQ(out.text.find("is not the service"), std::string::npos) << out.text;
    EXPECT_NE(out.text.find("cannot tell whether the server on port " + std::to_string(port_) + " is the service"),
              std::string::npos)
        << out.text;
    EXPECT_NE(out.text.find("looked in the folder " + elsewhere.path() + "/var/lib/vantrel/"), std::string::npos)
        << out.text;
    EXPECT_NE(out.text.find("VANTREL_ROOT=" + elsewhere.path()), std::string::npos) << out.text;
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(60), 0) << service.output();
}

// A program of any user that took the control port while the service was
// down, with a certificate of its own, must learn nothing from the control
// client: no login, no query, no password. The real service is trusted.
TEST_F(ServiceEndToEnd, TheControlClientTellsNothingToAnotherServerOnThePort) {
    network();
    // The certificate the service published at its last run.
    Program first(root_.path(), port_);
    ASSERT_TRUE(first.waitFor("Engine is running", 30)) << first.output();
    const platform::testing::Output real = runControl(root_.path(), port_, "select getVersion()\n");
    EXPECT_EQ(real.status, 0) << real.text;
    EXPECT_NE(real.text.find("login ok"), std::string::npos) << real.text;
    EXPECT_NE(real.text.find("reply 0"), std::string::npos) << real.text;
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(60), 0) << first.output();

    // The squatter: a control server of its own, that takes any login.
    Received got;
    received = &got;
    const utils::testing::TempFolder squatterFolder;
    cellbase::CellbaseServerSettings settings;
    settings.port = port_;
    settings.baseDir = squatterFolder.path();
    settings.credentialsCallback = [](const cellbase::CellbaseLogin& login, uint32_t& rights) {
        std::lock_guard lock(received->mu);
        received->logins.emplace_back(login.userName);
        rights = 0xFFFFFFFF;
        return true;
    };
    settings.queryExecutor = [](cellbase::CellbaseSession&, std::string_view query, char& kind,
                                std::unique_ptr<cellbase::cellbase_result>&) {
        std::lock_guard lock(received->mu);
        received->queries.emplace_back(query);
        kind = 's';
        return int32_t{0};
    };
    ASSERT_EQ(cellbase::cellbase_server_start(settings), 0) << settings.errorText;
    const platform::testing::Output squatted =
        runControl(root_.path(), port_,
                   "select getVersion()\nselect connect('" + std::string(kServerPublic) +
                       "', '4090', 'vpnuser', 'S3cret', '0')\n");
    cellbase::cellbase_server_stop();
    received = nullptr;
    EXPECT_EQ(squatted.status, 1) << squatted.text;
    EXPECT_NE(squatted.text.find("is not the service: the service's certificate differs from its published copy"),
              std::string::npos)
        << squatted.text;
    std::lock_guard lock(got.mu);
    EXPECT_TRUE(got.logins.empty()) << got.logins.front();
    EXPECT_TRUE(got.queries.empty()) << got.queries.front();
}

// A service of an earlier version, whose login has no event port command
// (it ends the login there): vantrel-control logs in again without it,
// says pushes are off and that it reads the status, and a wait ends on the
// status it reads.
TEST_F(ServiceEndToEnd, TheControlClientReadsTheStatusFromAnEarlierVersion) {
    const std::string state = root_.path() + "/var/lib/vantrel";
    std::filesystem::create_directories(state);
    static std::atomic<int> statusCalls{0};
    statusCalls = 0;
    cellbase::CellbaseServerSettings settings;
    settings.port = port_;
    settings.baseDir = state;
    settings.eventPortCommand = false;
    settings.queryExecutor = [](cellbase::CellbaseSession&, std::string_view query, char& kind,
                                std::unique_ptr<cellbase::cellbase_result>& result) {
        kind = 's';
        if (query != "select getStatus()") return int32_t{0};
        // Connecting at first, then connected.
        const uint32_t values[10] = {0, 77, ++statusCalls < 3 ? 1U : 3U, 0, 4090, 1, 0, 1, 0, 1700000000};
        const char* texts[10] = {"vpn.example", "alice", ""};
        result = std::make_unique<cellbase::cellbase_result>(0);
        result->addColumn("resultInt", cellbase::CellbaseValueType::INT, 4);
        result->addColumn("resultString", cellbase::CellbaseValueType::STRING, 128);
        for (int i = 0; i < 10; ++i) {
            result->addRow();
            result->putInt(values[i]);
            result->putText(texts[i] ? texts[i] : "");
        }
        return int32_t{0};
    };
    ASSERT_EQ(cellbase::cellbase_server_start(settings), 0) << settings.errorText;
    std::filesystem::copy_file(state + "/dbSSL/server.crt", state + "/service-cert.pem");
    ASSERT_EQ(chmod((state + "/service-cert.pem").c_str(), 0644), 0);
    const platform::testing::Output said = runControl(root_.path(), port_, "wait 3 20\nselect getVersion()\n");
    cellbase::cellbase_server_stop();
    EXPECT_EQ(said.status, 0) << said.text;
    for (const char* line :
         {"login ended at the event port: logging in without it\n", "login ok",
          "pushes off: the service does not know the event port (an earlier version); the status is read with each "
          "keepalive\n",
          "polled status state=1 (connecting) error=0 vpnId=77", "polled status state=3 (connected) error=0 vpnId=77",
          "reply 0\n"}) {
        EXPECT_NE(said.text.find(line), std::string::npos) << line << "\n" << said.text;
    }
}

TEST(ServiceInstall, InstallAndUninstallUnderATestRoot) {
    utils::testing::TempFolder root;
    {
        Program install(root.path(), 1, {"--install"});
        EXPECT_EQ(install.wait(30), 0);
        EXPECT_NE(install.output().find("Service successfully installed"), std::string::npos) << install.output();
    }
    const std::string unit = readAll(root.path() + "/etc/systemd/system/tvxsvc.service");
    for (const char* line : {"Description=Vantrel VPN Client Service\n", "LogsDirectory=vantrel\n",
                             "StateDirectory=vantrel\n", "RuntimeDirectory=vantrel\n", "RestartSec=15\n"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line << unit;
    }
    {
        Program again(root.path(), 1, {"--install"});
        EXPECT_NE(again.wait(30), 0);
    }
    {
        Program uninstall(root.path(), 1, {"--uninstall"});
        EXPECT_EQ(uninstall.wait(30), 0);
        EXPECT_NE(uninstall.output().find("Service successfully uninstalled"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/etc/systemd/system/tvxsvc.service"));
}

}  // namespace
}  // namespace vantrel::tvxsvc::e2e
