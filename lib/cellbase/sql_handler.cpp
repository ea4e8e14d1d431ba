/*
 * Parses and runs a small SQL dialect. tokenize splits the text into plain, quoted and delimiter
 * tokens. parse picks the statement by its first word and fills a Statement through parseSelect or
 * parseModify and the clause parsers. run checks the statement's shape and sends it to the
 * database as a function call, a count, a table, column or provider listing, or a unit query. A
 * unit query first checks the unit's rights under the structure read lock.
 */
#include "cellbase/sql_handler.h"

#include <cctype>
#include <cstdlib>

#include "cellbase/error_code.h"
#include "cellbase/names.h"

namespace vantrel::cellbase {

struct CellbaseSqlHandler::Statement {
    // One of 's', 'd', 'i' or 'u', set by parse from the first word.
    char kind = 0;
    // True for a select without "from", which runs function with args instead.
    bool call = false;
    std::string target;
    std::vector<Token> columns;  // select/delete column list as written
    std::string function;
    std::vector<std::string> args;
    std::vector<Assignment> assignments;
    std::vector<Condition> conditions;
    // Set when any condition is joined by "or"; run then refuses the statement.
    bool orJoined = false;
    std::vector<CellbaseOption> controls;
    bool ordered = false;
    CellbaseSortSpec order;
    int64_t limit = kNoLimit;
    uint64_t offset = 0;
};

namespace {

// Tried in this order at each position. Only the structural ones become tokens.
struct Delimiter {
    std::string_view text;
    bool token;
};
// Checked with a substring compare at the current position, so "+=" matches at a plus sign while a
// lone plus stays part of a word. Spaces, tabs, commas and line breaks only separate tokens.
constexpr Delimiter kDelimiters[] = {
    {"=", true}, {"+=", true}, {"-=", true}, {"!=", true}, {" ", false},  {"\t", false}, {",", false},
    {"(", true}, {")", true},  {"{", true},  {"}", true},  {"\r", false}, {"\n", false},
};

// Case-insensitive, and never true for a quoted or delimiter token, so 'where' in quotes is a
// value.
bool isKeyword(const CellbaseSqlHandler::Token& t, std::string_view word) {
    return !t.quoted && !t.delimiter && equalsIgnoreCase(t.text, word);
}

bool isDelimiter(const CellbaseSqlHandler::Token& t, std::string_view text) { return t.delimiter && t.text == text; }

// The words that end a condition or control list inside select and delete.
bool startsClause(const CellbaseSqlHandler::Token& t) {
    return isKeyword(t, "where") || isKeyword(t, "controls") || isKeyword(t, "order") || isKeyword(t, "limit") ||
           isKeyword(t, "offset");
}

// Decimal with an optional sign; no number reads as 0, overflow saturates.
int64_t readNumber(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

}  // namespace

// A backslash and the character after it always join the current token, even inside quotes. A
// quote makes the token quoted only when it starts the token, and it stays open past the closing
// quote. For example, a='x y' gives a, = and 'x y', quotes included. It returns false when
// kMaxTokens would be passed, on an open quote, and on text with no tokens.
bool CellbaseSqlHandler::tokenize(std::string_view text, std::vector<Token>& tokens) {
    tokens.clear();
    bool open = false;
    char quote = 0;
    auto push = [&](Token t) {
        if (tokens.size() >= kMaxTokens) return false;
        tokens.push_back(std::move(t));
        return true;
    };
    // Ends the current token, so the next ordinary character starts a new one.
    auto closeToken = [&] { open = false; };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\\') {
            // The next character is ordinary; both stay in the token.
            if (!open && !push({})) return false;
            open = true;
            tokens.back().text += c;
            if (i + 1 < text.size()) tokens.back().text += text[i + 1];
            i += 2;
            continue;
        }
        if (quote) {
            tokens.back().text += c;
            if (c == quote) quote = 0;
            ++i;
            continue;
        }
        if (c == '\'' || c == '"') {
            if (!open) {
                if (!push({std::string(), true, false})) return false;
                open = true;
            }
            tokens.back().text += c;
            quote = c;
            ++i;
            continue;
        }
        const Delimiter* d = nullptr;
        for (const Delimiter& x : kDelimiters) {
            if (text.substr(i, x.text.size()) == x.text) {
                d = &x;
                break;
            }
        }
        if (d) {
            closeToken();
            if (d->token && !push({std::string(d->text), false, true})) return false;
            i += d->text.size();
            continue;
        }
        if (!open) {
            if (!push({})) return false;
            open = true;
        }
        tokens.back().text += c;
        ++i;
    }
    // An unterminated quote would swallow the rest of the query silently.
    return quote == 0 && !tokens.empty();
}

