/*
 * Checks the network configuration helpers against StandInNetCfg and StandInOemMachine. These log
 * their calls as lines such as "lock 1000", "install vt_pxflower", "apply" and "unlock", hold
 * components, bindings and registry keys in maps, and can be set to keep the lock or fail chosen
 * calls. Each test builds fresh objects, calls the helpers, then compares the call log, the
 * returned codes, the registry values and the deleted files. The fixtures supply the INF files and
 * registry keys the helpers need to get past their existence checks.
 */
#include "support/standins/vxdriver/net_config.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/session/session.h"
#include "support/standins/vxdriver/testing/net_cfg.h"
#include "support/standins/vxdriver/testing/oem_machine.h"
#include "support/vxdriver/adapter_devices.h"

namespace vantrel::vxdriver {
namespace {

using testing::StandInNetCfg;
using testing::StandInOemMachine;
using Lines = std::vector<std::string>;

constexpr char kId[] = "vt_pxflower";  // service "vt_px" and six characters
constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\vt_px";

struct Fixture {
    Fixture() {
        // Both the INF and its "mp" companion exist because copyOemInfFiles copies both; the
        // copies are named oem1.inf, oem2.inf and so on, as the expectations below show.
        machine.files = {"D:\\pkg\\lower.inf", "D:\\pkg\\lowermp.inf"};
        // The service key must exist, because recordOemFiles writes nothing without it.
        machine.keys[kServiceKey] = {};
    }
    StandInNetCfg netCfg;
    StandInOemMachine machine;
};

TEST(NetCfgSession, WaitsLongerForEachAttemptAndReleasesOnlyItsOwnLock) {
    StandInNetCfg netCfg;
    // The first three lock attempts see another holder, so the fourth, waiting 4 × 1000 ms, takes
    // the lock.
    netCfg.otherHolderAttempts = 3;
    {
        NetCfgSession session(netCfg);
        ASSERT_EQ(session.open(10, 1000), 0);
        // A second open on an open session returns S_FALSE and logs no further lock call.
        EXPECT_EQ(session.open(10, 1000), 1);
        EXPECT_EQ(netCfg.lockHolder, kLockHolder);
    }
    // The destructor at the end of the block closed the session and gave back its lock.
    EXPECT_EQ(netCfg.calls, (Lines{"lock 1000", "lock 2000", "lock 3000", "lock 4000", "unlock"}));
    EXPECT_FALSE(netCfg.lockHolder);

    netCfg.calls.clear();
    netCfg.otherHolderForever = true;
    NetCfgSession blocked(netCfg);
    // With a zero step the waits are 20, 40 and 60 ms, and three refused attempts return the same
    // code as kTimeout.
    EXPECT_EQ(blocked.open(3, 0), static_cast<int32_t>(0x800705B4));
    EXPECT_EQ(netCfg.calls, (Lines{"lock 20", "lock 40", "lock 60"}));
    // The failed open left the session closed, so close has nothing to undo.
    EXPECT_EQ(blocked.close(), 1);

    // A lock under another program's text stays.
    StandInNetCfg other;
    NetCfgSession reader(other);
    // With no attempts the session takes no lock, so locked_ is false and only the holder text
    // decides whether close releases it.
    ASSERT_EQ(reader.open(0, 0), 0);
    other.lockHolder = "Another Installer";
    EXPECT_EQ(reader.close(), 0);
    EXPECT_EQ(other.lockHolder, "Another Installer");
}

TEST(NetComponents, InstallRecordsItsCopies) {
    Fixture f;
    // Copies of lower.inf and lowermp.inf become oem1.inf and oem2.inf and are recorded as one
    // value joined by a semicolon.
    const NetResult r = installNetComponent(f.netCfg, f.machine, kId, "D:\\pkg\\lower.inf", kNetServiceClass);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(f.machine.readValue(std::string(kServiceKey) + "\\Temporary", "OemFiles")->text,
              "C:\\Windows\\INF\\oem1.inf;C:\\Windows\\INF\\oem2.inf");
    std::string guid;
    // The spaces around the id are trimmed, and the empty class searches all classes before guid
    // is filled in.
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
    // The first two cases are refused before any file is copied. In "reboot needed" install fails,
    // so Apply is skipped and the failure code sets both restart and kReasonNetModify. In "reboot
    // wanted" Apply's success code sets only restart.
    const Case cases[] = {
        {"adapter class", kNetAdapterClass, 0, 0, session::kInvalidArgError, false, kReasonBadClass, false},
        {"no class", "", 0, 0, session::kInvalidArgError, false, kReasonBadClass, false},
        {"reboot wanted", kNetTransClass, 0, kNetCfgRebootResult, kNetCfgRebootResult, true, 0, true},
        {"reboot needed", kNetClientClass, kNetCfgNeedReboot, 0, kNetCfgNeedReboot, true, kReasonNetModify, true},
        {"install fails", kNetServiceClass, static_cast<int32_t>(0x80004005), 0, static_cast<int32_t>(0x80004005),
         false, kReasonNetModify, true},
    };
    for (const Case& c : cases) {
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
    // StandInNetCfg logs neither lookups nor class setup, so the log shows only lock, install,
    // apply and unlock.
    EXPECT_EQ(f.netCfg.calls, (Lines{"lock 1000", "install vt_pxflower", "apply", "unlock"}));
    // Again: removed, installed, the old copies deleted.
    f.netCfg.calls.clear();
    ASSERT_EQ(reinstallNetComponent(f.netCfg, f.machine, kId, "D:\\pkg\\lower.inf", kNetServiceClass).result, 0);
    // Deinstall and install each get their own apply, both under one lock.
    EXPECT_EQ(f.netCfg.calls,
              (Lines{"lock 1000", "deinstall vt_pxflower", "apply", "install vt_pxflower", "apply", "unlock"}));
    // The old oem1 and oem2 are deleted with their .pnf files because the new list names only oem3
    // and oem4.
    EXPECT_EQ(f.machine.deleted, (Lines{"C:\\Windows\\INF\\oem1.inf", "C:\\Windows\\INF\\oem1.pnf",
                                        "C:\\Windows\\INF\\oem2.inf", "C:\\Windows\\INF\\oem2.pnf"}));
    EXPECT_EQ(f.machine.readValue(std::string(kServiceKey) + "\\Temporary", "OemFiles")->text,
              "C:\\Windows\\INF\\oem3.inf;C:\\Windows\\INF\\oem4.inf");
}

TEST(NetComponents, EveryChangeIsOnBehalfOfTheFirewall) {
    Fixture f;
    ASSERT_EQ(installNetComponent(f.netCfg, f.machine, kId, "D:\\pkg\\lower.inf", kNetServiceClass).result, 0);
    ASSERT_EQ(reinstallNetComponent(f.netCfg, f.machine, kId, "D:\\pkg\\lower.inf", kNetServiceClass).result, 0);
    ASSERT_EQ(uninstallNetComponent(f.netCfg, f.machine, kId, kNetServiceClass).result, 0);
    // Install passes one token, reinstall two (deinstall and install) and uninstall one, four in
    // all.
    ASSERT_EQ(f.netCfg.tokens.size(), 4u);
    for (const OboToken& t : f.netCfg.tokens) {
        EXPECT_EQ(t.type, 3u);  // OBO_SOFTWARE
        EXPECT_EQ(t.manufacturer, "Vantrel");
        EXPECT_EQ(t.product, "PXF");
        EXPECT_EQ(t.displayName, "Vantrel Gatemark Firewall");
        EXPECT_FALSE(t.registered);
    }
}

TEST(NetComponents, UninstallOfAMissingComponentStillCleansUp) {
    Fixture f;
    // A record left from earlier names two copies, although the component was never installed.
    f.machine.keys[std::string(kServiceKey) + "\\Temporary"]["OemFiles"] = {
        OemMachine::kString, "C:\\Windows\\INF\\oem7.inf;C:\\Windows\\INF\\oem8.inf"};
    const NetResult r = uninstallNetComponent(f.netCfg, f.machine, kId, kNetServiceClass);
    // Deinstall with an empty id fails here, yet both INF files and their two .pnf files are still
    // deleted and the record key removed.
    EXPECT_LT(r.result, 0);
    EXPECT_EQ(r.reason, kReasonNetModify);
    EXPECT_EQ(f.machine.deleted.size(), 4u);
    EXPECT_FALSE(f.machine.keyExists(std::string(kServiceKey) + "\\Temporary"));

    Fixture g;
    ASSERT_EQ(installNetComponent(g.netCfg, g.machine, kId, "D:\\pkg\\lower.inf", kNetServiceClass).result, 0);
    EXPECT_EQ(uninstallNetComponent(g.netCfg, g.machine, kId, kNetServiceClass).result, 0);
    std::string guid;
    // After the uninstall the lookup gives S_FALSE.
    EXPECT_EQ(lookupNetComponent(g.netCfg, kId, guid).result, 1);
    // The adapter class is refused before any lookup.
    EXPECT_EQ(uninstallNetComponent(g.netCfg, g.machine, kId, kNetAdapterClass).reason, kReasonBadClass);
}

constexpr char kAdapterId[] = "vt_vvnet";
// kInstance and kBind are what StandInNetCfg reports for kAdapterId, and the three keys below are
// built from kInstance the same way configureAdapter builds them.
constexpr char kInstance[] = "{1F0E9A2B-3C4D-4E5F-8091-A2B3C4D5E6F7}";
constexpr char kBind[] = "{C0FFEE00-0000-4000-8000-000000000001}";
constexpr char kDnsKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\{1F0E9A2B-3C4D-4E5F-8091-A2B3C4D5E6F7}";
constexpr char kNetbiosKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\NetBT\\Parameters\\Interfaces\\Tcpip_{1F0E9A2B-3C4D-4E5F-8091-"
    "A2B3C4D5E6F7}";
constexpr char kConnectionKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\{1F0E9A2B-3C4D-4E5F-"
    "8091-A2B3C4D5E6F7}\\Connection";

using Path = StandInNetCfg::Path;

// Names of the lower components of TCP/IP's binding paths, in order.
Lines bindingOrder(StandInNetCfg& netCfg) {
    Lines out;
    for (const Path& p : netCfg.bindings[kTcpipId]) out.push_back(p.lowerBindName);
    return out;
}

TEST(NetBindings, MoveBindingToEnd) {
    struct Case {
        const char* name;
        std::vector<Path> paths;
        int32_t bindingsResult;
        int32_t moveResult;
        int32_t result;
        Lines order;
    };
    // In "the last match counts" the adapter appears first and last; the last match is already at
    // the end, so nothing moves. In "unreadable path" the false field makes firstLowerBindName
    // fail for that path, so no match is found. In "move refused" the order changes even though
    // the error is returned.
    const Case cases[] = {
        {"first", {{kBind}, {"{E0}"}, {"{W1}"}}, 0, 0, 0, {"{E0}", "{W1}", kBind}},
        {"middle", {{"{E0}"}, {kBind}, {"{W1}"}}, 0, 0, 0, {"{E0}", "{W1}", kBind}},
        {"already last", {{"{E0}"}, {kBind}}, 0, 0, 1, {"{E0}", kBind}},
        {"alone", {{kBind}}, 0, 0, 1, {kBind}},
        {"the last match counts", {{kBind}, {"{E0}"}, {kBind}}, 0, 0, 1, {kBind, "{E0}", kBind}},
        {"not bound", {{"{E0}"}, {"{W1}"}}, 0, 0, static_cast<int32_t>(0x80070103), {"{E0}", "{W1}"}},
        {"no paths", {}, 0, 0, static_cast<int32_t>(0x80070103), {}},
        {"unreadable path",
         {{"{E0}"}, {kBind, false}, {"{W1}"}},
         0,
         0,
         static_cast<int32_t>(0x80070103),
         {"{E0}", kBind, "{W1}"}},
        {"no enumeration",
         {{kBind}, {"{E0}"}},
         static_cast<int32_t>(0x80004002),
         0,
         static_cast<int32_t>(0x80004002),
         {kBind, "{E0}"}},
        {"move refused",
         {{kBind}, {"{E0}"}},
         0,
         static_cast<int32_t>(0x8004A024),
         static_cast<int32_t>(0x8004A024),
         {"{E0}", kBind}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StandInNetCfg netCfg;
        netCfg.bindings[kTcpipId] = c.paths;
        netCfg.bindingsResult = c.bindingsResult;
        netCfg.moveResult = c.moveResult;
        EXPECT_EQ(moveBindingToEnd(netCfg, "ms_tcpip", kBind), c.result);
        EXPECT_EQ(bindingOrder(netCfg), c.order);
    }
}

struct AdapterFixture {
    AdapterFixture() {
        // Two adapters sit in the adapter class and TCP/IP in the transport class. The adapter's
        // binding comes first below TCP/IP, so a move is needed.
        netCfg.components[kNetAdapterClass] = {"vt_eth", kAdapterId};
        netCfg.components[kNetTransClass] = {"ms_tcpip"};
        netCfg.adapters[kAdapterId] = {kInstance, kBind};
        netCfg.bindings["ms_tcpip"] = {{kBind}, {"{E0}"}};
        // All three registry keys exist, because configureAdapter writes only into keys that are
        // already there.
        machine.keys[kDnsKey] = {};
        machine.keys[kNetbiosKey] = {};
        machine.keys[kConnectionKey] = {};
    }
    // The value's type and bytes; "" when it is not there.
    std::string value(const char* key, const char* name) {
        const auto v = machine.readValue(key, name);
        // The type number comes first, so a DWORD reads as "4:" and a string as "1:" in the
        // expectations below.
        return v ? std::to_string(v->type) + ":" + v->text : std::string();
    }
    StandInNetCfg netCfg;
    StandInOemMachine machine;
};

TEST(ConfigureAdapter, FlagsChooseTheSettings) {
    // The lengths are given because these strings hold NUL bytes, which a plain literal would cut
    // short.
    const std::string dnsOff("4:\0\0\0\0", 6);
    const std::string netbiosOff("4:\x02\0\0\0", 6);
    const std::string named = "1:Vantrel Virtual Network";
    enum Setup { kPlain, kNoAdapter, kNoTcpip, kNotBound, kNoKeys, kReadOnlyKeys, kLockHeld, kApplyReboot };
    struct Case {
        const char* name;
        uint32_t flags;
        std::string connectionName;
        Setup setup;
        int32_t result;
        bool moved;
        std::string dns, netbios, connection;
        bool applied;
    };
    const std::string vvn = "Vantrel Virtual Network";
    // The flags combine kBindingToEnd 0x01, kNoDnsRegistration 0x02, kNoNetbios 0x04 and
    // kConnectionNameAndApply 0x10, so 0x17 sets all four. Without a move or Apply the result
    // stays S_FALSE, as in "after update" and "nothing". A failed move or lookup stops before any
    // value is written.
    const Case cases[] = {
        {"after create", 0x17, vvn, kPlain, 0, true, dnsOff, netbiosOff, named, true},
        {"after update", 0x06, vvn, kPlain, 1, false, dnsOff, netbiosOff, "", false},
        {"binding only", 0x01, vvn, kPlain, 0, true, "", "", "", false},
        {"name only", 0x10, vvn, kPlain, 0, false, "", "", named, true},
        {"name without text", 0x10, "", kPlain, 1, false, "", "", "", false},
        {"nothing", 0x00, vvn, kPlain, 1, false, "", "", "", false},
        {"apply wants a restart", 0x10, vvn, kApplyReboot, kNetCfgRebootResult, false, "", "", named, true},
        {"missing keys are skipped", 0x16, vvn, kNoKeys, 0, false, "", "", "", true},
        {"unwritable keys are skipped", 0x16, vvn, kReadOnlyKeys, 0, false, "", "", "", true},
        {"not bound below TCP/IP", 0x17, vvn, kNotBound, static_cast<int32_t>(0x80070103), false, "", "", "", false},
        {"no TCP/IP", 0x17, vvn, kNoTcpip, static_cast<int32_t>(0x80004003), false, "", "", "", false},
        {"no adapter", 0x17, vvn, kNoAdapter, static_cast<int32_t>(0x80004003), false, "", "", "", false},
        {"lock held elsewhere", 0x17, vvn, kLockHeld, static_cast<int32_t>(0x800705B4), false, "", "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterFixture f;
        switch (c.setup) {
            // Only vt_eth is left, so the adapter lookup gives S_FALSE and configureAdapter
            // returns kPointerError.
            case kNoAdapter: f.netCfg.components[kNetAdapterClass] = {"vt_eth"}; break;
            case kNoTcpip: f.netCfg.components.erase(kNetTransClass); break;
            // TCP/IP has no path to the adapter's bind name, so the move gives kNoMoreItems.
            case kNotBound: f.netCfg.bindings["ms_tcpip"] = {{"{E0}"}}; break;
            case kNoKeys: f.machine.keys.clear(); break;
            case kReadOnlyKeys: f.machine.readOnlyKeys = {kDnsKey, kNetbiosKey, kConnectionKey}; break;
            case kLockHeld: f.netCfg.otherHolderForever = true; break;
            case kApplyReboot: f.netCfg.applyResult = kNetCfgRebootResult; break;
            case kPlain: break;
        }
        EXPECT_EQ(
            configureAdapter(f.netCfg, f.machine, std::string(" ") + kAdapterId + "\t", c.flags, c.connectionName),
            c.result);

        EXPECT_EQ(f.value(kDnsKey, "RegistrationEnabled"), c.dns);
        EXPECT_EQ(f.value(kNetbiosKey, "NetbiosOptions"), c.netbios);
        EXPECT_EQ(f.value(kConnectionKey, "Name"), c.connection);
        // Apply runs at most once, and only when a name is set.
        EXPECT_EQ(std::count(f.netCfg.calls.begin(), f.netCfg.calls.end(), "apply"), c.applied ? 1 : 0);
        // No key is made where there was none.
        if (c.setup == kNoKeys) {
            EXPECT_TRUE(f.machine.keys.empty());
        }
        // The session is closed and its lock released whatever happened.
        EXPECT_FALSE(f.netCfg.lockHolder);
    }
}

TEST(ConfigureAdapter, WaitsForTheLockAndKeepsOtherAdaptersAlone) {
    AdapterFixture f;
    // Two refused attempts mean the third, at 3000 ms, takes the lock.
    f.netCfg.otherHolderAttempts = 2;
    // A second adapter with its own binding keeps its place before W1 while the first path moves
    // to the end.
    f.netCfg.adapters["vt_eth"] = {"{0E0E0E0E-0000-4000-8000-000000000000}", "{E0}"};
    f.netCfg.bindings["ms_tcpip"] = {{kBind}, {"{E0}"}, {"{W1}"}};
    ASSERT_EQ(configureAdapter(f.netCfg, f.machine, kAdapterId, 0x17, "Vantrel Virtual Network"), 0);
    // The move is a single moveAfter of the adapter's path after the last path, here {W1}.
    EXPECT_EQ(f.netCfg.calls, (Lines{"lock 1000", "lock 2000", "lock 3000", "moveAfter " + std::string(kBind) + " {W1}",
                                     "apply", "unlock"}));
    EXPECT_EQ(bindingOrder(f.netCfg), (Lines{"{E0}", "{W1}", kBind}));
}

}  // namespace
}  // namespace vantrel::vxdriver
