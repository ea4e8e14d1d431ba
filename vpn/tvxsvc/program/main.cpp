// tvxsvc: the Vantrel VPN client service. "--install" and "--uninstall"
// manage its systemd unit, "--help" and "--version" say what it is; without
// arguments it runs as the unit's service or, from a terminal, in
// application mode until Ctrl-C or SIGTERM.

#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "tvxsvc/engine_holder.h"
#include "tvxsvc/service_shell.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    char path[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string modulePath = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : argv[0];
    return vantrel::tvxsvc::tvxsvcMain(modulePath, args, vantrel::tvxsvc::makeEngineHolder);
}
