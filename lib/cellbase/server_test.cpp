#include "cellbase/server.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cellbase/database.h"
#include "cellbase/error_code.h"
#include "cellbase/internal/server_internal.h"
#include "cellbase/testing/rpc_test_client.h"
#include "platform/peer_uid.h"
#include "platform/testing/foreign_udp_socket.h"
#include "utils/clock.h"
#include "utils/log_ration.h"
#include "utils/testing/fake_clock.h"
#include "utils/testing/temp_folder.h"
#include "utils/testing/thread_sleeps.h"

namespace vantrel::cellbase {
namespace {

using namespace std::chrono_literals;
using testing::connectAs;
using testing::RpcTestClient;
using testing::sessionAs;
using utils::testing::sleepsOfThreads;
using utils::testing::threadsAsleep;
using Bytes = std::vector<uint8_t>;
using SteadyClock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

std::string ownSessionName() { return "sessionId=" + std::to_string(geteuid()); }

// The functions the service would register, run the way the database runs
// "select name(args)".
int32_t testQueries(CellbaseSession& session, std::string_view query, char& kind,
                    std::unique_ptr<cellbase_result>& result) {
    kind = 's';
    if (query == "select rows(10)") {
        result = testing::tenRows();
        return CB_ERR_OK;
    }
    if (query == "select rows(2000)") {
        result = std::make_unique<cellbase_result>(0);
        result->addColumn("resultInt", CellbaseValueType::INT, 4);
        result->addColumn("resultString", CellbaseValueType::STRING, 64);
        for (uint32_t i = 0; i < 2000; ++i) {
            result->addRow();
            result->putInt(i);
            result->putText("a longer text in row " + std::to_string(i));
        }
        return CB_ERR_OK;
    }
    if (query == "select whoami()") {
        result = std::make_unique<cellbase_result>(0);
        result->addColumn("user", CellbaseValueType::STRING, 64);
        result->addColumn("description", CellbaseValueType::STRING, 32);
        result->addRow();
        result->putText(session.userName);
        result->putText(session.description);
        return CB_ERR_OK;
    }
    if (query == "select keepalive()") return CB_ERR_OK;
    if (query.starts_with("select held(")) {
        result = cellbase_server_held_events(&session, std::strtoull(query.data() + 12, nullptr, 10));
        return CB_ERR_OK;
    }
    if (query == "select boom()") throw std::bad_alloc();
    return CB_ERR_FUNC_NOT_FOUND;
}

// Session hooks record what they saw.
std::mutex hookMu;
std::vector<std::string> started;  // descriptions
std::atomic<int> endedCount{0};
std::atomic<CellbaseSession*> lastStarted{nullptr};
std::atomic<bool> holdStart{false};  // keeps a new session in its start hook
void onStart(CellbaseSession* s) {
    for (int i = 0; i < 3000 && holdStart; ++i) std::this_thread::sleep_for(10ms);
    std::lock_guard lock(hookMu);
    started.push_back(s->description);
    lastStarted = s;
}
void onEnd(CellbaseSession*) { ++endedCount; }

class RpcServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard lock(hookMu);
            started.clear();
        }
        endedCount = 0;
        ASSERT_EQ(cellbase_set_session_hooks(onStart, onEnd), 0);
        settings.port = 0;
        settings.baseDir = tmp.path();
        settings.queryExecutor = testQueries;
    }
    void TearDown() override { cellbase_server_stop(); }

    void start() {
        ASSERT_EQ(cellbase_server_start(settings), 0) << settings.errorText;
        ASSERT_NE(settings.port, 0);
    }
    // A logged-in session of our own uid, its event port named in the
    // login (`sealed`) or, as a client of an earlier version does, left to
    // a UDP registration. The first answer to a query comes after the start
    // hook has run.
    std::unique_ptr<RpcTestClient> session(const std::string& description = "", bool sealed = true) {
        auto c = std::make_unique<RpcTestClient>();
        if (!c->connect(settings.port) ||
            !c->login(ownSessionName(), description, CB_MECH_PLAIN | CB_MECH_OPEN_SESSION, sealed) ||
            !c->query("select keepalive()")) {
            return nullptr;
        }
        return c;
    }
    std::unique_ptr<RpcTestClient> earlierVersionSession(const std::string& description = "") {
        return session(description, false);
    }

    // The first event that `c` gets after it registered: the server reads
    // the registration on its own thread, at some time after
    // registerEvents() returned, so the event goes out again until it
    // arrives. The payload, or nullopt after 30 s.
    static std::optional<Bytes> firstEvent(RpcTestClient& c, const Bytes& payload) {
        const auto end = SteadyClock::now() + 30s;
        while (SteadyClock::now() < end) {
            if (cellbase_server_send_event(payload.data(), payload.size(), nullptr) != 0) return std::nullopt;
            if (auto got = c.event(100)) return got;
        }
        return std::nullopt;
    }

    utils::testing::TempFolder tmp;
    CellbaseServerSettings settings;
};

// Bytes (UDP) or connections (a TCP listener) waiting in the queue of the
// socket bound to `port` in /proc/net/udp or /proc/net/tcp; -1 when there is
// none.
long receiveQueue(const char* table, uint16_t port) {
    std::FILE* f = std::fopen(table, "r");
    if (!f) return -1;
    char line[512];
    long queued = -1;
    while (std::fgets(line, sizeof line, f)) {
        unsigned address = 0, localPort = 0;
        unsigned long tx = 0, rx = 0;
        if (std::sscanf(line, " %*d: %x:%x %*s %*x %lx:%lx", &address, &localPort, &tx, &rx) == 4 &&
            localPort == port) {
            queued = static_cast<long>(rx);
        }
    }
    std::fclose(f);
    return queued;
}
long udpReceiveQueue(uint16_t port) { return receiveQueue("/proc/net/udp", port); }
long tcpAcceptQueue(uint16_t port) { return receiveQueue("/proc/net/tcp", port); }

// Asks `done` until it holds, for at most 30 s; whether it did. Asked once
// more after a yes, a check that takes something (a slot, a session) could
// answer no.
template <typename Done>
bool waitFor(Done done) {
    const auto end = SteadyClock::now() + 30s;
    for (;;) {
        if (done()) return true;
        if (SteadyClock::now() >= end) return false;
        std::this_thread::sleep_for(10ms);
    }
}

TEST_F(RpcServerTest, LoginDialogueByteByByte) {
    start();
    RpcTestClient c;
    ASSERT_TRUE(c.connect(settings.port));
    ASSERT_TRUE(c.send({1}));
    EXPECT_EQ(c.recv(2), (Bytes{1, 0}));
    ASSERT_TRUE(c.send({3}));
    EXPECT_EQ(c.recv(1), (Bytes{0}));
    ASSERT_TRUE(c.send({2, 0x82}));  // unknown mechanism: refused, the dialogue goes on
    EXPECT_EQ(c.recv(1), (Bytes{2}));
    ASSERT_TRUE(c.send({2, 0x81}));
    EXPECT_EQ(c.recv(1), (Bytes{1}));
    const std::string name = ownSessionName();
    Bytes cred = {0, 0, 0, static_cast<uint8_t>(name.size() + 1)};
    cred.insert(cred.end(), name.begin(), name.end());
    cred.insert(cred.end(), {0, 0, 0, 0, 1, 0});
    ASSERT_TRUE(c.send(cred));
    EXPECT_EQ(c.recv(1), (Bytes{1}));
    EXPECT_EQ(c.recv(13), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 22, 0, 0, 0, 10, 0, 0, 0, 5}));
    Bytes desc = {5, 'o', 'w', 'n', 'e', 'r', 'E', 'l', 'i', 'g', 'i', 'b', 'l', 'e'};
    desc.resize(33, 0);
    ASSERT_TRUE(c.send(desc));
    EXPECT_EQ(c.recv(1), (Bytes{1}));
    EXPECT_EQ(c.recv(4), (Bytes{0, 0, 0, 0}));  // the first slot

    auto reply = c.query("select whoami()");
    ASSERT_TRUE(reply && reply->result);
    EXPECT_EQ(reply->result->rows.at(0).cells.at(0).text, name);
    EXPECT_EQ(reply->result->rows.at(0).cells.at(1).text, "ownerEligible");
    std::lock_guard lock(hookMu);
    EXPECT_EQ(started, std::vector<std::string>{"ownerEligible"});
}

TEST_F(RpcServerTest, LoginWithoutSessionAndProtocolErrors) {
    start();
    RpcTestClient verify;
    ASSERT_TRUE(verify.connect(settings.port));
    EXPECT_EQ(verify.login(ownSessionName(), "x", CB_MECH_PLAIN), 0u);
    EXPECT_TRUE(verify.closed());  // no sessionId, no hooks

    RpcTestClient unknown;
    ASSERT_TRUE(unknown.connect(settings.port));
    ASSERT_TRUE(unknown.send({9}));
    EXPECT_EQ(unknown.recv(1), (Bytes{2}));
    EXPECT_TRUE(unknown.closed());

    // Six commands without a login end the dialogue.
    RpcTestClient chatty;
    ASSERT_TRUE(chatty.connect(settings.port));
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(chatty.send({3}));
        EXPECT_EQ(chatty.recv(1), (Bytes{0}));
    }
    EXPECT_TRUE(chatty.closed());

    // A description without a login is answered 2.
    RpcTestClient nologin;
    ASSERT_TRUE(nologin.connect(settings.port));
    Bytes desc(33, 0);
    desc[0] = 5;
    ASSERT_TRUE(nologin.send(desc));
    EXPECT_EQ(nologin.recv(1), (Bytes{2}));
    EXPECT_TRUE(nologin.closed());
    EXPECT_TRUE(started.empty());
}

