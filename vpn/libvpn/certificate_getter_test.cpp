/*
 * Runs CertificateGetter against a local VPN test server, a listener that never answers, a closed
 * port and an isolated network namespace. FetchRecorder captures each remote-certificate callback,
 * and ClientLog captures the "vpnSSL" log lines. The tests cover five cases. A certificate comes
 * back however little it is trusted. A second start during a fetch is refused. Each failure is
 * reported with its status and log line. Destroying the getter aborts a blocked fetch quickly. A
 * name that cannot be resolved yields VPNERR_RESOLVE.
 */
#include "libvpn/certificate_getter.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "libvpn/callbacks.h"
#include "libvpn/ssl_helper.h"
#include "libvpn/status_codes.h"
#include "libvpn/testing/client_test_support.h"
#include "platform/testing/netns_fixture.h"
#include "utils/sockets.h"
#include "vpn_server/vpn_test_server.h"

namespace vantrel::vpn {
namespace {

using namespace std::chrono_literals;
using testing::ClientLog;
using testing::closedPort;
using testing::eventually;
using testing::SilentListener;

// What the remote-certificate entry received.
struct Fetch {
    // Each field is filled from the callback's arguments in onFetch; a Fetch that was never filled
    // keeps these defaults.
    int status = -1;
    std::string fingerprint;  // empty without a certificate
    void* context = nullptr;
};

// Records each fetch the callback table reports.
class FetchRecorder {
public:
    // Registers itself as the remote-certificate entry for its lifetime. The destructor
    // unregisters it so that a late callback finds no entry rather than a destroyed recorder.
    FetchRecorder() { libVpnCallbacks().setRemoteCertificate(&FetchRecorder::onFetch, this); }
    ~FetchRecorder() { libVpnCallbacks().setRemoteCertificate(nullptr, nullptr); }
    // Copies are deleted because the callback table holds this object's address.
    FetchRecorder(const FetchRecorder&) = delete;
    FetchRecorder& operator=(const FetchRecorder&) = delete;

    // Waits up to `timeout` for a report and removes the oldest one, so reports come out in the
    // order they arrived. On timeout it returns nullopt, and a timeout of 0ms only checks what has
    // already arrived.
    std::optional<Fetch> next(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, timeout, [&] { return !fetches_.empty(); })) return std::nullopt;
        Fetch f = fetches_.front();
        fetches_.erase(fetches_.begin());
        return f;
    }
    // Counts reports not yet taken by next, so 0 after a next means no further callback came.
    int count() {
        std::lock_guard lock(mu_);
        return static_cast<int>(fetches_.size());
    }

private:
    // The fingerprint is computed inside the callback, because the getter releases the certificate
    // as soon as the callback returns.
    static void onFetch(void* self, void* context, int status, X509* certificate) {
        auto* r = static_cast<FetchRecorder*>(self);
        Fetch f{status, {}, context};
        if (certificate) getCertificateFingerprint(certificate, f.fingerprint);
        {
            std::lock_guard lock(r->mu_);
            r->fetches_.push_back(f);
        }
        // Notifies after the lock is released, so a waiter that wakes can take mu_ at once.
        r->cv_.notify_all();
    }

    std::mutex mu_;  // guards fetches_
    std::condition_variable cv_;
    std::vector<Fetch> fetches_;
};

class CertificateGetterTest : public ::testing::Test {
protected:
    // Socket start-up runs once for the whole suite, before the first getter opens a socket.
    static void SetUpTestSuite() { utils::socketsStartup(); }

    FetchRecorder fetches;
    ClientLog log{LibVpnCallbacks::kVpnSsl};
    // Only its address matters: it is passed as the caller context and compared with what the
    // callback returns.
    int context = 0;
};

// The fetch must return the server's certificate even though no authority signed it. A second
// fetch, this time by name, must return the same fingerprint.
TEST_F(CertificateGetterTest, FetchesTheServersCertificateWhateverItIs) {
    // A self-signed certificate that no authority vouches for.
    vpn_server::VpnTestServer server({});
    ASSERT_EQ(server.start(), "");
    std::string expected;
    // The expected fingerprint comes straight from the server's certificate, so a match shows the
    // getter passed on exactly that certificate.
    ASSERT_EQ(getCertificateFingerprint(server.certificate(), expected), 0);

    CertificateGetter getter;
    // The port is passed in network byte order, as start expects.
    ASSERT_EQ(getter.start("127.0.0.1", htons(server.port()), &context), 0);
    const std::optional<Fetch> fetch = fetches.next();
    ASSERT_TRUE(fetch.has_value());
    EXPECT_EQ(fetch->status, 0);
    EXPECT_EQ(fetch->fingerprint, expected);
    EXPECT_EQ(fetch->context, &context);
    EXPECT_TRUE(log.lines.contains("CertificateGetter - remote endpoint name resolved - 127.0.0.1"));
    EXPECT_TRUE(log.lines.contains("CertificateGetter - SSL connection successfully established"));
    // The getter only looked: the server saw no frame.
    EXPECT_TRUE(server.waitFor(
        0, [](const vpn_server::SessionFacts& f, bool closed) { return closed && f.clientVersion == 0; }, 30s));

    // Idle again: it may fetch once more.
    ASSERT_TRUE(eventually([&] { return !getter.isRunning(); }));
    // The wait above is needed because running_ is cleared only after the callback returns. A
    // start made right after next() could therefore still get VPNERR_FETCH_RUNNING.
    ASSERT_EQ(getter.start("localhost", htons(server.port()), nullptr), 0);
    const std::optional<Fetch> again = fetches.next();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->status, 0);
    EXPECT_EQ(again->fingerprint, expected);
}

