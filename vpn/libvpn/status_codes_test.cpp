/*
 * Checks getStatusText against codes that have rows, including both version-mismatch codes. It
 * also checks codes without a row: enum values with no text, 0, -1 and 256.
 */
#include "libvpn/status_codes.h"

#include <gtest/gtest.h>

namespace vantrel::vpn {
namespace {

TEST(StatusCodes, TextsOfTable) {
    struct Case {
        int code;
        const char* text;
    };
    constexpr Case kCases[] = {
        {10, "Connection established successfully"},
        {107, "Call to VVpnSecretStopSending() failed"},
        // Server version 0 (too low) and above 3 (client too low).
        {137, "Protocol version of the VPN server is too low"},
        {138, "Protocol version of the VPN client is too low"},
        {142, "Connection closed by a remote peer"},
        {144, "The response received is not 'OK'"},
        {167, "Unable to establish data tunnel (UDP traffic is probably blocked)"},
        {199, "Connection to peer with specified certified was denied"},
        {226, "Connection from your IP address already exists on the VPN server"},
        {255, "Unknown error"},
        // Codes without a row of their own.
        {0, "Unknown error"},
        {108, "Unknown error"},
        {198, "Unknown error"},
        {254, "Unknown error"},
        {-1, "Unknown error"},
        {256, "Unknown error"},
    };
    for (const Case& c : kCases) {
        // All cases share one EXPECT, so the trace names the code that failed.
        SCOPED_TRACE(c.code);
        // Starting from "stale" shows that the call replaces the string on both hits and misses.
        std::string text = "stale";
        getStatusText(c.code, text);
        EXPECT_EQ(text, c.text);
    }
}

}  // namespace
}  // namespace vantrel::vpn