TEST_F(RpcServerTest, RefusedLogins) {
    start();
    struct Case {
        const char* name;
        uid_t uid;          // who connects
        std::string claim;  // the name it logs in with
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"claims another session", geteuid(), "sessionId=" + std::to_string(geteuid() + 4242), false},
        {"not a session name", geteuid(), "root", false},
        {"nobody claims root's session", kNobody, ownSessionName(), false},
        {"nobody claims its own session", kNobody, "sessionId=65534", true},
        {"overlong user name", geteuid(), std::string(1023, 'x'), false},
    };
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    std::vector<std::thread> threads;
    std::vector<int> outcome(cases.size(), -1);
    std::vector<double> seconds(cases.size(), 0);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        utils::UniqueFd fd = connectAs(cases[i].uid, settings.port);
        ASSERT_TRUE(fd) << cases[i].name;
        threads.emplace_back([&, i, fd = std::move(fd)]() mutable {
            RpcTestClient c;
            if (!c.connect(settings.port, std::move(fd))) return;
            c.send({CB_CMD_AUTHENTICATE, 0x81});
            if (c.recv(1) != Bytes{1}) return;
            Bytes cred(4096);
            const std::string& claim = cases[i].claim;
            // Built by hand: the encoder refuses the overlong name.
            cred.resize(0);
            cred.insert(cred.end(),
                        {0, 0, static_cast<uint8_t>((claim.size() + 1) >> 8), static_cast<uint8_t>(claim.size() + 1)});
            cred.insert(cred.end(), claim.begin(), claim.end());
            cred.insert(cred.end(), {0, 0, 0, 0, 1, 0});
            const auto t0 = SteadyClock::now();
            c.send(cred);
            auto answer = c.recv(1);
            seconds[i] = std::chrono::duration<double>(SteadyClock::now() - t0).count();
            outcome[i] = answer ? (*answer)[0] : 0;
        });
    }
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(outcome[i], cases[i].accepted ? 1 : 2);
        if (!cases[i].accepted) {
            EXPECT_GE(seconds[i], 1.9);  // the pause before a refusal
        }
    }
}