// The silent listener accepts the TCP connection but never answers the handshake. A fetch
// therefore stays running long enough for a second start to meet it.
TEST_F(CertificateGetterTest, SecondStartDuringAFetchIsRefused) {
    vpn_server::VpnTestServer server({});
    ASSERT_EQ(server.start(), "");
    SilentListener silent;
    CertificateGetter getter;
    getter.setWaitSlice(20ms);
    // A 20 ms slice times 25 waits gives the 0.5 s after which the read gives up with
    // VPNERR_TIMEOUT.
    getter.setWaitCount(25);  // the silent peer times out after 0.5 s
    ASSERT_EQ(getter.start("127.0.0.1", htons(silent.port()), &context), 0);
    EXPECT_EQ(getter.start("127.0.0.1", htons(server.port()), nullptr), VPNERR_FETCH_RUNNING);
    const std::optional<Fetch> fetch = fetches.next();
    ASSERT_TRUE(fetch.has_value());
    EXPECT_EQ(fetch->status, VPNERR_TIMEOUT);
    EXPECT_EQ(fetch->context, &context);
    EXPECT_TRUE(fetch->fingerprint.empty());
    EXPECT_TRUE(log.lines.contains("CertificateGetter - read operation timeout, closing connection"));
    // After 50 ms there is still no second report, which shows the refused start reported nothing
    // and the first fetch reported only once.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fetches.count(), 0);
}

// Each case gets a fresh server and getter. The refused case connects to closedPort instead of the
// server.
TEST_F(CertificateGetterTest, FailuresReachTheCallbackOnce) {
    struct Case {
        const char* name;
        int minTls;
        int maxTls;
        bool refused;
        int status;
        const char* line;
    };
    const Case cases[] = {
        {"refused connection", 0, 0, true, VPNERR_NETWORK,
         "CertificateGetter - network error occured while sending message to peer, closing connection"},
        // The getter speaks TLS 1.2 at least, as the tunnel does.
        {"TLS 1.0 server", TLS1_VERSION, TLS1_VERSION, false, VPNERR_SSL_HANDSHAKE,
         "CertificateGetter - unable to establish SSL connection - SSL error -1/1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vpn_server::ServerOptions options;
        if (c.minTls != 0) {
            options.tlsMinVersion = c.minTls;
            options.tlsMaxVersion = c.maxTls;
            // Security level 0 lets the server offer the old protocol version with its old
            // ciphers. The handshake then fails only because the getter requires TLS 1.2 or later.
            options.cipherList = "DEFAULT:@SECLEVEL=0";
        }
        vpn_server::VpnTestServer server(options);
        ASSERT_EQ(server.start(), "");
        const uint16_t port = c.refused ? closedPort() : server.port();
        CertificateGetter getter;
        ASSERT_EQ(getter.start("127.0.0.1", htons(port), &context), 0);
        const std::optional<Fetch> fetch = fetches.next();
        ASSERT_TRUE(fetch.has_value());
        EXPECT_EQ(fetch->status, c.status);
        EXPECT_TRUE(fetch->fingerprint.empty());
        EXPECT_TRUE(log.lines.contains(c.line)) << c.line;
    }
}

// Destroying a getter whose fetch is blocked reading must abort the fetch and join it within 2 s,
// and the ABORTED report must come before the destructor returns.
TEST_F(CertificateGetterTest, DestroyingTheGetterAbortsTheFetch) {
    SilentListener silent;
    auto getter = std::make_unique<CertificateGetter>();
    ASSERT_EQ(getter->start("127.0.0.1", htons(silent.port()), &context), 0);
    // Waits until the getter is connected, so that the abort hits a read in progress rather than
    // the connect.
    ASSERT_TRUE(silent.waitForClient(5s));
    const auto start = std::chrono::steady_clock::now();
    getter.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // A timeout of 0ms is enough, because the destructor joined the fetch thread and the callback
    // had already run by then.
    const std::optional<Fetch> fetch = fetches.next(0ms);
    ASSERT_TRUE(fetch.has_value());
    EXPECT_EQ(fetch->status, VPNERR_ABORTED);
    EXPECT_TRUE(log.lines.contains("CertificateGetter - read operation aborted, closing connection"));
}

TEST_F(CertificateGetterTest, NameThatDoesNotResolve) {
    // In a namespace of its own the lookup fails at once and nothing leaves the machine.
    platform::testing::NetnsThread ns;
    // The test is skipped when the machine cannot create a network namespace.
    if (!ns.error().empty()) GTEST_SKIP() << "no network namespace: " << ns.error();
    CertificateGetter getter;
    // start runs on the namespace's thread, so the fetch thread it creates does its lookup inside
    // that namespace.
    ns.run([&] { ASSERT_EQ(getter.start("vpn.example.invalid", htons(443), &context), 0); });
    const std::optional<Fetch> fetch = fetches.next();
    ASSERT_TRUE(fetch.has_value());
    EXPECT_EQ(fetch->status, VPNERR_RESOLVE);
    EXPECT_TRUE(fetch->fingerprint.empty());
    EXPECT_TRUE(log.lines.contains("CertificateGetter - unable to resolve remote endpoint name"));
}

}  // namespace
}  // namespace vantrel::vpn
