#include "utils/log_ration.h"

namespace vantrel::utils {
namespace {

thread_local std::optional<int64_t> threadCaller;

}  // namespace

LogRation::Turn LogRation::take(Window& window, uint64_t nowMs, uint32_t lines, uint64_t windowMs) {
    Turn turn;
    if (window.used == 0 || nowMs - window.startMs >= windowMs) {
        turn.notLogged = window.notLogged;
        window.notLogged = 0;
        window.startMs = nowMs;
        window.used = 0;
    }
    if (window.used < lines) {
        ++window.used;
        turn.log = true;
    } else {
        turn.firstHeld = window.notLogged == 0;
        ++window.notLogged;
    }
    return turn;
}

LogRation::Turn LogRation::take() {
    std::lock_guard lock(mu_);
    // Read under the lock, so that the window never starts after `now`.
    return take(window_, clock_.nowMs(), lines_, windowMs_);
}

LogRation::Turn LogRations::take(const Key& key) {
    std::lock_guard lock(mu_);
    const uint64_t now = clock_.nowMs();
    auto it = windows_.find(key);
    if (it == windows_.end()) {
        if (windows_.size() >= maxKeys_) {
            // Forget the windows that ended with nothing left to report.
            std::erase_if(windows_, [&](const auto& entry) {
                return entry.second.notLogged == 0 && now - entry.second.startMs >= windowMs_;
            });
        }
        if (windows_.size() >= maxKeys_) {
            it = windows_.try_emplace(Key{key.uid, 0}).first;
        } else {
            it = windows_.try_emplace(key).first;
        }
    }
    return LogRation::take(it->second, now, lines_, windowMs_);
}

std::optional<int64_t> logCaller() { return threadCaller; }

void setLogCaller(std::optional<int64_t> uid) { threadCaller = uid; }

uint64_t logSite(const char* format) {
    uint64_t hash = 14695981039346656037ull;
    for (const char* p = format; p && *p; ++p) {
        hash ^= static_cast<unsigned char>(*p);
        hash *= 1099511628211ull;
    }
    return hash == 0 ? 1 : hash;
}

}  // namespace vantrel::utils
