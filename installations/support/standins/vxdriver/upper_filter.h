#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "support/session/session.h"

namespace vantrel::vxdriver {

// A kernel-driver service as the service manager registers it.
struct DriverService {
    std::string name;
    std::string displayName;
    uint32_t type = 0;
    uint32_t startType = 0;
    uint32_t errorControl = 0;
    std::string binaryPath;
    std::string dependencies;  // one name
    std::string description;
};

// What the upper filter's actions use of the service manager: Win32 codes
// (0 success, 1060 no such service, 1072 marked for deletion, ...). Linux
// loads no such drivers: the only implementation is the tests' stand-in.
class DriverServices {
public:
    virtual ~DriverServices() = default;
    virtual uint32_t query(const std::string& name) = 0;
    virtual uint32_t create(const DriverService& service) = 0;
    virtual uint32_t change(const DriverService& service) = 0;
    virtual uint32_t setDescription(const std::string& name, const std::string& description) = 0;
    virtual uint32_t remove(const std::string& name) = 0;
};

// The service the upper filter registers.
DriverService upperFilterService();

// Command words: 1 LOOKUP, 2 REMOVE, 3 CREATE, 4 UPDATE, 0 anything else;
// only the first field counts.
int parseFilterCommand(const std::string& command, std::string& word);

int upperFilterLookup(session::Session& s, DriverServices& services);
int upperFilterCreate(session::Session& s, DriverServices& services);
int upperFilterRemove(session::Session& s, DriverServices& services);
int upperFilterAction(session::Session& s, DriverServices& services);
// The command-line entry; true for success, with the message text.
bool runUpperFilterAction(const std::string& commandLine, DriverServices& services, std::string& text);

}  // namespace vantrel::vxdriver
