/*
 * Maps each status code to a fixed English text through a linear search of a static table, and
 * returns "UNKNOWN" for any code the table lacks.
 */
#include "cellbase/error_code.h"

namespace vantrel::cellbase {
namespace {

// Both fields are compile-time constants, so the pointer handed out points to static storage that
// stays valid for the life of the program.
struct ErrorEntry {
    int32_t code;
    const char* text;
};

// Searched in order; the tray program carries the same table in the same order.
constexpr ErrorEntry kErrors[] = {
    {CB_ERR_OK, "operation completed successfully"},
    {CB_ERR_NO_MEMORY, "system memory allocation failed"},
    {CB_ERR_NETWORK, "system socket or network error"},
    {CB_ERR_SYSTEM, "system error"},
    {CB_ERR_OPENSSL, "OpenSSL error"},
    {CB_ERR_ACCESS_DENIED, "database access denied"},
    {CB_ERR_TABLE_NOT_FOUND, "database table not found"},
    {CB_ERR_COLUMN_NOT_FOUND, "database table column not found"},
    {CB_ERR_DUPLICATE_KEY, "database table duplicate key"},
    {CB_ERR_TABLE_LIMIT, "database table size limit exceeded"},
    {CB_ERR_STRING_LIMIT, "database table string size limit exceeded"},
    {CB_ERR_PASSWORD_FORMAT, "database invalid password format"},
    {CB_ERR_WRONG_REQUEST, "database wrong request"},
    {CB_ERR_HOOK, "database hook modification failed"},
    {CB_ERR_CALLBACK, "database callback modification failed"},
    {CB_ERR_REFERENCE, "database reference modification failed"},
    {CB_ERR_FUNC_ACCESS, "function call access denied"},
    {CB_ERR_FUNC_NOT_FOUND, "function not found"},
    {CB_ERR_FUNC_PARAMS, "function called with invalid parameters"},
    {CB_ERR_SQL_PARSE, "SQL query parse error"},
    {CB_ERR_SQL_ILLEGAL, "SQL query illegal"},
    {CB_ERR_SQL_BUFFER, "SQL buffer is small or inproper size"},
    {CB_ERR_CONFIG_OPEN, "cannot open configuration XML file"},
    {CB_ERR_CONFIG_PARSE, "cannot parse configuration XML file"},
    {CB_ERR_SERVER_KEY, "DB server problem with encryption key"},
    {CB_ERR_SERVER_FULL, "DB server cannot accept more connections"},
    {CB_ERR_SERVER_RUNNING, "DB server is already running"},
    {CB_ERR_SERVER_STOPPED, "DB server is already stopped"},
    {CB_ERR_SERVER_MITM, "DB server could be man-in-the-middle"},
    {CB_ERR_CLIENT_INCOMPATIBLE, "client incompatible with server"},
    {CB_ERR_CLIENT_NO_CONNECTIONS, "client cannot open more connections"},
    {CB_ERR_CLIENT_AUTH, "client authentication failed"},
    {CB_ERR_CLIENT_KNOWN_HOSTS, "client timed out while opening \"known_hosts.cfg\""},
    {CB_ERR_LDAP_UNAVAILABLE, "LDAP server not available"},
    {CB_ERR_LDAP_FAILED, "LDAP operation failed. Check that you have installed Directory Extensions properly."},
    {CB_ERR_LDAP_NO_MAP, "LDAP map not configured for this operation"},
};

}  // namespace

// Walks all 36 entries in order and returns the text of the first equal code, so lookup cost grows
// with the code's position in the table.
const char* cellbase_error_text(int32_t code) {
    for (const ErrorEntry& e : kErrors) {
        if (e.code == code) return e.text;
    }
    // Codes in the gaps (211, 404), below zero or past the end all come here. Callers can print
    // the result directly, because it is never null.
    return "UNKNOWN";
}

}  // namespace vantrel::cellbase
