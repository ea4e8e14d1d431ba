#pragma once

namespace vantrel::utils {

// Process-wide socket set-up: ignores SIGPIPE once, so that a write to a
// closed peer returns EPIPE instead of ending the process. Returns 0.
int socketsStartup();
// Undoes the started flag; 0 when socketsStartup had not run.
int socketsCleanup();

// Asks for a `bytes`-byte buffer on `fd`: `option` is SO_RCVBUF or
// SO_SNDBUF. As root beyond the kernel's limit (net.core.rmem_max,
// wmem_max) through the FORCE option; otherwise the kernel grants up to its
// limit. Returns the size the kernel reports afterwards (it counts its own
// bookkeeping: twice what was granted), or -1 with errno set.
int growSocketBuffer(int fd, int option, int bytes);

}  // namespace vantrel::utils
