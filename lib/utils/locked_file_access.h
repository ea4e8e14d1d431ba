#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "utils/vfile.h"

namespace vantrel::utils {

// Opens a file shared with other processes (readers together, a writer
// alone), retrying every 100 ms while another holder blocks it, for at most
// `timeoutSeconds`. Closes the file when it goes.
class LockedFileAccess {
public:
    using Sleeper = std::function<void(std::chrono::milliseconds)>;
    static constexpr int64_t kTimeoutSeconds = 30;
    static constexpr std::chrono::milliseconds kRetryInterval{100};

    // A writer opens read-write, creating the file; a reader opens an
    // existing file read-only. `clock` and `sleep` (default: a real sleep)
    // let tests run the wait without waiting; the clock must outlive the
    // constructor call.
    LockedFileAccess(bool write, const std::string& path, const Clock& clock = steadyClock(), Sleeper sleep = {},
                     int64_t timeoutSeconds = kTimeoutSeconds);

    bool opened() const { return opened_; }
    // Not opened because the file stayed blocked until the time-out.
    bool timedOut() const { return timedOut_; }
    // errno of the last attempt.
    int lastError() const { return lastError_; }

    // The whole file from its start, appended to `out` as text. True (with
    // nothing read) when the file is not open; false on a read error.
    bool readAll(std::ostream& out);
    // Writes `text` at `offset` from the start, or at the end with `append`,
    // through the output buffer (flushed when full and when the file
    // closes). False when the file cannot be positioned or the text is not
    // taken.
    bool writeAt(bool append, int64_t offset, std::string_view text);

    VInterLockedFile& file() { return file_; }

private:
    VInterLockedFile file_;
    bool opened_ = false;
    bool timedOut_ = false;
    int lastError_ = 0;
};

}  // namespace vantrel::utils
