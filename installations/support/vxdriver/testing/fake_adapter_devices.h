#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/vxdriver/adapter_devices.h"

namespace vantrel::vxdriver::testing {

// Devices in memory that behave as the real ones do (adapter_devices_contract_test
// holds both to the same cases): `adapters` are TAPs with the adapter's alias,
// `others` devices of a name that are not the adapter, which no operation
// changes. Per-step failures: a failing create leaves no device; a failing
// later step leaves the device as it was. Every call is recorded
// ("create vvnet0", ...).
class FakeAdapterDevices final : public AdapterDevices {
public:
    struct Failure {
        int32_t result = 0;
        int reason = 0;
    };

    int32_t find(const std::string& name) override {
        calls.push_back("find " + name);
        return lookup(name);
    }
    int32_t create(const std::string& name, int& reason) override {
        calls.push_back("create " + name);
        reason = kReasonRegister;
        if (lookup(name) != kNoSuchDevice) return kNameTaken;
        if (failing("create", reason)) return failures["create"].result;
        adapters[name] = "";
        reason = 0;
        return 0;
    }
    int32_t update(const std::string& name, const std::string& setupFile, bool& restart) override {
        calls.push_back("update " + name + " " + setupFile);
        restart = restartNeeded;
        int reason = 0;
        if (failing("update", reason)) return failures["update"].result;
        return 0;
    }
    int32_t enable(const std::string& name, bool& restart, int& reason) override {
        calls.push_back("enable " + name);
        restart = false;
        if (failing("enable", reason)) return failures["enable"].result;
        return lookup(name);
    }
    int32_t configure(const std::string& name, uint32_t flags, const std::string& connectionName) override {
        calls.push_back("configure " + name + " " + std::to_string(flags) + " " + connectionName);
        int reason = 0;
        if (failing("configure", reason)) return failures["configure"].result;
        return lookup(name);
    }
    int32_t remove(const std::string& name, bool& restart) override {
        calls.push_back("remove " + name);
        restart = restartNeeded;
        if (const int32_t found = lookup(name); found != 0) return found;
        int reason = 0;
        if (failing("remove", reason)) return failures["remove"].result;
        adapters.erase(name);
        return 0;
    }

    std::map<std::string, std::string> adapters;
    std::map<std::string, std::string> others;
    std::map<std::string, Failure> failures;
    bool restartNeeded = false;
    std::vector<std::string> calls;

private:
    int32_t lookup(const std::string& name) const {
        if (others.count(name)) return kNameTaken;
        return adapters.count(name) ? 0 : kNoSuchDevice;
    }
    bool failing(const std::string& step, int& reason) {
        const auto it = failures.find(step);
        if (it == failures.end()) return false;
        reason = it->second.reason;
        return true;
    }
};

}  // namespace vantrel::vxdriver::testing
