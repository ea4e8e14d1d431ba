/*
 * Builds and reads the tunnel's control frames: a 4-byte header of magic byte, little-endian total
 * length and type, then the payload. `FrameAssembler` recovers whole frames from a byte stream one
 * byte at a time; `viewFrame` then splits one into type and payload. The payload codecs for text,
 * IP configuration, key change and routes write and read big-endian fields at fixed offsets
 * through the local helpers. The parsers check the payload length before reading any field. The IP
 * configuration reply parser also swaps a loopback DNS or WINS server for the first host of the
 * assigned network.
 */
#include "libvpn/control_frames.h"

#include <algorithm>
#include <cstring>

#include "crypto/wipe.h"
#include "libvpn/status_codes.h"

namespace vantrel::vpn {

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// Little writer and reader over payload bytes; multi-byte numbers are
// big-endian, as every payload field is.
template <typename Out>
void putU8(Out& out, uint8_t v) {
    out.push_back(v);
}
template <typename Out>
void putU16(Out& out, uint16_t v) {
    // High byte first: 3600 (0x0E10) becomes 0x0E, 0x10.
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}
template <typename Out>
void putU32(Out& out, uint32_t v) {
    // High half first, so 0x0A010207 goes out as 10, 1, 2, 7.
    putU16(out, static_cast<uint16_t>(v >> 16));
    putU16(out, static_cast<uint16_t>(v));
}
// Exactly `size` bytes: `text` cut to size - 1, then 0 bytes.
void putPaddedText(SecretBytes& out, std::string_view text, std::size_t size) {
    // At most `size - 1` text bytes, so the field always ends in at least one 0 byte: 200
    // characters into 128 bytes give 127 characters and one 0.
    const std::size_t n = std::min(text.size(), size - 1);
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
    out.insert(out.end(), size - n, 0);
}

// No bounds check: callers check the payload length before reading at any offset.
uint16_t getU16(std::span<const uint8_t> p, std::size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }
uint32_t getU32(std::span<const uint8_t> p, std::size_t at) {
    return static_cast<uint32_t>(getU16(p, at)) << 16 | getU16(p, at + 2);
}
// The text before the first 0 byte of a fixed field.
std::string getPaddedText(std::span<const uint8_t> field) {
    // With no 0 byte the whole field becomes the text.
    const auto end = std::find(field.begin(), field.end(), uint8_t{0});
    return std::string(field.begin(), end);
}

uint32_t replaceLoopback(uint32_t server, uint32_t gateway) { return server == kLoopback ? gateway : server; }

}  // namespace

// Clears `frame` first, so a refused payload leaves it empty.
int encodeFrame(uint8_t type, std::span<const uint8_t> payload, SecretBytes& frame) {
    frame.clear();
    // The largest payload is 65531 bytes; with the 4-byte header that makes 65535, the most the
    // 16-bit length field holds.
    if (payload.size() > kMaxOutgoingFrameLength - kFrameHeaderSize) return VPNERR_UNKNOWN;
    const auto total = static_cast<uint16_t>(payload.size() + kFrameHeaderSize);
    frame.reserve(total);
    frame.push_back(kFrameMagic);
    // A total of 150 is written as 0x96 then 0x00.
    frame.push_back(static_cast<uint8_t>(total & 0xFF));  // the length alone is little-endian
    frame.push_back(static_cast<uint8_t>(total >> 8));
    frame.push_back(type);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return VPNERR_SUCCESS;
}

FrameView viewFrame(std::span<const uint8_t> frame) {
    // A frame shorter than its header gives type 0 and an empty payload.
    if (frame.size() < kFrameHeaderSize) return {};
    return {frame[3], frame.subspan(kFrameHeaderSize)};
}

