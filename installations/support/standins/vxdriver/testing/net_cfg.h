/*
 * Network configuration held in memory for code that installs, removes and reorders network
 * components. A lock scripted by otherHolderAttempts and otherHolderForever decides when
 * acquireWriteLock succeeds. install, deinstall and apply return the configured results.
 * bindingPathsBelow takes a snapshot of a component's binding paths, and firstLowerBindName reads
 * from that snapshot by path number, while moveAfter edits the live order. Every lock, unlock,
 * install, deinstall, apply and successful move is appended to calls.
 */
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/standins/vxdriver/net_config.h"

namespace vantrel::vxdriver::testing {

// The network configuration in memory: components by class, the write lock
// (another program may hold it for a number of attempts), answers for
// install, removal and Apply, adapters' names and each component's binding
// paths (path numbers are places in that order). Every change and Apply is
// recorded.
class StandInNetCfg final : public NetCfg {
public:
    int32_t create() override { return 0; }
    int32_t acquireWriteLock(uint32_t timeoutMs, const std::string& holder) override {
        calls.push_back("lock " + std::to_string(timeoutMs));
        // Each attempt made while another holder remains consumes one attempt and returns 1
        // without taking the lock.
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
    std::optional<std::string> writeLockHolder() override { return lockHolder; }
    void releaseWriteLock() override {
        calls.push_back("unlock");
        lockHolder.reset();
    }
    // An empty classGuid searches every class. The first match sets foundClass, and no match
    // returns 1 with foundClass unchanged.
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
    int32_t install(const std::string& classGuid, const std::string& id, const OboToken& obo) override {
        calls.push_back("install " + id);
        tokens.push_back(obo);
        // A negative installResult records the call and token but adds no component.
        if (installResult >= 0) components[classGuid].push_back(id);
        return installResult;
    }
    int32_t deinstall(const std::string& classGuid, const std::string& id, const OboToken& obo) override {
        calls.push_back("deinstall " + id);
        tokens.push_back(obo);
        if (id.empty()) return static_cast<int32_t>(0x80004003);  // E_POINTER: no component
        // Indexing the map creates an empty entry for an unknown class, so a removal from it
        // returns 0x80004005.
        auto& ids = components[classGuid];
        for (auto it = ids.begin(); it != ids.end(); ++it) {
            if (*it == id) {
                ids.erase(it);
                // The component is erased before deinstallResult is returned, so a failing result
                // still leaves it removed.
                return deinstallResult;
            }
        }
        return static_cast<int32_t>(0x80004005);
    }
    int32_t apply() override {
        calls.push_back("apply");
        return applyResult;
    }
    std::string instanceGuid(const std::string& id) override {
        const auto it = adapters.find(id);
        return it == adapters.end() ? std::string() : it->second.instanceGuid;
    }
    std::string bindName(const std::string& id) override {
        const auto it = adapters.find(id);
        return it == adapters.end() ? std::string() : it->second.bindName;
    }
    int32_t bindingPathsBelow(const std::string& id, std::vector<int>& paths) override {
        // A negative bindingsResult returns before the snapshot is taken, leaving enumerated as it
        // was.
        if (bindingsResult < 0) return bindingsResult;
        enumerated = bindings[id];
        // The indexes are appended to whatever paths already holds, numbered 0 to n-1 in the
        // current order.
        for (std::size_t i = 0; i < enumerated.size(); ++i) paths.push_back(static_cast<int>(i));
        return 0;
    }
    int32_t firstLowerBindName(int path, std::string& bindName) override {
        // Reads from the last snapshot, not from the live order. A number outside it makes at()
        // throw.
        const Path& p = enumerated.at(static_cast<std::size_t>(path));
        if (!p.readable) return static_cast<int32_t>(0x80004005);
        bindName = p.lowerBindName;
        return 0;
    }
    int32_t moveAfter(const std::string& id, int path, int after) override {
        // Works on the live order, so numbers from an earlier snapshot refer to places before any
        // move.
        std::vector<Path>& order = bindings[id];
        const auto at = [&](int n) { return order.begin() + n; };
        if (path == after || path < 0 || after < 0 || static_cast<std::size_t>(std::max(path, after)) >= order.size()) {
            return static_cast<int32_t>(0x80070057);
        }
        calls.push_back("moveAfter " + order[path].lowerBindName + " " + order[after].lowerBindName);
        // For example, with A, B, C: moving path 0 after 2 gives B, C, A, and moving path 2 after
        // 0 gives A, C, B.
        const Path moved = order[path];
        order.erase(at(path));
        // `after` moved up by one when the removed path stood before it.
        order.insert(at(after > path ? after : after + 1), moved);
        // The move is made even when moveResult reports a failure.
        return moveResult;
    }

    struct Adapter {
        std::string instanceGuid;
        std::string bindName;
    };
    struct Path {
        std::string lowerBindName;
        bool readable = true;
    };

    std::map<std::string, std::vector<std::string>> components;
    std::map<std::string, Adapter> adapters;            // by identifier
    std::map<std::string, std::vector<Path>> bindings;  // by the upper component's identifier
    // The paths of the last bindingPathsBelow call, in the order they had then.
    std::vector<Path> enumerated;
    int32_t bindingsResult = 0;
    int32_t moveResult = 0;
    std::optional<std::string> lockHolder;
    int otherHolderAttempts = 0;
    bool otherHolderForever = false;
    int32_t installResult = 0;
    int32_t deinstallResult = 0;
    int32_t applyResult = 0;
    std::vector<std::string> calls;
    std::vector<OboToken> tokens;  // of every install and removal
};

}  // namespace vantrel::vxdriver::testing
