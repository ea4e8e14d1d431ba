#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cellbase/result.h"

// Every message of the control RPC as bytes: the login dialogue, requests,
// replies, result sets and the UDP datagrams. Pure: no sockets. Integers are
// big-endian. Encoders write into the caller's span and return the bytes
// used, 0 when `out` is too small; decoders never read past their span and
// reject every length that runs past it.
namespace vantrel::cellbase {

constexpr uint8_t CB_PROTOCOL_BYTE = 22;

// Login dialogue commands and answers.
constexpr uint8_t CB_CMD_LIST_MECHANISMS = 1;
constexpr uint8_t CB_CMD_AUTHENTICATE = 2;
constexpr uint8_t CB_CMD_EMPTY_LIST = 3;
constexpr uint8_t CB_CMD_CLIENT_DESCRIPTION = 5;
// The session's event port (u16), before the description: events to it are
// sealed (encodeSealedEvent), and UDP registrations no longer move it.
constexpr uint8_t CB_CMD_EVENT_PORT = 6;
constexpr uint8_t CB_REPLY_OK = 1;
constexpr uint8_t CB_REPLY_REFUSED = 2;
constexpr uint8_t CB_MECH_PLAIN = 1;
constexpr uint8_t CB_MECH_OPEN_SESSION = 0x80;

constexpr uint8_t CB_REQUEST_QUERY = 1;
constexpr uint8_t CB_RESULT_HEADER_TAG = 4;
constexpr uint8_t CB_COLUMN_TAG = 3;

// Value types of columns.
enum WireType : uint8_t {
    kWireVoid = 0,
    kWireString = 1,
    kWireInt = 2,
    kWireInt64 = 3,
    kWireIpAddr = 4,
    kWirePwd = 5,
    kWireBinary = 6,
    kWirePort = 7,
    kWireIdList = 8,
};

// A user name or password field of the plain mechanism must be shorter.
constexpr uint32_t kMaxPlainField = 1024;
constexpr std::size_t kDescriptionSize = 32;
constexpr std::size_t kLoginInfoSize = 13;
constexpr std::size_t kRequestHeaderSize = 12;
constexpr std::size_t kReplyHeaderSize = 16;
constexpr std::size_t kResultHeaderSize = 16;
constexpr std::size_t kMaxEventPayload = 507;
constexpr std::size_t kUdpRegistrationSize = 4;
// A sealed event's trailer: u64 sequence number and the tag.
constexpr std::size_t kEventSequenceSize = 8;
constexpr std::size_t kEventTagSize = 16;
constexpr std::size_t kEventTrailerSize = kEventSequenceSize + kEventTagSize;
// The longest event datagram: protocol byte, payload, trailer.
constexpr std::size_t kMaxEventDatagram = 1 + kMaxEventPayload + kEventTrailerSize;
constexpr std::size_t kEventKeySize = 32;
// The TLS exporter label of a session's event key: both ends of the session
// derive the same key, no other process can.
inline constexpr std::string_view kEventKeyLabel = "EXPORTER-vantrel-cellbase-events";
using EventKey = std::array<uint8_t, kEventKeySize>;

// Big-endian helpers; `in` must hold the bytes.
void putU16(uint8_t* out, uint16_t v);
void putU32(uint8_t* out, uint32_t v);
uint16_t getU16(const uint8_t* in);
uint32_t getU32(const uint8_t* in);

// The mechanism list the server offers: 1, 0.
std::span<const uint8_t> mechanismList();

struct LoginInfo {
    uint32_t rights = 0;
    uint8_t protocolByte = CB_PROTOCOL_BYTE;
    uint16_t apiId = 0;
    uint16_t apiMajor = 0;
    uint16_t apiMinor = 0;
    bool operator==(const LoginInfo&) const = default;
};
std::size_t encodeLoginInfo(const LoginInfo& info, std::span<uint8_t> out);
std::optional<LoginInfo> decodeLoginInfo(std::span<const uint8_t> in);

// The plain mechanism's exchange: u32 length, user name and NUL, u32 length,
// password and NUL. Fields longer than kMaxPlainField - 1 are refused (0).
std::size_t encodePlainCredentials(std::string_view user, std::string_view password, std::span<uint8_t> out);
// One field's length word; nullopt when it is kMaxPlainField or more.
std::optional<uint32_t> decodePlainFieldLength(std::span<const uint8_t, 4> in);
// A received field as text: up to its first NUL or its end.
std::string plainFieldText(std::span<const uint8_t> field);
struct PlainCredentials {
    std::string user;
    std::string password;
};
// The whole exchange from one buffer; nullopt when short or over a limit.
std::optional<PlainCredentials> decodePlainCredentials(std::span<const uint8_t> in);

// The client description: the text padded with NULs, at most 31 characters.
std::array<uint8_t, kDescriptionSize> encodeDescription(std::string_view text);
// Up to the first NUL; the last byte always counts as a NUL.
std::string decodeDescription(std::span<const uint8_t, kDescriptionSize> in);

struct RequestHeader {
    uint8_t type = CB_REQUEST_QUERY;
    uint32_t length = 0;  // text bytes that follow, with the text's NUL
    uint32_t flags = 0;
    bool operator==(const RequestHeader&) const = default;
};
std::size_t encodeRequestHeader(const RequestHeader& header, std::span<uint8_t> out);
RequestHeader decodeRequestHeader(std::span<const uint8_t, kRequestHeaderSize> in);
// Header and text with its NUL, as a client sends a query.
std::size_t encodeQuery(std::string_view text, std::span<uint8_t> out);

// The text as one quoted query argument that reads back as exactly `text`:
// in double quotes, with \ " ' escaped by a backslash, CR, LF and tab
// written as \r, \n and \t and every other control character (NUL and DEL
// included) as \x and two upper-case hex digits. Other bytes (UTF-8
// included) pass unchanged.
std::string cellbase_quote_text(std::string_view text);

struct ReplyHeader {
    uint8_t type = CB_REQUEST_QUERY;
    uint32_t length = 0;  // bytes after this header; 0 when status is not 0
    uint32_t status = 0;
    uint32_t systemError = 0;
    bool operator==(const ReplyHeader&) const = default;
};
std::size_t encodeReplyHeader(const ReplyHeader& header, std::span<uint8_t> out);
ReplyHeader decodeReplyHeader(std::span<const uint8_t, kReplyHeaderSize> in);

struct ResultHeader {
    uint8_t tag = CB_RESULT_HEADER_TAG;
    char kind = 's';
    uint16_t columns = 0;  // with the three extras when flags has CB_RESULT_ROW_EXTRAS
    uint32_t rows = 0;
    uint32_t flags = 0;
    bool operator==(const ResultHeader&) const = default;
};
std::size_t encodeResultHeader(const ResultHeader& header, std::span<uint8_t> out);
ResultHeader decodeResultHeader(std::span<const uint8_t, kResultHeaderSize> in);

// One cell as the wire carries it; which member counts follows from the
// column's type: `text` for STRING and PWD (without its NUL), `number` for
// INT and INT64, `bytes` for IPADDR (4), PORT (2) and BINARY, `list` for
// IDLIST; VOID and unknown types carry nothing.
struct WireCell {
    std::string text;
    int64_t number = 0;
    std::string bytes;
    std::vector<std::string> list;
    bool operator==(const WireCell&) const = default;
};

struct WireColumn {
    uint8_t type = kWireVoid;
    uint8_t size = 0;
    std::string name;
    bool operator==(const WireColumn&) const = default;
};

// A result set: the real columns, the rows and, with CB_RESULT_ROW_EXTRAS,
// per row its name, source and active flag. Without the flag the extras are
// ignored.
struct WireRow {
    std::vector<WireCell> cells;
    std::string name;
    int32_t source = 0;
    bool active = false;
    bool operator==(const WireRow&) const = default;
};
struct WireResult {
    char kind = 's';
    uint32_t flags = 0;
    std::vector<WireColumn> columns;
    std::vector<WireRow> rows;
    bool operator==(const WireResult&) const = default;
};

// The result header of `result` (columns counted with the extras).
ResultHeader resultHeaderOf(const WireResult& result);
// Bytes of the body after the ResultHeader; 0 only for a result with no
// columns and no rows (a reply without a result set).
std::size_t resultBodySize(const WireResult& result);
// The body: name block, column descriptors, rows. A VOID cell is written as
// the length 0, so that a reader can skip it by its length like any other.
std::size_t encodeResultBody(const WireResult& result, std::span<uint8_t> out);
// The bytes after a ReplyHeader of status 0: ResultHeader and body, as one
// buffer of exactly the header's length.
std::size_t encodeResult(const WireResult& result, std::span<uint8_t> out);
// nullopt for a malformed result: a length past the buffer, a cell whose
// length its type does not allow, a count the buffer cannot hold, bytes
// left over, a header of 16 bytes that claims rows or columns.
std::optional<WireResult> decodeResult(std::span<const uint8_t> in);

// The wire form of a database result; `kind` is the statement kind letter.
WireResult wireResultOf(const cellbase_result& result, char kind);

// The UDP registration: the session id.
std::array<uint8_t, kUdpRegistrationSize> encodeUdpRegistration(uint32_t sessionId);
// nullopt when shorter than 4 bytes.
std::optional<uint32_t> decodeUdpRegistration(std::span<const uint8_t> in);

// The event port command: CB_CMD_EVENT_PORT and `port` (network order as
// stored) as two bytes.
std::array<uint8_t, 3> encodeEventPortCommand(uint16_t port);

// The event datagram: the protocol byte and the payload. 0 for a payload of
// more than kMaxEventPayload bytes.
std::size_t encodeEvent(std::span<const uint8_t> payload, std::span<uint8_t> out);
// The payload, or nullopt when empty or the first byte is not `protocolByte`.
std::optional<std::span<const uint8_t>> decodeEvent(std::span<const uint8_t> in,
                                                    uint8_t protocolByte = CB_PROTOCOL_BYTE);

// A sealed event datagram, which only the service can have sent whatever
// address it came from: the protocol byte, the payload (may be empty: the
// answer to a port), `sequence` as u64 and the first kEventTagSize bytes of
// HMAC-SHA256 under `key` over all that. 0 for a payload of more than
// kMaxEventPayload bytes or an `out` too small.
std::size_t encodeSealedEvent(std::span<const uint8_t> payload, uint64_t sequence, const EventKey& key,
                              std::span<uint8_t> out);
struct SealedEvent {
    uint64_t sequence = 0;
    std::span<const uint8_t> payload;
};
// nullopt unless `in` is a datagram sealed under `key` with `protocolByte`.
std::optional<SealedEvent> decodeSealedEvent(std::span<const uint8_t> in, const EventKey& key,
                                             uint8_t protocolByte = CB_PROTOCOL_BYTE);

}  // namespace vantrel::cellbase
