#pragma once

// Test helpers for the tunnel client and the certificate getter: recorders
// of the callback table's entries, TCP peers on 127.0.0.1 that refuse or
// never speak, and a fixture with a tunnel client and the test VPN server.
// For tests only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "libvpn/callbacks.h"
#include "libvpn/client.h"
#include "libvpn/ssl_helper.h"
#include "libvpn/testing/layer_test_support.h"
#include "utils/sockets.h"
#include "utils/unique_fd.h"
#include "vpn_server/vpn_test_server.h"

namespace vantrel::vpn::testing {

// The log and error entries of one source of the callback table, for the
// life of the recorder.
class ClientLog {
public:
    explicit ClientLog(LibVpnCallbacks::Source source) : source_(source) {
        libVpnCallbacks().setLog(source_, &ClientLog::onLog, &lines);
        libVpnCallbacks().setError(source_, &ClientLog::onError, this);
    }
    ~ClientLog() {
        libVpnCallbacks().setLog(source_, nullptr, nullptr);
        libVpnCallbacks().setError(source_, nullptr, nullptr);
    }
    ClientLog(const ClientLog&) = delete;
    ClientLog& operator=(const ClientLog&) = delete;

    Lines lines;

    std::vector<ErrorLine> errors() const {
        std::lock_guard lock(mu_);
        return errors_;
    }

private:
    static void onLog(void* context, const char* format, va_list args) {
        static_cast<Lines*>(context)->add(formatLine(format, args));
    }
    static void onError(void* context, int status, int detail, const char* format, va_list args) {
        auto* self = static_cast<ClientLog*>(context);
        std::lock_guard lock(self->mu_);
        self->errors_.push_back({status, detail, formatLine(format, args)});
    }

    const LibVpnCallbacks::Source source_;
    mutable std::mutex mu_;  // guards errors_
    std::vector<ErrorLine> errors_;
};

// Makes `fd` listen on 127.0.0.1 at a free port; its address, or none.
inline std::optional<sockaddr_in> listenOnLoopback(int fd, int backlog) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
        ADD_FAILURE() << "listener on 127.0.0.1";
        return std::nullopt;
    }
    return a;
}

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the
// connections, and nothing is ever said on them.
class SilentListener {
public:
    SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (const auto a = listenOnLoopback(fd_.get(), 4)) port_ = ntohs(a->sin_port);
    }
    uint16_t port() const { return port_; }  // host order
    // Whether a client connected within `timeout`.
    bool waitForClient(std::chrono::milliseconds timeout) {
        pollfd p{fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    }

private:
    utils::UniqueFd fd_;
    uint16_t port_ = 0;
};

// A TCP listener on 127.0.0.1 whose accept queue is full: the kernel drops
// further connection requests, so that a connect neither succeeds nor fails.
class FullListener {
public:
    FullListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const std::optional<sockaddr_in> a = listenOnLoopback(fd_.get(), 0);
        if (!a) return;
        port_ = ntohs(a->sin_port);
        // Fill the queue until a connection stays pending.
        for (int i = 0; i < 8; ++i) {
            utils::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            ::connect(c.get(), reinterpret_cast<const sockaddr*>(&*a), sizeof *a);
            pollfd p{c.get(), POLLOUT, 0};
            const bool pending = ::poll(&p, 1, 200) == 0;
            fillers_.push_back(std::move(c));
            if (pending) {
                full_ = true;
                return;
            }
        }
    }
    uint16_t port() const { return port_; }  // host order
    bool full() const { return full_; }

private:
    utils::UniqueFd fd_;
    std::vector<utils::UniqueFd> fillers_;
    uint16_t port_ = 0;
    bool full_ = false;
};

// A port on 127.0.0.1 (host order) on which nobody listens.
inline uint16_t closedPort() {
    SilentListener l;
    return l.port();
}

