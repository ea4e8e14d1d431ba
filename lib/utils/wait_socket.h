#pragma once

namespace vantrel::utils {

// Waits until `socket` is readable (`forReading`) or writable. `milliseconds`
// -1 waits without limit. Returns 1 when ready (also on a hang-up or error
// condition, which the next read or write reports), 0 on time-out, -1 on
// failure with the socket error set. Any descriptor number works.
int waitForSocket(int socket, bool forReading, int milliseconds);

}  // namespace vantrel::utils
