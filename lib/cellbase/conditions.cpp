/*
 * Builds the pieces of a statement (condition chains, assignments and options) and tests one cell
 * value against one condition. Conditions are kept one per column, ignoring case, while
 * assignments and options are only appended. An IDLIST assignment is filled through the list-add
 * rule and later applied to a cell by its list operation. cellbase_condition_test picks its
 * comparison by the column type and uses cellbase_wildcard_match for LIKE on text, INT and PORT
 * cells.
 */
#include "cellbase/conditions.h"

#include <arpa/inet.h>

#include <cctype>

#include "cellbase/error_code.h"
#include "cellbase/names.h"

namespace vantrel::cellbase {
namespace {

// "=" and "!=" must match exactly, while LIKE may be in any case. An empty operator is refused
// here, even though cellbase_condition_test would read one as plain equality.
bool isKnownOperator(std::string_view op) { return op == "=" || op == "!=" || equalsIgnoreCase(op, "LIKE"); }

}  // namespace

int cellbase_condition_add(CellbaseConditions& chain, std::string_view column, std::string_view value,
                           std::string_view op) {
    // The operator is checked before the chain is searched, so a refused condition never alters an
    // existing entry.
    if (!isKnownOperator(op)) return CB_ERR_SQL_ILLEGAL;
    for (CellbaseCondition& c : chain) {
        // For example, adding ("Name", "a", "=") and then ("NAME", "b", "LIKE") leaves one entry
        // that keeps the first column spelling and has value "b" and operator LIKE.
        if (equalsIgnoreCase(c.column, column)) {
            c.value.assign(value);
            c.op.assign(op);
            return CB_ERR_OK;
        }
    }
    chain.push_back({std::string(column), std::string(value), std::string(op)});
    return CB_ERR_OK;
}

void cellbase_assignment_add(CellbaseAssignments& chain, std::string_view column, std::string_view text) {
    // The type keeps its default VOID, so the text is later read in the column's own type.
    CellbaseAssignment& a = chain.emplace_back();
    a.column.assign(column);
    a.value.setText(text);
}

void cellbase_assignment_add_list(CellbaseAssignments& chain, std::string_view column,
                                  const std::vector<std::string>& texts, CellbaseListOp op) {
    CellbaseAssignment& a = chain.emplace_back();
    a.column.assign(column);
    a.type = CellbaseValueType::IDLIST;
    a.listOp = op;
    // Each text goes through cellbase_idlist_add, so the assignment's list obeys the same add rule
    // as any stored list.
    for (const std::string& t : texts) cellbase_idlist_add(a.value.idList(), t);
}

void cellbase_assignment_apply_list(const CellbaseAssignment& a, cellbase_value& cell) {
    // The switch has no default, so a list operation outside the three cases leaves the cell
    // unchanged.
    switch (a.listOp) {
        case CB_LIST_SET: cell.setIdList(a.value.idList()); break;
        case CB_LIST_ADD:
            for (const std::string& item : a.value.idList()) cellbase_idlist_add(cell.idList(), item);
            break;
        case CB_LIST_REMOVE:
            for (const std::string& item : a.value.idList()) cellbase_idlist_remove(cell.idList(), item);
            break;
    }
}

void cellbase_option_add(CellbaseOptions& chain, std::string_view name, std::string_view value) {
    // Duplicates are not checked. cellbase_option_find returns the first match, so an earlier
    // option hides a later one of the same name.
    chain.push_back({std::string(name), std::string(value)});
}

const CellbaseOption* cellbase_option_find(const CellbaseOptions& chain, std::string_view name) {
    for (const CellbaseOption& o : chain) {
        if (equalsIgnoreCase(o.name, name)) return &o;
    }
    return nullptr;
}

// For example, pattern "a*c" on "abc": 'a' matches, the star records p=1 and mark=1, 'c' fails
// against 'b', so the star absorbs 'b' (t=2), then 'c' matches and p reaches the pattern end.
bool cellbase_wildcard_match(std::string_view pattern, std::string_view text) {
    // Greedy match with one back-tracking point: linear in practice, never
    // exponential on patterns with many stars.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && equalsIgnoreCase(pattern.substr(p, 1), text.substr(t, 1))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            // The star takes one more text character, and matching resumes just after it.
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool cellbase_condition_test(const cellbase_value& cell, const CellbaseCondition& condition, CellbaseValueType type) {
    // LIKE never negates. For INT64, IPADDR, BINARY and IDLIST it is not checked, so it acts as
    // "=".
    const bool like = equalsIgnoreCase(condition.op, "LIKE");
    const bool negate = condition.op == "!=";
    auto equality = [&](bool equal) { return negate ? !equal : equal; };
    cellbase_value expected;
    switch (type) {
        case CellbaseValueType::STRING:
            if (like) return cellbase_wildcard_match(condition.value, cell.getText());
            // String equality ignores case, like the wildcard match.
            return equality(equalsIgnoreCase(cell.getText(), condition.value));
        case CellbaseValueType::INT:
            if (like) return cellbase_wildcard_match(condition.value, std::to_string(cell.u32()));
            expected.setFromText(type, condition.value);
            return equality(cell.u32() == expected.u32());
        case CellbaseValueType::PORT:
            // LIKE matches the decimal text of hostPort(), while equality compares the raw u16()
            // of the cell with that of the parsed value.
            if (like) return cellbase_wildcard_match(condition.value, std::to_string(cell.hostPort()));
            expected.setFromText(type, condition.value);
            return equality(cell.u16() == expected.u16());
        case CellbaseValueType::INT64:
        case CellbaseValueType::IPADDR:
            expected.setFromText(type, condition.value);
            return equality(cell.u64() == expected.u64());
        case CellbaseValueType::BINARY: {
            const auto bytes = cell.binary();
            // The text must hold exactly two characters per byte: a 3-byte cell needs 6
            // characters, and any other length is unequal without being parsed.
            bool equal = condition.value.size() == bytes.size() * 2;
            if (equal) {
                expected.setBinaryFromHex(condition.value);
                const auto want = expected.binary();
                for (std::size_t i = 0; i < bytes.size() && equal; ++i) {
                    // A non-hex digit never matches, even where it decodes like 0xFF.
                    const char hi = condition.value[2 * i], lo = condition.value[2 * i + 1];
                    equal = std::isxdigit(static_cast<unsigned char>(hi)) &&
                            std::isxdigit(static_cast<unsigned char>(lo)) && bytes[i] == want[i];
                }
            }
            return equality(equal);
        }
        case CellbaseValueType::IDLIST:
            for (const std::string& item : cell.idList()) {
                const bool equal = equalsIgnoreCase(item, condition.value);
                // Any item decides: "=" succeeds if one item equals the value, and "!=" succeeds
                // if one item differs. So ["a","b"] != "a" is true, and an empty list fails both.
                if (negate ? !equal : equal) return true;
            }
            return false;
        // Other types never match, not even with "!=".
        default: return false;
    }
}

}  // namespace vantrel::cellbase
