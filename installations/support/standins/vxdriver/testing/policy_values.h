/*
 * Keeps policy values keyed by hive, key and name, along with a system version that stays nullopt
 * (unknown) until a test sets it.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "support/standins/vxdriver/signing_policy.h"

namespace vantrel::vxdriver::testing {

// Policy values and a system version held in memory.
class StandInPolicyValues final : public PolicyValues {
public:
    std::optional<Value> read(Hive hive, const std::string& key, const std::string& name) override {
        const auto it = values.find({hive, key, name});
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::pair<int, int>> version() override { return systemVersion; }

    // Stores the word as four bytes, least significant first, which is the order policyLevel reads
    // a REG_DWORD.
    void setDword(Hive hive, const std::string& key, const std::string& name, uint32_t word) {
        values[{hive, key, name}] = Value{kDword,
                                          {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                           static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)}};
    }

    std::map<std::tuple<Hive, std::string, std::string>, Value> values;
    std::optional<std::pair<int, int>> systemVersion;
};

}  // namespace vantrel::vxdriver::testing