// Drops one leading and one trailing quote character, each checked alone, so a mismatched pair
// such as 'abc" also gives abc.
std::string CellbaseSqlHandler::stripQuotes(std::string_view token) {
    if (!token.empty() && (token.front() == '\'' || token.front() == '"')) token.remove_prefix(1);
    if (!token.empty() && (token.back() == '\'' || token.back() == '"')) token.remove_suffix(1);
    return std::string(token);
}

// Turns \xHH into its byte (\x0a gives 10), \n, \r and \t into control characters, and any other
// escaped character into itself. A backslash at the very end stays as it is.
std::string CellbaseSqlHandler::unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char n = text[++i];
        if (n == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
            continue;
        }
        out += n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n;
    }
    return out;
}

// kind is set only when parsing succeeds, and out is empty on every failure.
int CellbaseSqlHandler::execute(std::string_view query, char& kind, std::unique_ptr<cellbase_result>& out) {
    kind = 0;
    out.reset();
    const std::size_t nul = query.find('\0');
    if (nul != std::string_view::npos) query = query.substr(0, nul);
    std::vector<Token> tokens;
    if (!tokenize(query, tokens)) return CB_ERR_SQL_PARSE;
    Statement st;
    if (const int code = parse(tokens, st)) return code;
    kind = st.kind;
    const int code = run(st, out);
    if (code != CB_ERR_OK) out.reset();
    return code;
}

// tokenize never returns an empty list, so front() exists. Condition values are unescaped here,
// once; columns and operators are not.
int CellbaseSqlHandler::parse(const std::vector<Token>& tokens, Statement& st) {
    const Token& first = tokens.front();
    int code;
    if (isKeyword(first, "select") || isKeyword(first, "delete")) {
        st.kind = isKeyword(first, "select") ? 's' : 'd';
        code = parseSelect(tokens, st);
    } else if (isKeyword(first, "insert") || isKeyword(first, "update")) {
        st.kind = isKeyword(first, "insert") ? 'i' : 'u';
        code = parseModify(tokens, st);
    } else {
        return CB_ERR_SQL_PARSE;
    }
    if (code != CB_ERR_OK) return code;
    for (Condition& c : st.conditions) c.value = unescape(c.value);
    return CB_ERR_OK;
}

// Every token before "from" joins the column list, parentheses included, and passing kMaxColumns
// is a parse error.
int CellbaseSqlHandler::parseSelect(const std::vector<Token>& tokens, Statement& st) {
    std::size_t i = 1;
    for (; i < tokens.size() && !isKeyword(tokens[i], "from"); ++i) {
        if (st.columns.size() >= kMaxColumns) return CB_ERR_SQL_PARSE;
        st.columns.push_back(tokens[i]);
    }
    if (i == tokens.size()) {
        // No "from": only a function call "name ( args )" is a statement.
        const auto& cols = st.columns;
        // For example, f ( a b ) gives close 4 and five tokens, so it passes with args a and b.
        if (cols.size() < 3 || !isDelimiter(cols[1], "(") || cols[0].delimiter) return CB_ERR_SQL_PARSE;
        std::size_t close = 0;
        int depth = 0;
        for (std::size_t k = 1; k < cols.size() && close == 0; ++k) {
            if (isDelimiter(cols[k], "(")) ++depth;
            if (isDelimiter(cols[k], ")") && --depth == 0) close = k;
        }
        // Nothing may follow the call: text after it ("or 1=1", a second
        // call) would otherwise pass unseen.
        if (close == 0 || close + 1 != cols.size()) return CB_ERR_SQL_PARSE;
        st.call = true;
        st.function = stripQuotes(cols[0].text);
        for (std::size_t k = 2; k < close; ++k) st.args.push_back(unescape(stripQuotes(cols[k].text)));
        return CB_ERR_OK;
    }
    // The token after "from" is the target; a "from" with nothing after it is a parse error.
    if (++i >= tokens.size()) return CB_ERR_SQL_PARSE;
    st.target = stripQuotes(tokens[i].text);
    return parseClauses(tokens, i + 1, st);
}

