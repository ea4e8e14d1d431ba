#pragma once

#include <string>

namespace vantrel::vpn {

// Status of a tunnel, as the client service sees it in its status record.
// Codes without a text of their own read "Unknown error".
enum VpnErrorCode : int {
    VPNERR_SUCCESS = 0,
    VPNERR_CONNECTED = 10,
    VPNERR_REGISTER_CONNECTION = 104,
    VPNERR_ADD_ROUTE = 105,
    VPNERR_SECRET_START_SENDING = 106,
    VPNERR_SECRET_STOP_SENDING = 107,
    VPNERR_CIPHER_NOT_ACCEPTED = 108,  // the packet core refused the cipher
    VPNERR_CIPHER_NOT_PRIMARY = 109,   // inside the tunnel only
    VPNERR_SSL_HANDSHAKE = 120,
    VPNERR_SSL_CONTEXT = 121,  // only logged
    VPNERR_SERVER_VERSION_TOO_LOW = 137,
    VPNERR_SERVER_VERSION_TOO_HIGH = 138,
    VPNERR_VERSION_NEGOTIATION = 139,
    VPNERR_ABORTED = 140,
    VPNERR_CLOSED_BY_PEER = 142,
    VPNERR_NOT_OK = 144,
    VPNERR_TIMEOUT = 145,
    VPNERR_NETWORK = 146,
    VPNERR_MESSAGE_LENGTH = 149,
    VPNERR_ROUTE_MESSAGE = 150,  // inside the tunnel only
    VPNERR_OLD_CIPHER_ORDER = 152,
    VPNERR_AUTHENTICATION = 161,
    VPNERR_SERVER_NOT_RESPONDING = 165,
    VPNERR_CONNECTION_REFUSED = 166,
    VPNERR_DATA_TUNNEL = 167,
    VPNERR_TUNNEL_RUNNING = 180,
    VPNERR_FETCH_RUNNING = 183,
    VPNERR_THREAD_NOT_STARTED = 190,
    VPNERR_RESOLVE = 191,
    VPNERR_SOCKET = 192,
    VPNERR_CONNECT = 193,
    VPNERR_BUFFER_TOO_SMALL = 194,
    VPNERR_NO_SERVER_CERTIFICATE = 198,
    VPNERR_CERTIFICATE_DENIED = 199,
    VPNERR_NO_CIPHER = 211,
    VPNERR_OUT_OF_MEMORY = 215,
    VPNERR_DUPLICATE_CONNECTION = 226,
    VPNERR_CORE_STATUS = 232,  // inside the tunnel only
    VPNERR_API_NOT_INITIALISED = 254,
    VPNERR_UNKNOWN = 255,
};

// Assigns the English text of `code` to `text`; a code without a text of its
// own gives "Unknown error".
void getStatusText(int code, std::string& text);

}  // namespace vantrel::vpn
