#pragma once

#include <mutex>
#include <vector>

#include "cellbase/server.h"

namespace vantrel::cellbase {

// The open sessions and the embedding program's hooks on them.
class SessionManager {
public:
    // Both hooks at once; false (nothing changed) while a session is open.
    bool setSessionHooks(CellbaseSessionHook start, CellbaseSessionHook end);
    // Calls the start hook, then lists the session.
    void sessionStarted(CellbaseSession* session);
    // When listed: unlists it and calls the end hook. At most once per start.
    void sessionEnded(CellbaseSession* session);
    std::size_t openSessions();

private:
    std::mutex mu_;  // guards the hooks and open_; hooks run under it; taken with no server lock held
    CellbaseSessionHook start_ = nullptr;
    CellbaseSessionHook end_ = nullptr;
    std::vector<CellbaseSession*> open_;
};

}  // namespace vantrel::cellbase