// Reads column, operator, value triples such as a = 1 and b != 2. The word between triples is
// skipped whatever it is. Fewer than three tokens left, or passing kMaxConditions, is a parse
// error.
int CellbaseSqlHandler::parseConditions(const std::vector<Token>& tokens, std::size_t& i, Statement& st) {
    while (true) {
        if (i + 3 > tokens.size()) return CB_ERR_SQL_PARSE;
        if (st.conditions.size() >= kMaxConditions) return CB_ERR_SQL_PARSE;
        st.conditions.push_back(
            {stripQuotes(tokens[i].text), stripQuotes(tokens[i + 1].text), stripQuotes(tokens[i + 2].text)});
        i += 3;
        if (i == tokens.size() || startsClause(tokens[i])) return CB_ERR_OK;
        // The joining word: "and" by custom; "or" is refused when the statement runs.
        if (isKeyword(tokens[i], "or")) st.orJoined = true;
        ++i;
    }
}

// Each control is name, separator and value, and the separator is not kept. With toEnd the list
// runs to the end of the text, clause words included; otherwise it stops at one.
int CellbaseSqlHandler::parseControls(const std::vector<Token>& tokens, std::size_t& i, Statement& st, bool toEnd) {
    do {
        if (i + 3 > tokens.size()) return CB_ERR_SQL_PARSE;
        if (st.controls.size() >= kMaxControls) return CB_ERR_SQL_PARSE;
        st.controls.push_back({stripQuotes(tokens[i].text), stripQuotes(tokens[i + 2].text)});
        i += 3;
    } while (i < tokens.size() && (toEnd || !startsClause(tokens[i])));
    return CB_ERR_OK;
}

// Clauses may come in any order and "where" and "controls" may repeat, adding more entries; "order
// by" is allowed once. A later limit or offset replaces an earlier one.
int CellbaseSqlHandler::parseClauses(const std::vector<Token>& tokens, std::size_t i, Statement& st) {
    while (i < tokens.size()) {
        const Token& t = tokens[i++];
        if (isKeyword(t, "where")) {
            if (const int code = parseConditions(tokens, i, st)) return code;
        } else if (isKeyword(t, "controls")) {
            if (const int code = parseControls(tokens, i, st, false)) return code;
        } else if (isKeyword(t, "order")) {
            // The bound makes sure both "by" and the column exist.
            if (st.ordered || i + 2 > tokens.size() || !isKeyword(tokens[i], "by")) return CB_ERR_SQL_PARSE;
            st.ordered = true;
            st.order.column = stripQuotes(tokens[i + 1].text);
            st.order.direction = 1;
            i += 2;
            if (i < tokens.size() && isKeyword(tokens[i], "asc")) {
                ++i;
            } else if (i < tokens.size() && isKeyword(tokens[i], "desc")) {
                st.order.direction = -1;
                ++i;
            }
        } else if (isKeyword(t, "limit") || isKeyword(t, "offset")) {
            if (i >= tokens.size()) return CB_ERR_SQL_PARSE;
            // A value that is not a number reads as 0.
            const int64_t n = readNumber(stripQuotes(tokens[i++].text));
            if (isKeyword(t, "limit")) {
                st.limit = n;  // any negative value means no limit
            } else {
                // A negative offset counts as 0.
                st.offset = n < 0 ? 0 : static_cast<uint64_t>(n);
            }
        } else {
            return CB_ERR_SQL_PARSE;
        }
    }
    return CB_ERR_OK;
}

