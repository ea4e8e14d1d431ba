#pragma once

#include <openssl/types.h>

namespace vantrel::ssl {

// Binds `session` to the connected socket `fd`, which stays the caller's:
// reads go through OpenSSL's socket BIO, writes through one that sends with
// MSG_NOSIGNAL. So no write of the session (records, alerts, the
// close-notify, also those that a read or a handshake sends) raises SIGPIPE
// when the peer is gone; it fails with EPIPE, whatever the program does with
// the signal. False, with nothing bound and OpenSSL's errors queued, when a
// BIO cannot be made.
bool attachSocket(SSL* session, int fd);

}  // namespace vantrel::ssl
