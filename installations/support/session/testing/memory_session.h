#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/session/session.h"

namespace vantrel::session::testing {

// A session held in memory: properties, components, posted records and the
// scheduled actions, for table tests of the actions.
class MemorySession final : public Session {
public:
    struct Component {
        int installed = kStateLocal;
        int action = kStateUnknown;
        std::string keyFile;
        uint32_t stateError = 0;
    };
    struct Scheduled {
        std::string action;
        std::string data;
    };

    std::optional<std::string> getProperty(const std::string& name) override;
    uint32_t setProperty(const std::string& name, const std::string& value) override;
    int processMessage(const PostedRecord& record) override;
    uint32_t componentState(const std::string& component, int& installed, int& action) override;
    std::optional<std::string> componentKeyFile(const std::string& component) override;
    uint32_t doAction(const std::string& action) override;
    const Machine& machine() const override { return machine_; }

    // The log lines (formatted), error records ("28201: a | b | c | d", up
    // to the last field set) and
    // progress messages ("1 100000", "2 100000") in the order posted.
    std::vector<std::string> logLines;
    std::vector<std::string> errors;
    std::vector<std::string> progress;
    // Expected total and ticks done, from the progress messages.
    long long expectedTicks = 0;
    long long doneTicks = 0;

    std::map<std::string, std::string> properties;
    std::map<std::string, Component> components;
    std::vector<Scheduled> scheduled;
    // Answers for doAction and setProperty by name (0 when not listed).
    std::map<std::string, uint32_t> doActionErrors;
    std::map<std::string, uint32_t> setPropertyErrors;
    Machine machine_;
};

}  // namespace vantrel::session::testing
