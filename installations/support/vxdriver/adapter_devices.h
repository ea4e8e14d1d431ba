#pragma once

#include <cstdint>
#include <string>

#include "support/session/session.h"

namespace vantrel::vxdriver {

// HRESULTs of the device steps: a device that is not there
// (SPAPI_E_NO_SUCH_DEVINST as 0x800F020B), a name that belongs to another
// device (ERROR_ALREADY_EXISTS), E_UNEXPECTED.
inline constexpr int32_t kNoSuchDevice = static_cast<int32_t>(0x800F020B);
inline constexpr int32_t kNameTaken = static_cast<int32_t>(0x800700B7);
inline constexpr int32_t kUnexpected = static_cast<int32_t>(0x8000FFFF);

// Reason numbers of the string table.
inline constexpr int kReasonRegister = 1102;
inline constexpr int kReasonProperties = 1113;
inline constexpr int kReasonNetInit = 1115;
inline constexpr int kReasonNetModify = 1116;
inline constexpr int kReasonBadClass = 1117;
inline constexpr int kReasonNoDevice = 1118;
// The text of a reason number; empty for one the table lacks.
std::string reasonText(int reason);

// The adapter's connection name.
inline constexpr char kConnectionName[] = "Vantrel Virtual Network";

// Adapter names: what scripts/adapter takes (1 to 15 letters, digits, '_',
// '.', '-', not starting with '-' or '.').
bool validAdapterName(const std::string& name);

// The device operations of the adapter actions. Each answers an HRESULT
// (0 or negative); `reason` gets a reason number where one applies.
//
// The adapter is a persistent TAP that carries the adapter's alias, by which
// the service finds it and by which it is told from other devices: only
// such a device is ever changed or deleted. The boot unit that makes it
// again at every boot (the setup file) is the package's, and so is its
// enabling: these operations read it, they never enable or disable it, so
// that what an administrator decided stays.
class AdapterDevices {
public:
    virtual ~AdapterDevices() = default;
    // 0 when `name` is the adapter (a TAP carrying the adapter's alias),
    // kNoSuchDevice when no device has that name, kNameTaken when another
    // device has it.
    virtual int32_t find(const std::string& name) = 0;
    // Makes the persistent multi-queue TAP, owned by root, with the
    // adapter's alias from the start: it fails, leaving no device, when the
    // name is taken or the device cannot be given its identity.
    virtual int32_t create(const std::string& name, int& reason) = 0;
    // Checks the boot unit (the setup file) that makes the adapter again at
    // boot.
    virtual int32_t update(const std::string& name, const std::string& setupFile, bool& restart) = 0;
    // Brings the link up.
    virtual int32_t enable(const std::string& name, bool& restart, int& reason) = 0;
    // Alias, MTU; `flags` as the actions give them.
    virtual int32_t configure(const std::string& name, uint32_t flags, const std::string& connectionName) = 0;
    // Deletes the TAP (only the adapter).
    virtual int32_t remove(const std::string& name, bool& restart) = 0;
    // What the last step that failed found beyond its reason number and
    // HRESULT, for whoever must act (which device file is missing and what
    // makes it); empty when nothing more is known.
    virtual std::string cause() const { return {}; }
};

// The cause to show when the TUN/TAP device file cannot be opened (`error`).
std::string tunDeviceCause(int error);

// The real adapter in the calling thread's network namespace.
class LinuxAdapterDevices final : public AdapterDevices {
public:
    int32_t find(const std::string& name) override;
    int32_t create(const std::string& name, int& reason) override;
    int32_t update(const std::string& name, const std::string& setupFile, bool& restart) override;
    int32_t enable(const std::string& name, bool& restart, int& reason) override;
    int32_t configure(const std::string& name, uint32_t flags, const std::string& connectionName) override;
    int32_t remove(const std::string& name, bool& restart) override;
    std::string cause() const override { return cause_; }

private:
    std::string cause_;
};

// What the boot unit runs: makes the adapter `name` when it is missing and
// brings it up; a device of that name that is not the adapter is left alone
// and fails. 0 or an HRESULT, with the text to show.
int32_t bootAdapter(AdapterDevices& devices, const std::string& name, std::string& text);

}  // namespace vantrel::vxdriver
