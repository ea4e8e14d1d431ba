#pragma once

// Test helper: a test root for the helper `tvxadm` (its registry stand-in
// naming a persistent.cfg folder inside it) and the real program started
// directly on pipes, as root or as another user.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/tvxadm/admin_client.h"
#include "client/tvxadm/admin_protocol.h"
#include "client/tvxadm/admin_server.h"
#include "utils/clock.h"
#include "utils/testing/program_copy.h"
#include "utils/testing/program_path.h"
#include "utils/testing/temp_folder.h"

extern char** environ;

namespace vantrel::tvxadm::testing {

// The helper built beside the test program.
inline std::string helperProgram() { return utils::testing::fromThisProgram("tvxadm"); }

// The helper for a start as another user, who may not reach the build tree:
// one copy per test program in a folder open to all (see ProgramCopy).
inline const std::string& helperProgramForOtherUsers() {
    static const utils::testing::ProgramCopy copy(helperProgram());
    return copy.path();
}

inline void makePath(const std::string& folder, mode_t mode) {
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        ::mkdir(folder.substr(0, slash).c_str(), mode);
        if (slash == std::string::npos) return;
    }
}

inline bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

inline void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// A temporary root (0755, so that another user can look in when a test
// wants it) whose registry names root/etc/vantrel/vpnclient for
// persistent.cfg.
class HelperRoot {
public:
    HelperRoot() {
        ::chmod(folder_.path().c_str(), 0755);
        const std::string key = folder_.path() + "/etc/vantrel/registry/SOFTWARE/Vantrel/tvxgui";
        makePath(key, 0755);
        writeFile(key + "/persistentConfigDir", configDir(), 0644);
        makePath(configDir(), 0755);
    }
    const std::string& path() const { return folder_.path(); }
    std::string configDir() const { return folder_.path() + "/etc/vantrel/vpnclient"; }
    std::string persistentPath() const { return configDir() + "/persistent.cfg"; }

private:
    utils::testing::TempFolder folder_;
};

// The helper started directly with `args`, `root` as its test root and its
// clock 1000 times as fast (so its linger takes milliseconds). With
// `runAs`, its real, effective and saved ids become that user's, and it
// starts from its copy, in "/".
inline HelperProcess spawnHelper(const std::string& root, const std::vector<std::string>& args = {},
                                 std::optional<uid_t> runAs = std::nullopt, const std::string& callerUid = "") {
    HelperProcess process;
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return process;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind(std::string(kRootVariable) + "=", 0) != 0 &&
            entry.rfind(std::string(kCallerUidVariable) + "=", 0) != 0)
            env.push_back(entry);
    }
    env.push_back(std::string(kRootVariable) + "=" + root);
    env.push_back(std::string(utils::kTimeScaleVariable) + "=1000");
    if (!callerUid.empty()) env.push_back(std::string(kCallerUidVariable) + "=" + callerUid);
    std::vector<std::string> argv{runAs ? helperProgramForOtherUsers() : helperProgram()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (std::string& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        if (runAs &&
            (::chdir("/") != 0 || ::setresgid(*runAs, *runAs, *runAs) != 0 || ::setresuid(*runAs, *runAs, *runAs) != 0))
            ::_exit(120);
        ::execve(argp[0], argp.data(), envp.data());
        ::_exit(121);
    }
    ::close(in[0]);
    ::close(out[1]);
    process.pid = pid;
    process.toHelper = utils::UniqueFd(in[1]);
    process.fromHelper = utils::UniqueFd(out[0]);
    return process;
}

// Sends `bytes` and reads one answer; nullopt when none came.
inline std::optional<Answer> exchangeMessage(HelperProcess& p, std::span<const uint8_t> bytes) {
    if (!writeAll(p.toHelper.get(), bytes)) return std::nullopt;
    crypto::SecretBytes body;
    Answer answer;
    if (readMessage(p.fromHelper.get(), body) != ReadResult::kMessage || !decodeAnswer(body, answer))
        return std::nullopt;
    return answer;
}

inline std::optional<Answer> ask(HelperProcess& p, const Request& request) {
    return exchangeMessage(p, encodeRequest(request));
}

// Waits (bounded) for the helper's exit status; -1 when it did not end in
// time.
inline int waitExit(HelperProcess& p, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(p.pid, &status, WNOHANG) == p.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        if (std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Closes the helper's input and waits for its exit status as waitExit does.
inline int finish(HelperProcess& p, std::chrono::seconds limit = std::chrono::seconds(30)) {
    p.toHelper.reset();
    return waitExit(p, limit);
}

inline Request saveActiveRequest(const SaveActiveArgs& args) {
    Request r;
    r.method = Method::kSaveActive;
    r.args = args;
    return r;
}

inline Request plainRequest(Method method) {
    Request r;
    r.method = method;
    return r;
}

}  // namespace vantrel::tvxadm::testing
