/*
 * Builds a process-wide BIO method whose writes use send with MSG_NOSIGNAL. It installs that
 * method as the write side of an SSL session whose read side is OpenSSL's ordinary socket BIO. The
 * descriptor travels as the writer BIO's data pointer, and socketOf turns it back into an int for
 * each send and control call.
 */
#include "ssl/socket_bio.h"

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdint>

namespace vantrel::ssl {
namespace {

int socketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

int sendWithoutSignal(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    // A zero or negative length sends nothing and sets no retry flag, so OpenSSL sees 0 bytes
    // written.
    if (length <= 0) return 0;
    const auto n = static_cast<int>(::send(socketOf(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL));
    // The same retry rule as OpenSSL's own socket BIO (EAGAIN, EINTR, ...).
    if (n <= 0 && BIO_sock_should_retry(n)) BIO_set_retry_write(bio);
    return n;
}

long controlWithoutSignal(BIO* bio, int command, long /*number*/, void* pointer) {
    switch (command) {
        case BIO_C_GET_FD:
            // As the socket BIO answers it, so that SSL_get_wfd() tells the truth.
            if (pointer) *static_cast<int*>(pointer) = socketOf(bio);
            return socketOf(bio);
        // send keeps no buffer, so a flush has nothing to do and reports success; every other
        // command answers 0.
        case BIO_CTRL_FLUSH: return 1;
        default: return 0;
    }
}

const BIO_METHOD* noSignalWriteMethod() {
    // Made once, on first use, under C++'s thread-safe static initialisation. A failure stays
    // cached as null, so every later attachSocket returns false.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "socket write without SIGPIPE");
        if (m && (BIO_meth_set_write(m, sendWithoutSignal) != 1 || BIO_meth_set_ctrl(m, controlWithoutSignal) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    return method;
}

}  // namespace

bool attachSocket(SSL* session, int fd) {
    const BIO_METHOD* method = noSignalWriteMethod();
    // The writer is made first and freed if the reader cannot be made. BIO_NOCLOSE keeps `fd` open
    // when the session frees its reader.
    BIO* writer = method ? BIO_new(method) : nullptr;
    BIO* reader = writer ? BIO_new_socket(fd, BIO_NOCLOSE) : nullptr;
    if (!reader) {
        BIO_free(writer);
        return false;
    }
    BIO_set_data(writer, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    // OpenSSL refuses I/O on a BIO not marked initialised. SSL_set_bio then hands both BIOs to the
    // session, which frees them.
    BIO_set_init(writer, 1);
    SSL_set_bio(session, reader, writer);
    return true;
}

}  // namespace vantrel::ssl
