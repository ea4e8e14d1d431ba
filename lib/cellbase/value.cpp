/*
 * Parses, prints, compares and copies cellbase values by a type given from outside, and keeps the
 * IDLIST item rules. Text enters through setFromText or assignFromText, which choose a parser per
 * type (decimal digits, strtol for ports, inet_addr for addresses, hex for bytes, comma splitting
 * for items), and leaves through cellbase_value_text. IPADDR and PORT are stored in network byte
 * order and turned to host order for comparing and printing. The accessors answer an empty text,
 * zero, an empty span or an empty list when the variant holds another part, so reading a value as
 * the wrong type gives an empty result.
 */
#include "cellbase/value.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cellbase/names.h"
#include "utils/format.h"
#include "utils/hex.h"

namespace vantrel::cellbase {
namespace {

// Unsigned decimal up to the first non-digit; wraps like the C conversion it stands for.
uint64_t readDigits(std::string_view text) {
    // "12a3" gives 12; empty text or a leading sign, blank or letter gives 0; past 2^64 the result
    // wraps.
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// atoi: leading blanks, an optional sign, digits; out of range reads as the
// low bits of a long.
uint16_t readPort(std::string_view text) {
    // strtol needs a NUL-terminated string, which a string_view does not promise.
    const std::string s(text);
    const long v = std::strtol(s.c_str(), nullptr, 10);
    // The long is cut to its low 16 bits, so "65616" reads as 80, and htons stores it in network
    // order: 80 sits in memory as 00 50.
    return htons(static_cast<uint16_t>(static_cast<unsigned long>(v)));
}

// "a,,b" splits at each comma into "a", "" and "b"; the empty piece is dropped by
// cellbase_idlist_add, and pieces are not trimmed.
void addItems(IdList& list, std::string_view text) {
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        cellbase_idlist_add(list, text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

}  // namespace

void cellbase_idlist_add(IdList& list, std::string_view text) {
    // A linear scan, so adding n items costs about n²/2 comparisons; the first spelling wins, so
    // "a" then "A" keeps "a".
    if (text.empty()) return;
    for (const std::string& item : list) {
        if (equalsIgnoreCase(item, text)) return;
    }
    list.emplace_back(text);
}

bool cellbase_idlist_remove(IdList& list, std::string_view text) {
    const auto before = list.size();
    // Removes every case-insensitive match, not only the first.
    std::erase_if(list, [&](const std::string& item) { return equalsIgnoreCase(item, text); });
    return list.size() != before;
}

// The type is not used: every type goes back to the default, an empty text.
void cellbase_value::clear(CellbaseValueType /*type*/) { init(); }

void cellbase_value::setFromText(CellbaseValueType type, std::string_view text) {
    // VOID and unknown types leave the value unchanged.
    switch (type) {
        case CellbaseValueType::STRING: setText(text); break;
        case CellbaseValueType::PWD: setPasswordText(text); break;
        // The 64-bit reading is cut to 32 bits, so "4294967296" (2^32) stores 0.
        case CellbaseValueType::INT: setU32(static_cast<uint32_t>(readDigits(text))); break;
        case CellbaseValueType::INT64: setU64(readDigits(text)); break;
        case CellbaseValueType::IPADDR: {
            // Stored values keep inet_addr's reading (its short, octal and
            // hex forms too); no user text reaches them as an address to use.
            const std::string s(text);
            setU32(::inet_addr(s.c_str()));
            break;
        }
        case CellbaseValueType::BINARY: setBinaryFromHex(text); break;
        case CellbaseValueType::PORT: setU16(readPort(text)); break;
        case CellbaseValueType::IDLIST: {
            IdList items;
            addItems(items, text);
            // Replaces the whole list; assignFromText appends instead.
            data_ = std::move(items);
            break;
        }
        default: break;
    }
}

void cellbase_value::assignFromText(CellbaseValueType type, std::string_view text) {
    if (type == CellbaseValueType::IDLIST) {
        // The mutable idList() first swaps a non-list value for an empty list, so appending to a
        // former text starts from no items.
        addItems(idList(), text);
    } else {
        setFromText(type, text);
    }
}

void cellbase_value::setBinaryFromHex(std::string_view hex) {
    // The byte count is the digit count halved and rounded down, so "abc" gives one byte.
    Bytes bytes(hex.size() / 2);
    utils::hexDecode(hex.data(), hex.size(), bytes.data());
    data_ = std::move(bytes);
}

const std::string& cellbase_value::getText() const {
    // A static, so the returned reference stays valid after the call.
    static const std::string kEmpty;
    const auto* t = std::get_if<std::string>(&data_);
    return t ? *t : kEmpty;
}

uint64_t cellbase_value::u64() const {
    const auto* w = std::get_if<uint64_t>(&data_);
    // u32 and u16 read through here and keep only the low bits.
    return w ? *w : 0;
}

std::span<const uint8_t> cellbase_value::binary() const {
    const auto* b = std::get_if<Bytes>(&data_);
    return b ? std::span<const uint8_t>(*b) : std::span<const uint8_t>();
}

const IdList& cellbase_value::idList() const {
    static const IdList kEmpty;
    const auto* l = std::get_if<IdList>(&data_);
    return l ? *l : kEmpty;
}

IdList& cellbase_value::idList() {
    if (!std::holds_alternative<IdList>(data_)) data_.emplace<IdList>();
    return std::get<IdList>(data_);
}

bool cellbase_value::setSecretText(std::string_view oldText, std::string_view method, SecretEncoder encoder,
                                   std::span<const uint8_t> key) {
    // The result is built in a separate string and stored only on success, so a failure leaves the
    // current text as it was; that current text is passed as the new value.
    if (!encoder) return false;
    std::string out;
    if (!encoder(out, method, key, oldText, getText())) return false;
    setText(out);
    return true;
}

uint32_t cellbase_value::hostAddress() const { return ntohl(u32()); }
uint16_t cellbase_value::hostPort() const { return ntohs(u16()); }

int cellbase_value_compare(CellbaseValueType type, const cellbase_value& a, const cellbase_value& b) {
    auto order = [](auto x, auto y) { return x == y ? 0 : (x < y ? -1 : 1); };
    switch (type) {
        case CellbaseValueType::STRING: {
            // Only the sign of compareIgnoreCase is kept, reduced to -1, 0 or 1.
            const int c = compareIgnoreCase(a.getText(), b.getText());
            return c == 0 ? 0 : (c < 0 ? -1 : 1);
        }
        case CellbaseValueType::INT: return order(a.u32(), b.u32());
        case CellbaseValueType::INT64: return order(a.u64(), b.u64());
        case CellbaseValueType::IPADDR: return order(a.hostAddress(), b.hostAddress());
        case CellbaseValueType::PORT: return order(a.hostPort(), b.hostPort());
        case CellbaseValueType::BINARY: {
            const auto x = a.binary();
            const auto y = b.binary();
            // Length decides first: the one byte FF is less than the two bytes 00 00.
            if (x.size() != y.size()) return order(x.size(), y.size());
            // memcmp compares unsigned bytes, so 80 is above 7F; two empty spans skip memcmp,
            // since their data pointers may be null.
            const int c = x.empty() ? 0 : std::memcmp(x.data(), y.data(), x.size());
            return c == 0 ? 0 : (c < 0 ? -1 : 1);
        }
        default: return 0;
    }
}

void cellbase_value_copy(CellbaseValueType type, const cellbase_value* from, cellbase_value& to) {
    if (!from) {
        // A null source resets the target to a new value's state.
        to.clear(type);
        return;
    }
    switch (type) {
        case CellbaseValueType::STRING:
        case CellbaseValueType::PWD: to.setText(from->getText()); break;
        case CellbaseValueType::INT:
        case CellbaseValueType::IPADDR:
        case CellbaseValueType::INT64:
        // All four word types copy the whole 64-bit word.
        case CellbaseValueType::PORT: to.setU64(from->u64()); break;
        case CellbaseValueType::BINARY: to.setBinary(from->binary()); break;
        case CellbaseValueType::IDLIST: to.setIdList(from->idList()); break;
        // VOID and unknown types leave `to` untouched, even when it holds text.
        default: break;
    }
}

std::string cellbase_value_text(CellbaseValueType type, const cellbase_value& value) {
    // 32 bytes hold a dotted address (15 characters and a NUL) or two hex digits.
    char buf[32];
    switch (type) {
        case CellbaseValueType::STRING:
        case CellbaseValueType::PWD: return value.getText();
        case CellbaseValueType::INT: return std::to_string(value.u32());
        case CellbaseValueType::INT64: return std::to_string(value.u64());
        case CellbaseValueType::PORT: return std::to_string(value.hostPort());
        case CellbaseValueType::IPADDR: {
            const uint32_t a = value.hostAddress();
            // The host-order word is printed from its top byte down, so 0x0A000001 prints as
            // 10.0.0.1.
            utils::safeSnprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
            return buf;
        }
        case CellbaseValueType::BINARY: {
            std::string out;
            out.reserve(value.binary().size() * 2);
            for (uint8_t b : value.binary()) {
                utils::safeSnprintf(buf, sizeof buf, "%02X", b);
                out += buf;
            }
            return out;
        }
        case CellbaseValueType::IDLIST: {
            std::string out;
            for (const std::string& item : value.idList()) {
                // The comma goes only between items, so an empty list prints as "".
                if (!out.empty()) out += ',';
                out += item;
            }
            return out;
        }
        default: return {};
    }
}

}  // namespace vantrel::cellbase
