#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vantrel::log {

// Category number of a message that belongs to no category: never filtered,
// never prefixed.
inline constexpr uint32_t kNoCategory = 0xFFFFFFFF;

// One message on its way from a log to its streams.
struct LogMessage {
    std::string text;
    bool fold = true;       // takes part in repeat folding; false for the summaries folding produces
    bool isRepeat = false;  // set while processing: an identical message of the same run
    uint32_t category = kNoCategory;
};

// One attribute of a structured record.
struct LogRecordItem {
    enum Kind : int { kNumber = 1, kNumber3 = 3, kBytes = 5 };
    int kind = 0;  // kNumber or kNumber3: `number`; kBytes: `bytes`; others are skipped
    uint32_t number = 0;
    std::string bytes;
    uint32_t id = 0;  // which attribute the value is
    std::unique_ptr<LogRecordItem> next;
};

// A structured record a caller may hand to a log instead of text. Streams
// that know no structure write its text.
class LogRecord {
public:
    virtual ~LogRecord() = default;
    // The record as text; null when it has none. Given back to releaseText.
    virtual const char* text() = 0;
    virtual void releaseText(const char* text) = 0;
    // The first attribute, null when the record has none; owned by the record.
    virtual const LogRecordItem* items() { return nullptr; }

    uint32_t category = kNoCategory;
};

}  // namespace vantrel::log
