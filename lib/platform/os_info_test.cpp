/*
 * Tests how Windows and Linux version reports become an OsInfo, and checks the process-wide record
 * on the host that runs the tests. The Windows cases are built by hand with `ext` and `win9x` and
 * sent through `identifyWindows` with a registry kept in a temporary folder. One table covers the
 * answers that need no registry, and a second test fills "ProductType" to drive the basic-answer
 * lookup. The Linux cases give `identifyLinux` an os-release text and a kernel release. The last
 * test calls `osInfo` on the running Linux system.
 */
#include "platform/os_info.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/registry.h"
#include "utils/testing/temp_folder.h"

namespace vantrel::platform {
namespace {

using V = WindowsVersion;

// The input and the expected outputs for one row of the table; the null-terminated strings are
// compared as text against the std::string fields of OsInfo.
struct Case {
    const char* name;
    WindowsVersion in;
    const char* osName;
    uint32_t flags;
    uint32_t family;
    const char* platform;
    const char* servicePack;
    const char* productType;
    const char* suite;
};

// An extended answer from an NT system with build 2600; the optional arguments cover the suite
// mask, the 64-bit flag and the service-pack numbers, and each defaults to zero or false.
WindowsVersion ext(uint32_t major, uint32_t minor, uint8_t type, uint16_t suite = 0, bool is64 = false,
                   uint16_t spMajor = 0, uint16_t spMinor = 0) {
    WindowsVersion v;
    v.source = V::kExtended;
    v.platformId = V::kWinNt;
    v.major = major;
    v.minor = minor;
    v.build = 2600;
    v.productType = type;
    v.suiteMask = suite;
    v.is64Bit = is64;
    v.servicePackMajor = spMajor;
    v.servicePackMinor = spMinor;
    return v;
}

// A basic answer from a 9x system with major version 4; `minor` picks 95, 98 or ME, and the
// service-pack text is the only other input.
WindowsVersion win9x(uint32_t minor, const char* servicePackText) {
    WindowsVersion v;
    v.source = V::kBasic;
    v.platformId = V::kWin9x;
    v.major = 4;
    v.minor = minor;
    v.servicePackText = servicePackText;
    return v;
}

// The same value as kOsNtFamily; every NT row expects it as the family, and the "5.3" row also
// expects it as the flags.
constexpr uint32_t kNt = 0x4073F0;

// Rows whose source is kNone produce an empty record. The Win32s row gives flags 0x7 with family
// 0, while the 9x rows give family 7. In the 9x rows the service-pack letter picks the product
// type and the edition: " b" turns into "WIN_B" and "Windows 95 OSR2", " A" on 98 gives "Windows
// 98 SE", and " D" adds nothing.
TEST(IdentifyWindows, VersionTable) {
    WindowsVersion win32s;
    win32s.source = V::kBasic;
    win32s.platformId = V::kWin32s;
    const Case kCases[] = {
        {"95", win9x(0, ""), "Windows 95", 0x1, 7, "WIN32.9x", "", "", ""},
        {"95 A", win9x(0, " A"), "Windows 95", 0x1, 7, "WIN32.9x", "", "WIN_A", ""},
        {"95 OSR2", win9x(0, " b"), "Windows 95 OSR2", 0x1, 7, "WIN32.9x", "", "WIN_B", ""},
        {"95 D", win9x(0, " D"), "Windows 95", 0x1, 7, "WIN32.9x", "", "", ""},
        {"98", win9x(10, " B"), "Windows 98", 0x2, 7, "WIN32.9x", "", "", ""},
        {"98 SE", win9x(10, " A"), "Windows 98 SE", 0x2, 7, "WIN32.9x", "", "WIN_A", ""},
        {"ME", win9x(90, ""), "Windows ME", 0x4, 7, "WIN32.9x", "", "", ""},
        {"9x other", win9x(5, ""), "Windows 9x 4.5", 0x7, 7, "WIN32.9x", "", "", ""},
        {"Win32s", win32s, "Win32s (Wow!)\n", 0x7, 0, "", "", "", ""},
        // clang-format off
        {"NT 4 ws SP6", ext(4, 0, 1, 0, false, 6), "Windows NT 4.0 Service Pack 6", 0x40, kNt,
         "WIN32.NT", "SP6", "NT_WORKSTATION", ""},
        {"NT 4 server SP6.1", ext(4, 0, 3, 0x10, false, 6, 1), "Windows NT 4.0 Service Pack 6",
         0x80, kNt, "WIN32.NT", "SP6.1", "NT_SERVER", "SUITE_TERMINAL"},
        {"NT 3.51 DC", ext(3, 51, 2), "Windows NT 3.51", 0x80, kNt, "WIN32.NT", "",
         "NT_DOMAIN_CONTROLLER", ""},
        // clang-format on
        {"2000", ext(5, 0, 1), "Windows 2000", 0x100, kNt, "WIN32.NT", "", "NT_WORKSTATION", ""},
        {"2000 Server", ext(5, 0, 3, 0x82), "Windows 2000 Server", 0x200, kNt, "WIN32.NT", "", "NT_SERVER",
         "SUITE_ENTERPRISE|SUITE_DATACENTER"},
        {"XP", ext(5, 1, 1, 0x100), "Windows XP", 0x1000, kNt, "WIN32.NT", "", "NT_WORKSTATION", "SUITE_SINGLEUSERTS"},
        {"XP Home", ext(5, 1, 1, 0x300), "Windows XP", 0x2000, kNt, "WIN32.NT", "", "NT_WORKSTATION",
         "SUITE_SINGLEUSERTS|SUITE_PERSONAL"},
        {"XP x64 on 32-bit", ext(5, 2, 1), "Windows XP Professional x64", 0x100000, kNt, "WIN32.NT", "",
         "NT_WORKSTATION", ""},
        {"2003", ext(5, 2, 3), "Windows Server 2003", 0x4000, kNt, "WIN32.NT", "", "NT_SERVER", ""},
        // clang-format off
        {"2003 x64 DC", ext(5, 2, 2, 0, true), "Windows Server 2003 x64", 0x200000, kNt,
         "WIN32.NT", "", "NT_DOMAIN_CONTROLLER", ""},
        // clang-format on
        {"5.2 type 5", ext(5, 2, 5), "Windows NT 5.2", 0, kNt, "WIN32.NT", "", "NT_TYPE_0005", ""},
        {"5.3", ext(5, 3, 1), "Windows NT 5.3", kNt, kNt, "WIN32.NT", "", "NT_WORKSTATION", ""},
        // clang-format off
        {"Vista", ext(6, 0, 1, 0x100, false, 1), "Windows Vista", 0x400000, kNt, "WIN32.NT", "",
         "NT_WORKSTATION", ""},
        {"7 x64 seen as Vista", ext(6, 1, 1, 0, true), "Windows Vista x64", 0x800000, kNt,
         "WIN32.NT", "", "NT_WORKSTATION", ""},
        {"8 server seen as 2008", ext(6, 2, 3), "Windows Server 2008", 0x1000000, kNt, "WIN32.NT",
         "", "NT_SERVER", ""},
        {"2008 x64", ext(6, 0, 2, 0, true), "Windows Server 2008 x64", 0x2000000, kNt,
         "WIN32.NT", "", "NT_DOMAIN_CONTROLLER", ""},
        // clang-format on
        {"6.0 type 5", ext(6, 0, 5), "Windows NT 6.0", 0, kNt, "WIN32.NT", "", "NT_TYPE_0005", ""},
        {"10.0", ext(10, 0, 1), "Windows NT 10.0", 0x40, kNt, "WIN32.NT", "", "NT_WORKSTATION", ""},
        {"suite overflow skips what does not fit", ext(5, 0, 1, 0x5f6), "Windows 2000", 0x100, kNt, "WIN32.NT", "",
         "NT_WORKSTATION",
         "SUITE_ENTERPRISE|SUITE_BACKOFFICE|SUITE_TERMINAL|SUITE_SMALLBUSINESS_RESTRICTED|"
         "SUITE_EMBEDDEDNT|SUITE_DATACENTER|SUITE_BLADE"},
        {"nothing known", WindowsVersion{}, "", 0, 0, "", "", "", ""},
    };
    // The folder is empty, so any registry read made by these rows finds no value.
    utils::testing::TempFolder folder;
    platform::FileRegistry registry(folder.path());
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const OsInfo info = identifyWindows(c.in, registry);
        EXPECT_EQ(info.name, c.osName);
        EXPECT_EQ(info.flags, c.flags);
        EXPECT_EQ(info.familyMask, c.family);
        EXPECT_EQ(info.platform, c.platform);
        EXPECT_EQ(info.servicePack, c.servicePack);
        EXPECT_EQ(info.productType, c.productType);
        EXPECT_EQ(info.suite, c.suite);
        // The suite text is capped at 127 characters; the overflow row expects the result to stop
        // after the names that fit.
        EXPECT_LE(info.suite.size(), 127u);
        // Major and minor are only compared when a query answered, because the kNone row carries
        // no version.
        if (c.in.source != V::kNone) {
            EXPECT_EQ(info.major, c.in.major);
            EXPECT_EQ(info.minor, c.in.minor);
        }
    }
}

// A basic answer from NT 4.0 needs the registry for its product type. "WinNT" gives a workstation
// and "LANMANNT" gives a server. "SERVERNT" gives a server and also adds SUITE_ENTERPRISE. The
// match is case-sensitive. A mixed-case value, a missing value or an over-long value all give
// "NT_TYPE_0000". Each row uses a fresh folder, so no value carries over from an earlier row.
TEST(IdentifyWindows, BasicAnswerReadsServicePackTextAndRegistry) {
    struct RegistryCase {
        const char* name;
        const char* value;  // null: not stored
        const char* productType;
        const char* suite;
    };
    // The value is 305 characters long, which these tests expect to be treated as missing.
    const std::string tooLong = "WINNT" + std::string(300, ' ');
    const RegistryCase kCases[] = {
        {"workstation", "WinNT", "NT_WORKSTATION", ""},
        {"server", "LANMANNT", "NT_SERVER", ""},
        {"enterprise", "SERVERNT", "NT_SERVER", "SUITE_ENTERPRISE"},
        {"enterprise case differs", "ServerNT", "NT_TYPE_0000", ""},
        {"missing", nullptr, "NT_TYPE_0000", ""},
        {"too long", tooLong.c_str(), "NT_TYPE_0000", ""},
    };
    for (const RegistryCase& c : kCases) {
        SCOPED_TRACE(c.name);
        utils::testing::TempFolder folder;
        platform::FileRegistry registry(folder.path());
        const char* key = "SYSTEM\\CurrentControlSet\\Control\\ProductOptions";
        if (c.value) {
            ASSERT_TRUE(registry.writeString(key, "ProductType", c.value));
        }
        WindowsVersion v;
        v.source = V::kBasic;
        v.platformId = V::kWinNt;
        v.major = 4;
        v.servicePackText = "Service Pack 5a beta";
        const OsInfo info = identifyWindows(v, registry);
        EXPECT_EQ(info.name, "Windows NT 4.0");
        EXPECT_EQ(info.flags, 0u);
        EXPECT_EQ(info.servicePack, "SP5A");  // taken from the upper-cased text
        EXPECT_EQ(info.productType, c.productType);
        EXPECT_EQ(info.suite, c.suite);
    }
}

// PRETTY_NAME comes before NAME. Both quote styles are accepted. Backslash escapes are removed and
// a tab turns into a space. Without os-release the name is "Linux, Linux " followed by the
// release, and with an empty release it is just "Linux". The version numbers are the leading
// numbers of the release, so "6.1.0-18-amd64" gives 6, 1, 0 and "6.8" gives 6, 8, 0.
TEST(IdentifyLinux, NamesTheSystem) {
    struct LinuxCase {
        const char* name;
        LinuxVersion in;
        const char* osName;
        uint32_t major, minor, build;
    };
    const LinuxCase kCases[] = {
        {"debian",
         {"6.1.0-18-amd64", "x86_64",
          "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n"},
         "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18-amd64",
         6,
         1,
         0},
        {"name only, single quotes",
         {"5.15.2", "aarch64", "NAME='Alpine Linux'\n"},
         "Alpine Linux, Linux 5.15.2",
         5,
         15,
         2},
        {"escapes and control characters",
         {"6.8", "x86_64", "PRETTY_NAME=\"My \\\"OS\\\"\tX\"\n"},
         "My \"OS\" X, Linux 6.8",
         6,
         8,
         0},
        {"no os-release", {"4.19.0", "x86_64", ""}, "Linux, Linux 4.19.0", 4, 19, 0},
        {"nothing", {"", "", ""}, "Linux", 0, 0, 0},
    };
    for (const LinuxCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const OsInfo info = identifyLinux(c.in);
        EXPECT_EQ(info.name, c.osName);
        EXPECT_EQ(info.flags, 0u);
        EXPECT_EQ(info.major, c.major);
        EXPECT_EQ(info.minor, c.minor);
        EXPECT_EQ(info.build, c.build);
    }
}

// Two calls must return the same object, because the record is built only once; the name must
// carry the Linux suffix that `identifyLinux` writes.
TEST(OsInfo, ProcessRecordDescribesThisLinux) {
    const OsInfo& info = osInfo();
    EXPECT_EQ(&info, &osInfo());
    EXPECT_NE(info.name.find(", Linux "), std::string::npos) << info.name;
    EXPECT_EQ(info.flags, 0u);
    EXPECT_GT(info.processorCount, 0u);
    EXPECT_LE(info.systemLanguage.size(), 8u);
    EXPECT_LE(info.userLanguage.size(), 8u);
}

}  // namespace
}  // namespace vantrel::platform
