/*
 * Tests SingleInstance over real local sockets. Each fixture points XDG_RUNTIME_DIR at a fresh
 * temporary folder, so the socket folder resolves to <temp>/vantrel. A ServerThread runs the
 * listening instance on its own event loop and records each delivered message under a mutex, while
 * the test thread plays the second start with blocking sendMessage calls or raw sockets. The cases
 * cover delivery and receipt, the length limit, idle peers, live and stale socket files, a folder
 * owned by another uid, a peer of another uid, and the tvxgui program itself.
 */
#include "client/vpnclient/single_instance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QThread>
#include <QtEndian>

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "client/vpnclient/testing/qt_app.h"
#include "client/vpnclient/testing/test_home.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::vpnclient {
namespace {

// A running instance on a thread of its own, so that this thread can act as
// the second start (sendMessage blocks).
class ServerThread {
public:
    explicit ServerThread(const QString& id) {
        // The thread's event loop must run before any blocking queued call below, or those calls
        // would wait forever.
        thread_.start();
        server_ = new SingleInstance(id);
        server_->moveToThread(&thread_);
        // DirectConnection runs the lambda on the server's thread inside the emit, before the
        // receipt byte is written, so a message is in messages_ by the time sendMessage returns
        // true.
        QObject::connect(
            server_, &SingleInstance::messageReceived, server_,
            [this](const QString& message) {
                std::lock_guard lock(mu_);
                messages_.push_back(message);
            },
            Qt::DirectConnection);
    }
    ~ServerThread() {
        // The instance lives on thread_, so it is deleted there; blocking waits for that before
        // the loop is told to quit.
        QMetaObject::invokeMethod(
            server_, [this] { delete server_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    bool initialize() {
        bool ok = false;
        // The call returns only after the lambda has run on the server's thread, so the captured
        // locals outlive it.
        QMetaObject::invokeMethod(
            server_, [&] { ok = server_->initialize(); }, Qt::BlockingQueuedConnection);
        return ok;
    }
    void setReadTimeout(int ms) {
        QMetaObject::invokeMethod(
            server_, [&] { server_->setReadTimeoutForTest(ms); }, Qt::BlockingQueuedConnection);
    }
    void setAllowedUid(uid_t uid) {
        QMetaObject::invokeMethod(
            server_, [&] { server_->setAllowedUidForTest(uid); }, Qt::BlockingQueuedConnection);
    }
    std::vector<QString> messages() {
        std::lock_guard lock(mu_);
        return messages_;
    }
    // Computed on the test thread; it resolves the same folder as the server through
    // XDG_RUNTIME_DIR.
    QString socketPath() const { return server_->socketPath(); }

private:
    QThread thread_;
    SingleInstance* server_ = nullptr;
    std::mutex mu_;  // guards messages_
    std::vector<QString> messages_;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // After testApp(), every SingleInstance in the test is sent to this temporary folder, made
        // 0700 like a user's runtime folder.
        testing::testApp();
        ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
        ::chmod(runtime_.path().c_str(), 0700);
    }
    utils::testing::TempFolder runtime_;
};

TEST_F(SingleInstanceTest, TheRunningInstanceGetsTheMessageAndConfirmsIt) {
    ServerThread server(QStringLiteral("probe"));
    SingleInstance second(QStringLiteral("probe"));
    // Before initialize nobody listens, so the connection fails and sendMessage returns false.
    EXPECT_FALSE(second.sendMessage(QStringLiteral("isRunning"), 5000)) << "nobody runs yet";
    ASSERT_TRUE(server.initialize());
    EXPECT_EQ(server.socketPath(), QString::fromStdString(runtime_.path()) + "/vantrel/probe.socket");
    struct stat st {};
    ASSERT_EQ(::stat((runtime_.path() + "/vantrel").c_str(), &st), 0);
    // safeFolder created the folder with mode 0700, and initialize chmods the socket to 0600.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(server.socketPath().toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "only the user may open the socket";

    EXPECT_TRUE(second.sendMessage(QStringLiteral("isRunning"), 5000));
    // 1024 'x' characters encode as exactly 1024 UTF-8 bytes, the largest accepted; the 1025-byte
    // one is refused by sendMessage before it connects, so only two messages reach the server.
    const QString longest(static_cast<qsizetype>(SingleInstance::kMaxMessageBytes), QLatin1Char('x'));
    EXPECT_TRUE(second.sendMessage(longest, 5000));
    EXPECT_FALSE(second.sendMessage(longest + "x", 5000)) << "one byte too many is not even sent";
    EXPECT_EQ(server.messages(), (std::vector<QString>{QStringLiteral("isRunning"), longest}));
}

TEST_F(SingleInstanceTest, AnOversizedMessageIsRefusedWithoutAnAnswer) {
    ServerThread server(QStringLiteral("probe"));
    ASSERT_TRUE(server.initialize());
    QLocalSocket socket;
    socket.connectToServer(server.socketPath());
    ASSERT_TRUE(socket.waitForConnected(5000));
    // Written by hand: a length of 1025 (big-endian) and that many bytes.
    QByteArray frame("\x00\x00\x04\x01", 4);
    // The header announces more than kMaxMessageBytes, so onReadyRead aborts as soon as the 4
    // header bytes are in, without waiting for the body.
    frame += QByteArray(1025, 'y');
    socket.write(frame);
    socket.waitForBytesWritten(5000);
    // Polls until the server's abort shows as a disconnect, for at most 10 s.
    QDeadlineTimer deadline(10000);
    while (socket.state() != QLocalSocket::UnconnectedState && !deadline.hasExpired()) socket.waitForReadyRead(100);
    EXPECT_EQ(socket.state(), QLocalSocket::UnconnectedState) << "the instance hung up";
    // The receipt byte is written only after a whole message has been delivered.
    EXPECT_EQ(socket.readAll(), QByteArray()) << "no receipt";
    EXPECT_TRUE(server.messages().empty());
}

TEST_F(SingleInstanceTest, APeerThatNeverFinishesIsDroppedAndOthersGetThrough) {
    ServerThread server(QStringLiteral("probe"));
    // 300 ms instead of 5000 keeps the wait for the idle peer's abort short.
    server.setReadTimeout(300);
    ASSERT_TRUE(server.initialize());
    QLocalSocket idle;
    idle.connectToServer(server.socketPath());
    ASSERT_TRUE(idle.waitForConnected(5000));
    // onReadyRead keeps returning early for this peer, so only its single-shot timer ends the
    // connection.
    idle.write(QByteArray("\x00\x00\x00\x09isRun", 9));  // 5 of the 9 bytes announced
    idle.waitForBytesWritten(5000);
    SingleInstance second(QStringLiteral("probe"));
    // Each connection has its own socket and readyRead handler, so this peer is served on the same
    // event loop while the idle one still waits.
    EXPECT_TRUE(second.sendMessage(QStringLiteral("isRunning"), 5000)) << "not held up by the idle peer";
    QDeadlineTimer deadline(10000);
    while (idle.state() != QLocalSocket::UnconnectedState && !deadline.hasExpired()) idle.waitForReadyRead(50);
    EXPECT_EQ(idle.state(), QLocalSocket::UnconnectedState) << "dropped after its time";
    // The idle peer's partial bytes never become a message.
    EXPECT_EQ(server.messages(), (std::vector<QString>{QStringLiteral("isRunning")}));
}

TEST_F(SingleInstanceTest, ALeftOverSocketFileIsTakenOver) {
    ServerThread first(QStringLiteral("probe"));
    ASSERT_TRUE(first.initialize());
    // A second listener on the same name while the first answers: refused.
    ServerThread rival(QStringLiteral("probe"));
    // rival's listen fails with AddressInUseError and its probe reaches first's server, so it
    // returns false and leaves the file alone.
    EXPECT_FALSE(rival.initialize());
    // A socket file nobody listens on any more (an instance that crashed).
    ServerThread other(QStringLiteral("stale"));
    const std::string stale = runtime_.path() + "/vantrel/stale.socket";
    {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The zeroed sockaddr_un keeps the last byte 0, so sun_path stays terminated.
        std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
        // bind creates the socket file; closing without listen leaves a path that refuses
        // connections.
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(s);  // the file stays, nobody listens
    }
    // other's listen fails with AddressInUseError, its probe cannot connect within 200 ms, so
    // removeServer deletes the file and the second listen succeeds.
    EXPECT_TRUE(other.initialize());
    SingleInstance second(QStringLiteral("stale"));
    EXPECT_TRUE(second.sendMessage(QStringLiteral("hello"), 5000));
}

TEST_F(SingleInstanceTest, AFolderOfSomeoneElseIsNotUsed) {
    const std::string folder = runtime_.path() + "/vantrel";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // The folder exists as a directory but is now owned by uid 65534, so safeFolder's owner check
    // fails.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(SingleInstance::runtimeFolder().isEmpty());
    ServerThread server(QStringLiteral("probe"));
    // initialize gets an empty socket path and returns false without making a socket.
    EXPECT_FALSE(server.initialize());
}

// In a child that becomes uid 65534: connects to `path` and sends "quit";
// exit 0 when the message was not taken (no connection or no receipt), 1
// when the instance confirmed it.
int sendAsNobody(const std::string& path) {
    // The child uses raw system calls only and leaves through _exit, so it never returns into
    // gtest or runs destructors of the copied test process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group is changed first, while the process still has the rights to do so; exit code 3
        // matches neither the 0 nor the 1 the caller's checks expect.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(0);
        // The frame sendMessage would build for "quit": length 4 big-endian, then the four bytes.
        const char frame[] = {0, 0, 0, 4, 'q', 'u', 'i', 't'};
        // A refused peer's write fails with EPIPE, not a signal.
        if (::send(s, frame, sizeof frame, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof frame)) ::_exit(0);
        // read returns 0 or -1 when the server aborts without a receipt, which gives exit 0.
        char ack = 0;
        ::_exit(::read(s, &ack, 1) == 1 ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 when the child did not end through exit, e.g. killed by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SingleInstanceTest, AnotherUserCannotTalkToTheInstance) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    ServerThread server(QStringLiteral("probe"));
    ASSERT_TRUE(server.initialize());
    const std::string path = server.socketPath().toStdString();
    // The connect fails: the 0700 folder, owned by the test's uid, denies the child access.
    EXPECT_EQ(sendAsNobody(path), 0) << "the folder keeps others out";

    // Even with the folder and the socket opened to everyone, the peer's uid
    // is checked before its message is read.
    ::chmod(runtime_.path().c_str(), 0755);
    ::chmod((runtime_.path() + "/vantrel").c_str(), 0777);
    ::chmod(path.c_str(), 0777);
    // Now connect succeeds, but peerIsUid sees uid 65534 rather than allowedUid_, so the server
    // aborts before reading and the child gets no receipt.
    EXPECT_EQ(sendAsNobody(path), 0);
    EXPECT_TRUE(server.messages().empty());

    // The same path for the allowed uid works, so the refusal above is the
    // uid check and not a broken socket.
    server.setAllowedUid(65534);
    // With 65534 allowed, the same child gets its receipt and exits 1; "quit" is the only message
    // because the refused attempt delivered nothing.
    EXPECT_EQ(sendAsNobody(path), 1);
    EXPECT_EQ(server.messages(), (std::vector<QString>{QStringLiteral("quit")}));
}

// The program itself: a second start hands over "isRunning" and ends with 0.
TEST(TvxguiProgramTest, ASecondStartDeliversAndEndsWithZero) {
    testing::testApp();
    testing::TestHome home;
    utils::testing::TempFolder runtime;
    ::chmod(runtime.path().c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    // The tvxgui binary is looked for in the test binary's own folder.
    const QString program = QCoreApplication::applicationDirPath() + "/tvxgui";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the GUI program start without a display.
    environment.insert("QT_QPA_PLATFORM", "offscreen");

    QProcess first;
    first.setProcessEnvironment(environment);
    first.start(program, {"/tray"});
    ASSERT_TRUE(first.waitForStarted(10000));
    // The program's socket id, so this probe reaches the tvxgui instance in the temporary runtime
    // folder.
    SingleInstance probe(QString::fromLatin1("tvxgui"));
    QDeadlineTimer deadline(30000);
    bool running = false;
    // Retries every 50 ms until the first start listens, giving up after 30 s or when the program
    // has ended; its stderr explains a failure.
    while (!running && !deadline.hasExpired() && first.state() == QProcess::Running) {
        running = probe.sendMessage(QStringLiteral("ping"), 1000);
        if (!running) QThread::msleep(50);
    }
    ASSERT_TRUE(running) << first.readAllStandardError().toStdString();

    // A plain start and another /tray start must each find the first instance, end with exit code
    // 0, and leave the first running.
    for (const QStringList& arguments : {QStringList{}, QStringList{"/tray"}}) {
        QProcess second;
        second.setProcessEnvironment(environment);
        second.start(program, arguments);
        ASSERT_TRUE(second.waitForFinished(30000));
        EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second.exitCode(), 0);
        EXPECT_EQ(first.state(), QProcess::Running) << "the first instance runs on";
    }

    // Once "quit" is confirmed, the first instance must end by itself with exit code 0.
    EXPECT_TRUE(probe.sendMessage(QStringLiteral("quit"), 5000));
    ASSERT_TRUE(first.waitForFinished(30000));
    EXPECT_EQ(first.exitCode(), 0);
}

}  // namespace
}  // namespace vantrel::vpnclient
