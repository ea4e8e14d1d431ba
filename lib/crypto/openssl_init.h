#pragma once

namespace vantrel::crypto {

// The one-time OpenSSL set-up of the process (library, error strings). Every
// SSL user asks for it first. OpenSSL 3 seeds its random generator and locks
// for itself, and cleans up at exit on its own.
class OpenSslInit {
public:
    // Built on the first call; safe from any thread.
    static OpenSslInit& instance();

    // Whether OpenSSL could be initialised.
    bool isReady() const { return ready_; }

    OpenSslInit(const OpenSslInit&) = delete;
    OpenSslInit& operator=(const OpenSslInit&) = delete;

private:
    OpenSslInit();

    bool ready_ = false;
};

}  // namespace vantrel::crypto
