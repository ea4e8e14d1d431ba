#pragma once

#include <cstdint>

#include "utils/url.h"

namespace vantrel::log {

// Flag word of a target.
inline constexpr uint32_t kAllMessages = 0x10000;         // every message written, repeats included, no summaries
inline constexpr uint32_t kNoText = 0x20000;              // no text messages
inline constexpr uint32_t kNoSizeRotation = 0x40000;      // no rotation after writes; skipped by the rotation pass
inline constexpr uint32_t kRotateEmpty = 0x80000;         // a due rotation also rotates an empty stream
inline constexpr uint32_t kAppend = 0x1000000;            // append to existing files instead of emptying them
inline constexpr uint32_t kDatePrefix = 0x2000000;        // "[dd/Mon/yyyy hh:mm:ss]" before each line
inline constexpr uint32_t kLineEnding = 0x4000000;        // end each message with a line ending
inline constexpr uint32_t kIdPrefix = 0x8000000;          // "[id]" before each line
inline constexpr uint32_t kNoDateOnBracket = 0x20000000;  // no date before a line beginning with "["
inline constexpr uint32_t kCreateFolders = 0x40000000;    // create missing folders of a file's path

// Rotation schedules.
enum RotationMode : int32_t { kNoRotation = 0, kHourly = 1, kDaily = 2, kWeekly = 3, kMonthly = 4 };

// nextRotation of a schedule that never fires.
inline constexpr uint32_t kNotScheduled = 0xFFFFFFFF;

// Where a log writes: a URL whose scheme selects the stream class, and the
// stream's options.
struct LogTarget {
    LogTarget(const utils::Url& url, uint32_t flags, uint32_t keepCount, uint64_t sizeLimit);
    // Copies turn a day of 0 into 1.
    LogTarget(const LogTarget& other);
    LogTarget& operator=(const LogTarget& other);

    utils::Url url;
    uint32_t flags;
    uint32_t keepCount;  // rotated copies kept; 0 empties the stream in place
    int32_t rotationMode = kNoRotation;
    uint64_t sizeLimit;                     // bytes; 0 = no limit
    uint32_t nextRotation = kNotScheduled;  // seconds since 1970; 0 = compute at the first check
    uint32_t rotationMinute = 0;
    uint32_t rotationHour = 0;
    uint32_t rotationDay = 1;  // weekday 1-7 (7 = Sunday) or day of month
};

}  // namespace vantrel::log