// The log hook's lines, and on whose behalf each was written
// (utils::logCaller(): what the logs ration by).
std::mutex logLinesMu;
std::vector<std::string> logLines;
std::vector<std::optional<int64_t>> logLineCallers;
[[gnu::format(printf, 3, 0)]] void recordLogLine(uint32_t, const char*, const char* format, va_list args) {
    char message[512];
    vsnprintf(message, sizeof message, format, args);
    std::lock_guard lock(logLinesMu);
    logLines.emplace_back(message);
    logLineCallers.push_back(utils::logCaller());
}
// The callers of the lines holding `text`.
std::vector<std::optional<int64_t>> callersOf(const std::string& text) {
    std::lock_guard lock(logLinesMu);
    std::vector<std::optional<int64_t>> callers;
    for (std::size_t i = 0; i < logLines.size(); ++i) {
        if (logLines[i].find(text) != std::string::npos) callers.push_back(logLineCallers[i]);
    }
    return callers;
}
int countLogLines(const std::string& text) {
    std::lock_guard lock(logLinesMu);
    return static_cast<int>(std::count_if(logLines.begin(), logLines.end(),
                                          [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// A login that claims another uid's session, made by hand (over a
// connection of `uid` when given); true when the server refused it and then
// closed the connection.
bool refusedLogin(uint16_t port, std::optional<uid_t> uid = std::nullopt) {
    RpcTestClient c;
    if (!(uid ? c.connect(port, connectAs(*uid, port)) : c.connect(port))) return false;
    const std::string claim = "sessionId=" + std::to_string(geteuid() + 4242);
    Bytes cred = {2, 0x81, 0, 0, 0, static_cast<uint8_t>(claim.size() + 1)};
    cred.insert(cred.end(), claim.begin(), claim.end());
    cred.insert(cred.end(), {0, 0, 0, 0, 1, 0});
    if (!c.send(cred) || c.recv(2) != Bytes{1, 2}) return false;
    // The line is written before the server closes.
    return testing::closedByPeer(c.fd(), 10000);
}

// Anybody can have logins refused, as fast as the slots allow: the lines
// about them are rationed (10 a window for each uid), the rest summed up in
// the next.
TEST_F(RpcServerTest, RefusedLoginLinesAreRationed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another uid";
    constexpr int kRefusals = 14;
    utils::testing::FakeClock clock(1, 100);  // the refusal pauses last 20 ms
    settings.clock = &clock;
    settings.maxSessionsPerUid = 0;
    {
        std::lock_guard lock(logLinesMu);
        logLines.clear();
        logLineCallers.clear();
    }
    start();
    cellbase_set_log_hook(recordLogLine, CB_LOG_PROBLEM);
    const std::string refusal = "Cannot authenticate client: failed credentials (code 64)";
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int i = 0; i < kRefusals; ++i) {
        threads.emplace_back([&] { refused += refusedLogin(settings.port); });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(refused.load(), kRefusals);
    EXPECT_EQ(countLogLines(refusal), 10);
    EXPECT_EQ(countLogLines("not logged"), 0);
    // Written on behalf of the client's uid, so that the embedder's rations
    // count them as that uid's.
    EXPECT_EQ(callersOf(refusal), std::vector<std::optional<int64_t>>(10, geteuid()));
    // Another user's in the same window is his own to ration.
    ASSERT_TRUE(refusedLogin(settings.port, kNobody));
    std::vector<std::optional<int64_t>> callers(10, geteuid());
    callers.push_back(kNobody);
    EXPECT_EQ(callersOf(refusal), callers);

    // The sum goes out with the next refusal of anybody, on behalf of the
    // uid whose lines were left out.
    clock.advance(1s);
    ASSERT_TRUE(refusedLogin(settings.port, kNobody));
    EXPECT_EQ(callersOf("4 line(s) about refused logins not logged"), std::vector<std::optional<int64_t>>{geteuid()});
    EXPECT_EQ(countLogLines(refusal), 12);
}

TEST_F(RpcServerTest, QueriesAndErrors) {
    start();
    auto c = session();
    ASSERT_TRUE(c);
    auto reply = c->query("select rows(10)");
    ASSERT_TRUE(reply && reply->result);
    EXPECT_EQ(reply->header.status, 0u);
    ASSERT_EQ(reply->result->rows.size(), 10u);
    EXPECT_EQ(reply->result->rows[9].cells[1].text, "row 9");
    EXPECT_EQ(reply->result->rows[9].cells[0].number, 9);

    reply = c->query("select keepalive()");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.length, 16u);
    ASSERT_TRUE(reply->result);
    EXPECT_TRUE(reply->result->columns.empty());

    reply = c->query("select nothing()");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header, (ReplyHeader{1, 0, CB_ERR_FUNC_NOT_FOUND, 0}));
    reply = c->query("select boom()");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.status, static_cast<uint32_t>(CB_ERR_NO_MEMORY));
    // A reply of many TLS records' worth arrives whole.
    reply = c->query("select rows(2000)");
    ASSERT_TRUE(reply && reply->result);
    EXPECT_GT(reply->header.length, 16u * 1024 * 3);
    ASSERT_EQ(reply->result->rows.size(), 2000u);
    for (uint32_t i : {0u, 1u, 999u, 1999u}) {
        EXPECT_EQ(reply->result->rows[i].cells[0].number, i);
        EXPECT_EQ(reply->result->rows[i].cells[1].text, "a longer text in row " + std::to_string(i));
    }
    reply = c->query("select rows(10)");  // the session goes on
    ASSERT_TRUE(reply && reply->result);
    EXPECT_EQ(reply->result->rows.size(), 10u);
}

// Requests that arrive together, in one TLS record or in records that one
// read of the server takes at once, are each answered in turn: none waits
// unseen in the server's buffers, with or without a request timer.
TEST_F(RpcServerTest, RequestsArrivingTogetherAreEachAnswered) {
    struct Case {
        bool oneRecord;
        int64_t requestTimeout;
    };
    for (const Case& k : {Case{true, -1}, Case{false, -1}, Case{true, 60000}, Case{false, 60000}}) {
        SCOPED_TRACE(::testing::Message() << "one record " << k.oneRecord << ", timer " << k.requestTimeout);
        settings.requestTimeout = k.requestTimeout;
        start();
        auto c = session();
        ASSERT_TRUE(c);
        const std::vector<std::string> queries = {"select rows(10)", "select whoami()", "select keepalive()"};
        std::vector<Bytes> requests;
        for (const auto& q : queries) {
            requests.emplace_back(kRequestHeaderSize + q.size() + 1);
            encodeQuery(q, requests.back());
        }
        const int on = 1, off = 0;
        // Corked, the records leave as one segment when uncorked.
        ASSERT_EQ(setsockopt(c->fd(), IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
        if (k.oneRecord) {
            Bytes all;
            for (const auto& r : requests) all.insert(all.end(), r.begin(), r.end());
            ASSERT_TRUE(c->send(all));
        } else {
            for (const auto& r : requests) ASSERT_TRUE(c->send(r));
        }
        ASSERT_EQ(setsockopt(c->fd(), IPPROTO_TCP, TCP_CORK, &off, sizeof off), 0);
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < queries.size(); ++i) {
            auto head = c->recv(kReplyHeaderSize);  // the client gives up after 10 s
            ASSERT_TRUE(head) << "no answer to " << queries[i];
            const ReplyHeader header =
                decodeReplyHeader(std::span<const uint8_t, kReplyHeaderSize>(head->data(), kReplyHeaderSize));
            ASSERT_EQ(header.status, 0u) << queries[i];
            auto body = c->recv(header.length);
            ASSERT_TRUE(body);
            auto result = decodeResult(*body);
            ASSERT_TRUE(result);
            rows.push_back(result->rows.size());
        }
        EXPECT_EQ(rows, (std::vector<std::size_t>{10, 1, 0}));
        c.reset();
        ASSERT_EQ(cellbase_server_stop(), 0);
    }
}

TEST_F(RpcServerTest, MalformedRequestsCloseOnlyThatSession) {
    settings.maxRequestLength = 4096;
    start();
    auto good = session();
    ASSERT_TRUE(good);
    struct Case {
        const char* name;
        Bytes request;
        bool replyFirst;
    };
    const Case cases[] = {
        {"wrong type", {2, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}, false},
        {"oversized length", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, true},
        {"above the limit", {1, 0, 0, 0, 0, 0, 0x10, 0x01, 0, 0, 0, 0}, true},
        {"truncated header", {1, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bad = session();
        ASSERT_TRUE(bad);
        ASSERT_TRUE(bad->send(c.request));
        if (std::string(c.name) == "truncated header") {
            shutdown(bad->fd(), SHUT_WR);
        }
        if (c.replyFirst) {
            auto head = bad->recv(16);
            ASSERT_TRUE(head);
            EXPECT_EQ(getU32(&(*head)[8]), static_cast<uint32_t>(CB_ERR_NO_MEMORY));
            EXPECT_EQ(getU32(&(*head)[4]), 0u);
        }
        EXPECT_TRUE(bad->closed());
        auto reply = good->query("select rows(10)");
        ASSERT_TRUE(reply && reply->result);
        EXPECT_EQ(reply->result->rows.size(), 10u);
    }
}

TEST_F(RpcServerTest, SlotKeptForLoopback) {
    settings.localOnly = false;
    settings.maxSessionsPerUid = 0;
    start();
    const uint32_t other = inet_addr("127.0.0.2");
    std::vector<utils::UniqueFd> holders;
    for (int i = 0; i < kMaxSessions - 1; ++i) {
        holders.push_back(testing::tcpConnect(settings.port, other));
        ASSERT_TRUE(holders.back());
    }
    // The accept thread has taken each of them.
    ASSERT_TRUE(waitFor([&] { return tcpAcceptQueue(settings.port) == 0; }));
    for (auto& h : holders) EXPECT_FALSE(testing::closedByPeer(h.get(), 0));
    utils::UniqueFd refused = testing::tcpConnect(settings.port, other);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(testing::closedByPeer(refused.get(), 3000));
    auto local = session();  // 127.0.0.1 still gets the last slot
    ASSERT_TRUE(local);
    EXPECT_EQ(local->sessionId, static_cast<uint32_t>(kMaxSessions - 1));
    utils::UniqueFd full = testing::tcpConnect(settings.port);
    ASSERT_TRUE(full);
    EXPECT_TRUE(testing::closedByPeer(full.get(), 3000));

    // Once the local client holds a slot, a freed slot is open to anyone.
    // A failed handshake keeps its slot through the 2 s refusal pause, so
    // a connection is refused until then.
    holders.pop_back();
    EXPECT_TRUE(waitFor([&] {
        utils::UniqueFd again = testing::tcpConnect(settings.port, other);
        return again && !testing::closedByPeer(again.get(), 500);
    }));
}

TEST_F(RpcServerTest, SessionsPerUidCapped) {
    settings.maxSessionsPerUid = 2;
    start();
    auto a = session();
    auto b = session();
    ASSERT_TRUE(a && b);
    utils::UniqueFd third = testing::tcpConnect(settings.port);
    EXPECT_TRUE(testing::closedByPeer(third.get(), 3000));
    // Taken as soon as the server has seen the session end.
    a.reset();
    EXPECT_TRUE(waitFor([&] { return session() != nullptr; }));
}

// Four uids with 8 idle sessions each take every slot. Root, and a fifth
// uid, are still served: each time the uid holding most (of those tied, the
// one that came last) gives up its oldest idle session, and nobody else
// loses one.
TEST_F(RpcServerTest, AFullTableMakesRoomForRootAndForAUidWithFewerSessions) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other uids";
    start();
    const uid_t kUids[] = {40001, 40002, 40003, 40004};
    std::vector<std::unique_ptr<RpcTestClient>> held[std::size(kUids)];
    for (int round = 0; round < 8; ++round) {
        for (std::size_t u = 0; u < std::size(kUids); ++u) {
            held[u].push_back(sessionAs(kUids[u], settings.port));
            ASSERT_TRUE(held[u].back()) << "uid " << kUids[u] << " session " << round;
        }
    }
    // All four hold 8: the last uid's oldest session goes for root.
    auto root = session();
    ASSERT_TRUE(root);
    EXPECT_TRUE(held[3][0]->closed());
    // Now the first three hold 8 and the last 7: the third's oldest.
    auto fifth = sessionAs(40005, settings.port);
    ASSERT_TRUE(fifth);
    EXPECT_TRUE(held[2][0]->closed());
    held[3][0].reset();
    held[2][0].reset();
    for (std::size_t u = 0; u < std::size(kUids); ++u) {
        for (std::size_t i = 0; i < held[u].size(); ++i) {
            if (held[u][i]) {
                EXPECT_TRUE(held[u][i]->keepalive()) << "uid " << kUids[u] << " session " << i;
            }
        }
    }
    EXPECT_TRUE(root->keepalive());
    EXPECT_TRUE(fifth->keepalive());
}

// Real time, but every limit on the server's clock lasts 1000 times as long
// (the refusal pause 33 minutes, the stall limit 8 hours): no session ends
// by one of them while a test runs.
class SlowLimits final : public utils::Clock {
public:
    uint64_t nowMs() const override { return utils::steadyClock().nowMs(); }
    std::chrono::milliseconds realSpan(std::chrono::milliseconds span) const override { return span * 1000; }
};

// Four uids fill the table with sessions that never wait for their client:
// inside requests that never end (a byte at a time), or stalled in the
// handshake or the login. Root, again and again, and a uid holding none are
// still served, without waiting for any limit or refusal pause of the
// sessions ended for them: the uid holding most gives up one, whatever it
// is doing. Users' single idle sessions beside them are never the ones.
enum class GreedyState { inRequest, inHandshake, inLogin };
struct GreedyCase {
    const char* name;
    GreedyState state;
    int singles;  // users holding one idle session each
};

void PrintTo(const GreedyCase& c, std::ostream* os) { *os << c.name; }

class RpcServerFullTableTest : public RpcServerTest, public ::testing::WithParamInterface<GreedyCase> {
protected:
    SlowLimits slow;  // outlives the server, which TearDown stops
};

TEST_P(RpcServerFullTableTest, MakesRoomWhateverTheGreediestUidsSessionsDo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other uids";
    const GreedyCase& k = GetParam();
    settings.clock = &slow;
    settings.loginTimeout = 3'600'000;
    {
        std::lock_guard lock(logLinesMu);
        logLines.clear();
        logLineCallers.clear();
    }
    start();
    cellbase_set_log_hook(recordLogLine, CB_LOG_PROBLEM);
    std::vector<std::unique_ptr<RpcTestClient>> singles;
    for (int i = 0; i < k.singles; ++i) {
        singles.push_back(sessionAs(static_cast<uid_t>(40011 + i), settings.port));
        ASSERT_TRUE(singles.back());
    }
    std::vector<std::unique_ptr<RpcTestClient>> greedy;
    std::vector<utils::UniqueFd> silent;
    for (int n = 0; n < kMaxSessions - k.singles; ++n) {
        const uid_t uid = static_cast<uid_t>(40001 + n / 8);
        switch (k.state) {
            case GreedyState::inRequest:
                greedy.push_back(sessionAs(uid, settings.port));
                ASSERT_TRUE(greedy.back()) << n;
                break;
            case GreedyState::inHandshake:
                silent.push_back(connectAs(uid, settings.port));
                ASSERT_TRUE(silent.back()) << n;
                break;
            case GreedyState::inLogin: {
                auto c = std::make_unique<RpcTestClient>();
                ASSERT_TRUE(c->connect(settings.port, connectAs(uid, settings.port))) << n;
                ASSERT_TRUE(c->send({CB_CMD_LIST_MECHANISMS}));
                ASSERT_EQ(c->recv(2), (Bytes{1, 0}));
                greedy.push_back(std::move(c));
                break;
            }
        }
    }
    std::optional<testing::BusySessions> busy;
    if (k.state == GreedyState::inRequest) {
        std::vector<RpcTestClient*> sessions;
        for (auto& c : greedy) sessions.push_back(c.get());
        busy.emplace(std::move(sessions), 1s);
        ASSERT_TRUE(busy->start());
    }
    std::vector<std::unique_ptr<RpcTestClient>> newcomers;
    for (int i = 0; i < 4; ++i) {
        newcomers.push_back(session());
        ASSERT_TRUE(newcomers.back()) << "root's login " << i;
    }
    newcomers.push_back(sessionAs(40005, settings.port));
    ASSERT_TRUE(newcomers.back()) << "a uid holding none";
    // On behalf of the newcomer's uid: what one user's logins cause.
    EXPECT_EQ(callersOf("ended to make room for a client of uid 0"), std::vector<std::optional<int64_t>>(4, 0));
    EXPECT_EQ(callersOf("ended to make room for a client of uid 40005"), std::vector<std::optional<int64_t>>{40005});
    for (auto& c : singles) EXPECT_TRUE(c->keepalive()) << "a single idle session";
    for (auto& c : newcomers) EXPECT_TRUE(c->keepalive());
}

INSTANTIATE_TEST_SUITE_P(GreedySessions, RpcServerFullTableTest,
                         ::testing::Values(GreedyCase{"InsideRequests", GreedyState::inRequest, 0},
                                           GreedyCase{"InsideRequestsBesideThreeUsersSingleIdleSessions",
                                                      GreedyState::inRequest, 3},
                                           GreedyCase{"StalledInTheHandshake", GreedyState::inHandshake, 0},
                                           GreedyCase{"StalledInTheLogin", GreedyState::inLogin, 0}),
                         [](const ::testing::TestParamInfo<GreedyCase>& info) { return std::string(info.param.name); });

// The threads serving sessions now: a session's thread ends once its slot
// is free.
int sessionThreads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind("cellbase:s", 0) == 0) ++n;
    }
    return n;
}

// Attackers spread over as many uids as it takes to hold as many sessions
// as a user who came first, beside him in a full table; some of them were
// there before him and logged out and in. Every new uid's login ends one of
// theirs (or a newcomer's before it), never one of his.
struct TieCase {
    const char* name;
    int each;       // sessions of the user and of each attacker's uid
    int before;     // attacker uids there before the user, who log out and in after him
    int newcomers;  // uids that log in once the table is full
};

void PrintTo(const TieCase& c, std::ostream* os) { *os << c.name; }

class RpcServerTiesTest : public RpcServerTest, public ::testing::WithParamInterface<TieCase> {};

