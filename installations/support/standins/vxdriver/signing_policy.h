#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/session/session.h"

namespace vantrel::vxdriver {

// The policy values as the machine keeps them. Linux has no driver-signing
// policy: the only implementation is the tests' stand-in.
class PolicyValues {
public:
    enum Hive { kLocalMachine, kCurrentUser };
    enum Type : uint32_t { kBinary = 3, kDword = 4, kString = 1 };
    struct Value {
        uint32_t type = 0;
        std::vector<uint8_t> bytes;
    };
    virtual ~PolicyValues() = default;
    // The value; nullopt when the key or value cannot be read.
    virtual std::optional<Value> read(Hive hive, const std::string& key, const std::string& name) = 0;
    // Major and minor version of the system; nullopt when unknown.
    virtual std::optional<std::pair<int, int>> version() = 0;
};

// One policy value as a level: REG_DWORD its word, REG_BINARY its first
// byte, the characters '0' to '2' as 0 to 2; -1 when not read.
long policyLevel(const std::optional<PolicyValues::Value>& value);

// Publishes "Ignore", "Warn", "Block" or "FatalError" as the property
// VXDriverSigningPolicy; 0 or 1603.
int driverSigningPolicy(session::Session& s, PolicyValues& values);

}  // namespace vantrel::vxdriver