// Waits up to `timeout` for `condition`, looking every 5 ms. The default is
// a deadline only a fault reaches, also on a loaded two-core machine under a
// sanitizer.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The client service's side of the callback table as the tunnel sees it:
// statuses, safe-LAN flags, certificate questions and the local version.
class TunnelEvents {
public:
    // `withCertificateCheck` false leaves the check unset (every server refused).
    explicit TunnelEvents(bool withCertificateCheck = true) {
        LibVpnCallbacks& table = libVpnCallbacks();
        table.setStatus(&TunnelEvents::onStatus, this);
        table.setSafeLan(&TunnelEvents::onSafeLan, this);
        if (withCertificateCheck) table.setCertificateCheck(&TunnelEvents::onCertificate, this);
        table.setLocalInfo(&TunnelEvents::onLocalInfo);
    }
    ~TunnelEvents() {
        LibVpnCallbacks& table = libVpnCallbacks();
        table.setStatus(nullptr, nullptr);
        table.setSafeLan(nullptr, nullptr);
        table.setCertificateCheck(nullptr, nullptr);
        table.setLocalInfo(nullptr);
    }
    TunnelEvents(const TunnelEvents&) = delete;
    TunnelEvents& operator=(const TunnelEvents&) = delete;

    // What the certificate check answers: 0 deny, 1 allow, 2 ask the user.
    std::atomic<int> certificateAnswer{1};

    std::vector<int> statuses() const {
        std::lock_guard lock(mu_);
        return statuses_;
    }
    std::vector<bool> safeLan() const {
        std::lock_guard lock(mu_);
        return safeLan_;
    }
    // Fingerprints of the certificates asked about.
    std::vector<std::string> questions() const {
        std::lock_guard lock(mu_);
        return questions_;
    }
    // Engine contexts the callbacks carried.
    std::vector<void*> contexts() const {
        std::lock_guard lock(mu_);
        return contexts_;
    }
    bool waitStatus(int status, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout,
                            [&] { return std::find(statuses_.begin(), statuses_.end(), status) != statuses_.end(); });
    }
    void clear() {
        std::lock_guard lock(mu_);
        statuses_.clear();
        safeLan_.clear();
        questions_.clear();
        contexts_.clear();
    }

private:
    template <typename Fn>
    void record(void* engineContext, Fn fn) {
        {
            std::lock_guard lock(mu_);
            contexts_.push_back(engineContext);
            fn();
        }
        cv_.notify_all();
    }
    static void onStatus(void* self, void* engineContext, int status) {
        auto* e = static_cast<TunnelEvents*>(self);
        e->record(engineContext, [&] { e->statuses_.push_back(status); });
    }
    static void onSafeLan(void* self, void* engineContext, bool flag) {
        auto* e = static_cast<TunnelEvents*>(self);
        e->record(engineContext, [&] { e->safeLan_.push_back(flag); });
    }
    static int onCertificate(void* self, void* engineContext, X509* certificate) {
        auto* e = static_cast<TunnelEvents*>(self);
        std::string fingerprint;
        getCertificateFingerprint(certificate, fingerprint);
        e->record(engineContext, [&] { e->questions_.push_back(fingerprint); });
        return e->certificateAnswer.load();
    }
    static void onLocalInfo(uint8_t* major, uint8_t* minor, uint8_t* revision, uint16_t* build) {
        *major = 6;
        *minor = 6;
        *revision = 0;
        *build = 5729;
    }

    mutable std::mutex mu_;  // guards the vectors below
    mutable std::condition_variable cv_;
    std::vector<int> statuses_;
    std::vector<bool> safeLan_;
    std::vector<std::string> questions_;
    std::vector<void*> contexts_;
};

// A tunnel client over the driver-call layer on in-memory adapter (index 7)
// and IP helper, talking real TLS to the test VPN server on 127.0.0.1.
// The system table has a default route through 192.168.1.1 on interface 2,
// the adapter will receive the server's address 10.99.0.2/24, and the VPN
// gateway 10.99.0.1 has an ARP entry. Long intervals run on `clock`.
class TunnelTest : public LayerTest {
protected:
    static constexpr uint16_t kConnectionNumber = 7;
    static constexpr auto kSlice = std::chrono::milliseconds(20);

    static void SetUpTestSuite() { utils::socketsStartup(); }