// Checks the length field as soon as its third byte arrives and completes the frame when `stored_`
// reaches the stated total.
FrameAssembler::Result FrameAssembler::feed(uint8_t byte) {
    // Until a frame has begun, every byte other than the magic is dropped without being stored.
    if (stored_ == 0 && byte != kFrameMagic) return Result::kMore;
    // Refuses to write past the buffer, for example when `feed` is called again after
    // `kBufferFull` without a `reset()`.
    if (stored_ >= buffer_.size()) return Result::kBufferFull;
    buffer_[stored_++] = byte;
    if (stored_ == 3) {
        expected_ = static_cast<std::size_t>(buffer_[1]) | static_cast<std::size_t>(buffer_[2]) << 8;
        // Rejects totals under 5 (header with no payload) and over 64000 as soon as the length
        // field is complete.
        if (expected_ > kFrameBufferSize || expected_ < kMinFrameLength) return Result::kBadLength;
    }
    // Until the third byte `expected_` still holds 64000, so this cannot match earlier; a total of
    // 5 completes on the fifth byte.
    if (stored_ == expected_) {
        complete_ = true;
        return Result::kComplete;
    }
    // A stated total of 64000 passes the check above but is refused here after 63999 bytes, so
    // 63999 is the largest frame that completes.
    if (stored_ >= kMaxFrameLength) return Result::kBadLength;
    // A buffer smaller than the frame ends it here: a 200-byte frame into a 100-byte buffer stops
    // at byte 100.
    if (stored_ >= buffer_.size()) return Result::kBufferFull;
    return Result::kMore;
}

void FrameAssembler::reset() {
    stored_ = 0;
    // Restores the sentinel so the next frame cannot complete before its length is read.
    expected_ = kFrameBufferSize;
    complete_ = false;
}

int assemblerStatus(FrameAssembler::Result result) {
    switch (result) {
        case FrameAssembler::Result::kBadLength: return VPNERR_MESSAGE_LENGTH;
        case FrameAssembler::Result::kBufferFull: return VPNERR_BUFFER_TOO_SMALL;
        default: return VPNERR_SUCCESS;
    }
}

