/*
 * Keeps a per-thread socket error and formats error numbers into a per-thread 256-byte buffer.
 * Negative socket codes get getaddrinfo's messages, and every other code gets the system's
 * description.
 */
#include "utils/error_text.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "utils/format.h"

namespace vantrel::utils {
namespace {

thread_local int tlsSocketError = 0;
thread_local char tlsErrorText[256];

const char* messageFor(int source, int code) {
    // Negative socket codes are getaddrinfo EAI_* values, so gai_strerror describes them.
    if (source == kSocketError && code < 0) return gai_strerror(code);
    return strerrordesc_np(code);  // null for a number without a message
}

}  // namespace

void setSocketError(int code) { tlsSocketError = code; }
int socketError() { return tlsSocketError; }

const char* errorText(int source, int code) {
    const char* message = messageFor(source, code);
    const int n = safeSnprintf(tlsErrorText, sizeof tlsErrorText, "(%d) %s", code, message ? message : "");
    int end = n;
    while (end > 0 && (tlsErrorText[end - 1] == '\n' || tlsErrorText[end - 1] == '\r')) --end;
    tlsErrorText[end] = '\0';
    return tlsErrorText;
}

const char* systemErrorText(int source) {
    // Read the error before anything else can change it.
    const int code = source == kSocketError ? tlsSocketError : errno;
    return errorText(source, code);
}

}  // namespace vantrel::utils
