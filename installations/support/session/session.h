#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::session {

// Installer message kinds (top byte of a message type) and the styles used.
inline constexpr uint32_t kMessageError = 0x01000000;
inline constexpr uint32_t kMessageWarning = 0x02000000;
inline constexpr uint32_t kMessageUser = 0x03000000;
inline constexpr uint32_t kMessageInfo = 0x04000000;
inline constexpr uint32_t kMessageProgress = 0x0A000000;
inline constexpr uint32_t kIconHand = 0x10;
inline constexpr uint32_t kIconExclamation = 0x30;

// Entry results: ERROR_SUCCESS (0), ERROR_INSTALL_FAILURE (1603); the
// required-property check answers ERROR_INVALID_PARAMETER (87).
inline constexpr int kSuccess = 0;
inline constexpr int kInstallFailure = 1603;
inline constexpr int kInvalidParameter = 87;

// HRESULTs: S_OK (0), E_HANDLE, E_POINTER, E_INVALIDARG, E_OUTOFMEMORY.
inline constexpr int32_t kHandleError = static_cast<int32_t>(0x80070006);
inline constexpr int32_t kPointerError = static_cast<int32_t>(0x80004003);
inline constexpr int32_t kInvalidArgError = static_cast<int32_t>(0x80070057);
inline constexpr int32_t kOutOfMemoryError = static_cast<int32_t>(0x8007000E);
// A Win32 or installer code as HRESULT (0x8007xxxx); 0 stays 0.
int32_t hresultFromWin32(uint32_t code);

// Component states as the installer numbers them.
inline constexpr int kStateUnknown = -1;
inline constexpr int kStateRemoved = 1;  // as action; "advertised" as installed state
inline constexpr int kStateAbsent = 2;
inline constexpr int kStateLocal = 3;

// The installer-visible fields of a posted record: field 0 (a template or
// the message number's place) and fields 1.. ; an unset field is nullopt.
struct PostedRecord {
    uint32_t messageType = 0;
    std::vector<std::optional<std::string>> fields;  // [0] .. [count]
};

// Fills a formatted-record template: "[n]" is field n, a part in braces is
// left out when a field it names is empty.
std::string formatRecord(const std::string& templateText, const std::vector<std::optional<std::string>>& fields);

// Runs a program without a shell: argv[0] is an absolute path. Returns its
// exit status (-1 when it could not be started or was killed) and, when
// `output` is given, what it wrote to stdout.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual int run(const std::vector<std::string>& argv, std::string* output) = 0;
};

// posix_spawn of the program, stdin from /dev/null, an empty environment
// besides PATH=/usr/sbin:/usr/bin:/sbin:/bin.
class SpawnRunner final : public CommandRunner {
public:
    int run(const std::vector<std::string>& argv, std::string* output) override;
};

// Where the actions find the system: every path under `root` (empty on the
// real machine; a test root in tests and in the package's checks).
struct Machine {
    std::string root;
    CommandRunner* runner = nullptr;  // systemctl; null: nothing is run
    // Whether the running service manager may be asked to start and stop
    // units (not for a test root's units).
    bool liveManager = true;

    std::string unitFolder() const { return root + "/etc/systemd/system"; }
    // Where the package puts its units: the folder holding the adapter's
    // "setup file" (its boot unit).
    std::string systemUnitFolder() const { return root + "/lib/systemd/system"; }
    std::string runFolder() const { return root + "/run"; }
    std::string registryRoot() const { return root + "/etc/vantrel/registry"; }
    std::string programFolder() const { return root + "/usr/libexec/vantrel"; }
};

// One installer session as the actions see it.
class Session {
public:
    virtual ~Session() = default;

    // The property's value; nullopt when the session refuses the read.
    // An absent property reads as the empty text.
    virtual std::optional<std::string> getProperty(const std::string& name) = 0;
    // Sets the property; an empty value deletes it. A Win32 code or 0.
    virtual uint32_t setProperty(const std::string& name, const std::string& value) = 0;
    // Processes a posted record; the installer's answer.
    virtual int processMessage(const PostedRecord& record) = 0;
    // The component's installed and action state; a Win32 code or 0.
    virtual uint32_t componentState(const std::string& component, int& installed, int& action) = 0;
    // The component's key file with its folder; nullopt when the package
    // does not know the component.
    virtual std::optional<std::string> componentKeyFile(const std::string& component) = 0;
    // Puts the action into the installation script; 0 or the installer's error.
    virtual uint32_t doAction(const std::string& action) = 0;

    virtual const Machine& machine() const = 0;
};

}  // namespace vantrel::session
