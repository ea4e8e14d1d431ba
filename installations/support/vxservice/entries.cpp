/*
 * Builds the list that maps each installer action name of the service library to its handler,
 * seven in all, each name matching its function.
 */
#include "support/vxservice/entries.h"

#include "support/vxservice/conflict_actions.h"
#include "support/vxservice/recovery_actions.h"

namespace vantrel::vxservice {

// Returns a fresh vector on each call, so callers such as vxsetupMain can append its entries to
// their own.
std::vector<session::ActionEntry> actionEntries() {
    return {
        {"VXServiceConflictDetect", VXServiceConflictDetect},
        {"VXServiceConflictBackup", VXServiceConflictBackup},
        {"VXServiceConflictDisable", VXServiceConflictDisable},
        {"VXServiceConflictRestore", VXServiceConflictRestore},
        {"VXServiceConflictAction", VXServiceConflictAction},
        {"VXServiceProductConfigure", VXServiceProductConfigure},
        {"VXServiceExecuteAction", VXServiceExecuteAction},
    };
}

}  // namespace vantrel::vxservice
