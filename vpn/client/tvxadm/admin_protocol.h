#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "crypto/secret_bytes.h"

namespace vantrel::utils {
class Clock;
}

// The messages between the tray program and its elevated helper `tvxadm`,
// which travel over the helper's stdin (requests) and stdout (answers).
// Plain C++ so that both ends share it.
//
// Every message: a 4-byte big-endian body length (1 to kMaxMessageBytes),
// then the body. All integers are big-endian.
//   request  = method (1 byte) [saveActive: text server, int32 port,
//              text fingerprint, text username, text password]
//   answer   = method (1 byte), then for getApiVersion an int32, for the
//              others one byte 0 (false) or 1 (true)
//   text     = uint16 byte count, then that many bytes (UTF-8)
// A body with bytes left over, a short field or an unknown method is not a
// message: the helper ends its session on it.
namespace vantrel::tvxadm {

// What getApiVersion answers; the tray program refuses any other value.
inline constexpr int32_t kApiVersion = 1;
// Far above the longest valid request (about 700 bytes), so that too-long
// arguments still arrive and are refused one by one.
inline constexpr std::size_t kMaxMessageBytes = 4096;
inline constexpr std::size_t kLengthBytes = 4;

// The methods with their dispatch numbers.
enum class Method : uint8_t {
    kSaveActive = 1,
    kSaveInactive = 2,
    kIsElevated = 3,
    kGetApiVersion = 4,
    // persistent.cfg back as it was before this helper's last saveActive
    // (which the service did not take); see AdminMain::undoSaveActive.
    kUndoSaveActive = 5,
};

// The arguments of saveActive as they came; checkSaveActive judges them.
struct SaveActiveArgs {
    SaveActiveArgs() = default;
    SaveActiveArgs(const SaveActiveArgs&) = default;
    SaveActiveArgs& operator=(const SaveActiveArgs&) = default;
    // Wipes the password.
    ~SaveActiveArgs();

    std::string server;
    int32_t port = 0;  // wider than a port, so that a bad one is refused, not wrapped
    std::string fingerprint;
    std::string username;
    std::string password;
};

struct Request {
    Method method = Method::kGetApiVersion;
    SaveActiveArgs args;  // saveActive only
};

struct Answer {
    Method method = Method::kGetApiVersion;
    int32_t value = 0;  // getApiVersion: the version; the others: 1 true, 0 false
};

// Whole messages, length included. The request buffer is wiped when freed
// (it may hold a password).
crypto::SecretBytes encodeRequest(const Request& request);
crypto::SecretBytes encodeAnswer(const Answer& answer);

// Reads one body (without its length). False when it is not a message.
bool decodeRequest(std::span<const uint8_t> body, Request& request);
bool decodeAnswer(std::span<const uint8_t> body, Answer& answer);

// The body length a 4-byte header announces; 0 when it is out of range.
std::size_t bodyLength(std::span<const uint8_t, kLengthBytes> header);

// Longest values saveActive accepts, in bytes.
inline constexpr std::size_t kMaxServerArgBytes = 255;
inline constexpr std::size_t kMaxUsernameArgBytes = 127;
inline constexpr std::size_t kMaxPasswordArgBytes = 255;

// Why saveActive's arguments are refused; nullptr when they may be saved.
// server: 1-255 bytes, a dotted quad or host name as utils::hostText reads
// them (no "010.0.0.1", "1.2.3" or "0x0a.0.0.1") or an IPv6 address; port
// 1-65535; fingerprint empty or 16 hex pairs joined by ':'; username up to 127 and password up to 255 bytes of UTF-8
// without control characters other than TAB.
const char* checkSaveActive(const SaveActiveArgs& args);

// How reading one message from a descriptor ended.
enum class ReadResult {
    kMessage,   // `body` holds one body
    kClosed,    // end of input before a message began
    kBroken,    // end of input inside a message, a bad length or a read error
    kTimedOut,  // the rest of a begun message did not come in time
};

// Reads one message from `fd` (blocking; EINTR retried). `body` is wiped
// before it is refilled. With `clock`, the message must be whole within
// `restMs` of that clock from its first byte; the wait for the first byte
// has no bound.
ReadResult readMessage(int fd, crypto::SecretBytes& body, const utils::Clock* clock = nullptr, uint64_t restMs = 0);

// Writes all of `bytes` to `fd`; false on error (EPIPE included).
bool writeAll(int fd, std::span<const uint8_t> bytes);

}  // namespace vantrel::tvxadm
