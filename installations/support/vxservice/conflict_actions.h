#pragma once

#include "support/session/session.h"

namespace vantrel::vxservice {

// Conflicting services: found, saved (in the registry stand-in), disabled
// and restored; the changes run as the deferred and rollback action.
int VXServiceConflictDetect(session::Session& s);
int VXServiceConflictBackup(session::Session& s);
int VXServiceConflictDisable(session::Session& s);
int VXServiceConflictRestore(session::Session& s);
int VXServiceConflictAction(session::Session& s);

}  // namespace vantrel::vxservice