SecretBytes encodeText(std::string_view text) {
    SecretBytes out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

SecretBytes parseText(std::span<const uint8_t> payload) {
    const auto end = std::find(payload.begin(), payload.end(), uint8_t{0});
    return SecretBytes(payload.begin(), end);
}

// In an `VPNMESSAGE_ERR` payload of {0x01, 0xE2} the code is 0xE2.
uint8_t errorCode(std::span<const uint8_t> payload) { return payload.empty() ? 0 : payload.back(); }

uint32_t firstHost(uint32_t address, uint32_t mask) { return (address & mask) | 1U; }

// Basic layout: key period (2), 0, slot; the client form adds major, minor, revision, build (2),
// the fixed value 1 (4) and 128 bytes of OS text, 141 bytes in all, before the cipher record.
SecretBytes encodeIpConfigRequest(const IpConfigRequest& request) {
    SecretBytes out;
    out.reserve(kIpConfigRequestExtendedHeader + request.cipherRecord.size());
    putU16(out, request.keyPeriod);
    putU8(out, 0);
    putU8(out, request.slot);
    if (request.client) {
        const ClientInfo& c = *request.client;
        putU8(out, c.major);
        putU8(out, c.minor);
        putU8(out, c.revision);
        putU16(out, c.build);
        putU32(out, 1);
        putPaddedText(out, c.osText, kOsTextSize);
    }
    out.insert(out.end(), request.cipherRecord.begin(), request.cipherRecord.end());
    return out;
}

int parseIpConfigRequest(std::span<const uint8_t> payload, bool extended, IpConfigRequest& out) {
    // The cipher record is whatever follows the header, so it may be empty.
    const std::size_t header = extended ? kIpConfigRequestExtendedHeader : kIpConfigRequestBasicHeader;
    if (payload.size() < header) return VPNERR_MESSAGE_LENGTH;
    out.keyPeriod = getU16(payload, 0);
    // Byte 2 and the fixed value at bytes 9 to 12 are not read.
    out.slot = payload[3];
    out.client.reset();
    if (extended) {
        ClientInfo c;
        c.major = payload[4];
        c.minor = payload[5];
        c.revision = payload[6];
        c.build = getU16(payload, 7);
        c.osText = getPaddedText(payload.subspan(13, kOsTextSize));
        out.client = std::move(c);
    }
    const auto record = payload.subspan(header);
    out.cipherRecord.assign(record.begin(), record.end());
    return VPNERR_SUCCESS;
}

// Wipes the 128-byte secret when a reply is destroyed.
IpConfigReply::~IpConfigReply() { crypto::wipe(secret); }

// The basic form is 18 bytes of numbers and the 128-byte secret, 146 in all; the extended form
// inserts the 256-byte domain and two WINS servers, 410 in all.
SecretBytes encodeIpConfigReply(const IpConfigReply& reply, bool extended) {
    SecretBytes out;
    out.reserve(kIpConfigExtendedSize);
    putU32(out, reply.address);
    putU32(out, reply.mask);
    putU16(out, reply.keyPeriod);
    putU32(out, reply.dns1);
    putU32(out, reply.dns2);
    if (extended) {
        putPaddedText(out, reply.domain, kDomainSize);
        putU32(out, reply.wins1);
        putU32(out, reply.wins2);
    }
    out.insert(out.end(), reply.secret.begin(), reply.secret.end());
    return out;
}

int parseIpConfigReply(std::span<const uint8_t> payload, bool extended, IpConfigReply& out) {
    // The exact length is checked before anything is written, so a wrong length leaves `out`
    // untouched.
    if (payload.size() != (extended ? kIpConfigExtendedSize : kIpConfigBasicSize)) {
        return VPNERR_MESSAGE_LENGTH;
    }
    out.address = getU32(payload, 0);
    out.mask = getU32(payload, 4);
    out.keyPeriod = getU16(payload, 8);
    const uint32_t gateway = firstHost(out.address, out.mask);
    out.dns1 = replaceLoopback(getU32(payload, 10), gateway);
    out.dns2 = replaceLoopback(getU32(payload, 14), gateway);
    std::size_t secretAt = 18;
    if (extended) {
        out.domain = getPaddedText(payload.subspan(18, kDomainSize - 1));  // last byte forced to 0
        // The WINS servers follow the 256-byte domain at 18 + 256 = 274.
        out.wins1 = replaceLoopback(getU32(payload, 274), gateway);
        out.wins2 = replaceLoopback(getU32(payload, 278), gateway);
        secretAt = 282;
    } else {
        out.domain.clear();
        out.wins1 = 0;
        out.wins2 = 0;
    }
    std::memcpy(out.secret.data(), payload.data() + secretAt, kSecretSize);
    return VPNERR_SUCCESS;
}

SecretBytes encodeKeyChangeRequest(const KeyChangeRequest& request) {
    SecretBytes out;
    out.reserve(2 + request.cipherRecord.size());
    putU8(out, 0);
    putU8(out, request.slot);
    out.insert(out.end(), request.cipherRecord.begin(), request.cipherRecord.end());
    return out;
}

// Byte 0 is skipped; the slot is byte 1 and the record is everything after it.
int parseKeyChangeRequest(std::span<const uint8_t> payload, KeyChangeRequest& out) {
    if (payload.size() < 2) return VPNERR_MESSAGE_LENGTH;
    out.slot = payload[1];
    const auto record = payload.subspan(2);
    out.cipherRecord.assign(record.begin(), record.end());
    return VPNERR_SUCCESS;
}

std::vector<uint8_t> encodeRoutes(const RoutesMessage& message) {
    // The count has one byte, so more than 255 routes cannot be stated and give an empty result.
    if (message.routes.size() > kMaxRoutesPerMessage) return {};
    std::vector<uint8_t> out;
    out.reserve(2 + 8 * message.routes.size());
    putU8(out, message.flags);
    putU8(out, static_cast<uint8_t>(message.routes.size()));
    for (const Route& r : message.routes) {
        putU32(out, r.network);
        putU32(out, r.mask);
    }
    return out;
}

int parseRoutes(std::span<const uint8_t> payload, RoutesMessage& out) {
    if (payload.empty()) return VPNERR_MESSAGE_LENGTH;
    // The count byte itself must be there before it is read.
    if (payload.size() < 2 || payload.size() != 2 + 8 * static_cast<std::size_t>(payload[1])) {
        return VPNERR_ROUTE_MESSAGE;
    }
    out.flags = payload[0];
    out.routes.clear();
    for (std::size_t at = 2; at < payload.size(); at += 8) {
        out.routes.push_back({getU32(payload, at), getU32(payload, at + 4)});
    }
    return VPNERR_SUCCESS;
}

}  // namespace vantrel::vpn
