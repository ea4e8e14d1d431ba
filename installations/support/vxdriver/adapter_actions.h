#pragma once

#include <string>

#include "support/session/session.h"
#include "support/vxdriver/adapter_devices.h"

namespace vantrel::vxdriver {

// Command codes of an adapter command string.
enum AdapterCommand { kAdapterUnknown = 0, kAdapterRemove = 1, kAdapterCreate = 2, kAdapterUpdate = 3 };

struct ParsedAdapterCommand {
    int code = kAdapterUnknown;
    std::string text;        // the command word, upper-cased
    std::string deviceName;  // the adapter's interface name
    std::string setupPath;   // the setup file (the boot unit), CREATE and UPDATE
};

// "CMD|name|path": fields split at '|' and ',', blanks trimmed, empty fields skipped.
ParsedAdapterCommand parseAdapterCommand(const std::string& command);

// The actions over `devices` (tests pass a stand-in); 0 or 1603.
int adapterLookup(session::Session& s, AdapterDevices& devices);
int adapterCreate(session::Session& s, AdapterDevices& devices);
int adapterRemove(session::Session& s, AdapterDevices& devices);
int adapterAction(session::Session& s, AdapterDevices& devices);
// The command-line entry; true for success, with the message text.
bool runAdapterAction(const std::string& commandLine, const session::Machine& machine, AdapterDevices& devices,
                      std::string& text);

// The entries over the real adapter.
int VXDriverVPNAdapterLookup(session::Session& s);
int VXDriverVPNAdapterCreate(session::Session& s);
int VXDriverVPNAdapterRemove(session::Session& s);
int VXDriverVPNAdapterAction(session::Session& s);
bool RunVXDriverVPNAdapterAction(const std::string& commandLine, const session::Machine& machine, std::string& text);
// The boot unit's command: "adapter-boot NAME".
bool adapterBootEntry(const std::string& name, const session::Machine& machine, std::string& text);

}  // namespace vantrel::vxdriver
