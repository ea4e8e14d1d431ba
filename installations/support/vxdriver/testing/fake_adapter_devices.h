#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/vxdriver/adapter_devices.h"

namespace vantrel::vxdriver::testing {

// Devices in memory: names that are the adapter, names of other devices,
// and per-step failures; every call is recorded ("create vvnet0", ...).
class FakeAdapterDevices final : public AdapterDevices {
public:
    struct Failure {
        int32_t result = 0;
        int reason = 0;
    };

    int32_t find(const std::string& name) override {
        calls.push_back("find " + name);
        if (others.count(name)) return kNameTaken;
        return adapters.count(name) ? 0 : kNoSuchDevice;
    }
    int32_t create(const std::string& name, int& reason) override {
        calls.push_back("create " + name);
        if (failing("create", reason)) return failures["create"].result;
        adapters[name] = "";
        return 0;
    }
    int32_t update(const std::string& name, const std::string& setupFile, bool& restart) override {
        calls.push_back("update " + name + " " + setupFile);
        restart = restartNeeded;
        int reason = 0;
        if (failing("update", reason)) return failures["update"].result;
        bootUnits[name] = setupFile;
        return 0;
    }
    int32_t enable(const std::string& name, bool& restart, int& reason) override {
        calls.push_back("enable " + name);
        restart = false;
        if (failing("enable", reason)) return failures["enable"].result;
        return 0;
    }
    int32_t configure(const std::string& name, uint32_t flags, const std::string& connectionName) override {
        calls.push_back("configure " + name + " " + std::to_string(flags) + " " + connectionName);
        int reason = 0;
        if (failing("configure", reason)) return failures["configure"].result;
        return 0;
    }
    int32_t remove(const std::string& name, bool& restart) override {
        calls.push_back("remove " + name);
        restart = restartNeeded;
        int reason = 0;
        if (failing("remove", reason)) return failures["remove"].result;
        adapters.erase(name);
        bootUnits.erase(name);
        return 0;
    }
    void removeBootUnit(const std::string& name) override {
        calls.push_back("removeBootUnit " + name);
        bootUnits.erase(name);
    }

    std::map<std::string, std::string> adapters;
    std::map<std::string, std::string> others;
    std::map<std::string, std::string> bootUnits;
    std::map<std::string, Failure> failures;
    bool restartNeeded = false;
    std::vector<std::string> calls;

private:
    bool failing(const std::string& step, int& reason) {
        const auto it = failures.find(step);
        if (it == failures.end()) return false;
        reason = it->second.reason;
        return true;
    }
};

}  // namespace vantrel::vxdriver::testing
