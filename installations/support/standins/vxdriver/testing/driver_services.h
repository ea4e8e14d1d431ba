#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/standins/vxdriver/upper_filter.h"

namespace vantrel::vxdriver::testing {

// A service manager's driver services in memory. A service with open
// handles is only marked when deleted and stays registered until they close.
class StandInDriverServices final : public DriverServices {
public:
    uint32_t query(const std::string& name) override {
        calls.push_back("query " + name);
        // A nonzero queryError replaces every answer, even for a registered service.
        if (queryError != 0) return queryError;
        return services.count(name) ? 0 : 1060;
    }
    uint32_t create(const DriverService& service) override {
        calls.push_back("create " + service.name);
        if (failCreate != 0) return failCreate;
        if (services.count(service.name)) return 1073;  // ERROR_SERVICE_EXISTS
        services[service.name] = service;
        return 0;
    }
    uint32_t change(const DriverService& service) override {
        calls.push_back("change " + service.name);
        if (!services.count(service.name)) return 1060;
        services[service.name] = service;
        return 0;
    }
    uint32_t setDescription(const std::string& name, const std::string& description) override {
        calls.push_back("describe " + name);
        if (!services.count(name)) return 1060;
        services[name].description = description;
        return 0;
    }
    uint32_t remove(const std::string& name) override {
        calls.push_back("remove " + name);
        if (!services.count(name)) return 1060;
        if (marked.count(name)) return 1072;
        // With handles open the service is only marked, and query still finds it. A second remove
        // then returns 1072.
        if (openHandles > 0) {
            marked[name] = true;
            return 0;
        }
        services.erase(name);
        return 0;
    }

    std::map<std::string, DriverService> services;
    std::map<std::string, bool> marked;
    int openHandles = 0;
    uint32_t queryError = 0;
    uint32_t failCreate = 0;
    std::vector<std::string> calls;
};

}  // namespace vantrel::vxdriver::testing
