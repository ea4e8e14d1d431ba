/*
 * Checks driverSigningPolicy against StandInPolicyValues and a MemorySession. Each case sets
 * policy values and a system version, then compares the returned code, the published
 * VXDriverSigningPolicy property and the logged LocalPolicy line. A second test makes the property
 * write fail and expects the error record.
 */
#include "support/standins/vxdriver/signing_policy.h"

#include <gtest/gtest.h>

#include "support/session/testing/memory_session.h"
#include "support/standins/vxdriver/testing/policy_values.h"

namespace vantrel::vxdriver {
namespace {

using session::testing::MemorySession;
using testing::StandInPolicyValues;

constexpr char kLocal[] = "Software\\Microsoft\\Driver Signing";
constexpr char kGroup[] = "Software\\Policies\\Microsoft\\Windows NT\\Driver Signing";

TEST(SigningPolicy, PublishesTheHighestLevel) {
    using V = PolicyValues;
    struct Case {
        const char* name;
        std::function<void(StandInPolicyValues&)> setUp;
        std::optional<std::pair<int, int>> version;
        const char* published;
        int result;
        const char* localLine;
    };
    const Case cases[] = {
        {"nothing on XP", [](StandInPolicyValues&) {}, std::pair{5, 1}, "Ignore", 0, "HKLM: -1, HKCU: -1"},
        {"nothing on Vista", [](StandInPolicyValues&) {}, std::pair{6, 0}, "Warn", 0, "HKLM: -1, HKCU: -1"},
        {"unknown version", [](StandInPolicyValues&) {}, std::nullopt, "Ignore", 0, "HKLM: -1, HKCU: -1"},
        {"binary byte 2",
         [](StandInPolicyValues& v) {
             // A REG_BINARY value contributes only its first byte, here level 2.
             v.values[{V::kLocalMachine, kLocal, "Policy"}] = {V::kBinary, {2}};
         },
         std::pair{5, 1}, "Block", 0, "HKLM: 2, HKCU: -1"},
        {"binary character '1'",
         [](StandInPolicyValues& v) {
             // The byte '1' is read as a character and becomes level 1.
             v.values[{V::kLocalMachine, kLocal, "Policy"}] = {V::kBinary, {'1'}};
         },
         std::pair{5, 1}, "Warn", 0, "HKLM: 1, HKCU: -1"},
        {"group 1 with local 2",
         [](StandInPolicyValues& v) {
             // The group level 1 does not lower the local level 2.
             v.setDword(V::kLocalMachine, kLocal, "Policy", 2);
             v.setDword(V::kLocalMachine, kGroup, "BehaviorOnFailedVerify", 1);
         },
         std::pair{5, 1}, "Block", 0, "HKLM: 2, HKCU: -1"},
        {"user raises", [](StandInPolicyValues& v) { v.setDword(V::kCurrentUser, kLocal, "Policy", 1); },
         std::pair{5, 1}, "Warn", 0, "HKLM: -1, HKCU: 1"},
        {"string is not read",
         [](StandInPolicyValues& v) {
             // A string-typed value is never read, so it counts as -1 even though its bytes hold
             // the character '2'.
             v.values[{V::kLocalMachine, kLocal, "Policy"}] = {V::kString, {'2', 0}};
         },
         std::pair{5, 1}, "Ignore", 0, "HKLM: -1, HKCU: -1"},
        {"policy 3", [](StandInPolicyValues& v) { v.setDword(V::kLocalMachine, kLocal, "Policy", 3); }, std::pair{6, 1},
         "FatalError", 1603, "HKLM: 3, HKCU: -1"},
    };
    for (const Case& c : cases) {
        StandInPolicyValues values;
        c.setUp(values);
        // A nullopt version counts as 0.0, which never raises the level.
        values.systemVersion = c.version;
        MemorySession s;
        EXPECT_EQ(driverSigningPolicy(s, values), c.result) << c.name;
        EXPECT_EQ(s.properties["VXDriverSigningPolicy"], c.published) << c.name;
        // The status line, the LocalPolicy line and the GroupPolicy line, in that order.
        ASSERT_EQ(s.logLines.size(), 3u) << c.name;
        EXPECT_EQ(s.logLines[0], "VXDriver::VXDriverSigningPolicy: Checking unsigned drivers installation policy...");
        // The logged value line ends with a space after the value.
        EXPECT_EQ(s.logLines[1], std::string("VXDriver::VXDriverSigningPolicy: LocalPolicy = ") + c.localLine + " ")
            << c.name;
    }
}

TEST(SigningPolicy, AFailedWriteIsAnError) {
    StandInPolicyValues values;
    MemorySession s;
    // The session's write of this property returns 5, which driverSigningPolicy turns into 1603
    // plus error 28002.
    s.setPropertyErrors["VXDriverSigningPolicy"] = 5;
    EXPECT_EQ(driverSigningPolicy(s, values), 1603);
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_EQ(s.errors[0], "28002: VXDriverSigningPolicy");
}

}  // namespace
}  // namespace vantrel::vxdriver