TEST_P(RpcServerTiesTest, TheUserWhoCameFirstKeepsHisSessions) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as other uids";
    const TieCase& k = GetParam();
    constexpr uid_t kUser = 41000, kFirstAttacker = 41001, kFirstNewcomer = 41100;
    start();
    const int attackers = kMaxSessions / k.each - 1;
    std::vector<std::unique_ptr<RpcTestClient>> theirs, his;
    auto logIn = [&](uid_t uid, std::vector<std::unique_ptr<RpcTestClient>>& into) {
        for (int i = 0; i < k.each; ++i) {
            into.push_back(sessionAs(uid, settings.port));
            if (!into.back()) return false;
        }
        return true;
    };
    for (int a = 0; a < k.before; ++a) ASSERT_TRUE(logIn(kFirstAttacker + a, theirs)) << "attacker " << a;
    ASSERT_TRUE(logIn(kUser, his));
    theirs.clear();
    ASSERT_TRUE(waitFor([&] { return sessionThreads() == k.each; })) << "the attackers' sessions end";
    for (int a = 0; a < attackers; ++a) ASSERT_TRUE(logIn(kFirstAttacker + a, theirs)) << "attacker " << a;
    ASSERT_EQ(sessionThreads(), kMaxSessions);
    for (int n = 0; n < k.newcomers; ++n) {
        theirs.push_back(sessionAs(kFirstNewcomer + n, settings.port));
        ASSERT_TRUE(theirs.back()) << "newcomer " << n;
    }
    // Each newcomer's slot was freed for it before its login was answered.
    const auto ended =
        std::count_if(theirs.begin(), theirs.end(), [](const auto& c) { return testing::closedByPeer(c->fd(), 0); });
    EXPECT_EQ(ended, k.newcomers);
    for (std::size_t i = 0; i < his.size(); ++i) EXPECT_TRUE(his[i]->keepalive()) << "his session " << i;
}

// With 2 sessions each, the 16th newcomer would find him holding most.
INSTANTIATE_TEST_SUITE_P(AttackersOverManyUids, RpcServerTiesTest,
                         ::testing::Values(TieCase{"SixteenUidsHoldingTwoEach", 2, 4, 8},
                                           TieCase{"ThirtyThreeUidsHoldingOneEach", 1, 8, 4}),
                         [](const ::testing::TestParamInfo<TieCase>& info) { return std::string(info.param.name); });