    void SetUp() override {
        LayerTest::SetUp();
        init();
        ipHelper.setRoutes({{0, 0, ip("192.168.1.1"), 2, 10}});
        ipHelper.addAddress({ip("10.99.0.2"), ip("255.255.255.0"), kAdapterIndex, 1}, true);
        ipHelper.addNeighbour({kAdapterIndex, ip("10.99.0.1")});
        systemRoutes = ipHelper.routes();
        SslHelperClient::instance().initialize("");
    }

    void TearDown() override {
        if (client) client->disconnect();
        client.reset();
        server.reset();
        LayerTest::TearDown();
    }

    ClientSettings settings() {
        ClientSettings s;
        s.clock = &clock;
        s.waitSlice = kSlice;
        s.idleCheck = kSlice;  // the clock is moved by the tests
        s.certificatePoll = std::chrono::microseconds(100);
        s.ipHelper = &ipHelper;
        return s;
    }

    // A new test server with `options` in place of the last one.
    void startServer(vpn_server::ServerOptions options = {}) {
        server = std::make_unique<vpn_server::VpnTestServer>(std::move(options));
        ASSERT_EQ(server->start(), "");
    }

    // The client through createClient, made on first use.
    Client& tunnel() {
        if (!client) {
            int error = -1;
            client = createClient(error, "", settings());
            EXPECT_EQ(error, 0);
        }
        return *client;
    }

    int connect(const std::string& password = "vpnpass") {
        return tunnel().connect("127.0.0.1", htons(server->port()), "vpnuser", password, kConnectionNumber,
                                &engineContext);
    }

    // Connected: status 10 reached, and the server has recorded the session
    // as established (its thread may note it after the client moved on).
    void connectUp() {
        ASSERT_EQ(connect(), 0);
        ASSERT_TRUE(events.waitStatus(10)) << "statuses: " << statusText();
        ASSERT_GT(server->sessionCount(), 0u);
        ASSERT_TRUE(waitFacts(
            [](const vpn_server::SessionFacts& f) { return f.state == vpn_server::SessionState::kEstablished; },
            server->sessionCount() - 1));
    }

    // Waits for the connection thread to end, its last status reported.
    bool ended() {
        if (!eventually([&] { return !client->isRunning(); })) return false;
        client->disconnect();  // joins the thread, which is past its tunnel
        return true;
    }

    std::string statusText() const {
        std::string text;
        for (int s : events.statuses()) text += std::to_string(s) + " ";
        return text;
    }

    // Whether the packet core still knows a connection to the test server.
    bool coreHasConnection() {
        uint8_t slot = 0;
        uint32_t a = 0, b = 0;
        return VVpnConnectionGetStatus(ip("127.0.0.1"), htons(server->port()), slot, a, b) == 0;
    }
    int corePrimarySlot() {
        uint8_t slot = 9;
        uint32_t a = 0, b = 0;
        VVpnConnectionGetStatus(ip("127.0.0.1"), htons(server->port()), slot, a, b);
        return slot;
    }

    // Everything the tunnel put into the system is gone again.
    void expectNothingLeft() {
        EXPECT_FALSE(coreHasConnection());
        EXPECT_EQ(ipHelper.routes(), systemRoutes);
        EXPECT_TRUE(client->routes().empty());
        EXPECT_FALSE(tap->carrier());
    }

    std::optional<vpn_server::SessionFacts> facts(std::size_t session = 0) { return server->facts(session); }
    bool waitFacts(const std::function<bool(const vpn_server::SessionFacts&)>& condition, std::size_t session = 0) {
        return server->waitFor(
            session, [&](const vpn_server::SessionFacts& f, bool) { return condition(f); }, std::chrono::seconds(30));
    }

    int engineContext = 0;
    std::vector<platform::SystemRoute> systemRoutes;
    TunnelEvents events;
    ClientLog log{LibVpnCallbacks::kVpnClient};
    std::unique_ptr<vpn_server::VpnTestServer> server;
    std::unique_ptr<Client> client;
};

}  // namespace vantrel::vpn::testing
