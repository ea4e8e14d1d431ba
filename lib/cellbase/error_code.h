#pragma once

#include <cstdint>

namespace vantrel::cellbase {

// Status codes of every database and RPC operation; they travel as 32-bit
// integers (reply headers, server entry points).
enum CellbaseErrorCode : int32_t {
    CB_ERR_OK = 0,
    CB_ERR_NO_MEMORY = 100,
    CB_ERR_NETWORK = 101,
    CB_ERR_SYSTEM = 102,
    CB_ERR_OPENSSL = 103,
    CB_ERR_ACCESS_DENIED = 200,
    CB_ERR_TABLE_NOT_FOUND = 201,
    CB_ERR_COLUMN_NOT_FOUND = 202,
    CB_ERR_DUPLICATE_KEY = 203,
    CB_ERR_TABLE_LIMIT = 204,
    CB_ERR_STRING_LIMIT = 205,
    CB_ERR_PASSWORD_FORMAT = 206,
    CB_ERR_WRONG_REQUEST = 207,
    CB_ERR_HOOK = 208,
    CB_ERR_CALLBACK = 209,
    CB_ERR_REFERENCE = 210,
    CB_ERR_FUNC_ACCESS = 300,
    CB_ERR_FUNC_NOT_FOUND = 301,
    CB_ERR_FUNC_PARAMS = 302,
    CB_ERR_SQL_PARSE = 400,
    CB_ERR_SQL_ILLEGAL = 401,
    CB_ERR_SQL_BUFFER = 402,
    CB_ERR_CONFIG_OPEN = 500,
    CB_ERR_CONFIG_PARSE = 501,
    CB_ERR_SERVER_KEY = 600,
    CB_ERR_SERVER_FULL = 601,
    CB_ERR_SERVER_RUNNING = 602,
    CB_ERR_SERVER_STOPPED = 603,
    CB_ERR_SERVER_MITM = 604,
    CB_ERR_CLIENT_INCOMPATIBLE = 700,
    CB_ERR_CLIENT_NO_CONNECTIONS = 701,
    CB_ERR_CLIENT_AUTH = 702,
    CB_ERR_CLIENT_KNOWN_HOSTS = 703,
    CB_ERR_LDAP_UNAVAILABLE = 800,
    CB_ERR_LDAP_FAILED = 801,
    CB_ERR_LDAP_NO_MAP = 802,
};

// The fixed text of `code`; "UNKNOWN" for a code outside the table. The
// returned text is static.
const char* cellbase_error_text(int32_t code);

}  // namespace vantrel::cellbase