// Accepts insert [into] or update, then the target, then an optional "set" list of column,
// operator and value or {list}, then an optional "where" and an optional "controls" that runs to
// the end. Assigned values are unescaped here.
int CellbaseSqlHandler::parseModify(const std::vector<Token>& tokens, Statement& st) {
    std::size_t i = 1;
    if (st.kind == 'i' && i < tokens.size() && isKeyword(tokens[i], "into")) ++i;
    if (i >= tokens.size()) return CB_ERR_SQL_PARSE;
    st.target = stripQuotes(tokens[i++].text);
    if (i >= tokens.size()) return CB_ERR_SQL_PARSE;
    if (isKeyword(tokens[i], "set")) {
        ++i;
        do {
            // Needs at least a column, an operator and a value or an opening brace.
            if (st.assignments.size() >= kMaxAssignments || i + 3 > tokens.size()) return CB_ERR_SQL_PARSE;
            Assignment a;
            a.column = stripQuotes(tokens[i].text);
            const Token& op = tokens[i + 1];
            if (!isDelimiter(op, "=") && !isDelimiter(op, "+=") && !isDelimiter(op, "-=")) return CB_ERR_SQL_PARSE;
            a.op = op.text;
            i += 2;
            if (isDelimiter(tokens[i], "{")) {
                a.list = true;
                ++i;
                while (i < tokens.size() && !isDelimiter(tokens[i], "}")) {
                    a.values.push_back(unescape(stripQuotes(tokens[i++].text)));
                }
                // A list with no closing brace is a parse error.
                if (i == tokens.size()) return CB_ERR_SQL_PARSE;
                ++i;
            } else {
                a.values.push_back(unescape(stripQuotes(tokens[i++].text)));
            }
            st.assignments.push_back(std::move(a));
        } while (i < tokens.size() && !isKeyword(tokens[i], "where") && !isKeyword(tokens[i], "controls"));
        if (i == tokens.size()) return CB_ERR_OK;
    }
    // Here conditions end only at the end of the text or at "controls". Order, limit and offset
    // are not clauses, so a statement using them fails on a short triple.
    if (isKeyword(tokens[i], "where")) {
        ++i;
        while (true) {
            if (i + 3 > tokens.size() || st.conditions.size() >= kMaxConditions) return CB_ERR_SQL_PARSE;
            st.conditions.push_back(
                {stripQuotes(tokens[i].text), stripQuotes(tokens[i + 1].text), stripQuotes(tokens[i + 2].text)});
            i += 3;
            if (i == tokens.size()) return CB_ERR_OK;
            if (isKeyword(tokens[i], "controls")) break;
            if (isKeyword(tokens[i], "or")) st.orJoined = true;
            ++i;
        }
    }
    if (isKeyword(tokens[i], "controls")) {
        ++i;
        return parseControls(tokens, i, st, true);
    }
    // Reached when what follows the target is none of "set", "where" or "controls".
    return CB_ERR_SQL_PARSE;
}

// A function call skips every shape check and gets the session and rights directly. Otherwise the
// checks run in this order: "or", count, table list, column or provider list, then the shape rules
// for each kind before unitQuery.
int CellbaseSqlHandler::run(Statement& st, std::unique_ptr<cellbase_result>& out) {
    if (st.call) {
        std::vector<const char*> argv;
        argv.reserve(st.args.size());
        for (const std::string& a : st.args) argv.push_back(a.c_str());
        return db_.callFunction(st.function, static_cast<int>(argv.size()), argv.data(), session_, rights_, out);
    }
    // Conditions are joined by "and" only: an "or" that silently acted as
    // "and" would answer rows the client did not ask for.
    if (st.orJoined) return CB_ERR_SQL_ILLEGAL;
    const auto& cols = st.columns;
    // Only exactly count ( ) or count64 ( ), in any letter case, selects a count.
    if (st.kind == 's' && cols.size() == 3 && isDelimiter(cols[1], "(") && isDelimiter(cols[2], ")") &&
        (isKeyword(cols[0], "count") || isKeyword(cols[0], "count64"))) {
        return countQuery(st, isKeyword(cols[0], "count64"), out);
    }
    // select * from @ with no conditions lists the tables.
    if (st.kind == 's' && st.target == "@") {
        if (cols.size() != 1 || cols[0].text != "*" || !st.conditions.empty()) return CB_ERR_SQL_ILLEGAL;
        return db_.showTableList(out);
    }
    // A lone @ lists the target's columns and a lone # its providers.
    if (st.kind == 's' && cols.size() == 1 && (cols[0].text == "@" || cols[0].text == "#")) {
        if (!st.conditions.empty()) return CB_ERR_SQL_ILLEGAL;
        return cols[0].text == "@" ? db_.showListColumns(st.target, out) : db_.showListProviders(st.target, out);
    }
    // Delete takes no column list, insert needs assignments and no "where", and select needs
    // columns.
    if (st.kind == 'd' && !cols.empty()) return CB_ERR_SQL_ILLEGAL;
    if (st.kind == 'i' && (st.assignments.empty() || !st.conditions.empty())) return CB_ERR_SQL_ILLEGAL;
    if (st.kind == 's' && cols.empty()) return CB_ERR_SQL_ILLEGAL;
    return unitQuery(st, out);
}

