/*
 * Tests the tvxsvc shell at two levels. In process, serviceRun runs over a FakeTunnel with the
 * fixture's holder factory, its logs and run folder in temporary folders, and the tests read the
 * descriptor's flags, the counters kept by the factory and the log files. Out of process,
 * runProgram forks and execs the built program in a network namespace of its own, with
 * VANTREL_ROOT pointing at a fresh temporary root, then checks the exit status, the combined
 * output and what was left under that root. The install tests call installTvxsvc and
 * uninstallTvxsvc directly and, where it exists, systemd-analyze on the written units.
 */
#include "tvxsvc/service_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>
#include <vector>

#include "log/log_man.h"
#include "platform/event_log.h"
#include "platform/instance_lock.h"
#include "platform/service_host.h"
#include "platform/testing/commands.h"
#include "platform/testing/fake_service_host.h"
#include "platform/testing/recording_event_log.h"
#include "tvxsvc/testing/fake_tunnel.h"
#include "tvxsvc/vpn_fsm.h"
#include "utils/testing/program_copy.h"
#include "utils/testing/temp_folder.h"
#include "utils/testing/thread_sleeps.h"
#include "utils/unique_fd.h"
#include "vpncmgr/service_log.h"

namespace vantrel::tvxsvc {
namespace {

using testing::FakeTunnel;
using utils::testing::sleepsOfThread;
using utils::testing::threadAsleep;
using vpncmgr::closeLogs;
using vpncmgr::openLogs;
using namespace std::chrono_literals;

// Reads the whole file; a file that cannot be opened gives an empty string, because the failed
// stream's iterator equals the end iterator at once.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Counts the holders alive through a counter the fixture owns: construction adds one, destruction
// takes it away, so a count back at 0 after the stop shows the holder's destructor ran.
class Holder final : public EngineHolder {
public:
    explicit Holder(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
    ~Holder() override { --alive_; }

private:
    std::atomic<int>& alive_;
};

// The server thread over the fake tunnel, with the logs and the run folder
// in temporary folders.
class Shell : public ::testing::Test {
protected:
    // The logs go to the temporary folder with the trailing "/" that the log folder always has.
    // makeFsm builds each VpnFSM over tunnel_, so initResult and initError decide whether the
    // driver opens. makeHolder notes whether "running" was already set, counts the build, and
    // fails with holderWhy_ when holderFails_ is set.
    void SetUp() override {
        ASSERT_TRUE(openLogs(logs_.path() + "/", manager_));
        logsOpen_ = true;
        initServiceDescriptor(descriptor_, "/opt/vantrel/tvxsvc");
        context_.makeFsm = [this] { return std::make_unique<VpnFSM>(tunnel_); };
        context_.makeHolder = [this](VpnFSM&, const ServiceFolders&,
                                     std::string& why) -> std::unique_ptr<EngineHolder> {
            // Read inside the factory, so a test can check that "running" is not set until the
            // holder exists.
            runningWhenBuilt_ = descriptor_.running.load();
            ++built_;
            if (holderFails_) {
                why = holderWhy_;
                return nullptr;
            }
            return std::make_unique<Holder>(alive_);
        };
    }
    // Skips closeLogs when readLog has already closed them.
    void TearDown() override {
        if (logsOpen_) closeLogs(manager_);
    }
    // Closes the logs before reading, so nothing more is written during the read, and marks them
    // closed so TearDown does not close them a second time. After one readLog the other files are
    // read with readFile directly.
    std::string readLog(const char* name) {
        closeLogs(manager_);
        logsOpen_ = false;
        return readFile(logs_.path() + "/" + name);
    }

