#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/session/session.h"
#include "support/standins/vxdriver/net_config.h"
#include "support/standins/vxdriver/oem_files.h"

namespace vantrel::vxdriver {

// Files as the lower filter's actions see them: whether an INF exists, its
// setup class, and the process's current folder. Linux has no such driver:
// the only implementation is the tests' stand-in.
class FilterFiles {
public:
    virtual ~FilterFiles() = default;
    virtual bool exists(const std::string& path) = 0;
    // The INF's class GUID text and class name; nullopt when unreadable.
    virtual std::optional<std::pair<std::string, std::string>> infClass(const std::string& infPath) = 0;
    virtual std::string currentFolder() = 0;
    virtual bool setCurrentFolder(const std::string& folder) = 0;
};

struct LowerFilterSystem {
    NetCfg& netCfg;
    OemMachine& oem;
    FilterFiles& files;
};

struct ParsedFilterCommand {
    int code = 0;  // 1 LOOKUP, 2 REMOVE, 3 CREATE, 4 UPDATE, 0 other
    std::string text;
    std::string id;
    std::string infPath;
};
ParsedFilterCommand parseLowerCommand(const std::string& command);

int lowerFilterLookup(session::Session& s, LowerFilterSystem& system);
int lowerFilterCreate(session::Session& s, LowerFilterSystem& system);
int lowerFilterRemove(session::Session& s, LowerFilterSystem& system);
// Runs in the INF's folder and goes back to the folder it found.
int lowerFilterAction(session::Session& s, LowerFilterSystem& system);
bool runLowerFilterAction(const std::string& commandLine, LowerFilterSystem& system, std::string& text);

}  // namespace vantrel::vxdriver
