/*
 * Keeps a network configuration in memory for tests. Components are ids listed per class GUID. The
 * write lock can be refused for a set number of attempts or for good. Install, deinstall and Apply
 * return results the test chooses. Lock, unlock, install, deinstall and apply calls are appended
 * to calls; the other methods record nothing.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/vxdriver/net_config.h"

namespace vantrel::vxdriver::testing {

// The network configuration in memory: components by class, the write lock
// (another program may hold it for a number of attempts), answers for
// install, removal and Apply. Every call is recorded.
class StandInNetCfg final : public NetCfg {
public:
    int32_t create() override { return 0; }
    // Only the timeout is recorded, not the holder. Each refused attempt uses up one of
    // otherHolderAttempts before otherHolderForever is checked. For example, with a count of 2,
    // the first two calls return 1 and the third takes the lock.
    int32_t acquireWriteLock(uint32_t timeoutMs, const std::string& holder) override {
        calls.push_back("lock " + std::to_string(timeoutMs));
        if (otherHolderAttempts > 0) {
            --otherHolderAttempts;
            return 1;
        }
        if (otherHolderForever) return 1;
        lockHolder = holder;
        return 0;
    }
    int32_t initialize() override { return 0; }
    int32_t uninitialize() override { return 0; }
    // Gives the holder of the last successful lock until releaseWriteLock clears it.
    std::optional<std::string> writeLockHolder() override { return lockHolder; }
    void releaseWriteLock() override {
        calls.push_back("unlock");
        lockHolder.reset();
    }
    // An empty classGuid searches every class. The first match in GUID order sets foundClass. When
    // nothing matches, the result is 1 and foundClass is left untouched.
    int32_t findComponent(const std::string& classGuid, const std::string& id, std::string& foundClass) override {
        for (const auto& [guid, ids] : components) {
            if (!classGuid.empty() && guid != classGuid) continue;
            for (const std::string& one : ids) {
                if (one == id) {
                    foundClass = guid;
                    return 0;
                }
            }
        }
        return 1;
    }
    int32_t classSetup(const std::string&) override { return 0; }
    int32_t install(const std::string& classGuid, const std::string& id) override {
        calls.push_back("install " + id);
        // The id is added only when installResult is non-negative, so a failing install leaves no
        // component. Installing the same id twice lists it twice.
        if (installResult >= 0) components[classGuid].push_back(id);
        return installResult;
    }
    int32_t deinstall(const std::string& classGuid, const std::string& id) override {
        calls.push_back("deinstall " + id);
        if (id.empty()) return static_cast<int32_t>(0x80004003);  // E_POINTER: no component
        // operator[] creates an empty list for a class that has no components yet.
        auto& ids = components[classGuid];
        for (auto it = ids.begin(); it != ids.end(); ++it) {
            if (*it == id) {
                ids.erase(it);
                // The component is removed even when deinstallResult reports failure. Only the
                // first matching copy is erased.
                return deinstallResult;
            }
        }
        // The id is not listed under that class.
        return static_cast<int32_t>(0x80004005);
    }
    int32_t apply() override {
        calls.push_back("apply");
        return applyResult;
    }

    std::map<std::string, std::vector<std::string>> components;
    std::optional<std::string> lockHolder;
    // Counts down once per refused lock attempt and is not reset.
    int otherHolderAttempts = 0;
    bool otherHolderForever = false;
    int32_t installResult = 0;
    int32_t deinstallResult = 0;
    int32_t applyResult = 0;
    std::vector<std::string> calls;
};

}  // namespace vantrel::vxdriver::testing
