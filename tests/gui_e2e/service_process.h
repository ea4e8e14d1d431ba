#pragma once

// The real tvxsvc for the tray program's end-to-end tests: started in
// application mode under a test root, on a port of the test's own.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "platform/testing/commands.h"
#include "utils/testing/program_path.h"
#include "utils/unique_fd.h"

namespace vantrel::tvxsvc::e2e {

inline std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// tvxsvc under the test root, killed with SIGKILL when still running. The
// program's path comes from TVXSVC_PROGRAM, relative to the test program.
class Service : public platform::testing::ProgramWithOutput {
public:
    // The service's clock runs ten times as fast.
    Service(const std::string& root, uint16_t port)
        : ProgramWithOutput({"env", "VANTREL_ROOT=" + root, "VANTREL_CONTROL_PORT=" + std::to_string(port),
                             "VANTREL_TIME_SCALE=10", utils::testing::fromThisProgram(TVXSVC_PROGRAM)}) {}
};

inline uint16_t randomPort() {
    // Below the kernel's ephemeral ports (32768 on), so that no connection
    // another test opens meanwhile holds it for a moment as its own end.
    std::random_device rd;
    return static_cast<uint16_t>(20000 + rd() % 12000);
}

}  // namespace vantrel::tvxsvc::e2e
