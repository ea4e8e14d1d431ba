/*
 * Holds helpers shared by the adapter actions: message texts for a failed open of /dev/net/tun and
 * for reason codes, the interface-name check, and bootAdapter. bootAdapter brings one named
 * adapter up through an AdapterDevices: it checks the name, then calls find, create when needed,
 * configure and enable. It stops at the first nonzero result and leaves a message in text.
 */
#include "support/vxdriver/adapter_devices.h"

#include <cstring>

namespace vantrel::vxdriver {

// std::strerror turns the errno value into text, and the message then names two ways to make
// /dev/net/tun available.
std::string tunDeviceCause(int error) {
    return std::string("/dev/net/tun cannot be opened: ") + std::strerror(error) +
           ". Load the kernel's tun module (modprobe tun) or, in a container, give it /dev/net/tun.";
}

// Reason 0 and any unlisted reason give an empty string.
std::string reasonText(int reason) {
    switch (reason) {
        case kReasonRegister: return "Failed to register device.";
        case kReasonProperties: return "Failed to change device properties.";
        case kReasonNetInit: return "Failed to initialize network configuration.";
        case kReasonNetModify: return "Failed to modify network configuration.";
        case kReasonBadClass: return "Invalid network device class specified.";
        case kReasonNoDevice: return "Specified network device doesn't exist.";
        default: return {};
    }
}

bool validAdapterName(const std::string& name) {
    // 15 characters is the limit, so "abcdefghijklmno" passes and one more character fails. A
    // leading '-' or '.' is refused even though both are allowed further on.
    if (name.empty() || name.size() > 15 || name.front() == '-' || name.front() == '.') return false;
    for (const char c : name) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-')) {
            return false;
        }
    }
    return true;
}

int32_t bootAdapter(AdapterDevices& devices, const std::string& name, std::string& text) {
    if (!validAdapterName(name)) {
        text = "Invalid device name (" + name + ").";
        return session::kInvalidArgError;
    }
    int32_t result = devices.find(name);
    int reason = 0;
    bool restart = false;
    // Only kNoSuchDevice leads to create. A find result of 0 means the adapter exists and goes
    // straight to configure, and kNameTaken from either find or create returns with its own text.
    if (result == kNoSuchDevice) result = devices.create(name, reason);
    if (result == kNameTaken) {
        text = "A device named " + name + " exists and is not the VPN adapter; left alone.";
        return result;
    }
    // Each step runs only if every step before it returned 0, so the first nonzero result is the
    // one returned.
    if (result == 0) result = devices.configure(name, 0x06, kConnectionName);
    if (result == 0) result = devices.enable(name, restart, reason);
    text = result == 0 ? "VPN adapter " + name + " is ready." : "VPN adapter " + name + " could not be made.";
    // The cause from devices is appended only on failure, and only when it is non-empty.
    if (const std::string cause = result == 0 ? std::string() : devices.cause(); !cause.empty()) text += " " + cause;
    return result;
}

}  // namespace vantrel::vxdriver
