#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::cellbase {

// Results of a login dialogue.
enum CellbaseAuthResult : int {
    CB_AUTH_SESSION = 1,
    CB_AUTH_VERIFIED = 2,
    CB_AUTH_REJECTED = 64,
    CB_AUTH_READ_FAILED = 65,
    CB_AUTH_TIMEOUT = 66,
    CB_AUTH_PROTOCOL_ERROR = 67,
    CB_AUTH_SHUTDOWN = 68,
};

class CellbaseConnection;
struct CellbaseSession;

// A login mechanism: one exchange on the connection.
class CellbaseAuth {
public:
    virtual ~CellbaseAuth() = default;
    // Writes the user name (NUL-terminated, cut to fit) and the rights.
    virtual int authenticate(CellbaseConnection& conn, CellbaseSession& session) = 0;
};

// User name and password, each a u32 length and at most 1023 bytes; the
// login check decides with the uid that the kernel reports.
class CellbaseAuthPlain final : public CellbaseAuth {
public:
    int authenticate(CellbaseConnection& conn, CellbaseSession& session) override;
};

}  // namespace vantrel::cellbase
