#include "ssl/ssl_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/certificate.h"
#include "crypto/ssl_err_handler.h"
#include "crypto/testing/test_certificate.h"
#include "utils/sockets.h"
#include "utils/testing/vsock_test_util.h"

extern char** environ;

namespace vantrel::ssl {
namespace {

using namespace std::chrono_literals;
using crypto::testing::fingerprintOf;
using crypto::testing::sharedCertificate;
using crypto::testing::sharedPemFiles;
using utils::UniqueFd;
using utils::testing::connectedPair;
using utils::testing::LoopbackListener;
using Clock = std::chrono::steady_clock;

// As in the programs: sockets are started (SIGPIPE ignored) before use.
const int kSocketsStarted = utils::socketsStartup();

SslContext& serverContext() {
    static SslContext& ctx = []() -> SslContext& {
        static SslContext c;
        if (c.create(12) != 0 || c.useCertificateFile(sharedPemFiles().certificate) != 0 ||
            c.usePrivateKeyFile(sharedPemFiles().key) != 0)
            std::abort();
        return c;
    }();
    return ctx;
}

SslContext& clientContext() {
    static SslContext ctx;
    ctx.ensureCreated();
    return ctx;
}

// Connects the two sockets over loopback and runs both handshakes; every
// blocking step is bounded by a 5 s socket time-out.
bool handshake(VSslSocket& client, VSslSocket& server, UniqueFd clientFd, UniqueFd serverFd) {
    if (!client.setContext(clientContext()) || !server.setContext(serverContext())) return false;
    if (!client.attach(std::move(clientFd)) || !server.attach(std::move(serverFd))) return false;
    client.setReadTimeout(5000);
    server.setReadTimeout(5000);
    auto accepted = std::async(std::launch::async, [&] { return server.acceptWithin(5000); });
    const bool connected = client.connect();
    return accepted.get() && connected;
}

bool handshake(VSslSocket& client, VSslSocket& server) {
    auto [c, s] = connectedPair();
    return handshake(client, server, std::move(c), std::move(s));
}

std::string readExactly(VSslSocket& sock, std::size_t n) {
    std::string out;
    uint8_t buf[4096];
    while (out.size() < n) {
        const std::size_t got = sock.read(std::span(buf, std::min(sizeof buf, n - out.size())));
        if (got == 0) break;
        out.append(reinterpret_cast<char*>(buf), got);
    }
    return out;
}

TEST(VSslSocket, NeedsAContextAndKeepsItWhileActive) {
    VSslSocket sock;
    auto [c, s] = connectedPair();
    EXPECT_FALSE(sock.attachSsl(std::move(c), false));
    EXPECT_FALSE(sock.isSessionActive());
    EXPECT_EQ(sock.socket(), -1);

    VSslSocket client;
    VSslSocket server;
    ASSERT_TRUE(handshake(client, server));
    SslContext other;
    EXPECT_FALSE(client.setContext(other));
    client.close();
    EXPECT_TRUE(client.setContext(other));
}

TEST(VSslSocket, HandshakeExchangeAndPeerCertificate) {
    VSslSocket client;
    VSslSocket server;
    ASSERT_TRUE(handshake(client, server));

    crypto::Certificate peer;
    ASSERT_TRUE(client.peerCertificate(peer));
    EXPECT_EQ(fingerprintOf(peer), fingerprintOf(sharedCertificate()));
    EXPECT_NE(fingerprintOf(peer), "");
    EXPECT_FALSE(server.peerCertificate(peer));  // the client shows none

    EXPECT_EQ(client.write(std::string_view("hello")), 5u);
    EXPECT_EQ(client.flush(), 0);
    EXPECT_EQ(readExactly(server, 5), "hello");

    std::string big(10000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    EXPECT_EQ(server.write(big), big.size());
    EXPECT_EQ(server.flush(), 0);
    EXPECT_EQ(readExactly(client, big.size()), big);
    EXPECT_TRUE(client.isInputEmpty());

    client.close();
    EXPECT_FALSE(client.isSessionActive());
    EXPECT_EQ(client.socket(), -1);
    EXPECT_EQ(server.getChar(), -1);  // the peer went away
}

TEST(VSslSocket, ReadTimeout) {
    VSslSocket client;
    VSslSocket server;
    ASSERT_TRUE(handshake(client, server));
    server.setReadTimeout(1);  // one second
    const auto start = Clock::now();
    EXPECT_EQ(server.getChar(), -1);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(server.isSessionActive());
}

TEST(VSslSocket, WriteTimeout) {
    auto [c, s] = connectedPair();
    // Small buffers fill quickly when the peer does not read.
    const int small = 4096;
    setsockopt(c.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    VSslSocket client;
    VSslSocket server;
    ASSERT_TRUE(handshake(client, server, std::move(c), std::move(s)));
    client.setWriteTimeout(1);
    const std::string chunk(65536, 'w');
    const auto start = Clock::now();
    bool failed = false;
    for (int i = 0; i < 1000 && !failed; ++i) failed = client.write(chunk) == 0;
    EXPECT_TRUE(failed);
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(VSslSocket, ShutdownFromAnotherThreadWakesABlockedRead) {
    VSslSocket client;
    VSslSocket server;
    ASSERT_TRUE(handshake(client, server));
    server.setReadTimeout(0);  // a read would wait for ever
    auto reader = std::async(std::launch::async, [&] { return server.getChar(); });
    const auto deadline = Clock::now() + 2s;
    while (server.operationStart() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // let it block inside the read

    server.shutdownSsl();
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reader.get(), -1);
    EXPECT_FALSE(server.isSessionActive());
    EXPECT_EQ(server.socket(), -1);
    EXPECT_EQ(server.operationStart(), 0);
    EXPECT_EQ(server.getChar(), -1);  // fails at once
    EXPECT_EQ(server.pending(), -1);
}

TEST(VSslSocket, AcceptUntilGivesUpAtTheDeadline) {
    for (int64_t timeout : {0, 300}) {
        SCOPED_TRACE(timeout);
        auto [c, s] = connectedPair();  // the client never says hello
        VSslSocket server;
        ASSERT_TRUE(server.setContext(serverContext()));
        ASSERT_TRUE(server.attach(std::move(s)));
        const auto start = Clock::now();
        EXPECT_FALSE(server.acceptWithin(timeout));
        const auto took = Clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(timeout) - 5ms);  // ticks are whole milliseconds
        EXPECT_LT(took, std::chrono::milliseconds(timeout) + 2s);
        EXPECT_FALSE(fcntl(server.socket(), F_GETFL) & O_NONBLOCK);  // blocking again
    }
}

TEST(VSslSocket, HandshakeFailsOnPlainText) {
    auto [c, s] = connectedPair();
    VSslSocket server;
    ASSERT_TRUE(server.setContext(serverContext()));
    ASSERT_TRUE(server.attach(std::move(s)));
    ASSERT_EQ(::send(c.get(), "GET / HTTP/1.0\r\n\r\n", 18, 0), 18);
    std::string errors;
    crypto::SslErrHandler::takeErrors(errors);
    EXPECT_FALSE(server.acceptWithin(5000));
    EXPECT_FALSE(server.accept());
}

// An openssl command-line tool run as a child process for one test; its
// standard output and error are collected, its input stays open until the end.
class OpensslTool {
public:
    explicit OpensslTool(std::vector<std::string> args) {
        args.insert(args.begin(), "openssl");
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        input_.reset(in[1]);
        output_.reset(out[0]);
        UniqueFd childIn(in[0]);
        UniqueFd childOut(out[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, childIn.get(), 0);
        posix_spawn_file_actions_adddup2(&actions, childOut.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, childOut.get(), 2);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~OpensslTool() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    OpensslTool(const OpensslTool&) = delete;
    OpensslTool& operator=(const OpensslTool&) = delete;

    bool started() const { return pid_ > 0; }

    // Collects output until `pattern` matches it or `limit` has passed;
    // returns whether it matched.
    bool waitFor(const std::regex& pattern, std::chrono::milliseconds limit, std::smatch* match = nullptr) {
        const auto deadline = Clock::now() + limit;
        while (true) {
            if (std::regex_search(output, lastMatch_, pattern)) {
                if (match) *match = lastMatch_;
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) return false;
            pollfd p{output_.get(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[1024];
            const ssize_t n = ::read(output_.get(), buf, sizeof buf);
            if (n <= 0) return std::regex_search(output, lastMatch_, pattern);
            output.append(buf, static_cast<std::size_t>(n));
        }
    }

    std::string output;

private:
    pid_t pid_ = -1;
    UniqueFd input_;
    UniqueFd output_;
    std::smatch lastMatch_;
};

struct VersionCase {
    const char* option;
    bool accepted;
    const char* name;
};
// TLS 1.0 needs security level 0 in Debian's openssl, so the peer really
// offers it and the refusal is ours.
const VersionCase kVersions[] = {{"-tls1", false, "TLSv1"}, {"-tls1_2", true, "TLSv1.2"}, {"-tls1_3", true, "TLSv1.3"}};

TEST(VSslSocketInterop, ServerRefusesTls10AndSpeaks12And13) {
    for (const VersionCase& v : kVersions) {
        SCOPED_TRACE(v.option);
        LoopbackListener listener;
        OpensslTool client({"s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port), v.option, "-cipher",
                            "ALL:@SECLEVEL=0", "-brief"});
        ASSERT_TRUE(client.started());
        pollfd p{listener.fd.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1) << client.output;
        VSslSocket server;
        ASSERT_TRUE(server.setContext(serverContext()));
        ASSERT_TRUE(server.attach(listener.accept()));
        EXPECT_EQ(server.acceptWithin(5000), v.accepted);
        if (v.accepted) {
            EXPECT_TRUE(client.waitFor(std::regex(std::string("Protocol version: ") + v.name + "\n"), 5s))
                << client.output;
            server.write(std::string_view("ping\n"));
            server.flush();
            EXPECT_TRUE(client.waitFor(std::regex("ping\n"), 5s)) << client.output;
        } else {
            EXPECT_TRUE(client.waitFor(std::regex("protocol version"), 5s)) << client.output;
        }
    }
}

TEST(VSslSocketInterop, ClientRefusesTls10AndSpeaks12And13) {
    const auto& files = sharedPemFiles();
    for (const VersionCase& v : kVersions) {
        SCOPED_TRACE(v.option);
        OpensslTool server({"s_server", "-accept", "127.0.0.1:0", "-cert", files.certificate, "-key", files.key,
                            "-naccept", "1", v.option, "-cipher", "ALL:@SECLEVEL=0"});
        ASSERT_TRUE(server.started());
        std::smatch m;
        ASSERT_TRUE(server.waitFor(std::regex("ACCEPT 127\\.0\\.0\\.1:([0-9]+)"), 5s, &m)) << server.output;
        const auto port = static_cast<uint16_t>(std::stoi(m[1].str()));

        VSslSocket client;
        ASSERT_TRUE(client.setContext(clientContext()));
        ASSERT_TRUE(client.attach(utils::testing::connectLoopback(port)));
        client.setReadTimeout(5000);
        EXPECT_EQ(client.connect(), v.accepted) << server.output;
        if (v.accepted) {
            crypto::Certificate peer;
            EXPECT_TRUE(client.peerCertificate(peer));
            client.write(std::string_view("hello tool\n"));
            client.flush();
            EXPECT_TRUE(server.waitFor(std::regex("hello tool\n"), 5s)) << server.output;
        } else {
            // Offered only TLS 1.2 and 1.3, the TLS 1.0 server can only refuse.
            std::string errors;
            crypto::SslErrHandler::takeErrors(errors);
            EXPECT_NE(errors.find("alert protocol version"), std::string::npos) << errors << server.output;
        }
    }
}

}  // namespace
}  // namespace vantrel::ssl
