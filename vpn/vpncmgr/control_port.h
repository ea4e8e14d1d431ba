#pragma once

#include <cstdint>

namespace vantrel::vpncmgr {

// The service's control RPC port, host order.
inline constexpr uint16_t kControlPort = 43434;
// Moves the control port for tests and demos (decimal, 1-65535); the
// service listens and the tray program connects there.
inline constexpr const char* kControlPortVariable = "VANTREL_CONTROL_PORT";

// kControlPortVariable's port, or kControlPort when it is unset or not a
// number in 1-65535.
uint16_t controlPort();

}  // namespace vantrel::vpncmgr
