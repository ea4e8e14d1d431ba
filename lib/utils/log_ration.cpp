#include "utils/log_ration.h"

#include <algorithm>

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

LogRations::Turn LogRations::take(const Key& key, std::string_view label, uint32_t tag) {
    std::lock_guard lock(mu_);
    const uint64_t now = clock_.nowMs();
    Turn turn;
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= maxKeys_) {
            // Forget the windows that ended with nothing left to report.
            std::erase_if(entries_, [&](const auto& entry) {
                return entry.second.window.notLogged == 0 && now - entry.second.window.startMs >= windowMs_;
            });
        }
        if (entries_.size() >= maxKeys_) {
            it = entries_.try_emplace(Key{key.uid, 0}, Entry{{}, {}, tag}).first;
            turn.shared = true;
        } else {
            it = entries_.try_emplace(key, Entry{{}, std::string(label.substr(0, kMaxLabel)), tag}).first;
        }
    }
    static_cast<LogRation::Turn&>(turn) = LogRation::take(it->second.window, now, lines_, windowMs_);
    return turn;
}

std::vector<LogRations::HeldBack> LogRations::takeEnded(bool all) {
    std::lock_guard lock(mu_);
    const uint64_t now = clock_.nowMs();
    std::vector<HeldBack> ended;
    std::erase_if(entries_, [&](const auto& entry) {
        const auto& [key, e] = entry;
        if (!all && now - e.window.startMs < windowMs_) return false;
        if (e.window.notLogged != 0) ended.push_back(HeldBack{key, e.label, e.tag, e.window.notLogged});
        return true;
    });
    return ended;
}

bool LogRations::holdsBack() {
    std::lock_guard lock(mu_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [](const auto& entry) { return entry.second.window.notLogged != 0; });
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
