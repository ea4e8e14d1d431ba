// XML text of a dataset: fixed element names, CR LF line ends, two-space indent.
#include <arpa/inet.h>

#include "cellbase/database.h"
#include "cellbase/error_code.h"
#include "cellbase/names.h"
#include "cellbase/unit.h"
#include "utils/format.h"

namespace vantrel::cellbase {
namespace {

// Text values stop growing once this many characters are out.
constexpr std::size_t kMaxTextOut = 4088;
// Binary values longer than this many bytes are written as an empty element. A value of 2047 bytes
// (4094 hex digits) still goes out whole, while 2048 bytes give nothing.
constexpr std::size_t kMaxBinarySaved = 2047;

// The three markup characters become entities everywhere, and the double quote becomes one only
// inside an attribute. Every other character, apostrophes and control characters included, is
// copied unchanged.
void appendEscaped(std::string& out, char c, bool attribute) {
    switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"':
            if (attribute) {
                out += "&quot;";
            } else {
                out += c;
            }
            break;
        default: out += c;
    }
}

// Names go into an attribute between double quotes: a name must not be able
// to end the attribute or open an element.
std::string escapeName(std::string_view name) {
    std::string out;
    for (char c : name) appendEscaped(out, c, true);
    return out;
}

// The limit is checked before each character, so the last entity can overshoot it. With input of
// only '&', 817 entities make 4085 characters, still below 4088, so an 818th follows and the text
// ends at 4090. Names have no such limit.
std::string escapeText(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size() && out.size() < kMaxTextOut; ++i) appendEscaped(out, text[i], false);
    return out;
}

// Any type not listed gives empty text, so such a variable still gets an element, just with no
// content. Numbers and binary text go out without escaping.
std::string valueText(CellbaseValueType type, const cellbase_value& v) {
    char buf[32];
    switch (type) {
        case CellbaseValueType::STRING:
        case CellbaseValueType::PWD: return escapeText(v.getText());
        case CellbaseValueType::INT:
        case CellbaseValueType::INT64:
        case CellbaseValueType::PORT: return cellbase_value_text(type, v);
        // Prints the four bytes of the stored word in the order they lie in memory, each as a
        // decimal number.
        case CellbaseValueType::IPADDR: {
            const uint32_t word = v.u32();
            const auto* b = reinterpret_cast<const uint8_t*>(&word);
            utils::safeSnprintf(buf, sizeof buf, "%hu.%hu.%hu.%hu", static_cast<unsigned short>(b[0]),
                                static_cast<unsigned short>(b[1]), static_cast<unsigned short>(b[2]),
                                static_cast<unsigned short>(b[3]));
            return buf;
        }
        case CellbaseValueType::BINARY:
            // The length test counts bytes, not characters of the hex text.
            return v.binary().size() > kMaxBinarySaved ? std::string() : cellbase_value_text(type, v);
        default: return {};
    }
}

// Each element is indented by `indent` plus two spaces, so table variables get two spaces and list
// cells get four.
void writeVariable(utils::VStream& stream, const char* indent, const std::string& name, CellbaseValueType type,
                   const cellbase_value& value) {
    const std::string n = escapeName(name);
    // An id list gives one element per item, all with the same name. An empty list writes nothing
    // at all.
    if (type == CellbaseValueType::IDLIST) {
        for (const std::string& item : value.idList()) {
            stream.printf("%s  <variable name=\"%s\">%s</variable>\r\n", indent, n.c_str(), escapeText(item).c_str());
        }
        return;
    }
    stream.printf("%s  <variable name=\"%s\">%s</variable>\r\n", indent, n.c_str(), valueText(type, value).c_str());
}

}  // namespace

void CellbaseTable::saveToXmlStream(utils::VStream& stream, const CellbaseSaveFilter& filter) {
    cell::WriteGuard g(mutex_);
    stream.printf("<table name=\"%s\">\r\n", escapeName(name_).c_str());
    for (const CellbaseVariable& v : variables_) {
        // Variables flagged as not saved are dropped before the filter is asked, so the filter
        // never sees them.
        if (v.flags & CB_FLAG_NOT_SAVED) continue;
        if (filter && !filter(name_, v.name, v.type, &v.value)) continue;
        writeVariable(stream, "", v.name, v.type, v.value);
    }
    stream.write(std::string_view("</table>\r\n\r\n"));
}

void CellbaseList::saveToXmlStream(utils::VStream& stream, const CellbaseSaveFilter& filter) {
    cell::WriteGuard g(mutex_);
    stream.printf("<list name=\"%s\">\r\n", escapeName(name_).c_str());
    for (const CellbaseListRow& row : rows_) {
        // The item element is written even when every column is skipped, which gives an empty
        // listitem.
        stream.write(std::string_view("  <listitem>\r\n"));
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            const CellbaseListColumn& c = columns_[i];
            if (c.flags & CB_FLAG_NOT_SAVED) continue;
            // Cells are taken by column position, so each row's cells must line up with columns_.
            // The filter is asked once for each cell of every row.
            if (filter && !filter(name_, c.name, c.type, &row.cells[i])) continue;
            writeVariable(stream, "  ", c.name, c.type, row.cells[i]);
        }
        stream.write(std::string_view("  </listitem>\r\n"));
    }
    stream.write(std::string_view("</list>\r\n\r\n"));
}

int CellbaseDatabase::saveToXmlStream(utils::VStream& stream, std::string_view dataset,
                                      const CellbaseSaveFilter& filter) {
    cell::ReadGuard s(structMutex_);
    // Every unit stays locked for the whole save: the text is one consistent state.
    std::vector<std::unique_ptr<cell::WriteGuard>> locks;
    locks.reserve(units_.size());
    // Units of every dataset are locked, not only the one being saved, and all of them before the
    // first byte is written.
    for (const auto& u : units_) locks.push_back(std::make_unique<cell::WriteGuard>(u->mutex()));
    stream.write(std::string_view("<config>\r\n"));
    for (const auto& u : units_) {
        // Dataset names are compared without regard to case: a list in "CFG" is saved when the
        // dataset asked for is "cfg".
        if (!equalsIgnoreCase(u->dataset(), dataset)) continue;
        // This is the unit-level question: an empty variable name, VOID type and no value. A false
        // answer drops the whole unit.
        if (filter && !filter(u->name(), std::string(), CellbaseValueType::VOID, nullptr)) continue;
        u->saveToXmlStream(stream, filter);
    }
    stream.write(std::string_view("</config>\r\n"));
    // The result is always OK.
    return CB_ERR_OK;
}

}  // namespace vantrel::cellbase
