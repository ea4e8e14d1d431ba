/*
 * Runs the program either as a systemd service or as a terminal application, as
 * host.isStartPending decides. In service mode, dispatch opens the controls and starts a
 * ServiceMain thread for serviceMain. serviceMain takes the single-instance lock, starts the
 * engine thread, polls the descriptor's running and errorFlag fields while reporting start-pending
 * checkpoints, and then joins the engine. Meanwhile the calling thread turns controls into
 * stopFlag through onControl. Application mode does the same on one thread with two timers and
 * printStatus. ReporterScope fills the process-wide Reporter for the run, so that
 * reportServiceError adds the service's name and version to each error.
 */
#include "platform/service.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/event_log.h"
#include "platform/instance_lock.h"
#include "platform/os_info.h"
#include "platform/service_host.h"
#include "utils/error_text.h"
#include "utils/format.h"
#include "utils/thread.h"
#include "utils/thread_name.h"

namespace vantrel::platform {
namespace {

using namespace std::chrono_literals;
using platform::ServiceStatus;

// Timer 1 checks every 200 ms until the engine runs; timer 2 checks every 500 ms for errors and
// stop requests for the whole run.
constexpr auto kPoll = 200ms;       // start poll and status timer 1
constexpr auto kStopCheck = 500ms;  // status timer 2
constexpr uint32_t kStartWaitHintMs = 3000;
constexpr uint32_t kPollWaitHintMs = 500;
constexpr uint32_t kStopWaitHintMs = 4000;
constexpr uint32_t kAcceptStopShutdown = platform::kAcceptStop | platform::kAcceptShutdown;
constexpr const char* kGlobalPrefix = "Global\\";

// Exit statuses of a run, the same values service.h lists.
constexpr int kResultThreadFailed = 1;
constexpr int kResultAlreadyRunning = 2;
constexpr int kResultNoDispatcher = 3;

// What reportServiceError writes about the running service, and where.
struct Reporter {
    std::mutex mu;  // guards the members; taken alone
    std::string displayName;
    std::string versionText;
    std::string serviceName;
    // False until a ReporterScope fills the record; before that, reportServiceError writes the
    // bare text with an empty source.
    bool known = false;
    platform::EventLog* eventLog = nullptr;  // null: the system's
};

// A function-local static, built on first use and shared by every thread; all access goes through
// mu.
Reporter& reporter() {
    static Reporter r;
    return r;
}

// The mode travels as the pointer's value, not as an address: 1 for service mode, 0 for
// application mode.
void* modeArgument(uintptr_t mode) { return reinterpret_cast<void*>(mode); }

// One run of the wrapper.
class ServiceRun {
public:
    ServiceRun(ServiceDescriptor& d, const ServicePlatform& p) : d_(d), p_(p) {}

    int dispatch();
    int applicationMode();

private:
    void serviceMain();
    void onControl(uint32_t control);
    void report(uint32_t state, uint32_t accepted, uint32_t exitCode, uint32_t serviceExitCode, uint32_t checkPoint,
                uint32_t waitHintMs, std::string text = {});
    void reportStopped(uint32_t serviceExitCode, uint32_t accepted, std::string text);
    std::string threadFailureText() const {
        return std::string("Cannot create server thread: ") + utils::systemErrorText();
    }
    // Takes the single-instance lock; when refused, reports and records why.
    platform::InstanceLock acquireInstance();

