#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/log_target.h"
#include "utils/clock.h"
#include "utils/mutex.h"
#include "utils/url.h"

namespace vantrel::log {

class Log;
class LogStream;
struct CategoryInfo;

// Bytes available to the process on the file system of `folder`; nullopt
// when the question cannot be answered.
using FreeSpaceSource = std::function<std::optional<uint64_t>(const std::string& folder)>;

// statvfs: available blocks times fragment size.
std::optional<uint64_t> systemFreeSpace(const std::string& folder);

// Milliseconds since 1970 of the system clock (date prefixes, rotation times).
const utils::Clock& wallClock();

struct LogManOptions {
    // Intervals (repeat summaries, activity notices, free-space checks);
    // null: utils::steadyClock(). Must outlive the manager.
    const utils::Clock* clock = nullptr;
    // Milliseconds since 1970 for date prefixes and rotation times; null:
    // wallClock(). Must outlive the manager.
    const utils::Clock* calendar = nullptr;
    // Empty: systemFreeSpace.
    FreeSpaceSource freeSpace;
    // Period of the housekeeping thread started by start(); 0: none.
    std::chrono::milliseconds housekeepInterval{1000};
};

// Told of observed events with two words; nothing in the library sends any.
class LogObserver {
public:
    virtual ~LogObserver() = default;
    virtual void notify(uint32_t a, uint32_t b) = 0;
};

// The process's log manager: registry of the named logs, the URL scheme to
// stream-class table, the log folder and mail settings, and the started
// state. Once started it runs a housekeeping thread that folds idle repeat
// runs into their summaries, writes the counts of lines that ended ration
// windows held back, and performs rotations that fall due.
//
// The hooks (streamAdded ... logActivity) are empty here; an override runs
// with the log's and sometimes the stream's mutexes held and must not take
// the registry mutex. A subclass that overrides hooks calls
// stopHousekeeping() in its destructor.
class LogMan {
public:
    class ProtocolFactoryBase {
    public:
        virtual ~ProtocolFactoryBase() = default;
        virtual std::shared_ptr<LogStream> create(Log& owner, const LogTarget& target) = 0;
    };
    template <class T>
    class ProtocolFactory : public ProtocolFactoryBase {
    public:
        std::shared_ptr<LogStream> create(Log& owner, const LogTarget& target) override {
            return std::make_shared<T>(target, owner);
        }
    };

    // Registers the schemes "radius", "winlog", "syslog", "file", "stderr"
    // and "smtp".
    explicit LogMan(const std::string& logDirectory, LogManOptions options = {});
    virtual ~LogMan();
    LogMan(const LogMan&) = delete;
    LogMan& operator=(const LogMan&) = delete;

    // Does nothing; false.
    virtual bool beginSetup();
    // Drains every log's queue; only after start().
    virtual void flushPendingAll();
    // Opens the streams of every log not yet open, marks the manager started
    // and starts the housekeeping thread.
    virtual void start();
    // Exact, case-sensitive; null when absent.
    virtual Log* findLog(const std::string& name);
    // One round of maintenance; the housekeeping thread calls it.
    virtual void housekeep();
    // Writes the schemes and the registered logs to "dump.log" in the log
    // folder. Refuses (false) without a log folder, and when "dump.log" is a
    // link or anything but a plain file with one name.
    virtual bool dump();
    // Stores the folder (a "/" is added when it ends without a separator) and
    // reopens every log's streams under it.
    virtual void setLogDirectory(const std::string& folder);
    virtual void setMailFrom(const std::string& address);
    virtual void setSmtpServer(const utils::Url& server);
    // Enters the log under its name (replacing an entry of that name) and
    // returns its sequence number.
    virtual unsigned registerLog(Log& log);
    virtual void unregisterLog(Log& log);
    virtual void notifyObservers(uint32_t a, uint32_t b);

    // Hooks.
    virtual void streamAdded(std::shared_ptr<LogStream> stream);
    virtual void streamRemoved(std::shared_ptr<LogStream> stream);
    virtual void categoryRegistered(Log& log, const CategoryInfo& info);
    virtual void rotationScheduled(std::shared_ptr<LogStream> stream, int mode, uint32_t minute, uint32_t hour,
                                   uint32_t day);
    virtual void rotationTimeSet(std::shared_ptr<LogStream> stream, uint32_t time);
    virtual void categorySwitched(Log& log, const std::string& name, bool on);
    virtual void logActivity(Log& log, bool rotated);

    // Assigns the factory of a scheme (case-sensitive), replacing an earlier one.
    void registerFactory(const std::string& scheme, std::shared_ptr<ProtocolFactoryBase> factory);
    // A stream for the target's scheme; empty when the scheme is unknown.
    std::shared_ptr<LogStream> createStream(const LogTarget& target, Log& owner);
    void addObserver(LogObserver& observer);

    std::string getLogDirectory() const;
    std::string getMailFrom() const;
    utils::Url getSmtpServer() const;
    bool isStarted() const { return started_.load(std::memory_order_acquire); }

    // "Failed to open %s log\n" and the like, for the program's log set-up
    // (at most 1023 characters kept).
    void setErrorText(const std::string& text);
    std::string getErrorText() const;

    const utils::Clock& clock() const { return *clock_; }
    // Called by a log for each line it wrote: wakes the housekeeping thread
    // when it sleeps for want of lines.
    void noteWritten() {
        written_.store(true, std::memory_order_relaxed);
        if (housekeeperIdle_.load(std::memory_order_relaxed)) wakeHousekeeper();
    }
    const utils::Clock& calendar() const { return *calendar_; }
    std::optional<uint64_t> freeSpace(const std::string& folder) const;

    // Stops the housekeeping thread; start() does not restart it.
    void stopHousekeeping();

private:
    friend class Log;  // takes registryMutex_ before its own in openStreams

    void housekeepLoop(std::stop_token stop);
    // The earliest rotation time of the logs (calendar seconds), or
    // kNotScheduled.
    uint32_t earliestRotation();
    bool holdsBackLines();
    void wakeHousekeeper();

    // Guards factories_, logs_, observers_, the mail settings and errorText_.
    // Taken before any log's mutex; recursive (a stream's constructor reads
    // the settings while createStream holds it).
    mutable cell::VMutex registryMutex_;
    std::map<std::string, std::shared_ptr<ProtocolFactoryBase>> factories_;
    std::map<std::string, Log*> logs_;  // not owning
    std::vector<LogObserver*> observers_;
    unsigned logCounter_ = 0;
    utils::Url smtpServer_;
    std::string mailFrom_;
    std::string errorText_;

    mutable cell::VMutex directoryMutex_;  // guards logDirectory_; a leaf lock
    std::string logDirectory_;

    std::atomic<bool> started_{false};
    const utils::Clock* clock_;
    const utils::Clock* calendar_;
    FreeSpaceSource freeSpace_;
    const std::chrono::milliseconds housekeepInterval_;

    std::mutex timerMu_;  // guards the wait of the housekeeping thread; a leaf lock
    std::condition_variable_any timerCv_;
    std::jthread housekeeper_;
    bool housekeeperStopped_ = false;  // guarded by timerMu_
    // A line was written since the housekeeper's last look.
    std::atomic<bool> written_{false};
    // The housekeeper sleeps until a line is written (or a rotation is due);
    // cleared under timerMu_ by the writer that wakes it.
    std::atomic<bool> housekeeperIdle_{false};
};

}  // namespace vantrel::log
