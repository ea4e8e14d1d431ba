/*
 * Runs the client against the real helper and against /bin/sh scripts standing in for pkexec or
 * the helper. CountingLauncher wraps CommandLauncher so a case can count how often a helper was
 * started. AdminClientTest points the helper at a temporary root through the environment and
 * collects the client's debug lines. The scripts cover pkexec's exit statuses, its stderr texts,
 * wrong API versions and a helper that ends between calls, each checked as one Outcome kind and
 * its English outcomeText. The tests expect euid 0: hasPersistentRights must be true and the
 * directly started helper must report itself elevated.
 */
#include "client/tvxadm/admin_client.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "client/tvxadm/admin_server.h"
#include "client/tvxadm/testing/helper_root.h"
#include "utils/clock.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::tvxadm {
namespace {

using testing::HelperRoot;
using testing::readFile;

// A launcher that starts `argv` and counts its starts.
class CountingLauncher final : public HelperLauncher {
public:
    // starts_ points into the fixture, so the count survives each client built by makeClient; the
    // launcher must not outlive the fixture.
    explicit CountingLauncher(std::vector<std::string> argv, int* starts) : inner_(std::move(argv)), starts_(starts) {}
    bool launch(HelperProcess& process, std::string& error) override {
        // Counted before launching, so every attempt counts, whether or not a process results.
        ++*starts_;
        return inner_.launch(process, error);
    }

private:
    CommandLauncher inner_;
    int* starts_;
};

// The real helper started directly (as root, no pkexec) on a test root.
class AdminClientTest : public ::testing::Test {
protected:
    AdminClientTest() {
        // Set before any client exists, because the helper inherits this process's environment
        // through CommandLauncher; the last argument 1 overwrites a value set by an earlier case.
        setenv(kRootVariable, root_.path().c_str(), 1);
        setenv(utils::kTimeScaleVariable, "1000", 1);
    }

    // Returns the non-copyable client by value, which works through C++17's guaranteed elision of
    // the returned prvalue; the debug lambda captures `this`, so the client must not outlive the
    // fixture.
    AdminHelperClient makeClient(std::vector<std::string> argv) {
        return AdminHelperClient(std::make_unique<CountingLauncher>(std::move(argv), &starts_),
                                 [this](const std::string& line) { debug_.push_back(line); });
    }

