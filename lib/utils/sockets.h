#pragma once

namespace vantrel::utils {

// Process-wide socket set-up: ignores SIGPIPE once, so that a write to a
// closed peer returns EPIPE instead of ending the process. Returns 0.
int socketsStartup();
// Undoes the started flag; 0 when socketsStartup had not run.
int socketsCleanup();

}  // namespace vantrel::utils
