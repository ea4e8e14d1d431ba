/*
 * Maps tunnel status codes to English texts for the client service. A constant table is kept
 * sorted by code, and that order is checked at compile time. getStatusText does a binary search
 * over it and falls back to "Unknown error" for any code without a row.
 */
#include "libvpn/status_codes.h"

#include <algorithm>
#include <iterator>

namespace vantrel::vpn {
namespace {

// One row pairs a code with a string literal, so a row owns no memory.
struct StatusText {
    int code;
    const char* text;
};

// Sorted by code. 137 is the server's too-low version and 138 its too-high
// one (the client is then the one that is too low).
constexpr StatusText kTexts[] = {
    {VPNERR_CONNECTED, "Connection established successfully"},
    {VPNERR_REGISTER_CONNECTION, "Unable to register VPN connection"},
    {VPNERR_ADD_ROUTE, "Unable to add route"},
    {VPNERR_SECRET_START_SENDING, "Call to VVpnSecretStartSending() failed"},
    {VPNERR_SECRET_STOP_SENDING, "Call to VVpnSecretStopSending() failed"},
    {VPNERR_SERVER_VERSION_TOO_LOW, "Protocol version of the VPN server is too low"},
    {VPNERR_SERVER_VERSION_TOO_HIGH, "Protocol version of the VPN client is too low"},
    {VPNERR_VERSION_NEGOTIATION, "Unable to negotiate VPN protocol version"},
    {VPNERR_ABORTED, "Operation aborted"},
    {VPNERR_CLOSED_BY_PEER, "Connection closed by a remote peer"},
    {VPNERR_NOT_OK, "The response received is not 'OK'"},
    {VPNERR_TIMEOUT, "Operation timeout"},
    {VPNERR_NETWORK, "An unexpected network error. Try to reconnect."},
    {VPNERR_MESSAGE_LENGTH, "Incorrect length of the message"},
    {VPNERR_OLD_CIPHER_ORDER, "Invalid order of the old cipher"},
    {VPNERR_AUTHENTICATION, "Authentication failed"},
    {VPNERR_SERVER_NOT_RESPONDING, "The VPN server is not responding"},
    {VPNERR_CONNECTION_REFUSED, "Connection refused by server"},
    {VPNERR_DATA_TUNNEL, "Unable to establish data tunnel (UDP traffic is probably blocked)"},
    {VPNERR_RESOLVE, "Unable to resolve server name"},
    {VPNERR_SOCKET, "Call to socket() failed"},
    {VPNERR_CONNECT, "Unable to connect to VPN server"},
    {VPNERR_BUFFER_TOO_SMALL, "The message buffer is too small"},
    {VPNERR_CERTIFICATE_DENIED, "Connection to peer with specified certified was denied"},
    {VPNERR_OUT_OF_MEMORY, "Out of memory"},
    {VPNERR_DUPLICATE_CONNECTION, "Connection from your IP address already exists on the VPN server"},
    {VPNERR_UNKNOWN, "Unknown error"},
};

// The binary search below needs ascending codes, so a row put out of order fails the build here.
// Equal codes still pass, and the lookup then finds the first of them.
static_assert(std::is_sorted(std::begin(kTexts), std::end(kTexts),
                             [](const StatusText& a, const StatusText& b) { return a.code < b.code; }));

}  // namespace

void getStatusText(int code, std::string& text) {
    // Finds the first row whose code is not below `code`. For 108 that is the 137 row; for 256 it
    // is the end.
    const auto* it = std::lower_bound(std::begin(kTexts), std::end(kTexts), code,
                                      [](const StatusText& entry, int c) { return entry.code < c; });
    // Only an exact match gives that row's text. Otherwise `text` is overwritten with "Unknown
    // error" (108 lands on 137, which differs). 255 gives the same words from its own row.
    text = (it != std::end(kTexts) && it->code == code) ? it->text : "Unknown error";
}

}  // namespace vantrel::vpn