// The choice alone, over tables of sessions: (uid, arrival, the arrival
// that began its uid's unbroken hold, lag) each.
TEST(ChooseEvictionVictim, TheUidHoldingMostGivesUpTheSessionGoneSoonest) {
    constexpr uid_t kA = 1001, kB = 1002, kC = 1003, kCrowd = 2000;
    // `uids` uids from kCrowd on holding `each` idle sessions, which came one
    // after another from `arrival` on, each uid's since its first.
    auto crowd = [](std::vector<SlotView> slots, int uids, int each, uint64_t arrival) {
        for (int u = 0; u < uids; ++u) {
            const uint64_t since = arrival;
            for (int i = 0; i < each; ++i) slots.push_back({kCrowd + static_cast<uid_t>(u), arrival++, since, 0});
        }
        return slots;
    };
    struct Case {
        const char* name;
        std::vector<SlotView> slots;
        std::optional<uid_t> newcomer;
        int victim;
    };
    const Case cases[] = {
        {"a client without a uid ends nobody's", {{kA, 1, 1, 0}, {kA, 2, 1, 0}}, std::nullopt, -1},
        {"root's are never ended", {{0, 1, 1, 0}, {0, 2, 1, 0}}, 0, -1},
        {"the idle one of the greediest uid",
         {{kB, 1, 1, 0}, {kA, 2, 2, 2}, {kA, 3, 2, 1}, {kA, 4, 2, 0}, {kA, 5, 2, 0}},
         kC,
         3},
        {"a busy one rather than a user's only idle one", {{kB, 1, 1, 0}, {kA, 2, 2, 2}, {kA, 3, 2, 1}}, kC, 2},
        {"running a query only when nothing else is left", {{kA, 2, 2, 2}, {kA, 3, 2, 2}}, 0, 0},
        {"a uid holding no more than the newcomer keeps its",
         {{kA, 1, 1, 0}, {kA, 2, 1, 0}, {kB, 3, 3, 0}, {kB, 4, 3, 0}},
         kB,
         -1},
        {"root takes from the uid holding most", {{kB, 1, 1, 0}, {kA, 2, 2, 1}, {kA, 3, 2, 1}, {0, 4, 4, 0}}, 0, 1},
        {"of uids tied, the one there last", {{kB, 5, 5, 0}, {kA, 3, 3, 1}, {kB, 6, 5, 0}, {kA, 7, 3, 0}}, kC, 0},
        {"root too takes from the one there last", {{kA, 1, 1, 0}, {kB, 2, 2, 0}, {0, 3, 3, 0}}, 0, 1},
        {"an unknown uid is a holder like any",
         {{std::nullopt, 1, 1, 1}, {std::nullopt, 2, 1, 0}, {kA, 3, 3, 0}},
         kA,
         1},
        // Attackers who log in after a user, or log out and in, come after
        // him however many uids they spread over.
        {"sixteen uids holding two each: the user there first keeps both",
         crowd({{kA, 1, 1, 0}, {kA, 2, 1, 0}}, 15, 2, 3), kC, 30},
        {"thirty-three uids holding one each: the user's only one stays", crowd({{kA, 1, 1, 0}}, 31, 1, 2), kC, 31},
        {"one who has held sessions without a break since before him came first",
         {{kB, 1, 1, 0}, {kA, 40, 40, 0}, {kA, 41, 40, 0}, {kB, 50, 1, 0}},
         kC,
         1},
        {"the user keeps his place once his oldest session was ended", {{kA, 20, 1, 0}, {kB, 5, 5, 0}}, kC, 1},
        {"he holding most still gives one up", crowd({{kA, 1, 1, 0}, {kA, 2, 1, 0}}, 30, 1, 3), kC, 0},
        {"arrivals do not wrap", {{kA, 5, 5, 0}, {kB, 5 + (1ull << 32), 5 + (1ull << 32), 0}}, kC, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(chooseEvictionVictim(k.slots, k.newcomer), k.victim);
    }
}

// A session that stops in the middle of a request, even inside a TLS
// record, is ended once the stall limit has passed; one idle between
// requests is not, however long it waits.
TEST_F(RpcServerTest, ASessionStalledMidRequestIsEndedAfterTheStallLimit) {
    settings.stallTimeout = 300;
    start();
    auto idle = session();
    ASSERT_TRUE(idle);
    const std::string text = "select rows(10)";
    Bytes request(kRequestHeaderSize + text.size() + 1);
    encodeQuery(text, request);
    struct Case {
        const char* name;
        std::size_t sent;  // bytes of the request
        bool wholeRecord;  // or only part of the record that carries them
    };
    const Case cases[] = {
        {"part of the header", 5, true},
        {"the header and part of the text", kRequestHeaderSize + 3, true},
        {"part of a TLS record", request.size(), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto c = session();
        ASSERT_TRUE(c);
        const Bytes part(request.begin(), request.begin() + static_cast<std::ptrdiff_t>(k.sent));
        ASSERT_TRUE(k.wholeRecord ? c->send(part) : c->sendPartOfRecord(part, 10));
        const auto t0 = SteadyClock::now();
        EXPECT_TRUE(testing::closedByPeer(c->fd(), 10000));
        EXPECT_GE(SteadyClock::now() - t0, 250ms);
    }
    // Idle through all of them, longer than the limit.
    auto reply = idle->query(text);
    ASSERT_TRUE(reply && reply->result);
    EXPECT_EQ(reply->result->rows.size(), 10u);
}

TEST_F(RpcServerTest, EventsOnlyToRegisteredSessions) {
    start();
    auto a = earlierVersionSession("a");
    auto b = earlierVersionSession("b");
    ASSERT_TRUE(a && b);
    CellbaseSession* recordB = lastStarted.load();
    ASSERT_TRUE(a->registerEvents());
    const Bytes payload = {'u', 'p', 'd'};
    ASSERT_EQ(firstEvent(*a, payload), payload);

    // An event for b only: b never registered, a gets nothing.
    ASSERT_EQ(cellbase_server_send_event(payload.data(), payload.size(), recordB), 0);
    EXPECT_EQ(a->event(300), std::nullopt);

    Bytes big(508, 1);
    EXPECT_EQ(cellbase_server_send_event(big.data(), big.size(), nullptr), CB_ERR_NO_MEMORY);
    big.pop_back();
    ASSERT_EQ(cellbase_server_send_event(big.data(), big.size(), nullptr), 0);
    EXPECT_EQ(a->event(2000), big);

    if (geteuid() == 0) {
        // Another uid tries to take a's events to its own port: ignored.
        utils::UniqueFd thief = connectAs(kNobody, 0, SOCK_DGRAM);
        ASSERT_TRUE(thief);
        ASSERT_TRUE(RpcTestClient::sendRegistration(thief.get(), settings.port, a->sessionId));
        ASSERT_EQ(cellbase_server_send_event(payload.data(), payload.size(), nullptr), 0);
        EXPECT_EQ(a->event(2000), payload);
        pollfd p{thief.get(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 300), 0);
    }
    // A registration naming a free slot or slot 32 is ignored.
    utils::UniqueFd stray(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_TRUE(RpcTestClient::sendRegistration(stray.get(), settings.port, 32));
    ASSERT_TRUE(RpcTestClient::sendRegistration(stray.get(), settings.port, 20));
    EXPECT_EQ(cellbase_server_send_event(payload.data(), payload.size(), nullptr), 0);
    EXPECT_EQ(a->event(2000), payload);
}

// The dialogue up to the event port command, by hand: the answer the
// server gives to naming `port` (network order), after the credentials when
// `authenticated`, else instead of them.
std::optional<uint8_t> eventPortAnswer(RpcTestClient& c, uint16_t port, bool authenticated) {
    if (authenticated) {
        if (!c.send({CB_CMD_AUTHENTICATE, CB_MECH_PLAIN | CB_MECH_OPEN_SESSION}) || c.recv(1) != Bytes{1}) {
            return std::nullopt;
        }
        Bytes cred(4096);
        cred.resize(encodePlainCredentials(ownSessionName(), "", cred));
        if (!c.send(cred) || c.recv(1) != Bytes{1} || !c.recv(kLoginInfoSize)) return std::nullopt;
    }
    const Bytes command = {CB_CMD_EVENT_PORT, static_cast<uint8_t>(ntohs(port) >> 8),
                           static_cast<uint8_t>(ntohs(port))};
    if (!c.send(command)) return std::nullopt;
    const auto answer = c.recv(1);
    if (!answer) return std::nullopt;
    return (*answer)[0];
}

// A session's events go sealed to the port it named over its TLS session,
// and nothing sent over UDP moves them: not a registration from another
// socket of the same uid, nor one naming a free slot.
TEST_F(RpcServerTest, SealedEventsGoOnlyToThePortNamedOverTheSession) {
    start();
    auto a = session("a");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->eventPortTaken);
    const Bytes payload = {'u', 'p', 'd'};
    ASSERT_EQ(cellbase_server_send_event(payload.data(), payload.size(), nullptr), 0);
    EXPECT_EQ(a->event(2000), payload);

    utils::UniqueFd mover(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(mover.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(RpcTestClient::sendRegistration(mover.get(), settings.port, a->sessionId));
    // Taken by the server once it is empty again.
    ASSERT_TRUE(waitFor([&] { return udpReceiveQueue(settings.port) == 0; }));
    ASSERT_EQ(cellbase_server_send_event(payload.data(), payload.size(), nullptr), 0);
    EXPECT_EQ(a->event(2000), payload);
    pollfd p{mover.get(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 300), 0) << "the registration moved a sealed session's events";
}

// Each sealed session gets its own last kHeldEvents events over its
// session, whatever became of the datagrams; an earlier version's session
// gets nothing (its events were never sealed).
// A keepalive's answer, row by row: the number and the event's bytes.
using HeldRows = std::vector<std::pair<int64_t, Bytes>>;
HeldRows held(RpcTestClient& c, uint64_t from) {
    HeldRows rows;
    const auto reply = c.query("select held(" + std::to_string(from) + ")");
    if (!reply || !reply->result) return rows;
    const WireResult& r = *reply->result;
    EXPECT_EQ(r.columns.size(), 2u);
    if (r.columns.size() != 2) return rows;
    EXPECT_EQ(r.columns[0].type, kWireInt64);
    EXPECT_EQ(r.columns[1].type, kWireBinary);
    for (const WireRow& row : r.rows)
        rows.emplace_back(row.cells.at(0).number, Bytes(row.cells.at(1).bytes.begin(), row.cells.at(1).bytes.end()));
    return rows;
}

// Row 0's event: the lowest number from which nothing was dropped for room,
// 8 bytes big-endian.
Bytes keptFrom(uint64_t n) {
    Bytes b;
    for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(n >> shift));
    return b;
}

constexpr uint8_t kStatusKind = 0xFE;

TEST_F(RpcServerTest, HeldEventsAreTheSessionsOwnLastOnes) {
    settings.statusEventKind = kStatusKind;
    start();
    auto a = session("a");
    ASSERT_TRUE(a);
    auto earlier = earlierVersionSession("earlier");
    ASSERT_TRUE(earlier);
    EXPECT_EQ(held(*a, 0), (HeldRows{{0, keptFrom(0)}}));
    constexpr int kSent = kHeldEvents + 6;
    for (int i = 0; i < kSent; ++i) {
        const Bytes payload = {static_cast<uint8_t>(i), 'e', 'v'};
        ASSERT_EQ(cellbase_server_send_event(payload.data(), payload.size(), nullptr), 0);
    }
    const auto all = held(*a, 0);
    ASSERT_EQ(all.size(), kHeldEvents + 1);
    EXPECT_EQ(all[0], (std::pair<int64_t, Bytes>{kSent, keptFrom(kSent - kHeldEvents)}));
    for (std::size_t i = 1; i < all.size(); ++i) {
        const int64_t sequence = kSent - static_cast<int64_t>(kHeldEvents) + static_cast<int64_t>(i) - 1;
        EXPECT_EQ(all[i], (std::pair<int64_t, Bytes>{sequence, {static_cast<uint8_t>(sequence), 'e', 'v'}}));
    }
    const auto tail = held(*a, kSent - 2);
    ASSERT_EQ(tail.size(), 3u);
    EXPECT_EQ(tail[1].first, kSent - 2);
    EXPECT_EQ(held(*a, kSent + 5).size(), 1u);
    const auto reply = earlier->query("select held(0)");
    ASSERT_TRUE(reply && reply->result);
    EXPECT_TRUE(reply->result->rows.empty());
}

// Any user can make the status change thousands of times a second (a
// connect loop to a port that refuses at once): each status supersedes the
// one before, so what the server holds keeps every other event however many
// come, and the last status in its place among them.
TEST_F(RpcServerTest, HeldEventsKeepEveryNoteWhateverChurnOfStatuses) {
    settings.statusEventKind = kStatusKind;
    start();
    auto a = session("a");
    ASSERT_TRUE(a);
    const auto send = [](const Bytes& payload) {
        ASSERT_EQ(cellbase_server_send_event(payload.data(), payload.size(), nullptr), 0);
    };
    constexpr int kNotes = 40;
    constexpr int kStatusesEach = 100;
    HeldRows notes, statuses;
    int64_t sequence = 0;
    for (int n = 0; n < kNotes; ++n) {
        for (int s = 0; s < kStatusesEach; ++s) {
            const Bytes status = {kStatusKind, static_cast<uint8_t>(n), static_cast<uint8_t>(s)};
            send(status);
            statuses.emplace_back(sequence++, status);
        }
        const Bytes note = {0xFD, static_cast<uint8_t>(n), 'n'};
        send(note);
        notes.emplace_back(sequence++, note);
    }
    // Every note, and the last statuses in their places among them.
    const auto expected = [&](const HeldRows& notesHeld, uint64_t kept) {
        HeldRows rows = notesHeld;
        rows.insert(rows.end(), statuses.end() - kHeldStatuses, statuses.end());
        std::sort(rows.begin(), rows.end());
        rows.insert(rows.begin(), {sequence, keptFrom(kept)});
        return rows;
    };
    EXPECT_EQ(held(*a, 0), expected(notes, 0));
    // From a number on: what is held from it.
    EXPECT_EQ(held(*a, static_cast<uint64_t>(sequence - 2)),
              (HeldRows{{sequence, keptFrom(0)}, statuses.back(), notes.back()}));
    // Room runs out only for the others: the oldest ones go, never a status
    // for them.
    const int64_t lastOld = notes.back().first;
    for (int n = 0; n < static_cast<int>(kHeldEvents); ++n) {
        const Bytes note = {0xFD, static_cast<uint8_t>(n), 'm'};
        send(note);
        notes.emplace_back(sequence++, note);
    }
    EXPECT_EQ(held(*a, 0), expected(HeldRows(notes.end() - kHeldEvents, notes.end()), lastOld + 1));
}

// The client learns its session id as the last step of its login and may
// be told anything from then on: an event sent as the session starts is
// sent (and held) for it.
TEST_F(RpcServerTest, ASessionToldItsIdGetsTheEventsSentAsItStarts) {
    start();
    static const Bytes kPayload = {'f', 'i', 'r', 's', 't'};
    ASSERT_EQ(cellbase_set_session_hooks(
                  [](CellbaseSession* s) { cellbase_server_send_event(kPayload.data(), kPayload.size(), s); }, onEnd),
              0);
    RpcTestClient c;
    ASSERT_TRUE(c.connect(settings.port));
    ASSERT_TRUE(c.login(ownSessionName()));
    ASSERT_TRUE(c.eventPortTaken);
    EXPECT_EQ(c.event(5000), kPayload);
    EXPECT_EQ(held(c, 0), (HeldRows{{1, keptFrom(0)}, {0, kPayload}}));
}

// A program that ends without stopping the server (exit() after a failed
// step) must not hang in the server's destructor.
TEST_F(RpcServerTest, AServerStillRunningStopsAsItGoes) {
    auto server = std::make_unique<CellbaseServer>();
    ASSERT_EQ(server->start(settings), 0) << settings.errorText;
    RpcTestClient c;
    ASSERT_TRUE(c.connect(settings.port));
    ASSERT_TRUE(c.login(ownSessionName()));
    auto gone = std::async(std::launch::async, [&] { server.reset(); });
    EXPECT_EQ(gone.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(c.query("select keepalive()") == std::nullopt);
}

// The server takes a named port only after the login, and only where the
// socket that would receive the events is the session user's own.
TEST_F(RpcServerTest, AnEventPortIsTakenOnlyFromTheLoggedInUsersOwnSocket) {
    start();
    utils::UniqueFd own(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(own.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ASSERT_EQ(getsockname(own.get(), reinterpret_cast<sockaddr*>(&at), &len), 0);
    struct Case {
        const char* name;
        uint16_t port;
        bool authenticated;
        uint8_t answer;
    };
    std::vector<Case> cases = {
        {"before the login", at.sin_port, false, CB_REPLY_REFUSED},
        {"port 0", 0, true, CB_REPLY_REFUSED},
        {"a port nobody holds", htons(1), true, CB_REPLY_REFUSED},
        {"the user's own socket", at.sin_port, true, CB_REPLY_OK},
    };
    utils::UniqueFd theirs;
    if (geteuid() == 0) {
        theirs = connectAs(kNobody, 0, SOCK_DGRAM);
        ASSERT_TRUE(theirs);
        sockaddr_in other{};
        len = sizeof other;
        ASSERT_EQ(getsockname(theirs.get(), reinterpret_cast<sockaddr*>(&other), &len), 0);
        cases.push_back({"another user's socket", other.sin_port, true, CB_REPLY_REFUSED});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RpcTestClient client;
        ASSERT_TRUE(client.connect(settings.port));
        EXPECT_EQ(eventPortAnswer(client, c.port, c.authenticated), c.answer);
    }
}

// A UDP socket of `uid` bound to 127.0.0.1:`port` (network order); empty
// when a step fails.
utils::UniqueFd udpSocketAt(uid_t uid, uint16_t port) {
    utils::UniqueFd fd = platform::testing::udpSocketOf(uid, AF_INET);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = port;
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) return {};
    return fd;
}

// A client closes its event socket, and a socket of another user (or a new
// one of his own) takes its port: the server sends there no more, whether
// the port was named over the session or registered by a client of an
// earlier version, which may register its new socket. The session itself
// goes on.
TEST_F(RpcServerTest, AnEventPortGoesQuietOnceTheSocketThatNamedItIsGone) {
    start();
    {
        std::lock_guard lock(logLinesMu);
        logLines.clear();
    }
    cellbase_set_log_hook(recordLogLine, CB_LOG_INFO);
    struct Case {
        const char* name;
        bool sealed;
        uid_t nextHolder;
    };
    std::vector<Case> cases = {{"named, then a new socket of the user's own", true, geteuid()},
                               {"registered, then a new socket of the user's own", false, geteuid()}};
    if (geteuid() == 0) {
        cases.push_back({"named, then another user's socket", true, kNobody});
        cases.push_back({"registered, then another user's socket", false, kNobody});
    }
    const Bytes payload = {'u', 'p', 'd'};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = c.sealed ? session("a") : earlierVersionSession("a");
        ASSERT_TRUE(a);
        if (c.sealed) {
            ASSERT_TRUE(a->eventPortTaken);
            ASSERT_EQ(cellbase_server_send_event(payload.data(), payload.size(), nullptr), 0);
            ASSERT_EQ(a->event(2000), payload);
        } else {
            ASSERT_TRUE(a->registerEvents());
            ASSERT_EQ(firstEvent(*a, payload), payload);
        }
        const uint16_t port = a->eventAddress().sin_port;
        a->closeEventSocket();
        utils::UniqueFd next = udpSocketAt(c.nextHolder, port);
        ASSERT_TRUE(next);
        const int linesBefore = countLogLines("the socket it was taken for is gone");
        for (int i = 0; i < 3; ++i) ASSERT_EQ(cellbase_server_send_event(payload.data(), payload.size(), nullptr), 0);
        pollfd p{next.get(), POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 300), 0) << "an event went to the socket that took the port";
        EXPECT_EQ(countLogLines("the socket it was taken for is gone"), linesBefore + 1);
        ASSERT_TRUE(a->query("select keepalive()"));
        if (!c.sealed && c.nextHolder == geteuid()) {
            // The client of an earlier version registers its new socket, and
            // repeats it until an event comes: the accept thread may still be
            // asking the kernel about the sender when an event goes out.
            EXPECT_TRUE(waitFor([&] {
                if (!RpcTestClient::sendRegistration(next.get(), settings.port, a->sessionId)) return false;
                if (cellbase_server_send_event(payload.data(), payload.size(), nullptr) != 0) return false;
                return poll(&p, 1, 100) == 1;
            })) << "no event at the registered socket";
        }
    }
}

// A client of an earlier version gets the event set for such clients once,
// on its own, as soon as its registration counts, whether that comes after
// the session started or while it starts; no later registration brings it
// again. A client that named its port in the login never gets it, nor
// when the port was refused and it registered.
TEST_F(RpcServerTest, AClientOfAnEarlierVersionGetsItsEventOnceAndNoOtherClientDoes) {
    const Bytes note = {0xFD, 0, 5, 'q', 'u', 'i', 't', 0};
    settings.earlierClientEvent = note;
    start();
    auto sealed = session("sealed");
    ASSERT_TRUE(sealed && sealed->eventPortTaken);
    // Names a port nobody holds, is refused, and registers.
    RpcTestClient refused;
    ASSERT_TRUE(refused.connect(settings.port));
    ASSERT_EQ(eventPortAnswer(refused, htons(1), true), CB_REPLY_REFUSED);
    const Bytes description = [] {
        Bytes cmd{CB_CMD_CLIENT_DESCRIPTION};
        const auto desc = encodeDescription("refused");
        cmd.insert(cmd.end(), desc.begin(), desc.end());
        return cmd;
    }();
    ASSERT_TRUE(refused.send(description));
    ASSERT_EQ(refused.recv(1), Bytes{1});
    const auto refusedId = refused.recv(4);
    ASSERT_TRUE(refusedId);
    refused.sessionId = getU32(refusedId->data());
    ASSERT_TRUE(refused.query("select keepalive()"));
    ASSERT_TRUE(refused.registerEvents());

    for (const bool whileStarting : {false, true}) {
        SCOPED_TRACE(whileStarting ? "registered while the session starts" : "registered after it started");
        RpcTestClient earlier;
        ASSERT_TRUE(earlier.connect(settings.port));
        holdStart = whileStarting;
        ASSERT_TRUE(earlier.login(ownSessionName(), "earlier", CB_MECH_PLAIN | CB_MECH_OPEN_SESSION, false));
        ASSERT_TRUE(earlier.registerEvents());
        if (whileStarting) {
            ASSERT_TRUE(waitFor([&] { return udpReceiveQueue(settings.port) == 0; }));
            holdStart = false;
        }
        std::optional<Bytes> first;
        for (int i = 0; i < 300 && !first; ++i) {
            ASSERT_TRUE(earlier.keepalive());  // registers again until an event comes
            first = earlier.event(100);
        }
        EXPECT_EQ(first, note);
        // A registration from another socket of the client's.
        ASSERT_TRUE(earlier.registerEvents());
        const Bytes payload = {'u', 'p', 'd'};
        EXPECT_EQ(firstEvent(earlier, payload), payload);
        while (auto more = earlier.event(300)) EXPECT_EQ(*more, payload);
    }
    const Bytes last = {'l', 'a', 's', 't'};
    for (RpcTestClient* c : {&refused, sealed.get()}) {
        std::optional<Bytes> got;
        do {
            got = c == &refused ? firstEvent(*c, last) : c->event(2000);
            EXPECT_NE(got, note);
        } while (got && got != last);
        EXPECT_EQ(got, last);
    }
}

// Junk on the event port, more than its receive buffer holds, sent before
// a client registers: the registration still counts, so the client gets
// the next event.
TEST_F(RpcServerTest, ARegistrationAfterAFloodOfTheEventPortCounts) {
    start();
    auto a = earlierVersionSession("a");
    ASSERT_TRUE(a);
    utils::UniqueFd flood(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(settings.port);
    // As long as a registration, so that no room is left for one.
    const Bytes junk(encodeUdpRegistration(0).size(), 0x5A);
    for (int i = 0; i < 4000; ++i) {
        ASSERT_EQ(
            sendto(flood.get(), junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server)),
            static_cast<ssize_t>(junk.size()));
    }
    // The junk is gone from the socket before the registration comes (it
    // stayed there, filling it, until the next event went out).
    EXPECT_TRUE(waitFor([&] { return udpReceiveQueue(settings.port) == 0; }));
    ASSERT_TRUE(a->registerEvents());
    const Bytes payload = {'n', 'e', 'w'};
    EXPECT_EQ(firstEvent(*a, payload), payload);
}

// Sends `datagrams` over and over from `fd` to the server's port on
// 127.0.0.1 until destroyed, as fast as the socket takes them.
class Flood {
public:
    Flood(utils::UniqueFd fd, uint16_t port, std::vector<Bytes> datagrams)
        : fd_(std::move(fd)), datagrams_(std::move(datagrams)) {
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(port);
        if (connect(fd_.get(), reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) return;
        thread_ = std::jthread([this](std::stop_token stop) {
            std::vector<iovec> iov(datagrams_.size());
            std::vector<mmsghdr> msgs(datagrams_.size());
            for (std::size_t i = 0; i < datagrams_.size(); ++i) {
                iov[i] = {datagrams_[i].data(), datagrams_[i].size()};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            while (!stop.stop_requested()) {
                if (sendmmsg(fd_.get(), msgs.data(), static_cast<unsigned>(msgs.size()), 0) > 0) ++batches_;
            }
        });
    }
    // Whether it is sending, within 10 s.
    bool running() {
        for (int i = 0; i < 10000 && batches_ < 100; ++i) std::this_thread::sleep_for(1ms);
        return batches_ >= 100;
    }

private:
    utils::UniqueFd fd_;
    std::vector<Bytes> datagrams_;
    std::atomic<uint64_t> batches_{0};
    std::jthread thread_;  // last: stopped before the rest goes
};

// Junk from loopback floods the event port without pause while new clients
// log in and register. The server still takes their connections, and every
// client gets its push: the server reads the socket in bounded rounds, and
// a client whose registration the full socket dropped registers again with
// its keepalive until an event has come.
TEST_F(RpcServerTest, EveryNewClientGetsItsPushDuringAFlood) {
    constexpr int kClients = 5;
    start();
    // As long as a registration, naming no session.
    Flood flood(utils::UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), settings.port,
                std::vector<Bytes>(64, Bytes{0x5A, 0x5A, 0x5A, 0x5A}));
    ASSERT_TRUE(flood.running());

    std::vector<std::unique_ptr<RpcTestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(earlierVersionSession());
        ASSERT_TRUE(clients.back()) << "client " << i << " could not log in";
        ASSERT_TRUE(clients.back()->registerEvents());
    }
    // The service pushes now and then; each client keeps its session alive
    // once a second.
    const Bytes payload = {'s', 't', 'a', 't', 'u', 's'};
    const auto deadline = SteadyClock::now() + 60s;
    auto nextKeepalive = SteadyClock::now() + 1s;
    int got = 0;
    while (got < kClients && SteadyClock::now() < deadline) {
        ASSERT_EQ(cellbase_server_send_event(payload.data(), payload.size(), nullptr), 0);
        for (auto& c : clients) {
            if (c->eventSeen()) continue;
            if (c->event(20) == payload) ++got;
        }
        if (SteadyClock::now() >= nextKeepalive) {
            for (auto& c : clients) ASSERT_TRUE(c->keepalive());
            nextKeepalive = SteadyClock::now() + 1s;
        }
    }
    EXPECT_EQ(got, kClients);
}

// Answers the kernel's uid, except that the look-up of the flood's port is
// slow and names another uid, as for registrations that another user sends
// for our sessions while the kernel is busy.
class SlowForeignSender final : public platform::PeerUidLookup {
public:
    std::optional<uid_t> clientUid(const sockaddr_in& client, const sockaddr_in& server) override {
        return platform::systemPeerUidLookup().clientUid(client, server);
    }
    std::optional<uid_t> udpSenderUid(const sockaddr_in& sender, const sockaddr_in& server) override {
        if (ntohs(sender.sin_port) != floodPort) return platform::systemPeerUidLookup().udpSenderUid(sender, server);
        ++slowLookups;
        std::this_thread::sleep_for(10ms);
        return kNobody;
    }
    std::atomic<uint16_t> floodPort{0};
    std::atomic<int> slowLookups{0};
};

// Registrations naming every session, flooded from a socket whose uid the
// kernel is slow to name: a round of the event socket asks a bounded
// number of times, so events still go out at once and new clients are
// still taken.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTREL_UNDER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define VANTREL_UNDER_TSAN 1
#endif

TEST_F(RpcServerTest, SlowLookUpsOfAFloodHoldUpNeitherEventsNorLogins) {
#ifdef VANTREL_UNDER_TSAN
    // Paced by a never-ending flood against slowed look-ups: ThreadSanitizer
    // slows the server's rounds past what the test can wait for.
    GTEST_SKIP() << "timing of a flood; not under ThreadSanitizer";
#endif
    SlowForeignSender lookup;
    settings.peerUidLookup = &lookup;
    // The server asks `lookup` until it has stopped: stop it before the
    // test's locals go, also when an assertion ends the test early.
    struct StopFirst {
        ~StopFirst() { cellbase_server_stop(); }
    } stopFirst;
    start();
    auto first = earlierVersionSession();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->registerEvents());
    const Bytes payload = {'e', 'v'};
    for (int i = 0; i < 100 && !first->eventSeen(); ++i) {
        ASSERT_EQ(cellbase_server_send_event(payload.data(), payload.size(), nullptr), 0);
        first->event(50);
    }
    ASSERT_TRUE(first->eventSeen());

    std::vector<Bytes> registrations;
    for (uint32_t id = 0; id < 64; ++id) {
        const auto r = encodeUdpRegistration(id % kMaxSessions);
        registrations.emplace_back(r.begin(), r.end());
    }
    utils::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    // Known before the first datagram: one taken as an ordinary sender's
    // (it is root's, like the first session) would move that session's
    // events to the flood's port, and no look-up would follow.
    socklen_t anyLength = sizeof(any);
    ASSERT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr*>(&any), &anyLength), 0);
    lookup.floodPort = ntohs(any.sin_port);
    Flood flood(std::move(fd), settings.port, registrations);
    ASSERT_TRUE(flood.running());
    ASSERT_TRUE(waitFor([&] { return lookup.slowLookups >= 20; }));

    double slowestEvent = 0;
    double slowestLogin = 0;
    std::vector<std::unique_ptr<RpcTestClient>> later;
    for (int i = 0; i < 5; ++i) {
        auto t0 = SteadyClock::now();
        ASSERT_EQ(cellbase_server_send_event(payload.data(), payload.size(), nullptr), 0);
        slowestEvent = std::max(slowestEvent, std::chrono::duration<double>(SteadyClock::now() - t0).count());
        EXPECT_EQ(first->event(2000), payload);  // its registration stands
        t0 = SteadyClock::now();
        later.push_back(session());
        ASSERT_TRUE(later.back());
        slowestLogin = std::max(slowestLogin, std::chrono::duration<double>(SteadyClock::now() - t0).count());
    }
    // A round asks a few times (tens of ms here); unbounded, one round
    // asked once for each datagram of a flood that never ends, and neither
    // came back. The bounds leave room for a loaded machine's scheduling.
    EXPECT_LT(slowestEvent, 5.0);
    EXPECT_LT(slowestLogin, 5.0);
}

