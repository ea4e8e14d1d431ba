#include "ssl/ssl_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
#include "utils/testing/thread_sleeps.h"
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
    const auto deadline = Clock::now() + 30s;
    while (server.operationStart() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // let it block inside the read

    server.shutdownSsl();
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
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

// Both handshakes with a deadline, from the socket's side.
struct Role {
    const char* name;
    bool server;
};
const Role kRoles[] = {{"server", true}, {"client", false}};

bool handshakeWithin(VSslSocket& sock, const Role& role, int64_t timeoutMs) {
    return role.server ? sock.acceptWithin(timeoutMs) : sock.connectWithin(timeoutMs);
}

SslContext& contextOf(const Role& role) { return role.server ? serverContext() : clientContext(); }

// A peer that connects and says nothing costs the handshaking thread no
// wake-ups (it took one every 10 ms, up to the deadline); the peer's close
// ends the wait at once.
TEST(VSslSocket, SilentPeerWakesTheHandshakeNoMore) {
    for (const Role& role : kRoles) {
        SCOPED_TRACE(role.name);
        auto [c, s] = connectedPair();
        VSslSocket sock;
        ASSERT_TRUE(sock.setContext(contextOf(role)));
        ASSERT_TRUE(sock.attach(std::move(s)));
        std::atomic<pid_t> thread{0};
        auto result = std::async(std::launch::async, [&] {
            thread = ::gettid();
            return handshakeWithin(sock, role, 20000);
        });
        const auto deadline = Clock::now() + 30s;
        while (thread == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        // Into its wait (on a busy machine that can take long).
        while (!utils::testing::threadAsleep(thread) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
        const long before = utils::testing::sleepsOfThread(thread);
        std::this_thread::sleep_for(1s);
        const long after = utils::testing::sleepsOfThread(thread);
        ASSERT_GE(before, 0);
        ASSERT_GE(after, 0) << "the handshake ended before its deadline";
        EXPECT_LE(after - before, 2) << "the handshaking thread woke while its peer was silent";
        const auto closed = Clock::now();
        c.reset();
        ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
        EXPECT_FALSE(result.get());
        EXPECT_LT(Clock::now() - closed, 2s);
    }
}

// The deadline still ends a handshake whose peer says nothing, and a peer
// that speaks late within it is answered.
TEST(VSslSocket, HandshakeDeadlineDropsTheSilentAndWaitsForTheLate) {
    for (const Role& role : kRoles) {
        SCOPED_TRACE(role.name);
        {
            auto [c, s] = connectedPair();  // never says a word
            VSslSocket sock;
            ASSERT_TRUE(sock.setContext(contextOf(role)));
            ASSERT_TRUE(sock.attach(std::move(s)));
            const auto start = Clock::now();
            EXPECT_FALSE(handshakeWithin(sock, role, 400));
            const auto took = Clock::now() - start;
            EXPECT_GE(took, 395ms);  // ticks are whole milliseconds
            EXPECT_LT(took, 3s);
            EXPECT_FALSE(fcntl(sock.socket(), F_GETFL) & O_NONBLOCK);  // blocking again
        }
        {
            auto [c, s] = connectedPair();
            VSslSocket sock;
            VSslSocket late;
            ASSERT_TRUE(sock.setContext(contextOf(role)));
            ASSERT_TRUE(sock.attach(std::move(s)));
            ASSERT_TRUE(late.setContext(role.server ? clientContext() : serverContext()));
            ASSERT_TRUE(late.attach(std::move(c)));
            late.setReadTimeout(5000);
            auto lateSide = std::async(std::launch::async, [&] {
                std::this_thread::sleep_for(300ms);
                return role.server ? late.connect() : late.accept();
            });
            EXPECT_TRUE(handshakeWithin(sock, role, 10000));
            EXPECT_TRUE(lateSide.get());
            EXPECT_EQ(sock.write(std::string_view("late")), 4u);
            EXPECT_EQ(sock.flush(), 0);
            EXPECT_EQ(readExactly(late, 4), "late");
        }
    }
}

// A polite end: the peer reads the close-notify as the end of the session;
// a plain close() leaves it an unexpected end of the connection.
TEST(VSslSocket, CloseNotifyEndsThePeersReadCleanly) {
    for (const bool notify : {true, false}) {
        SCOPED_TRACE(notify);
        VSslSocket client;
        VSslSocket server;
        ASSERT_TRUE(handshake(client, server));
        if (notify) {
            EXPECT_TRUE(client.sendCloseNotify());
        }
        client.close();
        EXPECT_FALSE(client.sendCloseNotify());  // no session
        std::string errors;
        crypto::SslErrHandler::takeErrors(errors);
        EXPECT_EQ(server.getChar(), -1);
        EXPECT_EQ(crypto::SslErrHandler::takeErrors(errors),
                  static_cast<unsigned long>(notify ? SSL_ERROR_ZERO_RETURN : SSL_ERROR_SSL))
            << errors;
    }
}

// The unbuffered transfers keep the order with buffered bytes and move
// more than a buffer's worth.
TEST(VSslSocket, UnbufferedTransfersKeepTheOrder) {
    VSslSocket client;
    VSslSocket server;
    ASSERT_TRUE(handshake(client, server));
    std::string big(3 * utils::VStream::kBufferSize + 5, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
    auto bytes = [](const std::string& text) {
        return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    EXPECT_EQ(client.write(std::string_view("head:")), 5u);  // buffered, goes first
    EXPECT_TRUE(client.writeAll(bytes(big)));
    EXPECT_EQ(readExactly(server, 5 + big.size()), "head:" + big);

    EXPECT_TRUE(server.writeAll(bytes("abcdef" + big)));
    EXPECT_EQ(client.getChar(), 'a');  // the rest of a record now waits in the buffer
    std::string got(5 + big.size(), '\0');
    EXPECT_TRUE(client.readFull(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    EXPECT_EQ(got, "bcdef" + big);

    server.close();
    uint8_t more[1];
    EXPECT_FALSE(client.readFull(more));
}

// With read-ahead one read of the socket can take two records; the second
// then waits inside the session while the socket holds nothing, so only the
// session can tell that input is there (a poll on the socket would sleep).
TEST(VSslSocket, ReadAheadRecordsCountAsInput) {
    VSslSocket client;
    VSslSocket server;
    server.setReadAhead(true);
    ASSERT_TRUE(handshake(client, server));
    auto bytes = [](std::string_view text) {
        return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    const int on = 1, off = 0;
    // Corked, both records leave as one segment when uncorked.
    ASSERT_EQ(::setsockopt(client.socket(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
    ASSERT_TRUE(client.writeAll(bytes("first")));
    ASSERT_TRUE(client.writeAll(bytes("second")));
    ASSERT_EQ(::setsockopt(client.socket(), IPPROTO_TCP, TCP_CORK, &off, sizeof off), 0);
    pollfd p{server.socket(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_FALSE(server.hasBufferedInput());
    EXPECT_EQ(readExactly(server, 5), "first");
    int queued = -1;
    ASSERT_EQ(::ioctl(server.socket(), FIONREAD, &queued), 0);
    EXPECT_EQ(queued, 0);  // the session took both records
    EXPECT_TRUE(server.hasBufferedInput());
    EXPECT_FALSE(server.isInputEmpty());
    EXPECT_EQ(readExactly(server, 6), "second");
    EXPECT_FALSE(server.hasBufferedInput());
    EXPECT_TRUE(server.isInputEmpty());
}

// A client whose peer is gone: the server closed its end and a stray byte
// of the client's met the reset, so the client's socket is closed for
// writing and every send fails with EPIPE (the pending error is taken).
void orphan(VSslSocket& client, VSslSocket& server) {
    ASSERT_TRUE(handshake(client, server));
    server.shutdownSsl();
    ASSERT_EQ(::send(client.socket(), "x", 1, MSG_NOSIGNAL), 1);
    pollfd p{client.socket(), 0, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    ASSERT_TRUE(p.revents & POLLHUP) << p.revents;
    int error = 0;
    socklen_t length = sizeof error;
    ASSERT_EQ(::getsockopt(client.socket(), SOL_SOCKET, SO_ERROR, &error, &length), 0);
}

// No write of a session raises SIGPIPE, whatever the program does with the
// signal: the application's write, the alert that a read sends when it
// meets the end of the connection, the close-notify. Each runs in a child
// with SIGPIPE at its default; a plain send() shows the set-up would raise it.
TEST(VSslSocket, WritesToAPeerThatIsGoneRaiseNoSigpipe) {
    struct Case {
        const char* what;
        bool (*act)(VSslSocket&);
        bool raises;
    };
    const Case kCases[] = {
        {"plain send", [](VSslSocket& c) { return ::send(c.socket(), "x", 1, 0) < 0; }, true},
        {"write", [](VSslSocket& c) { return c.write(std::string_view("ping")) == 4 && c.flush() == -1; }, false},
        {"read meeting the end", [](VSslSocket& c) { return c.getChar() == -1; }, false},
        {"close-notify", [](VSslSocket& c) { return !c.sendCloseNotify(); }, false},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        VSslSocket client;
        VSslSocket server;
        orphan(client, server);
        if (HasFatalFailure()) return;
        const pid_t child = ::fork();
        if (child == 0) {
            ::signal(SIGPIPE, SIG_DFL);
            ::_exit(k.act(client) ? 0 : 2);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (k.raises) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
        } else {
            EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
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
            EXPECT_TRUE(client.waitFor(std::regex(std::string("Protocol version: ") + v.name + "\n"), 30s))
                << client.output;
            server.write(std::string_view("ping\n"));
            server.flush();
            EXPECT_TRUE(client.waitFor(std::regex("ping\n"), 30s)) << client.output;
        } else {
            EXPECT_TRUE(client.waitFor(std::regex("protocol version"), 30s)) << client.output;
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
        ASSERT_TRUE(server.waitFor(std::regex("ACCEPT 127\\.0\\.0\\.1:([0-9]+)"), 30s, &m)) << server.output;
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
            EXPECT_TRUE(server.waitFor(std::regex("hello tool\n"), 30s)) << server.output;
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