    HelperRoot root_;
    int starts_ = 0;
    std::vector<std::string> debug_;
};

TEST_F(AdminClientTest, StartsTheHelperOnceAndKeepsIt) {
    // The helper program is started directly, without pkexec, so no authentication is involved.
    AdminHelperClient client = makeClient({testing::helperProgram()});
    EXPECT_FALSE(client.hasObject());
    bool elevated = false;
    // The first need starts the helper and checks its version, then isElevated runs on it.
    ASSERT_TRUE(client.isElevated(elevated).ok());
    EXPECT_TRUE(elevated);
    SaveActiveArgs args;
    args.server = "vpn.example.com";
    args.port = 50000;
    args.username = "bob";
    args.password = "s3cret";
    bool saved = false;
    ASSERT_TRUE(client.saveActive(args, saved).ok());
    EXPECT_TRUE(saved);
    std::string xml;
    ASSERT_TRUE(readFile(root_.persistentPath(), xml));
    EXPECT_NE(xml.find("<port>50000</port>"), std::string::npos);
    EXPECT_NE(xml.find("<active>1</active>"), std::string::npos);
    // A refused argument is an answer, not a failure of the helper.
    args.port = 0;
    // Port 0 fails checkSaveActive's 1..65535 range; the helper answers 0, so the outcome is still
    // kOk with saved false.
    ASSERT_TRUE(client.saveActive(args, saved).ok());
    EXPECT_FALSE(saved);
    ASSERT_TRUE(client.saveInactive(saved).ok());
    EXPECT_TRUE(saved);
    ASSERT_TRUE(readFile(root_.persistentPath(), xml));
    EXPECT_NE(xml.find("<active>0</active>"), std::string::npos);
    EXPECT_EQ(client.apiVersion(), 1);
    // Five calls, one start: the helper is kept between calls.
    EXPECT_EQ(starts_, 1);
    // Only the first three lines are fixed: creation, then one kHelperUsedLine each for the next
    // two.
    ASSERT_GE(debug_.size(), 3u);
    EXPECT_EQ(debug_[0], kHelperCreatedLine);
    EXPECT_EQ(debug_[1], kHelperUsedLine);
    EXPECT_EQ(debug_[2], kHelperUsedLine);
    client.release();
    EXPECT_EQ(debug_.back(), kHelperDestroyedLine);
    EXPECT_FALSE(client.hasObject());
}

// pkexec's exit statuses before the helper ever answers.
TEST_F(AdminClientTest, EndsOfPkexecBecomeOutcomes) {
    struct Case {
        const char* name;
        std::string script;
        Outcome::Kind kind;
        std::string text;
    };
    // 126 and 127 with an empty stderr map to kCancelled and kNotAuthorised; any other status or a
    // signal becomes kStartFailed. `kill -9 $$` makes the shell kill itself, giving signal 9.
    const Case kCases[] = {
        {"dismissed", "exit 126", Outcome::kCancelled, ""},
        {"not authorised", "exit 127", Outcome::kNotAuthorised,
         "You are not authorised to change the persistent VPN connection of this computer."},
        {"other failure", "exit 1", Outcome::kStartFailed, "Cannot start tvxadm due to error: exit status 1"},
        {"killed", "kill -9 $$", Outcome::kStartFailed, "Cannot start tvxadm due to error: ended by signal 9"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        starts_ = 0;
        debug_.clear();
        AdminHelperClient client = makeClient({"/bin/sh", "-c", c.script});
        // Starts true so the check below shows the client resets the out argument when the call
        // fails.
        bool saved = true;
        const Outcome o = client.saveInactive(saved);
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_EQ(outcomeText(o), c.text);
        EXPECT_FALSE(saved);
        EXPECT_FALSE(client.hasObject());
        // Google Test streams the message only on failure, so front() is reached only when the
        // list is not empty.
        EXPECT_TRUE(debug_.empty()) << debug_.front();
        // The next need starts (and would prompt) again.
        client.object();
        // Two starts: the one that failed and the new one made by object().
        EXPECT_EQ(starts_, 2);
    }
}

// pkexec ends with 127 both when polkit refused and when it could ask
// nobody (no agent, no polkit); what it wrote on stderr (never translated)
// tells them apart and reaches the debug list.
TEST_F(AdminClientTest, ARefusalWithoutAnyoneAskedSaysThatNoAgentRuns) {
    struct Case {
        const char* name;
        const char* said;
        Outcome::Kind kind;
    };
    const Case kCases[] = {
        {"no agent", "Error executing command as another user: No authentication agent found.", Outcome::kNoAgent},
        // Polkit would ask (an active local session) but no agent runs and
        // pkexec has no terminal for its own.
        {"no agent, no terminal",
         "Error creating textual authentication agent: Error opening current controlling terminal for the process "
         "(`/dev/tty'): No such device or address",
         Outcome::kNoAgent},
        {"no polkit",
         "Error getting authority: Error initializing authority: Could not connect: No such file or "
         "directory",
         Outcome::kNoAgent},
        {"refused", "Error executing command as another user: Not authorized\n\nThis incident has been reported.",
         Outcome::kNotAuthorised},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        debug_.clear();
        // "sh" becomes $0 and c.said becomes $1, so the text reaches printf unaltered; it goes to
        // stderr, which the launcher keeps in HelperProcess::errors.
        AdminHelperClient client = makeClient({"/bin/sh", "-c", "printf '%s\\n' \"$1\" >&2; exit 127", "sh", c.said});
        const Outcome o = client.object();
        EXPECT_EQ(o.kind, c.kind);
        EXPECT_FALSE(client.hasObject());
        ASSERT_EQ(debug_.size(), 1u);
        // The newline printf appends does not show up in the line, but the line breaks inside the
        // "refused" text remain.
        EXPECT_EQ(debug_[0], std::string("tvxadm: ") + c.said);
    }
    EXPECT_EQ(outcomeText({Outcome::kNoAgent, {}}),
              "No authentication agent is running, so no administrator's password can be asked for. Log in to a "
              "desktop session that runs a polkit authentication agent and try again.");
}

TEST_F(AdminClientTest, AMissingProgramIsAStartFailureNotARefusal) {
    // argv[0] cannot be executed at all, so the outcome names the program and strerror's reason
    // instead of reading an exit status.
    AdminHelperClient client = makeClient({"/nonexistent/pkexec", "x"});
    const Outcome o = client.object();
    EXPECT_EQ(o.kind, Outcome::kStartFailed);
    EXPECT_EQ(outcomeText(o),
              "Cannot start tvxadm due to error: cannot run /nonexistent/pkexec: No such file or directory");
}

// A helper that answers getApiVersion with the version written by hand.
std::vector<std::string> versionHelper(const char* answerOctal) {
    // head -c 5 consumes exactly one request without arguments (4 length bytes plus the method
    // byte, as encodeRequest frames it). printf writes the answer bytes given, and cat keeps the
    // script running until the client closes its input.
    return {"/bin/sh", "-c", std::string("head -c 5 >/dev/null; printf '") + answerOctal + "'; cat >/dev/null"};
}

TEST_F(AdminClientTest, AnyVersionButOneIsRefusedAndReleased) {
    struct Case {
        const char* name;
        const char* answer;
        std::string detail;
    };
    // A decoded version other than 1 becomes the detail; an answer that decodeAnswer refuses gives
    // detail 0, the value for an unknown version.
    const Case kCases[] = {
        {"version 2", "\\000\\000\\000\\005\\004\\000\\000\\000\\002", "2"},
        {"not an answer", "\\000\\000\\000\\002\\004\\001", "0"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        debug_.clear();
        AdminHelperClient client = makeClient(versionHelper(c.answer));
        const Outcome o = client.object();
        EXPECT_EQ(o.kind, Outcome::kWrongVersion);
        EXPECT_EQ(outcomeText(o), "Incorrect version of the Vantrel VPN Client Admin Config API (" + c.detail +
                                      ").<br>Please reinstall Vantrel VPN Client to solve this problem.");
        EXPECT_FALSE(client.hasObject());
        ASSERT_FALSE(debug_.empty());
        // Created, then destroyed within the same object() call: a wrong version releases the
        // helper at once.
        EXPECT_EQ(debug_.front(), kHelperCreatedLine);
        EXPECT_EQ(debug_.back(), kHelperDestroyedLine);
    }
}

TEST_F(AdminClientTest, AHelperThatDiesFailsTheCallAndIsStartedAgain) {
    // Answers version 1, then ends at the next request.
    AdminHelperClient client =
        makeClient({"/bin/sh", "-c",
                    "head -c 5 >/dev/null; printf '\\000\\000\\000\\005\\004\\000\\000\\000\\001'; "
                    "head -c 5 >/dev/null; exit 0"});
    ASSERT_TRUE(client.object().ok());
    bool elevated = true;
    // The second head consumes the isElevated request and the script exits without answering, so
    // the client sees the output close and reports "the helper ended".
    const Outcome o = client.isElevated(elevated);
    EXPECT_EQ(o.kind, Outcome::kCallFailed);
    EXPECT_EQ(outcomeText(o), "Call of tvxadm failed due to error: the helper ended");
    EXPECT_FALSE(elevated);
    EXPECT_FALSE(client.hasObject());
    // A failed call released the helper, so this need starts a second one.
    client.object();
    EXPECT_EQ(starts_, 2);
}

TEST(AdminClientRights, OnlyAnEffectiveRootWritesItself) {
    EXPECT_TRUE(hasPersistentRights());
    const passwd* pw = getpwnam("nobody");
    // 65534 is used when the system has no "nobody" entry.
    const uid_t nobody = pw ? pw->pw_uid : 65534;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Real uid 0 but effective nobody: still no rights.
        if (setresuid(0, nobody, 0) != 0) _exit(3);
        // The child reports only through its exit status; _exit skips the atexit handlers and
        // buffered output it shares with the test process.
        _exit(hasPersistentRights() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// pkexec ends with the status of a refusal also when the helper it is to
// run is not there: that case is named as what it is.
TEST(AdminClientPaths, AMissingInstalledHelperIsNamedNotARefusal) {
    if (::access(kPkexecPath, X_OK) != 0) GTEST_SKIP() << "no pkexec";
    // Runs only where pkexec exists and the installed helper does not.
    if (::access(installedHelperPath().c_str(), F_OK) == 0) GTEST_SKIP() << "the helper is installed";
    AdminHelperClient client;  // pkexec and the installed helper
    const Outcome o = client.object();
    EXPECT_EQ(o.kind, Outcome::kStartFailed);
    // CommandLauncher looks for its `runs` program before starting anything, so the error is
    // ENOENT for the helper's path instead of pkexec's 127 refusal.
    EXPECT_EQ(outcomeText(o),
              "Cannot start tvxadm due to error: cannot run " + installedHelperPath() + ": No such file or directory");
    // A helper that is there but no program is named too.
    utils::testing::TempFolder folder;
    const std::string notAProgram = folder / "tvxadm";
    // The temporary stream is flushed and closed at the end of this statement; the file gets no
    // execute bit, which produces EACCES below.
    std::ofstream(notAProgram) << "#!/bin/sh\n";
    AdminHelperClient other(
        std::make_unique<CommandLauncher>(std::vector<std::string>{"/bin/sh", "-c", "exit 127"}, notAProgram));
    EXPECT_EQ(outcomeText(other.object()),
              "Cannot start tvxadm due to error: cannot run " + notAProgram + ": Permission denied");
}

TEST(AdminClientPaths, PkexecRunsTheInstalledHelper) {
    const std::vector<std::string> command = pkexecCommand();
    ASSERT_EQ(command.size(), 2u);
    EXPECT_EQ(command[0], "/usr/bin/pkexec");
    // Only the path's end is fixed, so the installation prefix may vary while the path stays
    // absolute.
    EXPECT_TRUE(command[1].ends_with("/vantrel/tvxadm")) << command[1];
    EXPECT_EQ(command[1].front(), '/');
}

}  // namespace
}  // namespace vantrel::tvxadm