    utils::testing::TempFolder logs_;
    utils::testing::TempFolder run_;
    log::LogMan manager_{""};
    bool logsOpen_ = false;
    FakeTunnel tunnel_;
    platform::ServiceDescriptor descriptor_;
    // The conflict and instance locks become lock files in this test's own run folder.
    platform::InstanceLocks locks_{run_.path()};
    // Members are built in the order they are declared, so descriptor_ and locks_ already exist
    // when context_ binds its references to them. The folders are the machine's (empty root); the
    // factories are filled in by SetUp and startCause starts empty.
    ShellContext context_{descriptor_, locks_, serviceFolders(""), {}, {}, {}};
    bool holderFails_ = false;
    std::string holderWhy_;
    // Atomic because the server thread changes them while the test thread reads them.
    std::atomic<int> built_{0};
    std::atomic<int> alive_{0};
    // -1 until the factory first runs; then 0 or 1, the value of "running" at that moment.
    int runningWhenBuilt_ = -1;
};

// Each case holds one conflicting lock and runs serviceRun on the test thread, where it returns at
// once with the start error. Both lines must reach error.log, no holder may be built, and
// debug.log must have no "started." line, so the conflict checks come before the start is logged.
TEST_F(Shell, ConflictingProductsStopTheStartBeforeAnythingRuns) {
    struct Case {
        const char* lock;
        const char* errorText;
        const char* logLine;
    };
    const Case cases[] = {
        {"Global\\GmChkEvent", "Cannot run concurrently with Vantrel Gatemark Firewall.",
         "main: Vantrel VPN Client Service 6.6.0 build 5729 failed to start because Vantrel Gatemark Firewall is "
         "running."},
        {"PXF_VpnClient_hiddenWnd", "Cannot run concurrently with another Vantrel VPN Client.",
         "main: Vantrel VPN Client Service 6.6.0 build 5729 failed to start because another instance of Vantrel VPN "
         "Client is running."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lock);
        // Held only until the end of this iteration, so the second case sees its own lock and not
        // the first.
        platform::InstanceLock held = locks_.acquire(c.lock);
        ASSERT_TRUE(held);
        // Reset because the case before it left the flag at 1.
        descriptor_.errorFlag = 0;
        serviceRun(context_);
        EXPECT_EQ(descriptor_.errorFlag, 1);
        EXPECT_STREQ(descriptor_.errorText, c.errorText);
        EXPECT_EQ(descriptor_.running, 0);
    }
    EXPECT_EQ(built_, 0);
    const std::string error = readLog("error.log");
    for (const Case& c : cases) EXPECT_NE(error.find(c.logLine), std::string::npos) << error;
    // The logs are already closed by readLog, so debug.log is read directly.
    EXPECT_EQ(readFile(logs_.path() + "/debug.log").find("started."), std::string::npos);
}

TEST_F(Shell, DriverFailureIsReportedBetweenStartedAndStopped) {
    tunnel_.initResult = 1;
    tunnel_.initError = 25;
    serviceRun(context_);
    EXPECT_EQ(descriptor_.errorFlag, 1);
    EXPECT_EQ(descriptor_.running, 0);
    EXPECT_STREQ(descriptor_.errorText, "Failed to initialize vpn driver.");
    EXPECT_EQ(built_, 0);
    const std::string debug = readLog("debug.log");
    const auto started = debug.find("Vantrel VPN Client Service 6.6.0 build 5729 started.");
    const auto stopped = debug.find("Vantrel VPN Client Service 6.6.0 build 5729 stopped.");
    ASSERT_NE(started, std::string::npos);
    ASSERT_NE(stopped, std::string::npos);
    EXPECT_LT(started, stopped);
    EXPECT_NE(readFile(logs_.path() + "/error.log").find("VpnFSM: Failed to initialize VPN driver (25)."),
              std::string::npos);
}

// The fixed start error says nothing of what to do; the cause beside it does.
TEST_F(Shell, DriverFailureNamesItsCause) {
    // Pairs of driver status and the cause serviceRun must leave in startCause. The last pair
    // shows the general text, which names the driver call and the error log. The fixed errorText
    // is the same in every case.
    const std::pair<int, const char*> cases[] = {
        {25,
         "no VPN adapter (a network device with the alias \"Vantrel Virtual Network Adapter\"): \"systemctl "
         "restart vantrel-adapter@vvnet0\" makes it where the package is installed, \"scripts/adapter create\" in "
         "a source tree."},
        {12, "the VPN adapter is in use by another program; /var/log/vantrel/error.log names it."},
        {10, "the kernel's TUN/TAP driver (/dev/net/tun) cannot be used; /var/log/vantrel/error.log says why."},
        {16, "Unable to open VPN driver: Driver call failed. More in /var/log/vantrel/error.log."},
    };
    for (const auto& [status, cause] : cases) {
        SCOPED_TRACE(status);
        tunnel_.initResult = 1;
        tunnel_.initError = status;
        descriptor_.errorFlag = 0;
        // Cleared so each case checks only what its own run set.
        context_.startCause.clear();
        serviceRun(context_);
        EXPECT_STREQ(descriptor_.errorText, "Failed to initialize vpn driver.");
        EXPECT_EQ(context_.startCause, cause);
    }
}

// serviceRun runs on a thread of its own and waits there for the stop. The loop polls for
// "running" up to 3000 × 10 ms, that is 30 s. runningWhenBuilt_ being 0 shows the flag was set
// only after the holder was built. Setting stopFlag ends the wait, and after join the holder is
// gone.
TEST_F(Shell, RunningOnlyOnceTheHolderExistsAndItGoesAtTheStop) {
    std::thread server([&] { serviceRun(context_); });
    for (int i = 0; i < 3000 && !descriptor_.running; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(descriptor_.running, 1);
    EXPECT_EQ(runningWhenBuilt_, 0);
    EXPECT_EQ(alive_, 1);
    descriptor_.stopFlag = 1;
    server.join();
    EXPECT_EQ(alive_, 0);
    EXPECT_EQ(descriptor_.errorFlag, 0);
}

// While the holder lives, the server thread sleeps until the stop request
// and wakes for it alone.
TEST_F(Shell, HolderWaitsForTheStopWithoutWaking) {
    // Taken with gettid inside the thread, so threadAsleep and sleepsOfThread look at the server
    // thread's own kernel task, not the process.
    std::atomic<pid_t> tid{0};
    std::thread server([&] {
        tid = gettid();
        serviceRun(context_);
    });
    for (int i = 0; i < 3000 && !descriptor_.running; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(descriptor_.running, 1);
    // "Running" comes just before the wait: first see the thread asleep in
    // it. An unchanged count alone does not say so: on a busy machine the
    // thread may not have run since it set the flag.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!threadAsleep(tid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(threadAsleep(tid)) << "the server thread never went to sleep";
    // The number of times the thread has gone to sleep so far. Any rise over the next 1.2 s means
    // it woke and slept again, as a polling loop would, with no stop requested.
    const long before = sleepsOfThread(tid);
    std::this_thread::sleep_for(1200ms);
    EXPECT_LE(sleepsOfThread(tid) - before, 0) << "the server thread woke while nothing happened";
    descriptor_.stopFlag = 1;
    server.join();
    EXPECT_EQ(alive_, 0);
}

// The wrapper in service mode over the shell: a holder that cannot be built
// never shows "running" and stops the service with its error.
platform::ServiceDescriptor* gDescriptor = nullptr;
// runCallback is a plain function taking a void pointer, so the context reaches serviceRun through
// this global.
ShellContext* gContext = nullptr;
void runShell(void*) { serviceRun(*gContext); }

// The fake host with a start pending is service mode. The holder factory fails, so runService must
// return 1, the host must never be told the service is running, and the last event log entry must
// begin with the fixed start error.
TEST_F(Shell, FailedHolderEndsTheServiceWithItsError) {
    holderFails_ = true;
    platform::testing::FakeServiceHost host;
    host.setStartPending(true);
    platform::testing::RecordingEventLog events;
    gDescriptor = &descriptor_;
    gContext = &context_;
    descriptor_.runCallback = runShell;
    const int status = platform::runService(descriptor_, 0, platform::ServicePlatform{host, events, locks_});
    EXPECT_EQ(status, 1);
    for (const platform::ServiceStatus& s : host.statuses()) EXPECT_NE(s.state, platform::kServiceRunning);
    ASSERT_FALSE(events.events().empty());
    // rfind from position 0 tests only whether the text begins with that sentence.
    EXPECT_EQ(events.events().back().text.rfind("Failed to start VPN Client Service.", 0), 0u);
    EXPECT_EQ(descriptor_.running, 0);
}

// In application mode the status lines say why after the fixed start
// error: who holds the control port, not only the error log.
TEST_F(Shell, ApplicationModeShowsWhyTheHolderFailed) {
    // The host without a start pending is application mode. Its last two status lines must be the
    // fixed start error and then the holder's reason, which serviceRun has also left in
    // startCause.
    holderFails_ = true;
    holderWhy_ =
        "the control channel cannot be opened: 127.0.0.1:43434 (TCP) is held by process 42 (porthog) of uid 1001.";
    platform::testing::FakeServiceHost host;
    platform::testing::RecordingEventLog events;
    gDescriptor = &descriptor_;
    gContext = &context_;
    descriptor_.runCallback = runShell;
    const int status = platform::runService(descriptor_, 0, platform::ServicePlatform{host, events, locks_});
    EXPECT_EQ(status, 1);
    const std::vector<std::string> lines = host.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Failed to start VPN Client Service.");
    EXPECT_EQ(lines.back(), holderWhy_);
    EXPECT_EQ(context_.startCause, holderWhy_);
}

// 300 characters go in and 127 come out with a terminator, so the cut is at the last place that
// still leaves room for the terminator.
TEST(ShellText, StartErrorIsCutAndTerminated) {
    platform::ServiceDescriptor d;
    const std::string longText(300, 'x');
    setStartError(d, longText.c_str());
    EXPECT_EQ(std::string(d.errorText), std::string(127, 'x'));
}

// With a root, every folder is that root plus the machine's path. Only logs ends in "/".
TEST(ShellFolders, TestRootMovesEveryFolder) {
    const ServiceFolders f = serviceFolders("/tmp/r");
    EXPECT_EQ(f.logs, "/tmp/r/var/log/vantrel/");
    EXPECT_EQ(f.state, "/tmp/r/var/lib/vantrel");
    EXPECT_EQ(f.run, "/tmp/r/run/vantrel");
    EXPECT_EQ(f.units, "/tmp/r/etc/systemd/system");
    EXPECT_EQ(f.registry, "/tmp/r/etc/vantrel/registry");
}

// LOGS_DIRECTORY is a list separated by ":"; only its first entry is used, with "/" added. The
// variable is unset again so later tests see the machine's default.
TEST(ShellFolders, LogFolderIsUnderTheRootAndNeverBesideTheProgram) {
    unsetenv("LOGS_DIRECTORY");
    EXPECT_EQ(serviceLogFolder("/tmp/r"), "/tmp/r/var/log/vantrel/");
    EXPECT_EQ(serviceLogFolder(), "/var/log/vantrel/");
    setenv("LOGS_DIRECTORY", "/run/x/logs:/other", 1);
    EXPECT_EQ(serviceLogFolder("/tmp/r"), "/run/x/logs/") << "systemd's first folder wins";
    unsetenv("LOGS_DIRECTORY");
}

// --- the program itself -------------------------------------------------------

struct ProgramRun {
    // Also -1 when the program ended by a signal rather than by exit, or could not be started.
    int status = -1;     // -1: still running at the deadline (then killed)
    std::string output;  // standard output and error
};

// The program for a start as another user, who may not reach the build tree.
const std::string& programForOtherUsers() {
    // Copied once, on the first call, and shared by every later run as another user; the static
    // keeps the copy alive until the test program ends.
    static const utils::testing::ProgramCopy copy(TVXSVC_PROGRAM);
    return copy.path();
}

// Runs the program in a network namespace of its own (no adapter there)
// with every folder under `root`, as `uid` (then from its copy, in "/"),
// with `environment` added; waits at most `seconds`.
ProgramRun runProgram(const std::string& root, const std::vector<std::string>& args, int seconds, uid_t uid = 0,
                      const std::vector<std::string>& environment = {}) {
    // The control port is 20000 plus 0 to 19999, so runs of the program are unlikely to meet on
    // one port.
    std::random_device random;
    // The whole environment of the child: execve passes only these, so nothing from the test's own
    // environment reaches the program.
    std::vector<std::string> env{"VANTREL_ROOT=" + root,
                                 "VANTREL_CONTROL_PORT=" + std::to_string(20000 + random() % 20000),
                                 "PATH=/usr/bin:/bin"};
    env.insert(env.end(), environment.begin(), environment.end());
    // unshare --net starts the program in an empty network namespace, where no VPN adapter can
    // exist.
    std::vector<std::string> argv{"/usr/bin/unshare", "--net", uid == 0 ? TVXSVC_PROGRAM : programForOtherUsers()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramRun run;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        // Standard output and standard error share one pipe, so run.output keeps both in the order
        // they were written. The descriptors made by dup2 lose the pipe's close-on-exec flag and
        // survive the exec.
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        if (uid != 0) {
            // Drops "/usr/bin/unshare" and "--net", because only root may make a network
            // namespace; the copy is then started directly.
            argv.erase(argv.begin(), argv.begin() + 2);  // no namespace without root
            // The group is dropped before the user, because once the user id is no longer root the
            // process can no longer change its group ids. Status 126 marks a failed drop and 127 a
            // failed exec.
            if (chdir("/") != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(126);
        }
        std::vector<char*> a, e;
        for (std::string& arg : argv) a.push_back(arg.data());
        for (std::string& var : env) e.push_back(var.data());
        a.push_back(nullptr);
        e.push_back(nullptr);
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    // The parent's copy of the write end must go, or read would never see end of file after the
    // child exits.
    close(out[1]);
    const utils::UniqueFd reader(out[0]);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool open = true;
    // Polls in steps of 100 ms until end of file or a read error (n 0 or less) or the deadline.
    // Each chunk read is appended to the output.
    while (open && std::chrono::steady_clock::now() < end) {
        pollfd p{reader.get(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[1024];
        const ssize_t n = read(reader.get(), buf, sizeof buf);
        if (n > 0) run.output.append(buf, static_cast<std::size_t>(n));
        open = n > 0;
    }
    int status = 0;
    // Still open at the deadline: the child is killed and the status stays -1.
    if (open) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (!open && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Runs `argv` (no shell) to its end and collects what it prints.
ProgramRun runCommand(const std::vector<std::string>& argv) {
    // platform::testing::run gives the exit status and the collected text; only the type differs.
    const platform::testing::Output out = platform::testing::run(argv);
    return ProgramRun{out.status, out.text};
}

// Only the whole command line "--install" or "--uninstall" is a switch;
// nothing else may start the service.
TEST(ShellProgram, CommandLinesThatAreNoSwitchNeverStartTheService) {
    // Each case runs the program with a fresh root. Only the bare "--help" and "--version"
    // succeed; extra words, other spellings and an empty word give status 2 and the usage. The
    // last case shows a control character in the argument is printed as "?". In every case the
    // root must stay empty: no log, lock or unit was made.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* output;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: tvxsvc [--install | --uninstall | --help | --version]\n"},
        {{"--version"}, 0, "Vantrel VPN Client Service 6.6.0 build 5729\n"},
        {{"--install", "extra"}, 2, "tvxsvc: unexpected command line \"--install extra\"\nUsage: tvxsvc"},
        {{"--Install"}, 2, "Usage: tvxsvc"},
        {{"install"}, 2, "Usage: tvxsvc"},
        {{""}, 2, "Usage: tvxsvc"},
        {{"--help", "--version"}, 2, "Usage: tvxsvc"},
        {{"--bad\x1b[2J"}, 2, "unexpected command line \"--bad?[2J\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        utils::testing::TempFolder root;
        const ProgramRun run = runProgram(root.path(), c.args, 20);
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_TRUE(contains(run.output, c.output)) << run.output;
        // Nothing started: no logs, no lock, no unit.
        EXPECT_TRUE(std::filesystem::is_empty(root.path())) << run.output;
    }
}

TEST(ShellProgram, WithoutRootItSaysSoAndTouchesNothing) {
    utils::testing::TempFolder root;
    // World-writable, so the program's root check is the only thing that keeps a non-root run from
    // writing here.
    ASSERT_EQ(chmod(root.path().c_str(), 0777), 0);  // nothing keeps it from writing but the check
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--install"}}) {
        SCOPED_TRACE(args.empty() ? "start" : args.front());
        // A plain start and "--install" as a non-root uid must both end with status 1 and the
        // "needs root" message, before any conflict check and before anything is written under the
        // root.
        const ProgramRun run = runProgram(root.path(), args, 20, 65534);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_TRUE(contains(run.output, "needs root")) << run.output;
        EXPECT_FALSE(contains(run.output, "Cannot run concurrently")) << run.output;
        EXPECT_TRUE(std::filesystem::is_empty(root.path())) << run.output;
    }
}

// A start that fails (here: no adapter) ends the program at once with
// status 1, and the journal (stderr) and error.log name the real cause.
TEST(ShellProgram, FailedStartEndsAtOnceAndSaysWhy) {
    // Run once in application mode and once in service mode. In both, the missing adapter must end
    // the program with status 1 and print the start error with its cause on the next line, and
    // error.log must hold the start error. Neither may report a failed creation of the service
    // thread.
    for (const bool serviceMode : {false, true}) {
        SCOPED_TRACE(serviceMode ? "service mode" : "application mode");
        utils::testing::TempFolder root;
        std::vector<std::string> environment;
        utils::UniqueFd notify;
        if (serviceMode) {
            // The service manager's socket that tells the program it runs as the unit.
            notify.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string path = root.path() + "/notify";
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            ASSERT_EQ(bind(notify.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            environment.push_back("NOTIFY_SOCKET=" + path);
        }
        const ProgramRun run = runProgram(root.path(), {}, 60, 0, environment);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_TRUE(contains(run.output,
                             "Vantrel VPN Client Service failed to start: Failed to initialize vpn driver.\n"
                             "no VPN adapter (a network device with the alias \"Vantrel Virtual Network "
                             "Adapter\"): \"systemctl restart vantrel-adapter@vvnet0\" makes it"))
            << run.output;
        EXPECT_TRUE(contains(run.output, "\"scripts/adapter create\" in a source tree.\n")) << run.output;
        EXPECT_FALSE(contains(run.output, "creating of service thread failed")) << run.output;
        const std::string error = readFile(root.path() + "/var/log/vantrel/error.log");
        EXPECT_TRUE(contains(error,
                             "main: Vantrel VPN Client Service 6.6.0 build 5729 failed to start: Failed to "
                             "initialize vpn driver."))
            << error;
        EXPECT_FALSE(contains(error, "creating of service thread failed")) << error;
    }
}

TEST(ShellProgram, RefusalNamesTheHeldLockAndItsHolder) {
    utils::testing::TempFolder root;
    // The test process itself holds the program's instance lock in the run folder under the root.
    const platform::InstanceLocks locks(root.path() + "/run/vantrel");
    const platform::InstanceLock held = locks.acquire("VPNChkEvent");
    ASSERT_TRUE(held);
    const ProgramRun run = runProgram(root.path(), {}, 30);
    // Another instance holding the lock gives status 2. Both the output and error.log must name
    // the lock file and this test's process id as its holder.
    EXPECT_EQ(run.status, 2) << run.output;
    const std::string holder =
        "lock file " + root.path() + "/run/vantrel/VPNChkEvent.lock is held by process " + std::to_string(getpid());
    EXPECT_TRUE(contains(run.output, "Cannot run concurrently with another Vantrel VPN Client.\n")) << run.output;
    EXPECT_TRUE(contains(run.output, holder)) << run.output;
    EXPECT_TRUE(contains(readFile(root.path() + "/var/log/vantrel/error.log"), holder));
}

// The usage names every unit file that --install writes.
TEST(ShellProgram, HelpNamesEveryUnitInstallWrites) {
    // After "--install", every regular file in the unit folder must appear in the usage. The
    // ".wants" link folders are not regular files and are skipped, which leaves the three units.
    utils::testing::TempFolder root;
    ASSERT_EQ(runProgram(root.path(), {"--install"}, 20).status, 0);
    const std::string help = runProgram(root.path(), {"--help"}, 20).output;
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(root.path() + "/etc/systemd/system")) {
        if (entry.is_regular_file()) written.push_back(entry.path().filename());
    }
    EXPECT_EQ(written.size(), 3u);
    for (const std::string& unit : written) EXPECT_TRUE(contains(help, unit)) << unit << " in\n" << help;
}

// A second "--install" must fail with status 1 and say how to install again. After an
// "--uninstall", a second "--uninstall" must fail and name the unit that is missing.
TEST(ShellProgram, InstallingTwiceSaysItIsInstalledAndWhatToDo) {
    utils::testing::TempFolder root;
    const std::string unit = root.path() + "/etc/systemd/system/tvxsvc.service";
    EXPECT_EQ(runProgram(root.path(), {"--install"}, 20).status, 0);
    ProgramRun again = runProgram(root.path(), {"--install"}, 20);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.output, "Vantrel VPN Client Service: the service is already installed (" + unit +
                                "); run \"tvxsvc --uninstall\" first to install it again.\n");
    EXPECT_EQ(runProgram(root.path(), {"--uninstall"}, 20).status, 0);
    again = runProgram(root.path(), {"--uninstall"}, 20);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.output, "Vantrel VPN Client Service: the service is not installed (there is no " + unit + ").\n");
}

// With the package installed, the switches leave its unit and its links
// alone and say so: nothing is disabled behind the administrator's back.
TEST(ShellProgram, SwitchesLeaveThePackagesUnitAlone) {
    // Sets up a package install: the unit text under lib/systemd/system, identical to what
    // "--install" would write, and the enabling links in the etc folders pointing at it.
    utils::testing::TempFolder root;
    const std::string packaged = root.path() + "/lib/systemd/system/tvxsvc.service";
    const std::string link = root.path() + "/etc/systemd/system/multi-user.target.wants/tvxsvc.service";
    const std::string socketLink = root.path() + "/etc/systemd/system/sockets.target.wants/tvxsvc.socket";
    std::filesystem::create_directories(root.path() + "/lib/systemd/system");
    std::filesystem::create_directories(root.path() + "/etc/systemd/system/multi-user.target.wants");
    std::filesystem::create_directories(root.path() + "/etc/systemd/system/sockets.target.wants");
    std::ofstream(packaged) << platform::SystemdUnits::unitText(tvxsvcServiceUnit("/usr/sbin/tvxsvc"));
    std::filesystem::create_symlink("/lib/systemd/system/tvxsvc.service", link);
    std::filesystem::create_symlink("/lib/systemd/system/tvxsvc.socket", socketLink);
    // The links must still point into the package folder, and no unit may appear in the
    // "--install" folder.
    const auto unchanged = [&] {
        EXPECT_EQ(std::filesystem::read_symlink(link), "/lib/systemd/system/tvxsvc.service");
        EXPECT_EQ(std::filesystem::read_symlink(socketLink), "/lib/systemd/system/tvxsvc.socket");
        EXPECT_FALSE(std::filesystem::exists(root.path() + "/etc/systemd/system/tvxsvc.service"));
    };

    // "--uninstall" must refuse the package's unit, and "--install" must refuse to write a unit
    // that would hide it. Each says nothing was changed and leaves the links alone.
    ProgramRun run = runProgram(root.path(), {"--uninstall"}, 20);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output,
              "Vantrel VPN Client Service: the service was installed by its package (" + packaged +
                  "), not by \"tvxsvc --install\"; remove the package to remove it. Nothing was changed.\n");
    unchanged();
    run = runProgram(root.path(), {"--install"}, 20);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, "Vantrel VPN Client Service: the service is installed by its package (" + packaged +
                              "); \"tvxsvc --install\" would hide that unit. Nothing was changed.\n");
    unchanged();

    // An administrator's mask of the unit is not "--install"'s either.
    std::filesystem::remove(packaged);
    // A link to /dev/null in the unit folder is systemd's mask, which "--uninstall" must leave as
    // it is.
    const std::string mask = root.path() + "/etc/systemd/system/tvxsvc.service";
    std::filesystem::create_symlink("/dev/null", mask);
    run = runProgram(root.path(), {"--uninstall"}, 20);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output,
              "Vantrel VPN Client Service: " + mask + " was not written by \"tvxsvc --install\"; it is left alone.\n");
    EXPECT_EQ(std::filesystem::read_symlink(mask), "/dev/null");
}

TEST(ShellInstall, UnitIsSandboxedRestartsAfterFailuresAndGoesAgain) {
    utils::testing::TempFolder root;
    const std::string units = root.path() + "/units";
    ASSERT_TRUE(installTvxsvc("/opt/vantrel/tvxsvc", units));
    const std::string text = readFile(units + "/tvxsvc.service");
    std::vector<std::string> lines;
    // Only text ending in a newline becomes a line; a last line without one would be dropped and
    // fail the checks below.
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(text.substr(at, end - at));
    }
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    for (const char* line :
         {"Description=Vantrel VPN Client Service", "ExecStart=\"/opt/vantrel/tvxsvc\"", "Type=notify",
          // Restarted 15 s after each failed exit; no start limit, which would
          // count an administrator's restarts too.
          "Restart=on-failure", "RestartSec=15", "StartLimitIntervalSec=0",
          // Its server is reached over the network.
          "Wants=network-online.target", "LogsDirectory=vantrel", "StateDirectory=vantrel", "RuntimeDirectory=vantrel",
          "RuntimeDirectoryMode=0700",
          // What a VPN service needs and nothing more.
          "NoNewPrivileges=yes", "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW",
          "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK AF_PACKET", "DevicePolicy=closed",
          "DeviceAllow=/dev/net/tun rw", "ProtectSystem=strict", "ReadWritePaths=-/run/resolvconf", "ProtectHome=yes",
          "PrivateTmp=yes", "PrivateMounts=yes", "UMask=0027", "ProtectKernelTunables=yes", "ProtectKernelModules=yes",
          "ProtectKernelLogs=yes", "ProtectControlGroups=yes", "ProtectClock=yes", "ProtectHostname=yes",
          "ProtectProc=invisible", "RestrictNamespaces=yes", "RestrictRealtime=yes", "RestrictSUIDSGID=yes",
          "LockPersonality=yes", "MemoryDenyWriteExecute=yes", "SystemCallArchitectures=native",
          "SystemCallFilter=@system-service", "SystemCallErrorNumber=EPERM", "WantedBy=multi-user.target",
          // The control port is held by its socket unit.
          "Requires=tvxsvc.socket", "After=network-online.target tvxsvc.socket", "Sockets=tvxsvc.socket",
          "Also=tvxsvc.socket"}) {
        EXPECT_TRUE(has(line)) << line << "\n" << text;
    }
    // Each setting once: a later line would override an earlier one.
    std::vector<std::string> keys;
    // The key of every line with "=". DeviceAllow= is left out, since systemd adds up its lines
    // instead of letting a later one override.
    for (const std::string& line : lines) {
        if (line.find('=') != std::string::npos && !line.starts_with("DeviceAllow="))
            keys.push_back(line.substr(0, line.find('=')));
    }
    // After sorting, adjacent_find finds any key written twice.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << text;
    struct stat st {};
    // lstat checks the links themselves; their targets need not resolve inside the temporary
    // folder.
    EXPECT_EQ(lstat((units + "/multi-user.target.wants/tvxsvc.service").c_str(), &st), 0);
    EXPECT_EQ(lstat((units + "/sockets.target.wants/tvxsvc.socket").c_str(), &st), 0);
    // The socket file is the install mark, a newline, then the socket text of the same unit
    // description.
    EXPECT_EQ(readFile(units + "/tvxsvc.socket"),
              platform::SystemdUnits::installMark("tvxsvc") + "\n" +
                  platform::SystemdUnits::socketText(*tvxsvcServiceUnit("/opt/vantrel/tvxsvc").socket));
    // A second install over the same folder fails with EEXIST.
    EXPECT_FALSE(installTvxsvc("/opt/vantrel/tvxsvc", units));
    EXPECT_EQ(errno, EEXIST);
    // Uninstall removes all three units. A second uninstall then finds nothing and fails.
    ASSERT_TRUE(uninstallTvxsvc(units));
    EXPECT_NE(lstat((units + "/tvxsvc.service").c_str(), &st), 0);
    EXPECT_NE(lstat((units + "/tvxsvc.socket").c_str(), &st), 0);
    EXPECT_NE(lstat((units + "/tvxsvc-port.service").c_str(), &st), 0);
    EXPECT_FALSE(uninstallTvxsvc(units));
}

// systemd's own reading of the unit: no warning, and an exposure of 2.5 at
// most (9.6 without the sandbox).
TEST(ShellInstall, SystemdAcceptsTheUnitAndRatesItsSandbox) {
    // Skipped where systemd-analyze is not available.
    if (access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "no systemd-analyze";
    utils::testing::TempFolder root;
    const std::string units = root.path() + "/units";
    // Installed over the built program, so the path in ExecStart exists when "verify" checks the
    // unit.
    ASSERT_TRUE(installTvxsvc(TVXSVC_PROGRAM, units));
    const std::string unit = units + "/tvxsvc.service";
    // verify must pass and print nothing, since any warning it prints fails the test.
    const ProgramRun verify = runCommand(
        {"/usr/bin/systemd-analyze", "verify", units + "/tvxsvc.socket", unit, units + "/tvxsvc-port.service"});
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_EQ(verify.output, "");
    // --offline=yes rates the unit file without asking a running service manager; status 0 means
    // the exposure stayed within --threshold.
    const ProgramRun security =
        runCommand({"/usr/bin/systemd-analyze", "security", "--offline=yes", "--threshold=25", unit});
    EXPECT_EQ(security.status, 0) << security.output;
    EXPECT_TRUE(contains(security.output, "Overall exposure level for tvxsvc.service: 2.5")) << security.output;
}

}  // namespace
}  // namespace vantrel::tvxsvc
