/*
 * Reduces the machine's driver-signing policy values to one level and publishes it as an installer
 * property. policyLevel turns one value into a number. driverSigningPolicy reads the local policy
 * from HKLM and HKCU, then the group policy from both, and keeps the highest level. On systems of
 * version 6.0 and up it raises that level to at least 1, then maps 0, 1 and 2 to Ignore, Warn and
 * Block.
 */
#include "support/standins/vxdriver/signing_policy.h"

#include "support/session/frame.h"
#include "support/vxdriver/frame.h"

namespace vantrel::vxdriver {

long policyLevel(const std::optional<PolicyValues::Value>& value) {
    // Read into a 4-byte word that starts as -1.
    uint32_t word = 0xFFFFFFFFu;
    if (!value) return -1;
    if (value->type == PolicyValues::kDword && value->bytes.size() >= 4) {
        // The top byte is widened to 32 bits before the shift by 24, so the shift never goes
        // through a signed int.
        word = value->bytes[0] | (value->bytes[1] << 8) | (value->bytes[2] << 16) |
               (static_cast<uint32_t>(value->bytes[3]) << 24);
    } else if (value->type == PolicyValues::kBinary && !value->bytes.empty()) {
        word = value->bytes[0];
    } else {
        return -1;
    }
    // Going through int32_t turns a word with its top bit set into a negative level, so 0xFFFFFFFF
    // reads as -1, the same as an unread value.
    const auto level = static_cast<long>(static_cast<int32_t>(word));
    // ASCII '0' to '2' (48 to 50) become 0 to 2. For example, a binary byte '1' (49) gives 1,
    // while a byte 2 stays 2.
    if (level >= '0' && level <= '2') return level - '0';
    return level;
}

int driverSigningPolicy(session::Session& s, PolicyValues& values) {
    session::ActionLog log = actionLog(s, "VXDriverSigningPolicy");
    log.status({"Checking unsigned drivers installation policy..."});
    constexpr char kLocalKey[] = "Software\\Microsoft\\Driver Signing";
    constexpr char kGroupKey[] = "Software\\Policies\\Microsoft\\Windows NT\\Driver Signing";
    const long localMachine = policyLevel(values.read(PolicyValues::kLocalMachine, kLocalKey, "Policy"));
    const long localUser = policyLevel(values.read(PolicyValues::kCurrentUser, kLocalKey, "Policy"));
    // An HKLM level below 1, including -1 for an unread value, counts as 0. The HKCU value can
    // only raise the level.
    long level = localMachine >= 1 ? localMachine : 0;
    if (localUser != -1 && localUser > level) level = localUser;
    log.value("LocalPolicy", "HKLM: " + std::to_string(localMachine) + ", HKCU: " + std::to_string(localUser));
    const long groupMachine =
        policyLevel(values.read(PolicyValues::kLocalMachine, kGroupKey, "BehaviorOnFailedVerify"));
    const long groupUser = policyLevel(values.read(PolicyValues::kCurrentUser, kGroupKey, "BehaviorOnFailedVerify"));
    if (groupMachine != -1 && groupMachine > level) level = groupMachine;
    if (groupUser != -1 && groupUser > level) level = groupUser;
    log.value("GroupPolicy", "HKLM: " + std::to_string(groupMachine) + ", HKCU: " + std::to_string(groupUser));
    const std::pair<int, int> version = values.version().value_or(std::pair{0, 0});
    // Version 6.0 gives 600 and 5.1 gives 501. An unknown version counts as 0.0 and is never
    // raised.
    if (version.first * 100 + version.second >= 600 && level < 1) level = 1;
    static const char* const kTexts[] = {"Ignore", "Warn", "Block"};
    // Any level outside 0 to 2, such as a DWORD 3, publishes "FatalError".
    const std::string text = level >= 0 && level <= 2 ? kTexts[level] : "FatalError";
    session::InstallerProperty property("VXDriverSigningPolicy");
    property.setValue(text);
    // The property is written before either check, so even "FatalError" is published.
    const int32_t written = property.write(&s);
    // "FatalError" fails without posting an error record, whatever the write returned.
    if (text == "FatalError") return session::kInstallFailure;
    if (written != 0) {
        session::InstallerRecord error;
        // A failed write posts error 28002, naming the property.
        error.createError(28002, 1, 0, s);
        error.line({"VXDriverSigningPolicy"});
        return session::kInstallFailure;
    }
    return 0;
}

}  // namespace vantrel::vxdriver
