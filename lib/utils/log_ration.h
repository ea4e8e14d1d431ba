#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/clock.h"

namespace vantrel::utils {

// Rations log lines that anybody can cause (refused datagrams, refused
// logins): at most `lines` a window, the rest only counted, so that a flood
// cannot push the log's history out. The caller writes the sum of the lines
// left out when take() hands it over, then its own line when allowed.
// Any thread.
class LogRation {
public:
    struct Turn {
        bool log = false;        // write this line
        uint64_t notLogged = 0;  // lines left out in the windows before; 0: none
        bool firstHeld = false;  // this is the first line left out of its window
    };
    // The count of one window; a window starts with the first line after
    // the last one ended.
    struct Window {
        uint64_t startMs = 0;
        uint32_t used = 0;
        uint64_t notLogged = 0;
    };

    explicit LogRation(const Clock& clock, uint32_t lines = 10, uint64_t windowMs = 1000)
        : clock_(clock), lines_(lines), windowMs_(windowMs) {}
    LogRation(const LogRation&) = delete;
    LogRation& operator=(const LogRation&) = delete;

    Turn take();

    // The rule itself, for one window at `nowMs`.
    static Turn take(Window& window, uint64_t nowMs, uint32_t lines, uint64_t windowMs);

private:
    const Clock& clock_;
    const uint32_t lines_;
    const uint64_t windowMs_;
    std::mutex mu_;  // guards window_; a leaf lock
    Window window_;
};

// One ration per key: the uid that caused a line and the place in the code
// that writes it (a hash of its format). A flood from one user through one
// place is cut without hiding other users' or other places' lines. Each
// key's window keeps a label and a tag from its first line (the writer's
// text and category for the notices). At most `maxKeys` keys are followed;
// past that, idle ones are forgotten, and a uid's lines from further places
// share one ration (site 0, without a label, with the tag of its first line).
// Besides, each uid has a share of `shareBytes` a window for all its lines
// together (0: none), so that many places, or a tunnel's lines that all come
// through a few formats, cannot write without bound either. Once the share
// is spent, the few lines that say what a call tried and how it ended
// (LogOutcomeScope) still have a reserve of `outcomeBytes` a window, so
// that what failed is told even right after a tunnel that took the share.
// Any thread.
class LogRations {
public:
    struct Key {
        std::optional<int64_t> uid;
        uint64_t site = 0;
        auto operator<=>(const Key&) const = default;
    };
    struct Turn : LogRation::Turn {
        bool shared = false;  // counted in the uid's shared ration of further places
        // The same for the uid's share: lines it held back in the window
        // before, and whether this is the first it holds back.
        uint64_t shareNotLogged = 0;
        bool shareFirstHeld = false;
    };
    // What a window held back, for its notice.
    struct HeldBack {
        Key key;  // site 0: the shared ration, or the uid's share
        std::string label;
        uint32_t tag = 0;
        uint64_t count = 0;
        bool share = false;  // held back by the uid's share
    };

    LogRations(const Clock& clock, uint32_t lines, uint64_t windowMs, std::size_t maxKeys = 1024,
               uint64_t shareBytes = 0, uint64_t outcomeBytes = 0)
        : clock_(clock),
          lines_(lines),
          windowMs_(windowMs),
          maxKeys_(maxKeys),
          shareBytes_(shareBytes),
          outcomeBytes_(outcomeBytes) {}
    LogRations(const LogRations&) = delete;
    LogRations& operator=(const LogRations&) = delete;

    // `label` (kept up to kMaxLabel bytes) and `tag` are stored when the key
    // gets its window. A line of `bytes` is written only while the uid's
    // share has room; it then uses that much of it. With `wholeShare` the
    // line counts in the share only, not per place. An `outcome` line counts
    // in the share only too, and once the share is spent in the reserve.
    Turn take(const Key& key, std::string_view label = {}, uint32_t tag = 0, uint64_t bytes = 0,
              bool wholeShare = false, bool outcome = false);
    // Notices written for `uid` use its share too, never held back.
    void spend(int64_t uid, uint64_t bytes);

    // The counts of the windows that have ended (with `all`, of every window)
    // and held lines back; those windows and the ended ones without a count
    // are forgotten, so that each count is handed over once.
    std::vector<HeldBack> takeEnded(bool all = false);
    // Whether some window holds a count not handed over yet.
    bool holdsBack();

    uint32_t lines() const { return lines_; }
    uint64_t windowMs() const { return windowMs_; }
    uint64_t shareBytes() const { return shareBytes_; }