    ServiceDescriptor& d_;
    const ServicePlatform& p_;
    std::mutex statusMu_;  // guards lastState_ and orders the reports; taken alone
    uint32_t lastState_ = platform::kServiceStartPending;
    // dispatch reads this only after joining the ServiceMain thread, so the join orders the write
    // before the read.
    int exitStatus_ = 0;  // written by serviceMain before it ends
};

void ServiceRun::report(uint32_t state, uint32_t accepted, uint32_t exitCode, uint32_t serviceExitCode,
                        uint32_t checkPoint, uint32_t waitHintMs, std::string text) {
    // Setting lastState_ and calling setStatus under one lock keeps the host's reports in the same
    // order as the states onControl reads back.
    std::lock_guard lock(statusMu_);
    lastState_ = state;
    p_.host.setStatus(
        ServiceStatus{state, accepted, exitCode, serviceExitCode, checkPoint, waitHintMs, std::move(text)});
}

void ServiceRun::reportStopped(uint32_t serviceExitCode, uint32_t accepted, std::string text) {
    // A nonzero code also sets exitCode to kErrorServiceSpecific: 2 gives exitCode 1066 and
    // serviceExitCode 2, while 0 gives 0 and 0.
    exitStatus_ = static_cast<int>(serviceExitCode);
    report(platform::kServiceStopped, accepted, serviceExitCode ? platform::kErrorServiceSpecific : 0, serviceExitCode,
           0, 0, std::move(text));
}

void ServiceRun::onControl(uint32_t control) {
    if (control == platform::kControlStop || control == platform::kControlShutdown) {
        {
            std::lock_guard lock(statusMu_);
            // A stop after the final report is ignored, so stop-pending never follows stopped.
            if (lastState_ == platform::kServiceStopped) return;
        }
        report(platform::kServiceStopPending, kAcceptStopShutdown, 0, 0, 1, kStopWaitHintMs);
        // The stop-pending report goes out first; stopFlag's store then wakes the engine, which
        // may be blocked in waitSet.
        d_.stopFlag = control == platform::kControlStop ? 1 : 2;
        return;
    }
    uint32_t state;
    {
        std::lock_guard lock(statusMu_);
        state = lastState_;
    }
    // Any other control re-reports the last state. Stop and shutdown are not offered while start
    // is pending, as in serviceMain's start reports.
    report(state, state == platform::kServiceStartPending ? 0 : kAcceptStopShutdown, 0, 0, 0, 0);
}

platform::InstanceLock ServiceRun::acquireInstance() {
    std::string why;
    platform::InstanceLock instance = p_.locks.acquire(instanceEventName(d_.eventName, d_.osFlags), &why);
    if (instance) return instance;
    // errno is read right after acquire: EEXIST means another instance holds the lock; any other
    // failure gets the general text.
    d_.wrapperError = (errno == EEXIST ? std::string(kAlreadyRunningText) : "Service cannot start") + ": " + why;
    reportServiceError(d_.wrapperError);
    return instance;
}

void ServiceRun::serviceMain() {
    // Checkpoint 1 with a 3000 ms hint; the polling loop below continues from checkpoint 2 with
    // 500 ms hints.
    report(platform::kServiceStartPending, 0, 0, 0, 1, kStartWaitHintMs, "Starting engine ...");
    platform::InstanceLock instance = acquireInstance();
    if (!instance) {
        reportStopped(kResultAlreadyRunning, 0, d_.wrapperError);
        return;
    }
    cell::ThreadHandle engine;
    if (!cell::startThread(&engine, d_.runCallback, modeArgument(1), "ServiceServer")) {
        d_.wrapperError = threadFailureText();
        reportServiceError(d_.wrapperError);
        reportStopped(kResultThreadFailed, 0, d_.wrapperError);
        return;
    }
    std::this_thread::sleep_for(kPoll);
    // The loop has no bound: it keeps reporting a new checkpoint every 200 ms until the engine
    // sets running or errorFlag.
    for (uint32_t checkPoint = 2; !d_.running && !d_.errorFlag; ++checkPoint) {
        report(platform::kServiceStartPending, 0, 0, 0, checkPoint, kPollWaitHintMs);
        std::this_thread::sleep_for(kPoll);
    }
    if (d_.running) {
        // A stop request that came while starting stays in force.
        if (!d_.stopFlag) {
            report(platform::kServiceRunning, kAcceptStopShutdown, 0, 0, 0, 0, "Engine is running");
        }
        // Blocks until the engine returns, which it does after stopFlag is set.
        cell::joinThread(engine);
        if (!d_.errorFlag) {
            reportStopped(0, 0, {});
            return;
        }
        // The engine failed after it came up (it could not build its holder).
    }
    // Reached on a start error, or on an error after running was set. The text is copied before it
    // is logged and reported as the stopped status.
    const std::string text = d_.errorText;
    reportServiceError(text);
    reportStopped(kResultThreadFailed, kAcceptStopShutdown, text);
    // The engine returns right after it reported its start error.
    cell::joinThread(engine);
}

int ServiceRun::dispatch() {
    // The controls must be open before ServiceMain can report anything; without them the result is
    // 3 and no thread is started.
    if (!p_.host.openControls()) {
        d_.wrapperError = std::string("Cannot start service dispatcher: ") + utils::systemErrorText();
        reportServiceError(std::string("Cannot start service dispatcher: ") + d_.errorText);
        return kResultNoDispatcher;
    }
    // ServiceMain sets done before it wakes waitControl, so the woken loop reads true and leaves
    // instead of waiting again.
    std::atomic<bool> done{false};
    std::jthread main;
    try {
        main = utils::startNamedThread("ServiceMain", [this, &done] {
            serviceMain();
            done = true;
            p_.host.wakeControlWait();
        });
    } catch (const std::system_error& e) {
        // Creating the thread can throw std::system_error; the controls are closed before
        // returning 3.
        p_.host.closeControls();
        d_.wrapperError = std::string("Cannot start service dispatcher: ") + e.what();
        reportServiceError(std::string("Cannot start service dispatcher: ") + d_.errorText);
        return kResultNoDispatcher;
    }
    while (!done) {
        // Controls are handled on this thread while serviceMain runs on the other; kControlNone
        // from a wake is skipped.
        const uint32_t control = p_.host.waitControl(-1);
        if (control != platform::kControlNone) onControl(control);
    }
    main.join();
    p_.host.closeControls();
    return exitStatus_;
}

int ServiceRun::applicationMode() {
    // The lock is taken before anything else starts; a refusal returns 2.
    platform::InstanceLock instance = acquireInstance();
    if (!instance) return kResultAlreadyRunning;
    // Without stop signals the terminal's Ctrl-C still ends the process.
    const bool controls = p_.host.openControls();
    cell::ThreadHandle engine;
    if (!cell::startThread(&engine, d_.runCallback, modeArgument(0), "ServiceServer")) {
        d_.wrapperError = threadFailureText();
        reportServiceError(d_.wrapperError);
        if (controls) p_.host.closeControls();
        return kResultThreadFailed;
    }

    char caption[512];
    utils::safeSnprintf(caption, sizeof caption, "%s %s engine status", d_.displayName.c_str(), d_.versionText.c_str());
    p_.host.printStatus(caption);
    p_.host.printStatus("Starting engine ...");

    using Clock = std::chrono::steady_clock;
    auto nextPoll = Clock::now() + kPoll;
    auto nextStopCheck = Clock::now() + kStopCheck;
    bool polling = true;  // timer 1
    bool shownRunning = false;
    bool failed = false;
    while (!failed) {
        const auto next = polling ? std::min(nextPoll, nextStopCheck) : nextStopCheck;
        // ceil keeps the wake from coming before the deadline, and a past deadline clamps to 0.
        // Example: 130.2 ms left waits 131.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        const int waitMs = static_cast<int>(std::max<int64_t>(wait.count(), 0));
        if (controls) {
            // Any control (a stop signal) ends the loop like Exit; kControlNone means the wait ran
            // out.
            if (p_.host.waitControl(waitMs) != platform::kControlNone) break;  // Exit
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        }
        const auto now = Clock::now();
        const bool tick1 = polling && now >= nextPoll;
        const bool tick2 = now >= nextStopCheck;
        if (tick1) {
            // Deadlines move by fixed steps rather than from now, so a late wake is followed by
            // short waits that catch up.
            nextPoll += kPoll;
            if (d_.running && !shownRunning) {
                shownRunning = true;
                polling = false;  // timer 1 has done its part
                p_.host.printStatus("Engine is running");
            }
        }
        if (tick2) nextStopCheck += kStopCheck;
        // Watched after "running" too, on timer 2: building the engine may
        // still fail. A failed start ends the program at once; nobody is
        // left to press Exit in a terminal.
        if ((tick1 || tick2) && d_.errorFlag) {
            reportServiceError(d_.errorText);
            p_.host.printStatus(d_.errorText);
            if (d_.errorCause[0] != '\0') p_.host.printStatus(d_.errorCause);
            failed = true;
            continue;
        }
        // A stopFlag set by the engine itself ends the loop on timer 2.
        if (tick2 && d_.stopFlag) break;
    }
    // Set on every exit path, so the engine is told to stop before the join, whether the loop
    // ended by a control, a stop or a failure.
    d_.stopFlag = 1;
    cell::joinThread(engine);
    if (controls) p_.host.closeControls();
    return failed ? kResultThreadFailed : 0;
}

// Makes reportServiceError describe `d` and write to `log` for one run.
class ReporterScope {
public:
    // Fills the record under mu. The destructor clears only eventLog, so later errors still carry
    // the service details but go to the system log.
    ReporterScope(const ServiceDescriptor& d, platform::EventLog& log) {
        Reporter& r = reporter();
        std::lock_guard lock(r.mu);
        r.displayName = d.displayName;
        r.versionText = d.versionText;
        r.serviceName = d.serviceName;
        r.known = true;
        r.eventLog = &log;
    }
    ~ReporterScope() {
        Reporter& r = reporter();
        std::lock_guard lock(r.mu);
        r.eventLog = nullptr;  // the run's log may not outlive it
    }
    ReporterScope(const ReporterScope&) = delete;
    ReporterScope& operator=(const ReporterScope&) = delete;
};

}  // namespace

std::string instanceEventName(const std::string& eventName, uint32_t osFlags) {
    // Example: "Engine" with kOsGlobalNamespace set becomes "Global\Engine"; a name that already
    // has the prefix, or any name without the flag, comes back unchanged.
    if ((osFlags & kOsGlobalNamespace) && !eventName.starts_with(kGlobalPrefix)) {
        return kGlobalPrefix + eventName;
    }
    return eventName;
}

void reportServiceError(const std::string& text) {
    Reporter& r = reporter();
    // Holding mu while writing keeps concurrent errors from interleaving, and keeps ReporterScope
    // from clearing eventLog during a write.
    std::lock_guard lock(r.mu);
    platform::EventLog& log = r.eventLog ? *r.eventLog : platform::systemEventLog();
    if (!r.known) {
        log.reportError({}, text);
        return;
    }
    log.reportError(r.displayName, text + "\n\n" + r.displayName + " " + r.versionText + "\nService: " + r.serviceName);
}

int runService(ServiceDescriptor& descriptor, int showCommand) {
    // Built once and kept for the whole process, since ServicePlatform holds only a reference to
    // it.
    static const platform::InstanceLocks locks;
    return runService(descriptor, showCommand,
                      ServicePlatform{platform::systemServiceHost(), platform::systemEventLog(), locks});
}

int runService(ServiceDescriptor& descriptor, int /*showCommand*/, const ServicePlatform& platform) {
    // The scope spans the whole run, so errors reported during it go to platform.eventLog.
    ReporterScope scope(descriptor, platform.eventLog);
    descriptor.serviceMode = platform.host.isStartPending(descriptor.serviceName) ? 1 : 0;
    ServiceRun run(descriptor, platform);
    return descriptor.serviceMode ? run.dispatch() : run.applicationMode();
}

}  // namespace vantrel::platform
