#pragma once

// Frames of the tunnel's control channel and the layouts of their payloads.
// Pure: bytes in, bytes out. IPv4 addresses and masks are host-order values
// here (10.1.2.7 is 0x0A010207); on the wire they stand in network order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret_bytes.h"

namespace vantrel::vpn {

using crypto::SecretBytes;

enum VpnMessageType : uint8_t {
    VPNMESSAGE_USERNAME = 1,
    VPNMESSAGE_PASSWORD = 2,
    VPNMESSAGE_OK = 3,
    VPNMESSAGE_ERR = 4,
    VPNMESSAGE_Q_IPCONFIG = 5,
    VPNMESSAGE_R_IPCONFIG = 6,
    VPNMESSAGE_SECRET_RECEIVED = 7,
    VPNMESSAGE_Q_KEYCHANGE = 8,
    VPNMESSAGE_R_KEYCHANGE = 9,
    VPNMESSAGE_Q_KEEPALIVE = 10,
    VPNMESSAGE_R_KEEPALIVE = 11,
    VPNMESSAGE_ROUTES = 19,
    VPNMESSAGE_VERSION = 22,
};

inline constexpr uint8_t kFrameMagic = 0x56;  // "V"
inline constexpr std::size_t kFrameHeaderSize = 4;
// Received frames are valid with a total length from 5 to 63999.
inline constexpr std::size_t kMinFrameLength = 5;
inline constexpr std::size_t kMaxFrameLength = 63999;
// Size of every receive buffer.
inline constexpr std::size_t kFrameBufferSize = 64000;
// Largest total length an outgoing frame can state in its 16-bit field.
inline constexpr std::size_t kMaxOutgoingFrameLength = 65535;

// Protocol version this client speaks; servers answer 1, 2 or 3.
inline constexpr uint8_t kClientProtocolVersion = 3;
// A `VPNMESSAGE_VERSION` answer is exactly one header and one byte.
inline constexpr std::size_t kVersionFrameLength = 5;
// `VPNMESSAGE_ERR` code: the server already has a connection from this address.
inline constexpr uint8_t kErrDuplicateConnection = 0xE2;

inline constexpr std::size_t kSecretSize = 128;
inline constexpr std::size_t kDomainSize = 256;
inline constexpr std::size_t kOsTextSize = 128;
inline constexpr std::size_t kIpConfigBasicSize = 146;
inline constexpr std::size_t kIpConfigExtendedSize = 410;
inline constexpr std::size_t kIpConfigRequestBasicHeader = 4;
inline constexpr std::size_t kIpConfigRequestExtendedHeader = 141;
inline constexpr uint16_t kDefaultKeyPeriod = 3600;  // seconds

// Flag bits of `VPNMESSAGE_ROUTES`.
inline constexpr uint8_t kRoutesBegin = 0x01;
inline constexpr uint8_t kRoutesEnd = 0x02;
inline constexpr uint8_t kRoutesSafeLan = 0x04;
inline constexpr std::size_t kMaxRoutesPerMessage = 255;

// Builds one whole frame into `frame` (replacing its content). Returns 0, or
// VPNERR_UNKNOWN (255) when the total would exceed 65535 bytes; `frame` is
// then left empty. The result is a SecretBytes because logins and keys travel
// in frames.
int encodeFrame(uint8_t type, std::span<const uint8_t> payload, SecretBytes& frame);

// Type and payload of a complete frame as the assembler delivers it; the
// frame must be at least kFrameHeaderSize bytes.
struct FrameView {
    uint8_t type = 0;
    std::span<const uint8_t> payload;
};
FrameView viewFrame(std::span<const uint8_t> frame);

// Finds frames in a byte stream one byte at a time: bytes before a magic are
// dropped, the length field is checked as soon as it is complete, and a frame
// that outgrows the valid range or the buffer is refused. Does not own the
// buffer; `buffer` must outlive the assembler.
class FrameAssembler {
public:
    enum class Result {
        kMore,        // feed more bytes
        kComplete,    // frame() holds one whole frame
        kBadLength,   // VPNERR_MESSAGE_LENGTH (149)
        kBufferFull,  // VPNERR_BUFFER_TOO_SMALL (194)
    };

    explicit FrameAssembler(std::span<uint8_t> buffer) : buffer_(buffer) {}

    // After kComplete, kBadLength or kBufferFull call reset() before feeding on.
    Result feed(uint8_t byte);
    void reset();

