#pragma once

#include <cstdint>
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

// A structured record a caller may hand to a log instead of text. Streams
// that know no structure write its text.
class LogRecord {
public:
    virtual ~LogRecord() = default;
    // The record as text; null when it has none. Given back to releaseText.
    virtual const char* text() = 0;
    virtual void releaseText(const char* text) = 0;

    uint32_t category = kNoCategory;
};

}  // namespace vantrel::log
