/*
 * Checks every status code's text against a literal copy, and checks that codes outside the table,
 * including gaps between ranges and a negative value, yield "UNKNOWN".
 */
#include "cellbase/error_code.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vantrel::cellbase {
namespace {

TEST(CellbaseErrorText, EveryCodeHasItsText) {
    struct Case {
        int32_t code;
        std::string_view text;
    };
    // The texts are spelled out here rather than read from the table, so a changed word in
    // error_code.cpp makes this test fail.
    constexpr Case kCases[] = {
        {0, "operation completed successfully"},
        {100, "system memory allocation failed"},
        {101, "system socket or network error"},
        {102, "system error"},
        {103, "OpenSSL error"},
        {200, "database access denied"},
        {201, "database table not found"},
        {202, "database table column not found"},
        {203, "database table duplicate key"},
        {204, "database table size limit exceeded"},
        {205, "database table string size limit exceeded"},
        {206, "database invalid password format"},
        {207, "database wrong request"},
        {208, "database hook modification failed"},
        {209, "database callback modification failed"},
        {210, "database reference modification failed"},
        {300, "function call access denied"},
        {301, "function not found"},
        {302, "function called with invalid parameters"},
        {400, "SQL query parse error"},
        {401, "SQL query illegal"},
        {402, "SQL buffer is small or inproper size"},
        {500, "cannot open configuration XML file"},
        {501, "cannot parse configuration XML file"},
        {600, "DB server problem with encryption key"},
        {601, "DB server cannot accept more connections"},
        {602, "DB server is already running"},
        {603, "DB server is already stopped"},
        {604, "DB server could be man-in-the-middle"},
        {700, "client incompatible with server"},
        {701, "client cannot open more connections"},
        {702, "client authentication failed"},
        {703, "client timed out while opening \"known_hosts.cfg\""},
        {800, "LDAP server not available"},
        {801, "LDAP operation failed. Check that you have installed Directory Extensions properly."},
        {802, "LDAP map not configured for this operation"},
        // Outside the table.
        {999, "UNKNOWN"},
        {-1, "UNKNOWN"},
        {1, "UNKNOWN"},
        {211, "UNKNOWN"},
        {404, "UNKNOWN"},
    };
    // Each code is checked on its own; a failure does not stop the remaining cases.
    for (const Case& c : kCases) {
        // Puts the numeric code into the failure message, which would otherwise show only two
        // texts.
        SCOPED_TRACE(c.code);
        // The const char* result becomes a string_view here, so the check compares characters, not
        // pointers.
        EXPECT_EQ(cellbase_error_text(c.code), c.text);
    }
}

}  // namespace
}  // namespace vantrel::cellbase
