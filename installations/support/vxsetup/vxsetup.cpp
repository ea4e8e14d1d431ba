#include "support/vxsetup/vxsetup.h"

#include "platform/service_host.h"
#include "support/session/command_line.h"
#include "support/vxdriver/adapter_devices.h"
#include "support/vxdriver/entries.h"
#include "support/vxservice/entries.h"
#include "tvxsvc/service_shell.h"

namespace vantrel::vxsetup {
namespace {

bool absolutePath(const std::string& path) {
    return !path.empty() && path.front() == '/' && path.find_first_of(" \t\r\n\"'\\%$") == std::string::npos;
}

bool serviceUnit(const std::string& program, const session::Machine&, std::string& text) {
    if (!absolutePath(program)) {
        text = "vxsetup: service-unit takes the absolute path of tvxsvc";
        return false;
    }
    text = platform::SystemdUnits::unitText(tvxsvc::tvxsvcServiceUnit(program));
    text.pop_back();  // printed with a line break of its own
    return true;
}

bool adapterUnit(const std::string& program, const session::Machine&, std::string& text) {
    if (!absolutePath(program)) {
        text = "vxsetup: adapter-unit takes the absolute path of vxsetup";
        return false;
    }
    text = vxdriver::bootUnitText(program);
    text.pop_back();
    return true;
}

}  // namespace

int vxsetupMain(const std::vector<std::string>& args, session::CommandRunner* runner, std::FILE* out, std::FILE* err) {
    std::vector<session::ActionEntry> actions = vxdriver::actionEntries();
    for (session::ActionEntry& entry : vxservice::actionEntries()) actions.push_back(entry);
    std::vector<session::CommandEntry> entries = vxdriver::commandEntries();
    entries.push_back({"service-unit", serviceUnit});
    entries.push_back({"adapter-unit", adapterUnit});
    return session::commandLineMain(args, actions, entries, runner, out, err);
}

}  // namespace vantrel::vxsetup
