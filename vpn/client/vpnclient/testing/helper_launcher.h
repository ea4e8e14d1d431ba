#pragma once

// Test helper: the real elevated helper tvxadm started directly (no pkexec),
// as root or as nobody, and shell stand-ins for pkexec's own ends.

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "client/tvxadm/admin_client.h"
#include "client/tvxadm/admin_server.h"
#include "client/tvxadm/testing/helper_root.h"
#include "utils/clock.h"
#include "utils/testing/program_copy.h"
#include "utils/testing/program_path.h"

namespace vantrel::vpnclient::testing {

// The helper built for this tree, beside the tray program's tests.
inline std::string tvxadmProgram() { return utils::testing::fromThisProgram("../tvxadm/tvxadm"); }

// Starts `argv` and counts the starts.
class CountingLauncher final : public tvxadm::HelperLauncher {
public:
    CountingLauncher(std::vector<std::string> argv, int* starts) : inner_(std::move(argv)), starts_(starts) {}
    bool launch(tvxadm::HelperProcess& process, std::string& error) override {
        if (starts_) ++*starts_;
        return inner_.launch(process, error);
    }

private:
    tvxadm::CommandLauncher inner_;
    int* starts_;
};

// The helper as root on the test root named by VANTREL_ROOT (see useHelperRoot).
inline std::unique_ptr<tvxadm::HelperLauncher> rootHelper(int* starts = nullptr) {
    return std::make_unique<CountingLauncher>(std::vector<std::string>{tvxadmProgram()}, starts);
}

// The helper as nobody: it finds its caller not elevated. Nobody starts it
// from a copy in a folder open to all (the build tree may be closed to it).
inline std::unique_ptr<tvxadm::HelperLauncher> nobodyHelper(int* starts = nullptr) {
    static const utils::testing::ProgramCopy copy(tvxadmProgram());
    return std::make_unique<CountingLauncher>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                 copy.path()},
        starts);
}

// A stand-in for pkexec that ends with `status` before any helper ran
// (126: the user dismissed the authentication, 127: not authorised).
inline std::unique_ptr<tvxadm::HelperLauncher> pkexecEnding(int status, int* starts = nullptr) {
    return std::make_unique<CountingLauncher>(
        std::vector<std::string>{"/bin/sh", "-c", "exit " + std::to_string(status)}, starts);
}

// A helper that answers the version question with version 2 (bytes by
// hand: length 5, method 4, value 2).
inline std::unique_ptr<tvxadm::HelperLauncher> versionTwoHelper() {
    return std::make_unique<CountingLauncher>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "head -c 5 >/dev/null; printf '\\000\\000\\000\\005\\004\\000\\000\\000\\002'; "
                                 "cat >/dev/null"},
        nullptr);
}

// Points every helper this process starts at `root` (honoured because the
// tests run as root) and runs its clock fast, so that it ends at once after
// its input closed.
inline void useHelperRoot(const tvxadm::testing::HelperRoot& root) {
    ::setenv(tvxadm::kRootVariable, root.path().c_str(), 1);
    ::setenv(utils::kTimeScaleVariable, "1000", 1);
}

}  // namespace vantrel::vpnclient::testing
