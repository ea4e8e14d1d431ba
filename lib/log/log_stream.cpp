/*
 * The base of every log stream: it keeps a target's URL and rotation options under configMutex_,
 * counts writes, and decides when to rotate by size or by schedule, while subclasses supply the
 * output and the file steps of a rotation. put and putRecord take both mutexes, call the
 * subclass's write, then afterWrite counts the write and may call rotateIfDue, which takes both
 * mutexes again on the same thread. Every schedule change recomputes nextRotation_ under the locks
 * and reports the new time to the manager only after releasing them.
 */
#include "log/log_stream.h"

#include <strings.h>

#include <limits>

#include "log/log.h"
#include "log/log_man.h"
#include "utils/schedule_time.h"

namespace vantrel::log {

// Config is locked before write, the class's lock order; kBoth is 3, so both bits are set and both
// mutexes are taken.
LogStream::MutexRWGuard::MutexRWGuard(LogStream* stream, Mode mode) : stream_(stream), mode_(mode) {
    if (!stream_) return;
    if (mode_ & kConfig) stream_->configMutex_.lock();
    if (mode_ & kWrite) stream_->writeMutex_.lock();
}

// Unlocks in the reverse order of locking.
LogStream::MutexRWGuard::~MutexRWGuard() {
    if (!stream_) return;
    if (mode_ & kWrite) stream_->writeMutex_.unlock();
    if (mode_ & kConfig) stream_->configMutex_.unlock();
}

// A rotation day below 1 becomes 1, so a target day of 0 schedules for day 1.
LogStream::LogStream(const LogTarget& target, Log& owner)
    : url_(target.url),
      flags_(target.flags),
      owner_(owner),
      keepCount_(target.keepCount),
      sizeLimit_(target.sizeLimit),
      rotationMode_(target.rotationMode),
      rotationMinute_(target.rotationMinute),
      rotationHour_(target.rotationHour),
      rotationDay_(target.rotationDay >= 1 ? target.rotationDay : 1),
      nextRotation_(target.nextRotation) {}

LogStream::~LogStream() = default;

uint32_t LogStream::getWriteCount() { return underConfig(writeCount_); }

// Reading and clearing under one lock means two callers never both see the same change.
bool LogStream::takeChanged() {
    MutexRWGuard guard(this, MutexRWGuard::kConfig);
    const bool was = changed_;
    changed_ = false;
    return was;
}

int LogStream::getRotationMode() { return underConfig(rotationMode_); }

uint32_t LogStream::getKeepCount() { return underConfig(keepCount_); }

uint32_t LogStream::getRotationMinute() { return underConfig(rotationMinute_); }

uint32_t LogStream::getRotationHour() { return underConfig(rotationHour_); }

uint32_t LogStream::getRotationDay() { return underConfig(rotationDay_); }

uint64_t LogStream::getSizeLimit() { return underConfig(sizeLimit_); }

uint32_t LogStream::getNextRotation() { return underConfig(nextRotation_); }

// Milliseconds are truncated to whole seconds: 1700000000999 ms gives 1700000000.
uint32_t LogStream::nowSeconds() const { return static_cast<uint32_t>(owner_.manager().calendar().nowMs() / 1000); }

// The caller must hold configMutex_. A mode outside kHourly..kMonthly gives 0. A computed time
// that is 0 or below, or that reaches kNotScheduled, gives kNotScheduled.
uint32_t LogStream::nextRotationTime() const {
    assertConfigHeld();
    const int64_t now = nowSeconds();
    const int minute = static_cast<int>(rotationMinute_);
    const int hour = static_cast<int>(rotationHour_);
    const int day = static_cast<int>(rotationDay_);
    int64_t next = 0;
    switch (rotationMode_) {
        case kHourly: next = utils::nextHourlyTime(minute, now); break;
        case kDaily: next = utils::nextDailyTime(minute, hour, now); break;
        case kWeekly: next = utils::nextWeekDayTime(day, minute, hour, now); break;
        case kMonthly: next = utils::nextMonthDayTime(day, minute, hour, now); break;
        default: return 0;
    }
    // Past 2106 a 32-bit time cannot hold it: never.
    if (next <= 0 || next >= int64_t{kNotScheduled}) return kNotScheduled;
    return static_cast<uint32_t>(next);
}

// lock() fails when the stream is not owned by a shared_ptr or is being destroyed; the manager
// then hears nothing.
void LogStream::announceRotationTime(uint32_t time) {
    if (auto self = weak_from_this().lock()) owner_.manager().rotationTimeSet(std::move(self), time);
}

// The manager is called after the guard's scope ends, so neither stream mutex is held during those
// calls.
void LogStream::setRotation(int mode, uint32_t minute, uint32_t hour, uint32_t day) {
    uint32_t next;
    {
        MutexRWGuard guard(this, MutexRWGuard::kBoth);
        rotationMode_ = mode;
        rotationMinute_ = minute;
        rotationHour_ = hour;
        if (day >= 1) rotationDay_ = day;
        next = nextRotation_ = nextRotationTime();
    }
    announceRotationTime(next);
    if (auto self = weak_from_this().lock()) {
        owner_.manager().rotationScheduled(std::move(self), mode, minute, hour, day);
    }
}

// The minute, hour and day setters do not recompute nextRotation_; the stored time stays until
// setRotation, setRotationMode or a due rotation computes it again.
void LogStream::setRotationMinute(uint32_t minute) {
    MutexRWGuard guard(this, MutexRWGuard::kBoth);
    rotationMinute_ = minute;
}

void LogStream::setRotationHour(uint32_t hour) {
    MutexRWGuard guard(this, MutexRWGuard::kBoth);
    rotationHour_ = hour;
}

void LogStream::setRotationDay(uint32_t day) {
    MutexRWGuard guard(this, MutexRWGuard::kBoth);
    if (day >= 1) rotationDay_ = day;
}

void LogStream::setRotationMode(int mode) {
    uint32_t next;
    {
        MutexRWGuard guard(this, MutexRWGuard::kBoth);
        rotationMode_ = mode;
        next = nextRotation_ = nextRotationTime();
    }
    announceRotationTime(next);
}

// This does not count the write; put and putRecord do that. When the stream is disabled the text
// is never fetched, and a null text is not given back. Otherwise the text is released only after
// write has copied it.
bool LogStream::writeRecord(LogRecord& record) {
    if (!enabled_) return false;
    const char* text = record.text();
    if (!text) return false;
    LogMessage message;
    message.text = text;
    message.category = record.category;
    const bool ok = write(message);
    record.releaseText(text);
    return ok;
}

// Transport 0 (local) and a URL without a host add nothing.
void LogStream::appendEndpoint(std::vector<Endpoint>& list) {
    MutexRWGuard guard(this, MutexRWGuard::kConfig);
    if (url_.getHost().empty() || getTransport() == 0) return;
    // Resolved on a copy: a failed lookup clears the URL it runs on.
    utils::Url resolved(url_);
    if (!resolved.resolve(false)) return;
    list.push_back({resolved.getAddress().getAddress(), resolved.getPortNumber(), getTransport()});
}

// The base conversion copies the input and always succeeds.
bool LogStream::convertText(const std::string& in, std::string& out) {
    out = in;
    return true;
}

// The base stream is not readable: it yields no lines, and its rotation steps do nothing.
unsigned LogStream::readLines(char**, unsigned, uint64_t, uint64_t) { return 0; }
bool LogStream::readLine(std::string&, uint64_t) { return false; }
void LogStream::removeBackup(uint32_t) {}
void LogStream::shiftBackup(uint32_t) {}
void LogStream::reopen() {}

bool LogStream::put(const LogMessage& message) {
    MutexRWGuard guard(this, MutexRWGuard::kBoth);
    return afterWrite(write(message));
}

bool LogStream::putRecord(LogRecord& record) {
    MutexRWGuard guard(this, MutexRWGuard::kBoth);
    return afterWrite(writeRecord(record));
}

// Failed writes are counted too. This path rotates only when size_ is strictly above the limit,
// while rotateIfDue accepts size_ equal to it. With a limit of 100, a size of 100 does not trigger
// a rotation here.
bool LogStream::afterWrite(bool ok) {
    utils::assertHeld(configMutex_);
    utils::assertHeld(writeMutex_);
    ++writeCount_;
    changed_ = true;
    if (!(flags_ & kNoSizeRotation) && sizeLimit_ != 0 && size_ > sizeLimit_) rotateIfDue();
    return ok;
}

// A nextRotation_ of 0 on a timed schedule is computed here first. An empty stream without
// kRotateEmpty is not rotated, but a due time is still advanced so it does not stay due. With no
// schedule, nextRotation_ is normally kNotScheduled, so `due` is false and only size can trigger a
// rotation.
bool LogStream::rotateIfDue() {
    uint32_t announced = 0;
    bool rotated = false;
    {
        MutexRWGuard guard(this, MutexRWGuard::kBoth);
        const uint32_t now = nowSeconds();
        const bool timed = rotationMode_ >= kHourly && rotationMode_ <= kMonthly;
        if (nextRotation_ == 0 && timed) announced = nextRotation_ = nextRotationTime();
        const bool due = now >= nextRotation_;
        if (size_ == 0 && !(flags_ & kRotateEmpty)) {
            if (timed && due) announced = nextRotation_ = nextRotationTime();
        } else if ((sizeLimit_ != 0 && size_ >= sizeLimit_) || (timed && due)) {
            // A keepCount_ of 0 keeps no copies and empties the stream in place.
            if (keepCount_ == 0) {
                reset();
            } else {
                removeBackup(keepCount_);
                // Copies are shifted from the highest number down so that none is overwritten.
                // With keepCount_ 3 the order is: drop copy 3, then shift 2→3, 1→2, and the
                // current file→1.
                for (uint32_t n = keepCount_; n-- > 0;) shiftBackup(n);
                removeBackup(0);
                reopen();
            }
            if (timed) announced = nextRotation_ = nextRotationTime();
            rotated = true;
        }
    }
    // A value of 0 means no time was computed, so nothing is announced.
    if (announced != 0) announceRotationTime(announced);
    return rotated;
}

bool LogStream::matches(const utils::Url& target) {
    MutexRWGuard guard(this, MutexRWGuard::kConfig);
    return strcasecmp(url_.toString().c_str(), target.toString().c_str()) == 0;
}

}  // namespace vantrel::log
