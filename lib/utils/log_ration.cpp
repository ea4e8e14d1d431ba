/*
 * Implements the windowed line rations and the thread-local caller state that picks whose ration a
 * line uses. LogRation::take(Window&) is the core rule; LogRations applies it per uid and site
 * after checking each uid's byte share, and takeEnded hands over ended windows' counts once. The
 * scope classes restore the previous thread values when they end.
 */
#include "utils/log_ration.h"

#include <algorithm>

namespace vantrel::utils {
namespace {

thread_local std::optional<int64_t> threadCaller;
// When set, the caller is read there instead of threadCaller.
thread_local const SharedLogCaller* threadSharedCaller = nullptr;
thread_local bool threadCallerAsAWhole = false;
thread_local bool threadOutcome = false;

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

LogRations::Share& LogRations::shareOf(int64_t uid, uint64_t nowMs, uint64_t& notLogged) {
    auto [it, added] = shares_.try_emplace(uid);
    Share& share = it->second;
    // A new uid or an ended window starts over at nowMs; a new share's count is 0, so nothing is
    // handed over for it.
    if (added || nowMs - share.startMs >= windowMs_) {
        notLogged = share.notLogged;
        share = Share{nowMs, 0, 0, 0, 0};
    }
    return share;
}

void LogRations::spend(int64_t uid, uint64_t bytes) {
    if (shareBytes_ == 0) return;
    std::lock_guard lock(mu_);
    // Notices follow a take() of the same uid: its window is the current one.
    auto it = shares_.find(uid);
    // Bytes for a uid without a share entry, or whose window has ended, are dropped.
    if (it != shares_.end() && clock_.nowMs() - it->second.startMs < windowMs_) it->second.spent += bytes;
}

LogRations::Turn LogRations::take(const Key& key, std::string_view label, uint32_t tag, uint64_t bytes, bool wholeShare,
                                  bool outcome) {
    std::lock_guard lock(mu_);
    const uint64_t now = clock_.nowMs();
    Turn turn;
    Share* share = nullptr;
    if (shareBytes_ != 0 && key.uid) {
        share = &shareOf(*key.uid, now, turn.shareNotLogged);
        // Checked before the place's ration, so that a line the share holds
        // back uses none of the place's lines.
        if (share->spent >= shareBytes_) {
            // The share is judged spent before adding, so a line can overshoot: with shareBytes
            // 1000 and 300-byte lines, spent goes 300, 600, 900, 1200, and only the fifth line is
            // held. The reserve works the same way.
            if (outcome && share->outcomeSpent < outcomeBytes_) {
                share->outcomeSpent += bytes;
                turn.log = true;
                return turn;
            }
            turn.shareFirstHeld = share->notLogged == 0;
            if (turn.shareFirstHeld) share->tag = tag;
            ++share->notLogged;
            return turn;
        }
    }
    // Without a share (no uid, or shareBytes 0) these lines fall through to the per-place ration.
    if ((wholeShare || outcome) && share) {
        turn.log = true;
        share->spent += bytes;
        return turn;
    }
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= maxKeys_) {
            // Forget the windows that ended with nothing left to report.
            std::erase_if(entries_, [&](const auto& entry) {
                return entry.second.window.notLogged == 0 && now - entry.second.window.startMs >= windowMs_;
            });
        }
        if (entries_.size() >= maxKeys_) {
            // Still full: the uid's lines from new places go to its site-0 entry, created once and
            // found again by later keys.
            it = entries_.try_emplace(Key{key.uid, 0}, Entry{{}, {}, tag}).first;
            turn.shared = true;
        } else {
            it = entries_.try_emplace(key, Entry{{}, std::string(label.substr(0, kMaxLabel)), tag}).first;
        }
    }
    // Only the base part of turn is assigned, keeping the share fields set above.
    static_cast<LogRation::Turn&>(turn) = LogRation::take(it->second.window, now, lines_, windowMs_);
    if (turn.log && share) share->spent += bytes;
    return turn;
}

std::vector<LogRations::HeldBack> LogRations::takeEnded(bool all) {
    std::lock_guard lock(mu_);
    const uint64_t now = clock_.nowMs();
    std::vector<HeldBack> ended;
    std::erase_if(entries_, [&](const auto& entry) {
        const auto& [key, e] = entry;
        // Running windows stay unless all is set; every removed one with a count is reported.
        if (!all && now - e.window.startMs < windowMs_) return false;
        if (e.window.notLogged != 0) ended.push_back(HeldBack{key, e.label, e.tag, e.window.notLogged});
        return true;
    });
    std::erase_if(shares_, [&](const auto& entry) {
        const auto& [uid, share] = entry;
        if (!all && now - share.startMs < windowMs_) return false;
        if (share.notLogged != 0) ended.push_back(HeldBack{Key{uid, 0}, {}, share.tag, share.notLogged, true});
        return true;
    });
    return ended;
}

bool LogRations::holdsBack() {
    std::lock_guard lock(mu_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [](const auto& entry) { return entry.second.window.notLogged != 0; }) ||
           std::any_of(shares_.begin(), shares_.end(), [](const auto& entry) { return entry.second.notLogged != 0; });
}

// A shared caller takes precedence over the stored uid.
std::optional<int64_t> logCaller() { return threadSharedCaller ? threadSharedCaller->get() : threadCaller; }

void setLogCaller(std::optional<int64_t> uid) {
    threadCaller = uid;
    threadSharedCaller = nullptr;
    threadCallerAsAWhole = false;
}

// True only while the thread also has a caller.
bool logCallerAsAWhole() { return threadCallerAsAWhole && logCaller(); }

// Saves all three thread values so that the destructor restores the outer scope's caller, a shared
// one included.
LogCallerScope::LogCallerScope(std::optional<int64_t> uid, bool asAWhole)
    : saved_(threadCaller), savedShared_(threadSharedCaller), savedAsAWhole_(threadCallerAsAWhole) {
    threadCaller = uid;
    threadSharedCaller = nullptr;
    threadCallerAsAWhole = asAWhole;
}

LogCallerScope::LogCallerScope(const SharedLogCaller& caller, bool asAWhole)
    : saved_(threadCaller), savedShared_(threadSharedCaller), savedAsAWhole_(threadCallerAsAWhole) {
    // threadCaller is left as is; logCaller() reads the shared caller instead while this scope
    // runs.
    threadSharedCaller = &caller;
    threadCallerAsAWhole = asAWhole;
}

LogCallerScope::~LogCallerScope() {
    threadCaller = saved_;
    threadSharedCaller = savedShared_;
    threadCallerAsAWhole = savedAsAWhole_;
}

// exchange keeps the outer value, so leaving a nested scope leaves the thread still inside the
// outer one.
LogOutcomeScope::LogOutcomeScope() : saved_(std::exchange(threadOutcome, true)) {}

LogOutcomeScope::~LogOutcomeScope() { threadOutcome = saved_; }

bool logOutcomeLine() { return threadOutcome; }

uint64_t logSite(const char* format) {
    uint64_t hash = 14695981039346656037ull;
    for (const char* p = format; p && *p; ++p) {
        hash ^= static_cast<unsigned char>(*p);
        hash *= 1099511628211ull;
    }
    // A null or empty format keeps the FNV offset basis; a hash of 0 becomes 1, so no site
    // collides with the shared site 0.
    return hash == 0 ? 1 : hash;
}

}  // namespace vantrel::utils