    static constexpr std::size_t kMaxLabel = 81;

private:
    struct Entry {
        LogRation::Window window;
        std::string label;
        uint32_t tag = 0;
    };
    // A uid's share of a window: bytes written, of the reserve for
    // outcome lines too, and lines held back.
    struct Share {
        uint64_t startMs = 0;
        uint64_t spent = 0;
        uint64_t outcomeSpent = 0;
        uint64_t notLogged = 0;
        uint32_t tag = 0;  // of the first line held back
    };

    // The uid's share at `nowMs`, a new window once the last one ended;
    // `notLogged` gets the count of the window that ended.
    Share& shareOf(int64_t uid, uint64_t nowMs, uint64_t& notLogged);

    const Clock& clock_;
    const uint32_t lines_;
    const uint64_t windowMs_;
    const std::size_t maxKeys_;
    const uint64_t shareBytes_;
    const uint64_t outcomeBytes_;
    std::mutex mu_;  // guards entries_ and shares_; a leaf lock
    std::map<Key, Entry> entries_;
    std::map<int64_t, Share> shares_;
};

// Whose lines a tunnel's are, which may change while its thread works: a
// user's tunnel that an administrator makes the machine's connection is the
// program's own from then on. Any thread.
class SharedLogCaller {
public:
    explicit SharedLogCaller(std::optional<int64_t> uid = std::nullopt) { set(uid); }
    SharedLogCaller(const SharedLogCaller&) = delete;
    SharedLogCaller& operator=(const SharedLogCaller&) = delete;

    void set(std::optional<int64_t> uid) { uid_.store(uid.value_or(kNone)); }
    std::optional<int64_t> get() const {
        const int64_t uid = uid_.load();
        return uid == kNone ? std::nullopt : std::optional<int64_t>(uid);
    }

private:
    static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
    std::atomic<int64_t> uid_{kNone};
};

// The uid on whose behalf the calling thread works (a control session's
// peer, on that session's thread), for the log rations; nullopt: the
// program's own work. A thread starts without one, whoever started it.
std::optional<int64_t> logCaller();
void setLogCaller(std::optional<int64_t> uid);
// Whether the calling thread's lines count for its caller in the caller's
// share only, not per place: a tunnel a user started, whose lines all come
// through a few formats. Set with the caller; false on a new thread.
bool logCallerAsAWhole();

// Lines that a uid's call causes on another thread (a job handed over, or a
// tunnel the call started) count for that uid: the thread sets the caller
// handed over with it while it runs, and puts its own back after. A scope
// over a SharedLogCaller (which must outlive it) follows its changes.
class LogCallerScope {
public:
    explicit LogCallerScope(std::optional<int64_t> uid, bool asAWhole = false);
    explicit LogCallerScope(const SharedLogCaller& caller, bool asAWhole = false);
    ~LogCallerScope();
    LogCallerScope(const LogCallerScope&) = delete;
    LogCallerScope& operator=(const LogCallerScope&) = delete;

private:
    std::optional<int64_t> saved_;
    const SharedLogCaller* savedShared_;
    bool savedAsAWhole_;
};

// The lines the calling thread writes in this scope say what a call tried
// or how it ended (a connect, its failure): once the caller's share is
// spent they still have the reserve for them (see LogRations).
class LogOutcomeScope {
public:
    LogOutcomeScope();
    ~LogOutcomeScope();
    LogOutcomeScope(const LogOutcomeScope&) = delete;
    LogOutcomeScope& operator=(const LogOutcomeScope&) = delete;

private:
    bool saved_;
};
// Whether the calling thread is inside a LogOutcomeScope.
bool logOutcomeLine();

// The caller of a job that several requests share: the program's own as
// soon as one request is (its lines are never held back), else the first
// uid's.
class LogCallerOfRequests {
public:
    // Called for each request, on the requesting thread.
    void add() {
        const std::optional<int64_t> caller = logCaller();
        if (!any_) {
            caller_ = caller;
        } else if (!caller) {
            caller_ = std::nullopt;
        }
        any_ = true;
    }
    // The caller of the requests since the last take; forgets them.
    std::optional<int64_t> take() {
        any_ = false;
        return std::exchange(caller_, std::nullopt);
    }

private:
    bool any_ = false;
    std::optional<int64_t> caller_;
};

// Hash of a log site's format (FNV-1a, never 0: 0 is the shared site).
uint64_t logSite(const char* format);

}  // namespace vantrel::utils