// The condition chain is built before the lock is taken. The unit must exist as a list, and the
// session must hold every read bit: with read bits 0x3 and rights 0x1 the request is denied. count
// gives the low 32 bits of the total, count64 the whole of it.
int CellbaseSqlHandler::countQuery(Statement& st, bool wide, std::unique_ptr<cellbase_result>& out) {
    CellbaseConditions chain;
    for (const Condition& c : st.conditions) {
        if (const int code = cellbase_condition_add(chain, c.column, c.value, c.op)) return code;
    }
    cell::ReadGuard s(db_.structMutex());
    CellbaseUnit* unit = db_.findUnit(st.target, CB_UNIT_LIST);
    if (!unit) return CB_ERR_TABLE_NOT_FOUND;
    // A count reads the list, so it needs the list's read rights.
    if ((unit->rights().read & rights_) != unit->rights().read) return CB_ERR_ACCESS_DENIED;
    CellbaseConditionNode node;
    node.conditions = &chain;
    uint64_t count = 0;
    if (const int code = db_.itemCount(count, st.target, &node)) return code;
    out = db_.newResult(2);
    if (wide) {
        out->addColumn("Count", CellbaseValueType::INT64, 0);
        out->addRow();
        out->putInt64(count);
    } else {
        out->addColumn("Count", CellbaseValueType::INT, 0);
        out->addRow();
        out->putInt(static_cast<uint32_t>(count));
    }
    return CB_ERR_OK;
}

// On insert a braced list always adds, whatever operator was written. On update a plain "=" sets a
// single value; otherwise += adds to a list, -= removes from it, and = with braces replaces it.
// Select needs the unit's read bits, and every other kind its write bits.
int CellbaseSqlHandler::unitQuery(Statement& st, std::unique_ptr<cellbase_result>& out) {
    CellbaseConditions conditions;
    for (const Condition& c : st.conditions) {
        if (const int code = cellbase_condition_add(conditions, c.column, c.value, c.op)) return code;
    }
    CellbaseOptions options;
    for (const CellbaseOption& o : st.controls) cellbase_option_add(options, o.name, o.value);
    CellbaseAssignments assignments;
    for (const Assignment& a : st.assignments) {
        if (st.kind == 'i') {
            if (a.list) {
                cellbase_assignment_add_list(assignments, a.column, a.values, CB_LIST_ADD);
            } else {
                cellbase_assignment_add(assignments, a.column, a.values.front());
            }
        } else if (a.op == "=" && !a.list) {
            cellbase_assignment_add(assignments, a.column, a.values.front());
        } else {
            const CellbaseListOp op = a.op == "+=" ? CB_LIST_ADD : a.op == "-=" ? CB_LIST_REMOVE : CB_LIST_SET;
            cellbase_assignment_add_list(assignments, a.column, a.values, op);
        }
    }
    cell::ReadGuard s(db_.structMutex());
    CellbaseUnit* unit = db_.findUnit(st.target);
    if (!unit) return CB_ERR_TABLE_NOT_FOUND;
    const uint32_t need = st.kind == 's' ? unit->rights().read : unit->rights().write;
    if ((need & rights_) != need) return CB_ERR_ACCESS_DENIED;
    switch (st.kind) {
        case 's': {
            CellbaseColumnNames names;
            // A first column of * selects every column, and any columns after it are ignored.
            const bool all = st.columns.front().text == "*";
            if (!all) {
                for (const Token& t : st.columns) names.push_back(stripQuotes(t.text));
            }
            out = db_.newResult(unit->kind() == CB_UNIT_LIST ? CB_RESULT_ROW_EXTRAS : 2);
            const int code = unit->searchSimple(*out, conditions, all ? nullptr : &names, options, st.limit, st.offset,
                                                st.ordered ? &st.order : nullptr);
            // The result is released on failure, so out carries nothing back.
            if (code != CB_ERR_OK) db_.freeResult(out);
            return code;
        }
        case 'i': return unit->add(assignments, options);
        case 'd': return unit->remove(conditions, options);
        // Reached only by update.
        default: return unit->modify(conditions, assignments, options);
    }
}

}  // namespace vantrel::cellbase