    // A magic has been seen and the frame is not complete yet.
    bool inFrame() const { return stored_ > 0 && !complete_; }
    // The frame after kComplete: header included.
    std::span<const uint8_t> frame() const { return buffer_.first(stored_); }

private:
    std::span<uint8_t> buffer_;
    std::size_t stored_ = 0;
    std::size_t expected_ = kFrameBufferSize;
    bool complete_ = false;
};

// Status for a non-complete assembler result: VPNERR_MESSAGE_LENGTH (149) or
// VPNERR_BUFFER_TOO_SMALL (194); 0 for the others.
int assemblerStatus(FrameAssembler::Result result);

// `VPNMESSAGE_USERNAME` and `VPNMESSAGE_PASSWORD`: the text and one 0 byte.
SecretBytes encodeText(std::string_view text);
// The bytes before the first 0 byte (all of them without one).
SecretBytes parseText(std::span<const uint8_t> payload);

// `VPNMESSAGE_ERR`: the code is the last byte; 0 for an empty payload.
uint8_t errorCode(std::span<const uint8_t> payload);

// (address AND mask) with the lowest bit set: 10.1.2.7/255.255.255.0 gives 10.1.2.1.
uint32_t firstHost(uint32_t address, uint32_t mask);

// The client facts that the extended `VPNMESSAGE_Q_IPCONFIG` carries.
struct ClientInfo {
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t revision = 0;
    uint16_t build = 0;
    std::string osText;  // cut to 127 bytes on the wire
};

// `VPNMESSAGE_Q_IPCONFIG`: basic form without client info (protocol versions
// 1 and 2), extended form with it (version 3).
struct IpConfigRequest {
    uint16_t keyPeriod = kDefaultKeyPeriod;  // seconds
    uint8_t slot = 0;
    std::optional<ClientInfo> client;
    SecretBytes cipherRecord;
};
SecretBytes encodeIpConfigRequest(const IpConfigRequest& request);
// 0, or VPNERR_MESSAGE_LENGTH when the payload is shorter than its header.
int parseIpConfigRequest(std::span<const uint8_t> payload, bool extended, IpConfigRequest& out);

// `VPNMESSAGE_R_IPCONFIG`. The basic form carries no domain and no WINS servers.
struct IpConfigReply {
    uint32_t address = 0;
    uint32_t mask = 0;
    uint16_t keyPeriod = 0;  // seconds
    uint32_t dns1 = 0;
    uint32_t dns2 = 0;
    std::string domain;  // at most 255 bytes
    uint32_t wins1 = 0;
    uint32_t wins2 = 0;
    std::array<uint8_t, kSecretSize> secret{};

    IpConfigReply() = default;
    IpConfigReply(const IpConfigReply&) = default;
    IpConfigReply& operator=(const IpConfigReply&) = default;
    ~IpConfigReply();
};
SecretBytes encodeIpConfigReply(const IpConfigReply& reply, bool extended);
// Takes the form by `extended`; a payload of any other length than 146 (basic)
// or 410 (extended) gives VPNERR_MESSAGE_LENGTH and leaves `out` alone. A DNS
// or WINS server 127.0.0.1 becomes the first host of the VPN network.
int parseIpConfigReply(std::span<const uint8_t> payload, bool extended, IpConfigReply& out);

// `VPNMESSAGE_Q_KEYCHANGE`: 0, the slot, the cipher record.
struct KeyChangeRequest {
    uint8_t slot = 0;
    SecretBytes cipherRecord;
};
SecretBytes encodeKeyChangeRequest(const KeyChangeRequest& request);
// 0, or VPNERR_MESSAGE_LENGTH when shorter than 2 bytes.
int parseKeyChangeRequest(std::span<const uint8_t> payload, KeyChangeRequest& out);

struct Route {
    uint32_t network = 0;
    uint32_t mask = 0;
    friend bool operator==(const Route&, const Route&) = default;
};

// `VPNMESSAGE_ROUTES`.
struct RoutesMessage {
    uint8_t flags = 0;
    std::vector<Route> routes;
};
// Empty when more than 255 routes are given.
std::vector<uint8_t> encodeRoutes(const RoutesMessage& message);
// 0; VPNERR_MESSAGE_LENGTH for an empty payload; VPNERR_ROUTE_MESSAGE (150)
// when the payload is not exactly 2 + 8 x count bytes, a payload too short to
// hold the count byte included.
int parseRoutes(std::span<const uint8_t> payload, RoutesMessage& out);

}  // namespace vantrel::vpn
