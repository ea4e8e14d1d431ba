/*
 * Keeps the list of open sessions and calls the embedding program's start and end hooks under one
 * mutex, so no hook runs alongside another change to the list. Ending is idempotent: only a listed
 * session is unlisted and passed to the end hook.
 */
#include "cellbase/session_manager.h"

#include <algorithm>

namespace vantrel::cellbase {

// Hooks change only while no session is open, so each end hook pairs with the start hook that saw
// the same session.
bool SessionManager::setSessionHooks(CellbaseSessionHook start, CellbaseSessionHook end) {
    std::lock_guard lock(mu_);
    if (!open_.empty()) return false;
    start_ = start;
    end_ = end;
    return true;
}

void SessionManager::sessionStarted(CellbaseSession* session) {
    std::lock_guard lock(mu_);
    if (start_) start_(session);
    open_.push_back(session);
}

void SessionManager::sessionEnded(CellbaseSession* session) {
    std::lock_guard lock(mu_);
    auto it = std::find(open_.begin(), open_.end(), session);
    // A session never started, or already ended, leaves the list and the hooks untouched.
    if (it == open_.end()) return;
    open_.erase(it);
    if (end_) end_(session);
}

std::size_t SessionManager::openSessions() {
    std::lock_guard lock(mu_);
    return open_.size();
}

}  // namespace vantrel::cellbase
