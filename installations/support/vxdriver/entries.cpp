/*
 * Lists the driver library's entry points by name: installer actions mapped to their functions,
 * and command-line commands, each with a usage text, for the session layer to dispatch.
 */
#include "support/vxdriver/entries.h"

#include "support/vxdriver/adapter_actions.h"
#include "support/vxdriver/reboot.h"

namespace vantrel::vxdriver {

std::vector<session::ActionEntry> actionEntries() {
    return {
        {"VXDriverVPNAdapterLookup", VXDriverVPNAdapterLookup}, {"VXDriverVPNAdapterCreate", VXDriverVPNAdapterCreate},
        {"VXDriverVPNAdapterRemove", VXDriverVPNAdapterRemove}, {"VXDriverVPNAdapterAction", VXDriverVPNAdapterAction},
        {"RequestScheduleReboot", RequestScheduleReboot},       {"VXDriverScheduleReboot", VXDriverScheduleReboot},
    };
}

// The third field of each command is its usage text; the adapter-boot one takes only the adapter
// name.
std::vector<session::CommandEntry> commandEntries() {
    return {
        {"RunVXDriverVPNAdapterAction", RunVXDriverVPNAdapterAction,
         "\"CREATE|UPDATE|REMOVE|NAME[|UNIT]\": the adapter's command"},
        {"adapter-boot", adapterBootEntry, "NAME: makes the adapter NAME when missing (its boot unit)"},
    };
}

}  // namespace vantrel::vxdriver
