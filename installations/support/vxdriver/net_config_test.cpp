#include "support/vxdriver/net_config.h"

#include <gtest/gtest.h>

#include "support/session/session.h"
#include "support/vxdriver/adapter_devices.h"
#include "support/vxdriver/testing/net_cfg.h"
#include "support/vxdriver/testing/oem_machine.h"

namespace vantrel::vxdriver {
namespace {

using testing::StandInNetCfg;
using testing::StandInOemMachine;
using Lines = std::vector<std::string>;

constexpr char kId[] = "vt_pxflower";  // service "vt_px" and six characters
constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\vt_px";

struct Fixture {
    Fixture() {
        // The install tests expect these to yield two copies, oem1.inf and oem2.inf.
        machine.files = {"D:\\pkg\\lower.inf", "D:\\pkg\\lowermp.inf"};
        machine.keys[kServiceKey] = {};
    }
    StandInNetCfg netCfg;
    StandInOemMachine machine;
};

TEST(NetCfgSession, WaitsLongerForEachAttemptAndReleasesOnlyItsOwnLock) {
    StandInNetCfg netCfg;
    // Three attempts meet another holder, so the fourth takes the lock; the waits grow 1000, 2000,
    // 3000, 4000 ms.
    netCfg.otherHolderAttempts = 3;
    {
        NetCfgSession session(netCfg);
        ASSERT_EQ(session.open(10, 1000), 0);
        // Opening an open session answers S_FALSE and logs no lock call.
        EXPECT_EQ(session.open(10, 1000), 1);
        EXPECT_EQ(netCfg.lockHolder, kLockHolder);
    }
    // The single unlock comes from the destructor's close, since the holder is this helper's text.
    EXPECT_EQ(netCfg.calls, (Lines{"lock 1000", "lock 2000", "lock 3000", "lock 4000", "unlock"}));
    EXPECT_FALSE(netCfg.lockHolder);

    netCfg.calls.clear();
    netCfg.otherHolderForever = true;
    NetCfgSession blocked(netCfg);
    // A step of 0 counts as 20, so three attempts wait 20, 40 and 60 ms; then open answers the
    // value it gives when no attempt got the lock.
    EXPECT_EQ(blocked.open(3, 0), static_cast<int32_t>(0x800705B4));
    EXPECT_EQ(netCfg.calls, (Lines{"lock 20", "lock 40", "lock 60"}));
    // The session never opened, so close answers S_FALSE.
    EXPECT_EQ(blocked.close(), 1);

    // A lock under another program's text stays.
    StandInNetCfg other;
    NetCfgSession reader(other);
    // No attempts means no lock, so the holder set next belongs only to another program.
    ASSERT_EQ(reader.open(0, 0), 0);
    other.lockHolder = "Another Installer";
    EXPECT_EQ(reader.close(), 0);
    EXPECT_EQ(other.lockHolder, "Another Installer");
}

TEST(NetComponents, InstallRecordsItsCopies) {
    Fixture f;
    const NetResult r = installNetComponent(f.netCfg, f.machine, kId, "D:\\pkg\\lower.inf", kNetServiceClass);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(f.machine.readValue(std::string(kServiceKey) + "\\Temporary", "OemFiles")->text,
              "C:\\Windows\\INF\\oem1.inf;C:\\Windows\\INF\\oem2.inf");
    std::string guid;
    // The spaces around the id are trimmed, and the empty class searches all classes before being
    // replaced by the found one.
    EXPECT_EQ(lookupNetComponent(f.netCfg, std::string(" ") + kId + " ", guid).result, 0);
    EXPECT_EQ(guid, kNetServiceClass);
}

TEST(NetComponents, RefusalsAndRestarts) {
    struct Case {
        const char* name;
        std::string classGuid;
        int32_t installResult;
        int32_t applyResult;
        int32_t result;
        bool restart;
        int reason;
        bool copied;
    };
    // Refused classes fail before any copy; the rest copy and record whatever install and apply
    // answer. Apply giving kNetCfgRebootResult keeps reason 0 with restart; install giving
    // kNetCfgNeedReboot skips apply yet restarts, with kReasonNetModify.
    const Case cases[] = {
        {"adapter class", kNetAdapterClass, 0, 0, session::kInvalidArgError, false, kReasonBadClass, false},
        {"no class", "", 0, 0, session::kInvalidArgError, false, kReasonBadClass, false},
        {"reboot wanted", kNetTransClass, 0, kNetCfgRebootResult, kNetCfgRebootResult, true, 0, true},
        {"reboot needed", kNetClientClass, kNetCfgNeedReboot, 0, kNetCfgNeedReboot, true, kReasonNetModify, true},
        {"install fails", kNetServiceClass, static_cast<int32_t>(0x80004005), 0, static_cast<int32_t>(0x80004005),
         false, kReasonNetModify, true},
    };
    for (const Case& c : cases) {
        // A fresh Fixture per case, so copies and records start empty.
        Fixture f;
        f.netCfg.installResult = c.installResult;
        f.netCfg.applyResult = c.applyResult;
        const NetResult r = installNetComponent(f.netCfg, f.machine, kId, "D:\\pkg\\lower.inf", c.classGuid);
        EXPECT_EQ(r.result, c.result) << c.name;
        EXPECT_EQ(r.restart, c.restart) << c.name;
        EXPECT_EQ(r.reason, c.reason) << c.name;
        EXPECT_EQ(f.machine.copies > 0, c.copied) << c.name;
        // The copies are recorded whatever the install gave.
        EXPECT_EQ(f.machine.keyExists(std::string(kServiceKey) + "\\Temporary"), c.copied) << c.name;
    }
}

TEST(NetComponents, ReinstallReplacesTheCopiesAndInstallsWhenMissing) {
    Fixture f;
    // Not there yet: installed, nothing removed.
    ASSERT_EQ(reinstallNetComponent(f.netCfg, f.machine, kId, "D:\\pkg\\lower.inf", kNetServiceClass).result, 0);
    // The lock is taken at the first attempt, and the missing component means no deinstall.
    EXPECT_EQ(f.netCfg.calls, (Lines{"lock 1000", "install vt_pxflower", "apply", "unlock"}));
    // Again: removed, installed, the old copies deleted.
    f.netCfg.calls.clear();
    ASSERT_EQ(reinstallNetComponent(f.netCfg, f.machine, kId, "D:\\pkg\\lower.inf", kNetServiceClass).result, 0);
    // Found now: deinstall and its apply precede the install and its apply.
    EXPECT_EQ(f.netCfg.calls,
              (Lines{"lock 1000", "deinstall vt_pxflower", "apply", "install vt_pxflower", "apply", "unlock"}));
    // The first call's copies and their .pnf files are deleted; the second call's oem3 and oem4
    // are recorded instead.
    EXPECT_EQ(f.machine.deleted, (Lines{"C:\\Windows\\INF\\oem1.inf", "C:\\Windows\\INF\\oem1.pnf",
                                        "C:\\Windows\\INF\\oem2.inf", "C:\\Windows\\INF\\oem2.pnf"}));
    EXPECT_EQ(f.machine.readValue(std::string(kServiceKey) + "\\Temporary", "OemFiles")->text,
              "C:\\Windows\\INF\\oem3.inf;C:\\Windows\\INF\\oem4.inf");
}

TEST(NetComponents, UninstallOfAMissingComponentStillCleansUp) {
    Fixture f;
    f.machine.keys[std::string(kServiceKey) + "\\Temporary"]["OemFiles"] = {
        OemMachine::kString, "C:\\Windows\\INF\\oem7.inf;C:\\Windows\\INF\\oem8.inf"};
    const NetResult r = uninstallNetComponent(f.netCfg, f.machine, kId, kNetServiceClass);
    // The component is absent, so deinstall gets an empty id and fails with kReasonNetModify, yet
    // the cleanup still runs.
    EXPECT_LT(r.result, 0);
    EXPECT_EQ(r.reason, kReasonNetModify);
    // The two recorded copies and their .pnf files.
    EXPECT_EQ(f.machine.deleted.size(), 4u);
    EXPECT_FALSE(f.machine.keyExists(std::string(kServiceKey) + "\\Temporary"));

    Fixture g;
    ASSERT_EQ(installNetComponent(g.netCfg, g.machine, kId, "D:\\pkg\\lower.inf", kNetServiceClass).result, 0);
    EXPECT_EQ(uninstallNetComponent(g.netCfg, g.machine, kId, kNetServiceClass).result, 0);
    std::string guid;
    EXPECT_EQ(lookupNetComponent(g.netCfg, kId, guid).result, 1);
    // The adapter class is refused before any session opens.
    EXPECT_EQ(uninstallNetComponent(g.netCfg, g.machine, kId, kNetAdapterClass).reason, kReasonBadClass);
}

}  // namespace
}  // namespace vantrel::vxdriver
