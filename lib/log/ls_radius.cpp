#include "log/ls_radius.h"

#include <unistd.h>

#include <cstring>

#include "crypto/stream_digest.h"
#include "crypto/wipe.h"

namespace vantrel::log {
namespace {

constexpr uint32_t kRadiusAccountingPort = 1813;
constexpr uint8_t kAccountingRequest = 4;
constexpr std::size_t kHeader = 20;
constexpr std::size_t kAuthenticator = 4;  // offset of the 16-byte authenticator
constexpr uint32_t kVendorId = 49157;
constexpr uint8_t kTextVendorType = 254;
constexpr std::size_t kMaxValue = 253;
constexpr std::size_t kMaxVendorValue = 247;

enum Attribute : uint8_t {
    kNasIpAddress = 4,
    kNasPort = 5,
    kVendorSpecific = 26,
    kCalledStationId = 30,
    kCallingStationId = 31,
    kNasIdentifier = 32,
    kAcctStatusType = 40,
    kAcctInputOctets = 42,
    kAcctOutputOctets = 43,
    kAcctSessionId = 44,
    kAcctInputPackets = 47,
    kAcctOutputPackets = 48,
    kNasPortType = 61,
};
constexpr uint32_t kPortTypeVirtual = 5;
constexpr uint32_t kStatusStart = 1;

std::string bigEndian(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Where a record item's value goes: a standard attribute, or (0) a vendor
// attribute of `vendorType`.
struct Placement {
    uint8_t attribute;
    uint8_t vendorType;
};

Placement placementOf(uint32_t id) {
    switch (id) {
        case 21: return {kCalledStationId, 0};
        case 22: return {kCallingStationId, 0};
        case 24: return {kAcctStatusType, 0};
        case 26: return {kAcctInputOctets, 0};
        case 27: return {kAcctOutputOctets, 0};
        case 28: return {kAcctSessionId, 0};
        case 31: return {kAcctInputPackets, 0};
        case 32: return {kAcctOutputPackets, 0};
        case 55: return {0, 33};
        default: break;
    }
    if (id >= 46 && id <= 54) return {0, static_cast<uint8_t>(23 + (id - 46))};
    if (id >= 56 && id <= 61) return {0, static_cast<uint8_t>(1 + (id - 56))};
    return {0, kTextVendorType};
}

}  // namespace

LSRadius::LSRadius(const LogTarget& target, Log& owner)
    : LSDatagram(target, owner, kRadiusAccountingPort, "127.0.0.1") {
    nasIdentifier_ = url_.getUser();
    secret_ = url_.getPassword();
    if (secret_.empty() && !nasIdentifier_.empty()) secret_ = std::exchange(nasIdentifier_, std::string());
    nasAddress_ = resolved_ ? address_.getAddress() : 0;
}

LSRadius::~LSRadius() { crypto::wipe(secret_); }

void LSRadius::begin() {
    packet_.fill(0);
    packet_[0] = kAccountingRequest;
    length_ = kHeader;
    if (!nasIdentifier_.empty() && nasIdentifier_.size() <= kMaxValue) {
        add(kNasIdentifier, nasIdentifier_);
    } else {
        addNumber(kNasIpAddress, nasAddress_);
    }
    addNumber(kNasPort, static_cast<uint32_t>(::getpid()));
    addNumber(kNasPortType, kPortTypeVirtual);
}

void LSRadius::add(uint8_t type, std::string_view value) {
    const std::size_t size = 2 + value.size();
    if (value.size() > kMaxValue || length_ + size > kPacketSize) return;
    packet_[length_] = type;
    packet_[length_ + 1] = static_cast<uint8_t>(size);
    std::memcpy(packet_.data() + length_ + 2, value.data(), value.size());
    length_ += size;
}

void LSRadius::addNumber(uint8_t type, uint32_t value) { add(type, bigEndian(value)); }

void LSRadius::addVendor(uint8_t vendorType, std::string_view value) {
    if (value.size() > kMaxVendorValue) return;
    std::string body = bigEndian(kVendorId);
    body += static_cast<char>(vendorType);
    body += static_cast<char>(value.size() + 2);
    body.append(value);
    add(kVendorSpecific, body);
}

bool LSRadius::finishAndSend() {
    packet_[2] = static_cast<uint8_t>(length_ >> 8);
    packet_[3] = static_cast<uint8_t>(length_);
    packet_[1] = static_cast<uint8_t>((length_ >> 8) + identifierCounter_);
    std::memset(packet_.data() + kAuthenticator, 0, 16);
    crypto::StreamDigestMD5 md5;
    md5.write(reinterpret_cast<const char*>(packet_.data()), static_cast<std::streamsize>(length_));
    md5.write(secret_.data(), static_cast<std::streamsize>(secret_.size()));
    const std::string authenticator = md5.digest();
    if (authenticator.size() != 16) return false;
    std::memcpy(packet_.data() + kAuthenticator, authenticator.data(), 16);
    const auto a = [&](int i) { return static_cast<uint8_t>(authenticator[i]); };
    identifierCounter_ += a(5) * a(3) + a(0);
    const int sent = send({packet_.data(), length_});
    if (sent > 0) socket_.discardInput(replyBuffer_);
    return sent > 0;
}

bool LSRadius::write(const LogMessage& message) {
    begin();
    addVendor(kTextVendorType, std::string_view(message.text).substr(0, kMaxVendorValue));
    add(kAcctSessionId, "0");
    addNumber(kAcctStatusType, kStatusStart);
    return finishAndSend();
}

bool LSRadius::writeRecord(LogRecord& record) {
    const LogRecordItem* item = record.items();
    if (!enabled_ || !item || item->kind == 0) return false;
    begin();
    for (; item; item = item->next.get()) {
        std::string value;
        if (item->kind == LogRecordItem::kNumber || item->kind == LogRecordItem::kNumber3) {
            value = bigEndian(item->number);
        } else if (item->kind == LogRecordItem::kBytes) {
            value = item->bytes;
        } else {
            continue;
        }
        const Placement p = placementOf(item->id);
        if (p.attribute != 0) {
            add(p.attribute, value);
        } else {
            addVendor(p.vendorType, value);
        }
    }
    return finishAndSend();
}

}  // namespace vantrel::log