// A client registers as soon as it has its session id, which can be before
// the server's session thread has finished starting the session.
TEST_F(RpcServerTest, ARegistrationBeforeTheSessionHasStartedCounts) {
    start();
    holdStart = true;
    RpcTestClient c;
    ASSERT_TRUE(c.connect(settings.port));
    ASSERT_TRUE(c.login(ownSessionName(), "", CB_MECH_PLAIN | CB_MECH_OPEN_SESSION, false));
    ASSERT_TRUE(c.registerEvents());
    // The server has read it (its socket holds nothing) while the session
    // is still starting.
    ASSERT_TRUE(waitFor([&] { return udpReceiveQueue(settings.port) == 0; }));
    holdStart = false;
    ASSERT_TRUE(c.query("select keepalive()"));
    const Bytes payload = {'e', 'a', 'r', 'l', 'y'};
    EXPECT_EQ(firstEvent(c, payload), payload);
}

// What bind() gives an intruder running as `uid` that binds `address` (an
// IPv4 or IPv6 text) and `port` with the given options: 0 or its errno.
int intruderBind(uid_t uid, int type, const char* address, uint16_t port, bool reuseAddr, bool reusePort) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(250);
        sockaddr_storage addr{};
        socklen_t length = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
        if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            length = sizeof(*v4);
        } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            length = sizeof(*v6);
        } else {
            _exit(251);
        }
        const int fd = socket(addr.ss_family, type, 0);
        if (fd < 0) _exit(252);
        const int on = 1;
        if (reuseAddr) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        if (reusePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
        _exit(bind(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Nobody binds the server's TCP or UDP port beside it, whatever options it
// sets: otherwise it would receive the clients' registrations (or
// connections) and could push them forged events from the server's address.
TEST_F(RpcServerTest, NoSecondBindOfTheServersPorts) {
    start();
    std::vector<uid_t> intruders = {geteuid()};
    if (geteuid() == 0) intruders.push_back(kNobody);
    const char* const kAddresses[] = {"127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1"};
    struct Options {
        bool reuseAddr, reusePort;
    };
    const Options kOptions[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    for (uid_t uid : intruders) {
        for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
            for (const char* address : kAddresses) {
                for (const Options& o : kOptions) {
                    SCOPED_TRACE(std::string(type == SOCK_DGRAM ? "udp " : "tcp ") + address + " uid " +
                                 std::to_string(uid) + (o.reuseAddr ? " SO_REUSEADDR" : "") +
                                 (o.reusePort ? " SO_REUSEPORT" : ""));
                    EXPECT_EQ(intruderBind(uid, type, address, settings.port, o.reuseAddr, o.reusePort), EADDRINUSE);
                }
            }
        }
    }
    // The server still has its events to itself.
    auto c = session();
    ASSERT_TRUE(c && c->eventPortTaken);
    const Bytes payload = {'m', 'i', 'n', 'e'};
    ASSERT_EQ(cellbase_server_send_event(payload.data(), payload.size(), nullptr), 0);
    EXPECT_EQ(c->event(2000), payload);
}

// A server stopped while clients were connected closes their connections
// first, so they wait out TIME_WAIT on its port; started again at once, it
// still binds the port.
TEST_F(RpcServerTest, RestartsOnItsPortBesideClosedConnections) {
    start();
    const uint16_t port = settings.port;
    auto a = session();
    auto b = session();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(cellbase_server_stop(), 0);
    // Seen on the plain socket: a TLS read would answer the close with an
    // alert, and the server's end would reset instead of waiting.
    EXPECT_TRUE(testing::closedByPeer(a->fd(), 2000));
    EXPECT_TRUE(testing::closedByPeer(b->fd(), 2000));
    a.reset();
    b.reset();
    CellbaseServerSettings again = settings;
    again.port = port;
    ASSERT_EQ(cellbase_server_start(again), 0) << again.errorText << " errno " << again.errorCode;
    EXPECT_EQ(again.port, port);
    EXPECT_TRUE(session());
}

// An idle server sleeps: neither the accept thread nor a session waiting
// for its client's next request wakes while nothing comes (they did once a
// second). A stop still ends them at once.
TEST_F(RpcServerTest, IdleServerAndSessionsSleepUntilSomethingComes) {
    start();
    auto c = session();
    ASSERT_TRUE(c);
    const std::string sessionThread = "cellbase:s" + std::to_string(c->sessionId);
    auto sleeps = [&] { return std::pair{sleepsOfThreads("cellbase:accept"), sleepsOfThreads(sessionThread)}; };
    auto asleep = [&] { return threadsAsleep("cellbase:accept") && threadsAsleep(sessionThread); };
    // First see both threads settle after the login:
    // asleep, and no sleep counted meanwhile. An unchanged count alone does
    // not say so: on a busy machine a thread may not have run for a while.
    auto before = sleeps();
    for (int i = 0; i < 300; ++i) {  // 30 s: a deadline only a fault reaches
        std::this_thread::sleep_for(100ms);
        const bool settled = asleep();  // before the counts, which then hold its sleep
        const auto now = sleeps();
        if (settled && now == before) break;
        before = now;
    }
    ASSERT_TRUE(asleep()) << "the threads never went to sleep";
    ASSERT_GT(before.second, 0) << "no thread " << sessionThread;
    std::this_thread::sleep_for(2500ms);
    const auto after = sleeps();
    EXPECT_EQ(after.first - before.first, 0) << "the accept thread woke while nothing came";
    EXPECT_EQ(after.second - before.second, 0) << "the session woke while its client was silent";
    // Still serving: a query and a new client are answered at once.
    EXPECT_TRUE(c->query("select keepalive()"));
    EXPECT_TRUE(session());
    const auto t0 = SteadyClock::now();
    EXPECT_EQ(cellbase_server_stop(), 0);
    EXPECT_LT(SteadyClock::now() - t0, 2s);
    EXPECT_TRUE(c->closed());
}

// A request time-out is a deadline of the wait, not a poll: a silent client
// is dropped when it runs out, not a second later.
TEST_F(RpcServerTest, RequestTimeoutEndsTheWaitOnTime) {
    settings.requestTimeout = 300;
    start();
    auto c = session();
    ASSERT_TRUE(c);
    const auto t0 = SteadyClock::now();
    EXPECT_TRUE(testing::closedByPeer(c->fd(), 5000));
    const auto waited = SteadyClock::now() - t0;
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, 3s);
}

// Sockets handed over by the service manager are taken as they are: the
// server listens and sends its events on them, binds nothing itself, and
// closes them at its stop.
TEST_F(RpcServerTest, PassedSocketsCarryTheSessionsAndTheEvents) {
    utils::UniqueFd stream(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int on = 1;  // as systemd and the server's own listener set it
    setsockopt(stream.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(stream.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(stream.get(), 8), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(stream.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    utils::UniqueFd datagram(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(datagram.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const uint16_t port = ntohs(addr.sin_port);
    settings.port = 4;  // taken from the sockets
    settings.passedStream = stream.release();
    settings.passedDatagram = datagram.release();
    start();
    EXPECT_EQ(settings.port, port);
    EXPECT_EQ(settings.passedStream, -1);
    EXPECT_EQ(settings.passedDatagram, -1);
    auto c = session();
    ASSERT_TRUE(c && c->eventPortTaken);
    const Bytes payload = {'p', 'a', 's', 's'};
    ASSERT_EQ(cellbase_server_send_event(payload.data(), payload.size(), nullptr), 0);
    EXPECT_EQ(c->event(2000), payload);
    EXPECT_EQ(cellbase_server_stop(), 0);
    // Closed by the stop: the port is free for both kinds again (beside the
    // closed connection waiting in TIME_WAIT).
    EXPECT_EQ(intruderBind(geteuid(), SOCK_STREAM, "127.0.0.1", port, true, false), 0);
    EXPECT_EQ(intruderBind(geteuid(), SOCK_DGRAM, "127.0.0.1", port, false, false), 0);
}

// A port held by another process: the start is refused with the holder's
// process, pid and uid in the error text, for TCP and UDP alike.
TEST_F(RpcServerTest, ARefusedBindNamesTheHolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to look at another user's process";
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        SCOPED_TRACE(type == SOCK_STREAM ? "TCP" : "UDP");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            prctl(PR_SET_NAME, "porthog");
            uint16_t port = 0;
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof at;
            utils::UniqueFd fd;
            if (setgid(kNobody) == 0 && setuid(kNobody) == 0 && (fd.reset(socket(AF_INET, type, 0)), fd) &&
                bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
                (type == SOCK_DGRAM || listen(fd.get(), 1) == 0) &&
                getsockname(fd.get(), reinterpret_cast<sockaddr*>(&at), &length) == 0) {
                port = ntohs(at.sin_port);
            }
            if (write(ready[1], &port, sizeof port) != sizeof port) _exit(1);
            for (;;) ::pause();
        }
        close(ready[1]);
        uint16_t port = 0;
        ASSERT_EQ(read(ready[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
        close(ready[0]);
        settings.port = port;
        const int32_t code = cellbase_server_start(settings);
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        ASSERT_NE(port, 0);
        EXPECT_EQ(code, CB_ERR_NETWORK);
        EXPECT_EQ(settings.errorCode, EADDRINUSE);
        EXPECT_EQ(settings.errorText,
                  std::string(type == SOCK_STREAM ? "bind() failed" : "bind() failed for udp socket") +
                      ": 127.0.0.1:" + std::to_string(port) + (type == SOCK_STREAM ? " (TCP)" : " (UDP)") +
                      " is held by process " + std::to_string(holder) + " (porthog) of uid 65534");
        if (code == 0) cellbase_server_stop();
    }
}

TEST_F(RpcServerTest, StopWithClientStuckMidRequest) {
    start();
    auto stuck = session();
    auto idle = session();
    ASSERT_TRUE(stuck && idle);
    utils::UniqueFd handshaking = testing::tcpConnect(settings.port);  // never says hello
    Bytes partial = {1, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 's', 'e', 'l'};
    ASSERT_TRUE(stuck->send(partial));
    std::this_thread::sleep_for(200ms);
    const auto t0 = SteadyClock::now();
    EXPECT_EQ(cellbase_server_stop(), 0);
    EXPECT_LT(SteadyClock::now() - t0, 5s);
    EXPECT_EQ(endedCount.load(), 2);
    EXPECT_TRUE(stuck->closed());
    EXPECT_TRUE(testing::closedByPeer(handshaking.get(), 30000));
    EXPECT_EQ(cellbase_server_stop(), CB_ERR_SERVER_STOPPED);
}

TEST_F(RpcServerTest, StartTwiceAndHooksWhileOpen) {
    start();
    CellbaseServerSettings again = settings;
    EXPECT_EQ(cellbase_server_start(again), CB_ERR_SERVER_RUNNING);
    EXPECT_EQ(again.errorText, "DB server is already running");
    auto c = session();
    ASSERT_TRUE(c);
    EXPECT_EQ(cellbase_set_session_hooks(nullptr, nullptr), CB_ERR_HOOK);
    c.reset();
    EXPECT_EQ(cellbase_server_stop(), 0);
    EXPECT_EQ(cellbase_set_session_hooks(onStart, onEnd), 0);
}

TEST_F(RpcServerTest, LoginTimeout) {
    settings.loginTimeout = 1000;
    start();
    utils::UniqueFd silent = testing::tcpConnect(settings.port);
    EXPECT_TRUE(testing::closedByPeer(silent.get(), 5000));
    RpcTestClient slow;  // handshake done, no login
    ASSERT_TRUE(slow.connect(settings.port));
    const auto t0 = SteadyClock::now();
    EXPECT_TRUE(slow.closed());
    EXPECT_LT(SteadyClock::now() - t0, 5s);
}

struct stat statOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

TEST_F(RpcServerTest, CertificateFilesKeptOrRegenerated) {
    const std::string dir = tmp / "dbSSL";
    const std::string key = dir + "/key.pem";
    const std::string crt = dir + "/server.crt";
    auto runOnce = [&] {
        // A port of its own each time: another test's socket may take the
        // last one while the server is down.
        settings.port = 0;
        start();
        std::string fp = cellbase_server_fingerprint();
        EXPECT_EQ(fp.size(), 59u);
        auto c = session();
        EXPECT_TRUE(c);
        c.reset();
        EXPECT_EQ(cellbase_server_stop(), 0);
        return fp;
    };
    const std::string first = runOnce();
    EXPECT_EQ(statOf(dir).st_mode & 07777, 0700u);
    EXPECT_EQ(statOf(key).st_mode & 07777, 0600u);
    EXPECT_EQ(runOnce(), first);  // kept

    std::filesystem::remove(crt);  // a key without its certificate
    const std::string second = runOnce();
    EXPECT_NE(second, first);

    chmod(key.c_str(), 0644);  // a key others could read is never trusted
    const std::string third = runOnce();
    EXPECT_NE(third, second);
    EXPECT_EQ(statOf(key).st_mode & 07777, 0600u);

    chmod(dir.c_str(), 0755);
    const std::string fourth = runOnce();
    EXPECT_NE(fourth, third);
    EXPECT_EQ(statOf(dir).st_mode & 07777, 0700u);

    // A link in place of the key is replaced, not followed.
    const std::string outside = tmp / "outside";
    {
        FILE* f = fopen(outside.c_str(), "w");
        fputs("keep", f);
        fclose(f);
    }
    std::filesystem::remove(key);
    ASSERT_EQ(symlink(outside.c_str(), key.c_str()), 0);
    EXPECT_NE(runOnce(), fourth);
    EXPECT_TRUE(S_ISREG(statOf(key).st_mode));
    EXPECT_EQ(std::filesystem::file_size(outside), 4u);

    // A plain file named dbSSL becomes the folder.
    std::filesystem::remove_all(dir);
    {
        FILE* f = fopen(dir.c_str(), "w");
        fclose(f);
    }
    runOnce();
    EXPECT_TRUE(S_ISDIR(statOf(dir).st_mode));

    if (geteuid() == 0) {
        // A folder of another owner: refused.
        ASSERT_EQ(chown(dir.c_str(), kNobody, kNobody), 0);
        CellbaseServerSettings s = settings;
        EXPECT_EQ(cellbase_server_start(s), CB_ERR_SYSTEM);
        EXPECT_EQ(s.errorText, "Failed to check for certificate and private key files\n");
    }
}

// OpenSSL's own client: TLS 1.0 is refused, TLS 1.2 accepted.
TEST_F(RpcServerTest, OpensslClientVersions) {
    start();
    auto run = [&](const char* version) {
        const std::string cmd = "timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(settings.port) +
                                " " + version + " </dev/null >/dev/null 2>&1";
        return std::system(cmd.c_str());
    };
    EXPECT_NE(run("-tls1"), 0);
    EXPECT_EQ(run("-tls1_2"), 0);
}

}  // namespace
}  // namespace vantrel::cellbase

namespace vantrel::cellbase {
namespace {

int echoArgs(std::unique_ptr<cellbase_result>& out, int argc, const char* const* argv, CellbaseSession* session) {
    out = std::make_unique<cellbase_result>(0);
    out->addColumn("resultInt", CellbaseValueType::INT, 4);
    out->addColumn("resultString", CellbaseValueType::STRING, 64);
    for (int i = 0; i < argc; ++i) {
        out->addRow();
        out->putInt(static_cast<uint32_t>(i));
        out->putText(argv[i]);
    }
    out->addRow();
    out->putInt(static_cast<uint32_t>(session->peerUid));
    out->putText(session->userName);
    return CB_ERR_OK;
}

// Without a query executor of its own the server runs queries through the
// process database: registered functions answer "select name(args)".
TEST_F(RpcServerTest, RegisteredFunctionsThroughTheDatabase) {
    settings.queryExecutor = nullptr;
    start();  // makes the database when none exists
    ASSERT_NE(cellbase_database(), nullptr);
    ASSERT_TRUE(cellbase_create_function("echoArgs", echoArgs, 0));
    auto c = session();
    ASSERT_TRUE(c);
    auto reply = c->query("select echoArgs(\"a b\", 'c\\'d')");
    ASSERT_TRUE(reply && reply->result);
    ASSERT_EQ(reply->result->rows.size(), 3u);
    EXPECT_EQ(reply->result->rows[0].cells[1].text, "a b");
    EXPECT_EQ(reply->result->rows[1].cells[1].text, "c'd");
    EXPECT_EQ(reply->result->rows[2].cells[0].number, static_cast<int32_t>(geteuid()));
    EXPECT_EQ(reply->result->rows[2].cells[1].text, ownSessionName());
    reply = c->query("select noSuchFunction()");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.status, static_cast<uint32_t>(CB_ERR_FUNC_NOT_FOUND));
    for (const char* bad : {"select echoArgs(\"unterminated)", "select echoArgs(a) or 1=1"}) {
        SCOPED_TRACE(bad);
        reply = c->query(bad);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->header, (ReplyHeader{1, 0, CB_ERR_SQL_PARSE, 0}));
    }
    c.reset();
    EXPECT_EQ(cellbase_shutdown(), 0);
    EXPECT_EQ(cellbase_database(), nullptr);
}

}  // namespace
}  // namespace vantrel::cellbase
