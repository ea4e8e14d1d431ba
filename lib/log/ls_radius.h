#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "log/ls_datagram.h"

namespace vantrel::log {

// Scheme "radius": each message as a RADIUS Accounting-Request (RFC 2866)
// carrying the text in a vendor-specific attribute (vendor 49157, type 254),
// to 127.0.0.1 port 1813 by default. The URL's user part is the NAS
// identifier and its password the shared secret; a user part alone is the
// secret, and the NAS address is sent instead. Replies are read and dropped.
class LSRadius : public LSDatagram {
public:
    static constexpr std::size_t kPacketSize = 4096;

    LSRadius(const LogTarget& target, Log& owner);
    ~LSRadius() override;

    // Every message, repeats included, and no repeat summaries.
    uint32_t getFlags() const override { return LogStream::getFlags() | kAllMessages; }
    bool write(const LogMessage& message) override;
    bool writeRecord(LogRecord& record) override;

private:
    // Code, length 20 and the NAS attributes.
    void begin();
    // Adds one attribute while the packet stays within kPacketSize.
    void add(uint8_t type, std::string_view value);
    void addNumber(uint8_t type, uint32_t value);
    void addVendor(uint8_t vendorType, std::string_view value);
    // Identifier and authenticator, then sends. False when nothing went.
    bool finishAndSend();

    std::string nasIdentifier_;
    std::string secret_;  // wiped on destruction; never in any text
    uint32_t nasAddress_ = 0;
    std::array<uint8_t, kPacketSize> packet_{};
    std::array<uint8_t, kPacketSize> replyBuffer_{};
    std::size_t length_ = 0;
    uint32_t identifierCounter_ = 0;
};

}  // namespace vantrel::log
