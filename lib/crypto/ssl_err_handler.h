#pragma once

#include <openssl/types.h>
#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "utils/mutex.h"

namespace vantrel::crypto {

// Process-wide collector of OpenSSL error codes, one list per thread, so that
// codes of one thread never reach another. Each list keeps the newest
// kMaxCodes codes and is dropped when its thread ends.
class SslErrHandler {
public:
    static constexpr std::size_t kMaxCodes = 32;

    // The one instance; users keep the pointer while they work so that it
    // outlives them at exit.
    static std::shared_ptr<SslErrHandler> instance();

    // Moves the calling thread's OpenSSL error queue into its list.
    static void saveErrors();
    // Appends SSL_get_error(session, result) for a failed SSL call.
    static void recordSslError(int result, const SSL* session);
    // Removes the calling thread's list and returns its last code (0 when
    // there is none). Appends one line per code to `text` (OpenSSL's text
    // for it and "\n"); empties `text` when the thread has no list.
    static unsigned long takeErrors(std::string& text);

    SslErrHandler() = default;
    SslErrHandler(const SslErrHandler&) = delete;
    SslErrHandler& operator=(const SslErrHandler&) = delete;

private:
    struct ThreadListOwner;

    void append(unsigned long code);
    void forget(pid_t thread);

    cell::VMutex mu_;  // guards lists_; a leaf lock
    std::unordered_map<pid_t, std::deque<unsigned long>> lists_;
};

}  // namespace vantrel::crypto
