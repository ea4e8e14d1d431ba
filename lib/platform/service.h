#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/service_host.h"

namespace vantrel::platform {

class EventLog;
class InstanceLocks;

// The engine: started on its own thread with 1 in service mode and 0 in
// application mode (as the pointer value).
using ServiceRunFunction = void (*)(void* mode);

// What the program hands to runService. The record lives for the whole
// process; the wrapper and the run function share the flags without a lock.
// The service's stop request: 0 none, 1 stop, 2 system shutdown. Every
// store wakes those that wait for it.
class StopFlag {
public:
    StopFlag& operator=(int32_t value) {
        value_.store(value);
        value_.notify_all();
        return *this;
    }
    operator int32_t() const { return value_.load(); }
    // Returns once the flag is not 0.
    void waitSet() const {
        for (int32_t v = value_.load(); v == 0; v = value_.load()) value_.wait(v);
    }

private:
    std::atomic<int32_t> value_{0};
};

struct ServiceDescriptor {
    // Resources of the status dialog; there is none on Linux, the status
    // lines go to the terminal.
    void* instance = nullptr;
    int32_t dialogId = 0;
    int32_t iconId = 0;
    int32_t statusTextId = 0;
    std::string dialogClassName;

    uint8_t serviceMode = 0;  // set by runService
    ServiceRunFunction runCallback = nullptr;
    std::string serviceName;
    std::string eventName;    // single-instance event
    std::string displayName;  // also the event source
    std::string versionText;
    uint32_t osFlags = 0;  // OsInfo::flags

    StopFlag stopFlag;                  // 0 none, 1 stop, 2 system shutdown
    std::atomic<int32_t> running{0};    // set by the run function when the engine is up
    std::atomic<int32_t> errorFlag{0};  // set by the run function after errorText
    char errorText[128] = {};           // the start failure, terminated
    // Why, in words that say what to do, shown after errorText; empty when
    // there is nothing to add. Written before errorFlag.
    char errorCause[512] = {};
    // Why runService itself ended a start with 1, 2 or 3 (no engine thread,
    // the single-instance lock, no dispatcher); empty otherwise. Written
    // before runService returns.
    std::string wrapperError;
};

// Where the wrapper meets the system; tests pass doubles.
struct ServicePlatform {
    platform::ServiceHost& host;
    platform::EventLog& eventLog;
    const platform::InstanceLocks& locks;
};

// How a refused single-instance lock that another instance holds begins in
// the event log and in wrapperError.
inline constexpr const char* kAlreadyRunningText = "Service is already running";

// Runs the program's whole life. Service mode when the service manager
// started the process for descriptor.serviceName (sets serviceMode): reports
// the service states, turns stop requests into stopFlag and returns the
// status the service stopped with, which the program must return as its exit
// status: 0, 1 (no engine thread, or the engine reported a start error), 2
// (another instance runs, or the single-instance lock cannot be had), 3 (no
// dispatcher). Application mode: prints the status lines, ends on a stop
// request (SIGINT, SIGTERM) and returns 0, 1 (no engine thread, or the engine
// reported a start error: it ends at once) or 2 as above. `showCommand` is
// unused here.
int runService(ServiceDescriptor& descriptor, int showCommand);
int runService(ServiceDescriptor& descriptor, int showCommand, const ServicePlatform& platform);

// The name under which the single-instance event is created: "Global\" put in
// front on systems that need it, unless the name already has it.
std::string instanceEventName(const std::string& eventName, uint32_t osFlags);

// Writes one error event: `text`, two line feeds, display name, a blank, the
// version, a line feed, "Service: " and the service name of the descriptor
// runService runs (just `text` before that).
void reportServiceError(const std::string& text);

}  // namespace vantrel::platform
