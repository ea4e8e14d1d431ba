#pragma once

namespace vantrel::utils {

// Which last error systemErrorText reads.
enum ErrorSource { kSystemError = 0, kSocketError = 1 };

// The calling thread's last socket error, the counterpart of the system's
// last error for socket calls. Socket wrappers set it: an errno value, or a
// negative getaddrinfo EAI_* code from name resolution.
void setSocketError(int code);
int socketError();

// "(" number ") " and the system's message for the thread's last error
// (errno, or the socket error with kSocketError), cut to 255 characters. A
// number without a message gives just "(" number ") ". The text lives in a
// per-thread buffer, valid until the thread's next call.
const char* systemErrorText(int source = kSystemError);

// The same text for a given error number of `source`.
const char* errorText(int source, int code);

}  // namespace vantrel::utils
