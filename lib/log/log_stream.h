#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log/log_message.h"
#include "log/log_target.h"
#include "utils/assert_held.h"
#include "utils/mutex.h"
#include "utils/url.h"

namespace vantrel::log {

class Log;

// Where a stream sends to: IPv4 address (host order), port, transport kind.
struct Endpoint {
    uint32_t address = 0;
    uint32_t port = 0;
    int transport = 0;
    friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Where a log's messages go. Holds the target's URL and options, counts
// writes, and rotates by size and by schedule; subclasses write.
//
// Locks: configMutex_ before writeMutex_, always. put() takes both, so a
// rotation after a write never takes them in the other order.
class LogStream : public std::enable_shared_from_this<LogStream> {
public:
    LogStream(const LogTarget& target, Log& owner);
    virtual ~LogStream();
    LogStream(const LogStream&) = delete;
    LogStream& operator=(const LogStream&) = delete;

    // Takes the stream's mutexes for a scope: kConfig, kWrite or kBoth
    // (config first). A null stream takes nothing.
    class MutexRWGuard {
    public:
        enum Mode { kConfig = 1, kWrite = 2, kBoth = 3 };
        MutexRWGuard(LogStream* stream, Mode mode);
        ~MutexRWGuard();
        MutexRWGuard(const MutexRWGuard&) = delete;
        MutexRWGuard& operator=(const MutexRWGuard&) = delete;

    private:
        LogStream* stream_;
        Mode mode_;
    };

    // False once the stream found it cannot work; a log adds no disabled stream.
    bool isEnabled() const { return enabled_; }
    // Whether lines can be read back.
    virtual bool isReadable() const { return false; }
    uint32_t getWriteCount();
    // Whether anything was written since the last call.
    bool takeChanged();
    virtual uint64_t getLineCount() { return 0; }
    virtual uint32_t getFlags() const { return flags_; }
    // 0 local, 1 mail, 2 datagrams.
    virtual int getTransport() const { return 0; }
    // Appends where the stream sends to, for a stream that sends over the
    // network and whose URL host resolves; the URL itself stays as it is.
    virtual void appendEndpoint(std::vector<Endpoint>& list);

    int getRotationMode();
    uint32_t getKeepCount();
    uint32_t getRotationMinute();
    uint32_t getRotationHour();
    uint32_t getRotationDay();
    uint64_t getSizeLimit();
    // Seconds since 1970 of the next scheduled rotation; kNotScheduled for none.
    uint32_t getNextRotation();

    // Changes the schedule and computes its next time. A day of 0 is ignored.
    void setRotation(int mode, uint32_t minute, uint32_t hour, uint32_t day);
    void setRotationMinute(uint32_t minute);
    void setRotationHour(uint32_t hour);
    void setRotationDay(uint32_t day);
    void setRotationMode(int mode);

    // Empties the stream in place; true when it can go on writing.
    virtual bool reset() { return true; }

    // Writes one message; called by put() under both mutexes.
    virtual bool write(const LogMessage& message) = 0;
    // Writes the record's text; false without one or when disabled.
    virtual bool writeRecord(LogRecord& record);

    // Reading lines back, for readable streams. The caller holds configMutex_
    // (Log::readLine does). readLines fills buffers[0..count) with at most
    // bufferSize - 1 bytes of each line, zero-terminated, line ending removed,
    // and returns the number of lines filled.
    virtual unsigned readLines(char** buffers, unsigned bufferSize, uint64_t first, uint64_t count);
    virtual bool readLine(std::string& out, uint64_t line);

    // Converts a text for the stream's output; the base copies it.
    virtual bool convertText(const std::string& in, std::string& out);

    // Rotation steps, called under both mutexes: drop copy n (n = 0: the
    // current index), move copy n to n + 1 (n = 0: the current file to copy
    // 1), open afresh.
    virtual void removeBackup(uint32_t n);
    virtual void shiftBackup(uint32_t n);
    virtual void reopen();

    // Counts and writes one message, then rotates when the size limit is passed.
    bool put(const LogMessage& message);
    bool putRecord(LogRecord& record);

    // Rotates when the size limit is reached or the scheduled time has come.
    // True when it rotated.
    bool rotateIfDue();

    // The URL texts are equal ignoring case.
    bool matches(const utils::Url& target);

    Log& owner() { return owner_; }

protected:
    // A copy of `field` read under configMutex_.
    template <class T>
    T underConfig(const T& field) {
        MutexRWGuard guard(this, MutexRWGuard::kConfig);
        return field;
    }
    // Seconds since 1970 from the manager's calendar clock.
    uint32_t nowSeconds() const;
    // Next time of the current schedule; 0 for no schedule. Under configMutex_.
    uint32_t nextRotationTime() const;
    // Debug builds: aborts unless the caller holds configMutex_.
#ifdef NDEBUG
    void assertConfigHeld() const {}
#else
    void assertConfigHeld(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                          const char* function = __builtin_FUNCTION()) const {
        utils::assertHeld(configMutex_, file, line, function);
    }
#endif
    // Counts a write and rotates when the size limit is passed; under both
    // mutexes. Returns `ok`.
    bool afterWrite(bool ok);
    // Tells the manager about a new schedule time.
    void announceRotationTime(uint32_t time);

    // The URL, the options, the counters: guarded by configMutex_ (and by
    // writeMutex_ too where writes change them).
    bool enabled_ = true;
    utils::Url url_;
    const uint32_t flags_;
    bool changed_ = false;
    Log& owner_;
    uint32_t keepCount_;
    uint64_t sizeLimit_;
    uint64_t size_ = 0;  // bytes written; streams that measure nothing leave it 0
    int32_t rotationMode_;
    uint32_t rotationMinute_;
    uint32_t rotationHour_;
    uint32_t rotationDay_;
    uint32_t writeCount_ = 0;
    uint32_t nextRotation_;

    cell::VMutex configMutex_;  // options and URL; taken after the log's mutex, before writeMutex_
    cell::VMutex writeMutex_;   // the output; taken last
};

}  // namespace vantrel::log
