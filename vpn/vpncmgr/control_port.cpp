/*
 * Resolves the control port from the environment, falling back to the default on bad input.
 */
#include "vpncmgr/control_port.h"

#include <cerrno>
#include <cstdlib>

namespace vantrel::vpncmgr {

uint16_t controlPort() {
    const char* value = std::getenv(kControlPortVariable);
    if (!value || !*value) return kControlPort;
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(value, &end, 10);
    // Trailing text like "80x" and out-of-range values like "70000" or "0" fall back.
    if (errno != 0 || *end != '\0' || port < 1 || port > 65535) return kControlPort;
    return static_cast<uint16_t>(port);
}

}  // namespace vantrel::vpncmgr
