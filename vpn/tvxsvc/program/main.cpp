// tvxsvc: the Vantrel VPN client service. "--install" and "--uninstall"
// manage its systemd unit; otherwise it runs as the unit's service or, from
// a terminal, in application mode until Ctrl-C or SIGTERM.

#include <unistd.h>

#include <climits>
#include <string>

#include "tvxsvc/engine_holder.h"
#include "tvxsvc/service_shell.h"

int main(int argc, char** argv) {
    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) commandLine += ' ';
        commandLine += argv[i];
    }
    char path[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string modulePath = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : argv[0];
    return vantrel::tvxsvc::tvxsvcMain(modulePath, commandLine, vantrel::tvxsvc::makeEngineHolder);
}
