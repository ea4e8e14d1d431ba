#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cellbase/database.h"
#include "cellbase/result.h"

namespace vantrel::cellbase {

// Parses and runs the query texts of one client session against a database:
// selects, inserts, updates and deletes on units, counts, meta queries and
// "select name(args)" calls of registered functions. Used by one thread at a
// time; every query starts from a cleared parse state.
class CellbaseSqlHandler {
public:
    // Fixed sizes of the parse state; a query that needs more is a parse error.
    static constexpr std::size_t kMaxTokens = 875;
    static constexpr std::size_t kMaxColumns = 255;
    static constexpr std::size_t kMaxAssignments = 256;
    static constexpr std::size_t kMaxConditions = 16;
    static constexpr std::size_t kMaxControls = 16;

    // `rights` is the session's rights mask, checked against functions and units.
    CellbaseSqlHandler(CellbaseDatabase& db, CellbaseSession* session, uint32_t rights)
        : db_(db), session_(session), rights_(rights) {}

    void setSession(CellbaseSession* session, uint32_t rights) {
        session_ = session;
        rights_ = rights;
    }

    // Runs one query text (it ends at its first NUL, if any). `kind` becomes
    // 's', 'i', 'u' or 'd' once the text has parsed (0 after a parse error);
    // `out` receives the result set, if any. Returns a CellbaseErrorCode:
    // CB_ERR_SQL_PARSE (400) for a text that does not parse, CB_ERR_SQL_ILLEGAL
    // (401) for a refused form, else what the unit operation or the called
    // function returns.
    int execute(std::string_view query, char& kind, std::unique_ptr<cellbase_result>& out);

    struct Token {
        std::string text;
        bool quoted = false;     // began with a quote character
        bool delimiter = false;  // one of = += -= != ( ) { }
    };
    // Splits a query into tokens; false when it does not split (unterminated
    // quote, no token, more than kMaxTokens tokens).
    static bool tokenize(std::string_view text, std::vector<Token>& tokens);
    static std::string stripQuotes(std::string_view token);
    static std::string unescape(std::string_view text);

private:
    struct Assignment {
        std::string column;
        std::string op;  // "=", "+=" or "-="
        std::vector<std::string> values;
        bool list = false;  // written as { ... }
    };
    struct Condition {
        std::string column;
        std::string op;
        std::string value;
    };
    struct Statement;

    int parse(const std::vector<Token>& tokens, Statement& st);
    int parseSelect(const std::vector<Token>& tokens, Statement& st);
    int parseModify(const std::vector<Token>& tokens, Statement& st);
    int parseClauses(const std::vector<Token>& tokens, std::size_t i, Statement& st);
    int parseConditions(const std::vector<Token>& tokens, std::size_t& i, Statement& st);
    int parseControls(const std::vector<Token>& tokens, std::size_t& i, Statement& st, bool toEnd);
    int run(Statement& st, std::unique_ptr<cellbase_result>& out);
    int countQuery(Statement& st, bool wide, std::unique_ptr<cellbase_result>& out);
    int unitQuery(Statement& st, std::unique_ptr<cellbase_result>& out);

    CellbaseDatabase& db_;
    CellbaseSession* session_;
    uint32_t rights_;
};

}  // namespace vantrel::cellbase
