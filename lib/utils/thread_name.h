#pragma once

namespace vantrel::utils {

// Names the calling thread for debuggers and ps/top. The kernel keeps 15
// bytes; a longer name is cut. Never fails.
void setThreadName(const char* name);

}  // namespace vantrel::utils
