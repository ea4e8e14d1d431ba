/*
 * Big-endian binary encoding and decoding of protocol messages, result tables and UDP event
 * datagrams. Writer and Reader are bounded cursors over caller buffers. Encoders return the bytes
 * written, or 0 when the buffer is too small; decoders return nullopt on short or malformed input.
 * A cellbase_result becomes a WireResult through wireResultOf; resultBodySize then lets
 * encodeResult check for room before writing the header and body, and decodeResult reads the same
 * layout back. An event datagram is a protocol byte plus payload, optionally followed by a
 * sequence number and a truncated HMAC-SHA256 tag.
 */
#include "cellbase/rpc_codec.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "crypto/stream_digest.h"

namespace vantrel::cellbase {

namespace {

// Seven bytes including the trailing NUL, written after a u32 length of 7 as the result's name
// block.
constexpr std::string_view kResultName{"Result\0", 7};
// Names and wire types of the three extra columns appended when CB_RESULT_ROW_EXTRAS is set; this
// array and the next are indexed together.
constexpr std::string_view kExtraNames[3] = {"$RowName", "$RowSource", "$RowActive"};
constexpr uint8_t kExtraTypes[3] = {kWireString, kWireInt, kWireInt};
// Rows of a result without columns carry no bytes; a count above this is
// not believed.
constexpr uint32_t kMaxEmptyRows = 1U << 16;

// Returns the text up to the first NUL, or the whole view if there is none; text fields pass
// through this so their length prefix covers only that part.
std::string_view untilNul(std::string_view s) { return s.substr(0, s.find('\0')); }

// Appends to a span, remembering whether anything did not fit.
class Writer {
public:
    explicit Writer(std::span<uint8_t> out) : out_(out) {}
    void u8(uint8_t v) {
        if (room(1)) out_[pos_++] = v;
    }
    void u16(uint16_t v) {
        // Big-endian through putU16; the comma operator keeps the store and the advance under one
        // check.
        if (room(2)) putU16(&out_[pos_], v), pos_ += 2;
    }
    void u32(uint32_t v) {
        if (room(4)) putU32(&out_[pos_], v), pos_ += 4;
    }
    void u64(uint64_t v) {
        // High word first, which gives big-endian 64-bit order.
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void bytes(std::string_view s) {
        if (room(s.size())) {
            std::memcpy(&out_[pos_], s.data(), s.size());
            pos_ += s.size();
        }
    }
    // u32 length, the text and a NUL.
    void text(std::string_view s) {
        // The length counts the NUL: "ab" goes out as 00 00 00 03 'a' 'b' 00.
        u32(static_cast<uint32_t>(s.size() + 1));
        bytes(s);
        u8(0);
    }
    // 0 when something did not fit.
    std::size_t done() const { return failed_ ? 0 : pos_; }

private:
    bool room(std::size_t n) {
        // out_.size() - pos_ cannot underflow, because pos_ only grows after a passed check; once
        // set, failed_ stays set, so every later write does nothing and callers check only done().
        if (failed_ || out_.size() - pos_ < n) failed_ = true;
        return !failed_;
    }
    std::span<uint8_t> out_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

// Reads from a span; every step fails once the span runs out.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}
    bool u8(uint8_t& v) {
        if (!has(1)) return false;
        v = in_[pos_++];
        return true;
    }
    bool u16(uint16_t& v) {
        if (!has(2)) return false;
        v = getU16(&in_[pos_]);
        pos_ += 2;
        return true;
    }
    bool u32(uint32_t& v) {
        if (!has(4)) return false;
        v = getU32(&in_[pos_]);
        pos_ += 4;
        return true;
    }
    // `n` bytes, only when that many are left.
    bool bytes(uint32_t n, std::span<const uint8_t>& out) {
        // The count is checked against the bytes left, so a length read from the wire that exceeds
        // the buffer simply fails.
        if (!has(n)) return false;
        out = in_.subspan(pos_, n);
        pos_ += n;
        return true;
    }
    std::size_t left() const { return in_.size() - pos_; }

private:
    // Subtracting instead of adding n to pos_ avoids overflow for huge n.
    bool has(std::size_t n) const { return in_.size() - pos_ >= n; }
    std::span<const uint8_t> in_;
    std::size_t pos_ = 0;
};

std::string asString(std::span<const uint8_t> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

int64_t getI64(std::span<const uint8_t> b) {
    // Two big-endian words, high word first, then reinterpreted as signed.
    const uint64_t v = (static_cast<uint64_t>(getU32(b.data())) << 32) | getU32(b.data() + 4);
    return static_cast<int64_t>(v);
}

// The fixed-size value bytes of IPADDR and PORT, padded or cut to `n`.
std::string fixedBytes(const std::string& b, std::size_t n) {
    // An IPADDR or PORT value with too few bytes is padded with zeros and extra bytes are dropped,
    // so exactly 4 or 2 bytes are written.
    std::string out = b.substr(0, n);
    out.resize(n, '\0');
    return out;
}

// Must match writeCell byte for byte, because resultBodySize depends on it; a STRING takes a
// 4-byte length plus text plus NUL, so "ab" takes 7.
std::size_t cellSize(uint8_t type, const WireCell& cell) {
    switch (type) {
        case kWireString:
        case kWirePwd: return 5 + untilNul(cell.text).size();
        case kWireInt:
        // 4-byte length plus 4 value bytes.
        case kWireIpAddr: return 8;
        // 4-byte length plus 8 value bytes.
        case kWireInt64: return 12;
        case kWireBinary: return 4 + cell.bytes.size();
        // 4-byte length plus 2 value bytes.
        case kWirePort: return 6;
        case kWireIdList: {
            // 8 covers the outer length and the closing zero length; each entry adds a 4-byte
            // length, its text and a NUL.
            std::size_t n = 8;
            for (const std::string& e : cell.list) n += 5 + untilNul(e).size();
            return n;
        }
        // Types not listed carry only a zero length, matching the default case of writeCell.
        default: return 4;  // the length 0
    }
}

void writeCell(Writer& w, uint8_t type, const WireCell& cell) {
    switch (type) {
        case kWireString:
        case kWirePwd: w.text(untilNul(cell.text)); break;
        case kWireInt:
            w.u32(4);
            // Only the low 32 bits of number are sent, as a signed 32-bit value.
            w.u32(static_cast<uint32_t>(static_cast<int32_t>(cell.number)));
            break;
        case kWireInt64:
            w.u32(8);
            w.u64(static_cast<uint64_t>(cell.number));
            break;
        case kWireIpAddr:
            w.u32(4);
            w.bytes(fixedBytes(cell.bytes, 4));
            break;
        case kWirePort:
            w.u32(2);
            w.bytes(fixedBytes(cell.bytes, 2));
            break;
        case kWireBinary:
            w.u32(static_cast<uint32_t>(cell.bytes.size()));
            w.bytes(cell.bytes);
            break;
        case kWireIdList: {
            // The inner length excludes the outer 4-byte length but includes the closing zero.
            w.u32(static_cast<uint32_t>(cellSize(type, cell) - 4));
            for (const std::string& e : cell.list) w.text(untilNul(e));
            w.u32(0);
            break;
        }
        default: w.u32(0); break;
    }
}

bool readCell(Reader& r, uint8_t type, WireCell& cell) {
    uint32_t n = 0;
    std::span<const uint8_t> b;
    // Every cell starts with a length, so reading the length and its bytes first keeps the reader
    // in step even for types not listed.
    if (!r.u32(n) || !r.bytes(n, b)) return false;
    switch (type) {
        case kWireString:
        // Text stops at the first NUL in the field, which drops the terminator.
        case kWirePwd: cell.text = plainFieldText(b); return true;
        case kWireInt:
            // A fixed-size type with any other length fails the whole decode.
            if (n != 4) return false;
            cell.number = static_cast<int32_t>(getU32(b.data()));
            return true;
        case kWireInt64:
            if (n != 8) return false;
            cell.number = getI64(b);
            return true;
        case kWireIpAddr:
            if (n != 4) return false;
            cell.bytes = asString(b);
            return true;
        case kWirePort:
            if (n != 2) return false;
            cell.bytes = asString(b);
            return true;
        case kWireBinary: cell.bytes = asString(b); return true;
        case kWireIdList: {
            // A nested Reader confines the list to the cell's own bytes.
            Reader list(b);
            for (;;) {
                uint32_t len = 0;
                std::span<const uint8_t> e;
                if (!list.u32(len)) return false;
                // A zero length ends the list.
                if (len == 0) break;
                if (!list.bytes(len, e)) return false;
                cell.list.push_back(plainFieldText(e));
            }
            // Any bytes after the terminator make the cell invalid.
            return list.left() == 0;
        }
        // The cell stays default; its bytes were already consumed above.
        default: return true;  // skipped by its length
    }
}

}  // namespace

void putU16(uint8_t* out, uint16_t v) {
    // Most significant byte first: 0x1234 becomes 12 34.
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
}

void putU32(uint8_t* out, uint32_t v) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}

// in[0] is promoted to int before the shift, so no bits are lost.
uint16_t getU16(const uint8_t* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }

uint32_t getU32(const uint8_t* in) {
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

std::span<const uint8_t> mechanismList() {
    // Zero-terminated list of offered mechanisms, holding only CB_MECH_PLAIN.
    static constexpr uint8_t kList[] = {CB_MECH_PLAIN, 0};
    return kList;
}

std::size_t encodeLoginInfo(const LoginInfo& info, std::span<uint8_t> out) {
    // Layout is rights (4 bytes), protocol byte (1), a zero u16, then API id, major and minor (2
    // each): 13 bytes in all.
    Writer w(out);
    w.u32(info.rights);
    w.u8(info.protocolByte);
    w.u16(0);
    w.u16(info.apiId);
    w.u16(info.apiMajor);
    w.u16(info.apiMinor);
    return w.done();
}

std::optional<LoginInfo> decodeLoginInfo(std::span<const uint8_t> in) {
    Reader r(in);
    LoginInfo info;
    uint16_t zero = 0;
    // The reserved zero field is read, but its value is not checked.
    if (!r.u32(info.rights) || !r.u8(info.protocolByte) || !r.u16(zero) || !r.u16(info.apiId) ||
        !r.u16(info.apiMajor) || !r.u16(info.apiMinor)) {
        return std::nullopt;
    }
    return info;
}

std::size_t encodePlainCredentials(std::string_view user, std::string_view password, std::span<uint8_t> out) {
    user = untilNul(user);
    password = untilNul(password);
    // Each field plus its NUL must stay below kMaxPlainField, the bound the decoders also apply;
    // otherwise nothing is written and 0 is returned.
    if (user.size() + 1 >= kMaxPlainField || password.size() + 1 >= kMaxPlainField) return 0;
    Writer w(out);
    w.text(user);
    w.text(password);
    return w.done();
}

std::optional<uint32_t> decodePlainFieldLength(std::span<const uint8_t, 4> in) {
    const uint32_t n = getU32(in.data());
    // Lengths at or above kMaxPlainField are refused.
    if (n >= kMaxPlainField) return std::nullopt;
    return n;
}

std::string plainFieldText(std::span<const uint8_t> field) {
    return std::string(untilNul(std::string_view(reinterpret_cast<const char*>(field.data()), field.size())));
}

std::optional<PlainCredentials> decodePlainCredentials(std::span<const uint8_t> in) {
    Reader r(in);
    PlainCredentials out;
    // User first, then password, in the order encodePlainCredentials writes them.
    for (std::string* field : {&out.user, &out.password}) {
        uint32_t n = 0;
        std::span<const uint8_t> b;
        if (!r.u32(n) || n >= kMaxPlainField || !r.bytes(n, b)) return std::nullopt;
        *field = plainFieldText(b);
    }
    return out;
}

std::array<uint8_t, kDescriptionSize> encodeDescription(std::string_view text) {
    std::array<uint8_t, kDescriptionSize> out{};
    // At most kDescriptionSize - 1 bytes are kept, so the zero-filled array always ends in at
    // least one NUL.
    text = untilNul(text).substr(0, kDescriptionSize - 1);
    std::memcpy(out.data(), text.data(), text.size());
    return out;
}

std::string decodeDescription(std::span<const uint8_t, kDescriptionSize> in) {
    // The last byte is ignored, and the text stops at the first NUL.
    return plainFieldText(in.first(kDescriptionSize - 1));
}

std::size_t encodeRequestHeader(const RequestHeader& header, std::span<uint8_t> out) {
    Writer w(out);
    // Type, three zero bytes, length, then flags; decodeRequestHeader reads bytes 0, 4 and 8.
    w.u8(header.type);
    w.u8(0);
    w.u16(0);
    w.u32(header.length);
    w.u32(header.flags);
    return w.done();
}

RequestHeader decodeRequestHeader(std::span<const uint8_t, kRequestHeaderSize> in) {
    // Bytes 1 to 3 are not read.
    return RequestHeader{in[0], getU32(&in[4]), getU32(&in[8])};
}

std::size_t encodeQuery(std::string_view text, std::span<uint8_t> out) {
    text = untilNul(text);
    // The length covers the query text and its NUL.
    const RequestHeader header{CB_REQUEST_QUERY, static_cast<uint32_t>(text.size() + 1), 0};
    // Checked before anything is written, so a buffer that is too small receives nothing.
    if (out.size() < kRequestHeaderSize + text.size() + 1) return 0;
    encodeRequestHeader(header, out);
    Writer w(out.subspan(kRequestHeaderSize));
    w.bytes(text);
    w.u8(0);
    // Returns header plus text plus NUL; "ab" gives kRequestHeaderSize + 3.
    return w.done() ? kRequestHeaderSize + w.done() : 0;
}

// Wraps the text in double quotes. Backslash, both quote marks, CR, LF and tab get backslash
// escapes, and other control bytes and 0x7F become \xHH. Every other byte, including bytes above
// 0x7F, passes through unchanged.
std::string cellbase_quote_text(std::string_view text) {
    // Room for the longest form at once: the text may be a password, and a
    // growing string would leave copies of its beginning in freed blocks.
    std::string out;
    // The worst case is four output bytes per input byte (\xHH) plus the two quotes.
    out.reserve(2 + text.size() * 4);
    out += '"';
    for (char c : text) {
        switch (c) {
            case '\\':
            case '"':
            case '\'':
                out += '\\';
                out += c;
                break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    // Every other control character as \xHH, so that none
                    // reaches a log line or a parser raw.
                    static constexpr char kHex[] = "0123456789ABCDEF";
                    out += "\\x";
                    // High nibble, then low nibble: the byte 0x1B becomes \x1B.
                    out += kHex[static_cast<unsigned char>(c) >> 4];
                    out += kHex[static_cast<unsigned char>(c) & 15];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::size_t encodeReplyHeader(const ReplyHeader& header, std::span<uint8_t> out) {
    // Type, three zero bytes, then length, status and system error; decodeReplyHeader reads bytes
    // 0, 4, 8 and 12.
    Writer w(out);
    w.u8(header.type);
    w.u8(0);
    w.u16(0);
    w.u32(header.length);
    w.u32(header.status);
    w.u32(header.systemError);
    return w.done();
}

ReplyHeader decodeReplyHeader(std::span<const uint8_t, kReplyHeaderSize> in) {
    return ReplyHeader{in[0], getU32(&in[4]), getU32(&in[8]), getU32(&in[12])};
}

std::size_t encodeResultHeader(const ResultHeader& header, std::span<uint8_t> out) {
    Writer w(out);
    w.u8(header.tag);
    // The kind character travels as one byte.
    w.u8(static_cast<uint8_t>(header.kind));
    w.u16(header.columns);
    w.u32(header.rows);
    w.u32(header.flags);
    // Trailing reserved zero word.
    w.u32(0);
    return w.done();
}

ResultHeader decodeResultHeader(std::span<const uint8_t, kResultHeaderSize> in) {
    // The trailing reserved word is not read back.
    return ResultHeader{in[0], static_cast<char>(in[1]), getU16(&in[2]), getU32(&in[4]), getU32(&in[8])};
}

ResultHeader resultHeaderOf(const WireResult& result) {
    const bool extras = (result.flags & CB_RESULT_ROW_EXTRAS) != 0;
    // The column count includes the three extra columns when the flag is set; both counts are cut
    // to their wire widths of 16 and 32 bits.
    return ResultHeader{CB_RESULT_HEADER_TAG, result.kind,
                        static_cast<uint16_t>(result.columns.size() + (extras ? 3 : 0)),
                        static_cast<uint32_t>(result.rows.size()), result.flags};
}

std::size_t resultBodySize(const WireResult& result) {
    const bool extras = (result.flags & CB_RESULT_ROW_EXTRAS) != 0;
    // An empty result without extras has no body, and encodeResult then sends only the header.
    if (result.columns.empty() && result.rows.empty() && !extras) return 0;
    // A 4-byte length plus the 7-byte name.
    std::size_t n = 4 + kResultName.size();
    // Each descriptor takes tag, type and size (3 bytes) plus a 4-byte length, the name and a NUL:
    // 8 + name length.
    for (const WireColumn& c : result.columns) n += 8 + untilNul(c.name).size();
    if (extras) {
        for (std::string_view name : kExtraNames) n += 8 + name.size();
    }
    for (const WireRow& row : result.rows) {
        for (std::size_t i = 0; i < result.columns.size(); ++i) {
            static const WireCell kEmpty;
            // A row with fewer cells than columns is sized with default cells, exactly as
            // encodeResultBody writes it.
            n += cellSize(result.columns[i].type, i < row.cells.size() ? row.cells[i] : kEmpty);
        }
        // Extras per row are the name as text (4 + name + 1) plus two INT cells of 8 bytes each:
        // 21 + name length.
        if (extras) n += 21 + untilNul(row.name).size();
    }
    return n;
}

std::size_t encodeResultBody(const WireResult& result, std::span<uint8_t> out) {
    const std::size_t size = resultBodySize(result);
    // Nothing is written for an empty body, and a buffer that is too short is refused before any
    // write.
    if (size == 0) return 0;
    if (out.size() < size) return 0;
    const bool extras = (result.flags & CB_RESULT_ROW_EXTRAS) != 0;
    Writer w(out);
    w.u32(static_cast<uint32_t>(kResultName.size()));
    w.bytes(kResultName);
    for (const WireColumn& c : result.columns) {
        w.u8(CB_COLUMN_TAG);
        w.u8(c.type);
        w.u8(c.size);
        w.text(untilNul(c.name));
    }
    if (extras) {
        for (int i = 0; i < 3; ++i) {
            w.u8(CB_COLUMN_TAG);
            w.u8(kExtraTypes[i]);
            // Extra columns have size 0.
            w.u8(0);
            w.text(kExtraNames[i]);
        }
    }
    static const WireCell kEmpty;
    for (const WireRow& row : result.rows) {
        for (std::size_t i = 0; i < result.columns.size(); ++i) {
            writeCell(w, result.columns[i].type, i < row.cells.size() ? row.cells[i] : kEmpty);
        }
        if (extras) {
            w.text(untilNul(row.name));
            // $RowSource and $RowActive go out as INT cells, a length of 4 then the value; active
            // is 1 or 0.
            w.u32(4);
            w.u32(static_cast<uint32_t>(row.source));
            w.u32(4);
            w.u32(row.active ? 1 : 0);
        }
    }
    return w.done();
}

std::size_t encodeResult(const WireResult& result, std::span<uint8_t> out) {
    const std::size_t body = resultBodySize(result);
    // Room for both header and body is checked first, so on failure nothing is written.
    if (out.size() < kResultHeaderSize + body) return 0;
    encodeResultHeader(resultHeaderOf(result), out);
    if (body == 0) return kResultHeaderSize;
    const std::size_t n = encodeResultBody(result, out.subspan(kResultHeaderSize));
    // A body length other than the computed size means the Writer failed, which is reported as 0.
    return n == body ? kResultHeaderSize + n : 0;
}

std::optional<WireResult> decodeResult(std::span<const uint8_t> in) {
    if (in.size() < kResultHeaderSize) return std::nullopt;
    const ResultHeader header = decodeResultHeader(in.first<kResultHeaderSize>());
    if (header.tag != CB_RESULT_HEADER_TAG) return std::nullopt;
    WireResult result;
    result.kind = header.kind;
    result.flags = header.flags;
    // A header without a body must announce no columns and no rows.
    if (in.size() == kResultHeaderSize) {
        if (header.columns != 0 || header.rows != 0) return std::nullopt;
        return result;
    }
    Reader r(in.subspan(kResultHeaderSize));
    uint32_t nameLen = 0;
    std::span<const uint8_t> name;
    // The name block is read, but its content is not checked.
    if (!r.u32(nameLen) || !r.bytes(nameLen, name)) return std::nullopt;

    const bool extras = (header.flags & CB_RESULT_ROW_EXTRAS) != 0;
    // With extras, the last three descriptors are the extra columns, so at least three are
    // required; realColumns excludes them.
    if (extras && header.columns < 3) return std::nullopt;
    const std::size_t realColumns = header.columns - (extras ? 3 : 0);
    // Every descriptor takes at least 8 bytes: no allocation beyond what
    // the buffer can hold.
    if (static_cast<std::size_t>(header.columns) * 8 > r.left()) return std::nullopt;
    result.columns.reserve(realColumns);
    for (std::size_t i = 0; i < header.columns; ++i) {
        uint8_t tag = 0;
        WireColumn c;
        uint32_t n = 0;
        std::span<const uint8_t> b;
        if (!r.u8(tag) || tag != CB_COLUMN_TAG || !r.u8(c.type) || !r.u8(c.size) || !r.u32(n) || !r.bytes(n, b)) {
            return std::nullopt;
        }
        c.name = plainFieldText(b);
        // Descriptors past realColumns, which are the extra columns, are parsed but dropped; the
        // extra values are read with fixed types below.
        if (i < realColumns) result.columns.push_back(std::move(c));
    }
    // Every cell takes at least its 4-byte length.
    const std::size_t minRow = 4 * static_cast<std::size_t>(header.columns);
    // Caps the rows at what the bytes left could hold: with 2 columns and 100 bytes left, at most
    // 12 rows. Rows without columns take no bytes, so no more than kMaxEmptyRows of them are
    // accepted.
    if (minRow == 0 ? header.rows > kMaxEmptyRows : header.rows > r.left() / minRow) {
        return std::nullopt;
    }
    result.rows.reserve(header.rows);
    for (uint32_t row = 0; row < header.rows; ++row) {
        WireRow wr;
        wr.cells.resize(realColumns);
        for (std::size_t i = 0; i < realColumns; ++i) {
            // Each cell is read by the declared type of its real column.
            if (!readCell(r, result.columns[i].type, wr.cells[i])) return std::nullopt;
        }
        if (extras) {
            WireCell name, source, active;
            // The extra values are read as STRING, INT and INT, whatever types their descriptors
            // declared.
            if (!readCell(r, kWireString, name) || !readCell(r, kWireInt, source) || !readCell(r, kWireInt, active)) {
                return std::nullopt;
            }
            wr.name = std::move(name.text);
            wr.source = static_cast<int32_t>(source.number);
            wr.active = active.number != 0;
        }
        result.rows.push_back(std::move(wr));
    }
    // Bytes left after the last row reject the whole result.
    if (r.left() != 0) return std::nullopt;
    return result;
}

WireResult wireResultOf(const cellbase_result& result, char kind) {
    WireResult out;
    out.kind = kind;
    out.flags = result.flags();
    out.columns.reserve(result.columns().size());
    for (const CellbaseColumn& c : result.columns()) {
        // Value types are cast straight to wire type numbers, and only the low byte of size is
        // kept.
        out.columns.push_back(WireColumn{static_cast<uint8_t>(c.type), static_cast<uint8_t>(c.size & 0xFF), c.name});
    }
    out.rows.reserve(result.rowCount());
    for (const CellbaseResultRow& row : result.rows()) {
        WireRow wr;
        wr.name = row.tags.name;
        wr.source = static_cast<int32_t>(row.tags.source);
        wr.active = row.tags.active;
        // Cells are sized to the columns; any the source row lacks stay default.
        wr.cells.resize(out.columns.size());
        for (std::size_t i = 0; i < out.columns.size() && i < row.cells.size(); ++i) {
            const cellbase_value& v = row.cells[i];
            WireCell& cell = wr.cells[i];
            switch (out.columns[i].type) {
                case kWireString:
                case kWirePwd: cell.text = v.getText(); break;
                case kWireInt: cell.number = static_cast<int32_t>(v.u32()); break;
                case kWireInt64: cell.number = static_cast<int64_t>(v.u64()); break;
                case kWireIpAddr: {
                    const uint32_t a = v.u32();  // bytes in memory are network order
                    // The in-memory bytes are copied unchanged, so the stored network-order value
                    // goes out as it is.
                    cell.bytes.assign(reinterpret_cast<const char*>(&a), sizeof(a));
                    break;
                }
                case kWirePort: {
                    const uint16_t p = v.u16();
                    // The port's two bytes are copied as stored, matching the network-order value
                    // putPort receives.
                    cell.bytes.assign(reinterpret_cast<const char*>(&p), sizeof(p));
                    break;
                }
                case kWireBinary:
                    cell.bytes.assign(reinterpret_cast<const char*>(v.binary().data()), v.binary().size());
                    break;
                case kWireIdList: cell.list = v.idList(); break;
                default: break;
            }
        }
        out.rows.push_back(std::move(wr));
    }
    return out;
}

std::array<uint8_t, kUdpRegistrationSize> encodeUdpRegistration(uint32_t sessionId) {
    std::array<uint8_t, kUdpRegistrationSize> out{};
    // The session id goes big-endian into the first four bytes, and any remaining bytes stay zero.
    putU32(out.data(), sessionId);
    return out;
}

std::optional<uint32_t> decodeUdpRegistration(std::span<const uint8_t> in) {
    // Only the first four bytes are read, so longer datagrams are accepted.
    if (in.size() < kUdpRegistrationSize) return std::nullopt;
    return getU32(in.data());
}

std::array<uint8_t, 3> encodeEventPortCommand(uint16_t port) {
    std::array<uint8_t, 3> out{CB_CMD_EVENT_PORT};
    // The two port bytes follow the command byte exactly as they lie in memory.
    std::memcpy(out.data() + 1, &port, sizeof(port));
    return out;
}

std::size_t encodeEvent(std::span<const uint8_t> payload, std::span<uint8_t> out) {
    // The output is the protocol byte followed by the payload.
    if (payload.size() > kMaxEventPayload || out.size() < payload.size() + 1) return 0;
    out[0] = CB_PROTOCOL_BYTE;
    std::copy(payload.begin(), payload.end(), out.begin() + 1);
    return payload.size() + 1;
}

std::optional<std::span<const uint8_t>> decodeEvent(std::span<const uint8_t> in, uint8_t protocolByte) {
    // Returns the bytes after the protocol byte; an empty datagram or one with a different
    // protocol byte gives nullopt.
    if (in.empty() || in[0] != protocolByte) return std::nullopt;
    return in.subspan(1);
}

std::size_t encodeSealedEvent(std::span<const uint8_t> payload, uint64_t sequence, const EventKey& key,
                              std::span<uint8_t> out) {
    // The sealed part is the protocol byte, the payload and the sequence, which is written as two
    // big-endian words, high word first.
    const std::size_t sealed = 1 + payload.size() + kEventSequenceSize;
    if (payload.size() > kMaxEventPayload || out.size() < sealed + kEventTagSize) return 0;
    out[0] = CB_PROTOCOL_BYTE;
    std::copy(payload.begin(), payload.end(), out.begin() + 1);
    putU32(out.data() + 1 + payload.size(), static_cast<uint32_t>(sequence >> 32));
    putU32(out.data() + 5 + payload.size(), static_cast<uint32_t>(sequence));
    std::array<uint8_t, 32> mac;
    // The tag is HMAC-SHA256 over the sealed part, cut to kEventTagSize bytes and placed after it.
    if (!crypto::hmacSha256(key, out.first(sealed), mac)) return 0;
    std::copy_n(mac.begin(), kEventTagSize, out.begin() + static_cast<std::ptrdiff_t>(sealed));
    return sealed + kEventTagSize;
}

std::optional<SealedEvent> decodeSealedEvent(std::span<const uint8_t> in, const EventKey& key, uint8_t protocolByte) {
    // A datagram too short for the protocol byte plus trailer, too long, or with a different
    // protocol byte is rejected before any MAC is computed.
    if (in.size() < 1 + kEventTrailerSize || in.size() > kMaxEventDatagram || in[0] != protocolByte) {
        return std::nullopt;
    }
    const std::size_t sealed = in.size() - kEventTagSize;
    std::array<uint8_t, 32> mac;
    if (!crypto::hmacSha256(key, in.first(sealed), mac) ||
        CRYPTO_memcmp(mac.data(), in.data() + sealed, kEventTagSize) != 0) {
        return std::nullopt;
    }
    // The sequence sits just before the tag, and the payload is what lies between the protocol
    // byte and the sequence.
    const uint8_t* seq = in.data() + sealed - kEventSequenceSize;
    return SealedEvent{(uint64_t{getU32(seq)} << 32) | getU32(seq + 4), in.subspan(1, sealed - kEventSequenceSize - 1)};
}

}  // namespace vantrel::cellbase
