#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantrel::cellbase {

// Value types; the code travels on the wire. A value of any other code is "no
// type": text reads, copies, clears and comparisons treat it like VOID.
enum class CellbaseValueType : int32_t {
    VOID = 0,
    STRING = 1,
    INT = 2,     // unsigned 32-bit
    INT64 = 3,   // unsigned 64-bit
    IPADDR = 4,  // IPv4, 32 bits whose bytes in memory are in network order
    PWD = 5,     // stored secret-value text
    BINARY = 6,
    PORT = 7,  // 16 bits whose bytes in memory are in network order
    IDLIST = 8,
};

// Items of an IDLIST in order; no two equal ignoring case, none empty.
using IdList = std::vector<std::string>;

// Adds `text` unless it is empty or already present ignoring case.
void cellbase_idlist_add(IdList& list, std::string_view text);
// Removes every item equal to `text` ignoring case; true when one went.
bool cellbase_idlist_remove(IdList& list, std::string_view text);

// Converts a text into a stored secret value: (out, password method, scramble
// key, old stored value, new value) -> success. The secret-value encoder
// provides it; without one no PWD text can be converted.
using SecretEncoder = bool (*)(std::string& out, std::string_view method, std::span<const uint8_t> key,
                               std::string_view oldValue, std::string_view newValue);

// One datum. A value does not know its type: the owner (column, variable,
// result column) keeps it and passes it to every operation that needs it.
// Texts up to 15 characters stay inline (the string's own small buffer).
class cellbase_value {
public:
    cellbase_value() = default;

    // Back to the state of a new value (empty text, zero number, no bytes, no items).
    void clear(CellbaseValueType type);
    void init() { *this = cellbase_value(); }

    // Reads the type's text form. Unparsable numbers read as 0, an
    // unparsable address as 255.255.255.255; IDLIST replaces the list.
    void setFromText(CellbaseValueType type, std::string_view text);
    // As setFromText, except that IDLIST adds the text's items to the list.
    void assignFromText(CellbaseValueType type, std::string_view text);

    // The text of a STRING, PWD or VOID value; empty for a value that holds no text.
    const std::string& getText() const;
    void setText(std::string_view text) { data_.emplace<std::string>(text); }
    // Stores the text as given; conversion into a secret value is setSecretText.
    void setPasswordText(std::string_view text) { setText(text); }
    void setBinary(std::span<const uint8_t> data) { data_.emplace<Bytes>(data.begin(), data.end()); }
    // Two digits per byte, either case; an odd last digit is ignored.
    void setBinaryFromHex(std::string_view hex);
    void setIdList(const IdList& items) { data_.emplace<IdList>(items); }
    // Converts the current text into a secret value with `encoder` (old text of
    // the same cell, password method, scramble key). On failure (also without
    // an encoder) the value stays as it was and the result is false.
    bool setSecretText(std::string_view oldText, std::string_view method, SecretEncoder encoder,
                       std::span<const uint8_t> key);

    // The stored word of INT, INT64, IPADDR and PORT; 0 for a value without one.
    uint32_t u32() const { return static_cast<uint32_t>(u64()); }
    uint64_t u64() const;
    uint16_t u16() const { return static_cast<uint16_t>(u64()); }
    void setU32(uint32_t v) { data_ = uint64_t{v}; }
    void setU64(uint64_t v) { data_ = v; }
    void setU16(uint16_t v) { data_ = uint64_t{v}; }
    // IPADDR and PORT in host byte order, for comparisons and text.
    uint32_t hostAddress() const;
    uint16_t hostPort() const;

    std::span<const uint8_t> binary() const;
    const IdList& idList() const;
    // The value's item list, made empty first when the value held something else.
    IdList& idList();

private:
    using Bytes = std::vector<uint8_t>;
    // One part per type: text (STRING, PWD, VOID), word (INT, INT64, IPADDR,
    // PORT), bytes (BINARY), items (IDLIST). Small texts stay in the string's
    // own buffer.
    std::variant<std::string, uint64_t, Bytes, IdList> data_;
};

// 0 when equal, else -1 or 1: STRING ignoring case, INT/INT64 unsigned,
// IPADDR/PORT in host order, BINARY by length then bytes. PWD, VOID, IDLIST
// and unknown types always compare equal.
int cellbase_value_compare(CellbaseValueType type, const cellbase_value& a, const cellbase_value& b);
// Copies the type's part of `from` into `to`; a null source clears the target.
void cellbase_value_copy(CellbaseValueType type, const cellbase_value* from, cellbase_value& to);
// The value as text in the type's text form (INT decimal, IPADDR dotted,
// PORT decimal host order, BINARY upper-case hex, IDLIST items joined by ",").
std::string cellbase_value_text(CellbaseValueType type, const cellbase_value& value);

}  // namespace vantrel::cellbase
