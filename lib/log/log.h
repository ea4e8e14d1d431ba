#pragma once

#include <sys/types.h>

#include <bitset>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "log/log_message.h"
#include "log/log_target.h"
#include "utils/log_ration.h"
#include "utils/mutex.h"
#include "utils/url.h"

namespace vantrel::log {

class LogMan;
class LogStream;

// One numbered category of a log.
struct CategoryInfo {
    std::string name;  // put in braces before each message of the category
    std::string description;
    uint32_t number = 0;   // 1-255
    uint32_t parent = 0;   // 0 = none
    bool enabled = false;  // as last switched
};

// Longest message text; longer ones are cut.
inline constexpr std::size_t kMaxMessageLength = 1023;

// How many lines one place in the code (one format, or one text) may write
// in a window on behalf of each uid that a thread serves
// (utils::logCaller(): a control session's thread in answer to its calls,
// the jobs a call hands to other threads, the tunnel a user's connect
// starts). The program's own work (root's and the persistent connection's
// tunnels among it) is never held back. The first lines are
// written, one notice says that more are held back, and when the window
// has ended a notice says how many were: before the next line of that
// place, or at the manager's next housekeeping round, or when the log goes.
//
// Each uid also has a share of bytes a window for all its lines together
// (the date and line end counted), notices included; lines past it are
// held back and counted the same way. The lines of a tunnel a user started
// (utils::logCallerAsAWhole()) count in that share only, so that the set-up
// of a tunnel with up to about 80 routes can be written whole. The lines
// that say what a call tried and how it ended (utils::LogOutcomeScope) count
// in the share only as well, and once it is spent in a reserve of their own.
struct LogRationSettings {
    uint32_t callerLines = 20;
    uint64_t windowMs = 10'000;
    std::size_t maxKeys = 1024;  // see utils::LogRations
    uint64_t shareBytes = 0;     // 0: no share
    uint64_t outcomeBytes = 0;   // the reserve past the share; 0: none
};

// A named log. Any thread may write. Messages are filtered by category, runs
// of the same text from the same thread are folded into one line and a
// "Last message repeated %llu times" summary, and each message goes to every
// stream of the log. Until the manager has started, messages are queued.
//
// Control characters (below 0x20 except tab, and 0x7f) in written texts and in
// the arguments of formatted messages are escaped: "\n" and "\r" become the
// two characters \ and n or r, the others \x and two lower-case hex digits.
// So outside text cannot start or forge a line; line breaks of a format stay.
class Log {
public:
    // Registers with `owner`; opens nothing. `categoryCount` (at most 256)
    // is the number of category switches.
    Log(LogMan& owner, const std::string& name, const unsigned& categoryCount, const LogTarget& target);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Writing. All return true: nothing is reported to the writer.
    // A level of 0 or less writes nothing.
    [[gnu::format(printf, 4, 5)]] bool log(const unsigned& category, int level, const char* format, ...);
    [[gnu::format(printf, 3, 4)]] bool log(unsigned category, const char* format, ...);
    [[gnu::format(printf, 2, 3)]] bool log(const char* format, ...);
    [[gnu::format(printf, 4, 0)]] bool vlog(const unsigned& category, int level, const char* format, va_list args);
    [[gnu::format(printf, 3, 0)]] bool vlog(unsigned category, const char* format, va_list args);
    [[gnu::format(printf, 2, 0)]] bool vlog(const char* format, va_list args);
    // Text with its control characters escaped as arguments of a format are
    // (one message, one line); cut to kMaxMessageLength after escaping.
    bool write(unsigned category, const std::string& text);
    bool write(const std::string& text);
    bool write(unsigned category, const char* text);
    bool write(const char* text);
    bool writeRecord(LogRecord& record);

    // Reading back from the stream whose URL equals `target` (ignoring case)
    // or, for an invalid URL, from the first readable stream. See
    // LogStream::readLines for the buffers.
    bool readLine(const utils::Url& target, std::string& out, uint64_t line);
    unsigned readLines(const utils::Url& target, char** buffers, unsigned bufferSize, uint64_t first, uint64_t count);

    // Switches the rations on; without a call every line is written. Set
    // up before other threads write.
    void setRations(const LogRationSettings& settings);

    // Categories. False for number 0, numbers past the capacity and unknown
    // names or numbers.
    bool registerCategory(const CategoryInfo& info);
    bool setCategory(const std::string& name, bool on);
    bool setCategory(unsigned number, bool on);

    // Streams.
    void openStreams();
    void markOpened();
    void removeStream(const utils::Url& target);

    // For the manager.
    void flushPending();
    void flushRepeatsIfIdle();
    // Writes how many lines the rations held back in the windows that have
    // ended; with `all`, in every window.
    void writeHeldBack(bool all = false);
    // Whether a ration holds back lines whose count is not written yet.
    bool holdsBackLines();
    // Sends the activity notice when none is pending and a second has passed.
    void checkActivity();
    // Earliest next rotation of the streams; kNotScheduled without streams.
    uint32_t nextRotationTime();
    void rotateStreams();
    void reopenStreams();
    bool isOpened();
    const std::string& getName() const { return name_; }
    unsigned getSequence() const { return sequence_; }
    void setSequence(unsigned sequence) { sequence_ = sequence; }
    LogMan& manager() { return owner_; }

private:
    // Whether the ration of `site` (a format or a text) for the calling
    // thread's uid lets a line of `text` through; writes the notices.
    bool admit(uint32_t category, const char* site, const std::string& text);
    void writeHeldBack(const utils::LogRations::HeldBack& held);
    void submit(std::string text, bool fold, uint32_t category);
    void process(LogMessage message);
    void flushRepeats();
    void writeToStreams(const LogMessage& message);
    // Clears the pending activity notice and sends a new one at most once a second.
    void noteActivity();
    bool switchCategory(CategoryInfo& info, bool on);
    bool categoryOn(uint32_t category) const;
    std::shared_ptr<LogStream> streamFor(const utils::Url& target);

    LogMan& owner_;
    const std::string name_;
    const unsigned categoryCount_;
    unsigned sequence_ = 0;

    // Guards everything below. Taken after the manager's registry mutex and
    // before a stream's mutexes; recursive (summaries are submitted while
    // processing).
    cell::VMutex mutex_;
    std::vector<LogTarget> targets_;
    bool opened_ = false;
    std::string lastText_;  // last foldable text, without prefix; empty = none
    pid_t lastThread_ = 0;
    uint64_t repeatCount_ = 0;  // occurrences of lastText_, the first included
    uint32_t lastCategory_ = kNoCategory;
    uint64_t activityTick_ = 0;  // ms of the manager's clock
    bool activityPending_ = false;
    uint64_t lastRepeatFlush_;  // ms of the manager's clock
    std::vector<std::shared_ptr<LogStream>> streams_;
    std::shared_ptr<LogStream> primary_;  // first readable stream
    std::vector<LogMessage> pending_;     // queued before the manager started
    std::map<uint32_t, CategoryInfo> categories_;
    std::bitset<256> enabledBits_;
    bool flushing_ = false;
    std::unique_ptr<utils::LogRations> callerRations_;  // none: no rations
};

}  // namespace vantrel::log
