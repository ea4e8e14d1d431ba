#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::platform {

class Registry;

// Version flags of OsInfo::flags.
enum OsFlags : uint32_t {
    kOsWin95 = 0x1,
    kOsWin98 = 0x2,
    kOsWinMe = 0x4,
    kOsWin9xFamily = 0x7,
    kOsNtWorkstation = 0x40,
    kOsNtServer = 0x80,
    kOsWin2000 = 0x100,
    kOsWin2000Server = 0x200,
    kOsWinXp = 0x1000,
    kOsWinXpPersonal = 0x2000,
    kOsWinServer2003 = 0x4000,
    kOsWinXpX64 = 0x100000,
    kOsWinServer2003X64 = 0x200000,
    kOsWinVista = 0x400000,
    kOsWinVistaX64 = 0x800000,
    kOsWinServer2008 = 0x1000000,
    kOsWinServer2008X64 = 0x2000000,
    kOsNtFamily = 0x4073F0,
    // Versions whose named objects take the "Global\" prefix.
    kOsGlobalNamespace = 0x7300,
};

// Identification of the system the program runs on; built once per process
// and never changed afterwards.
struct OsInfo {
    std::string name;  // description text; the tunnel sends it to the server
    uint32_t flags = 0;
    uint32_t familyMask = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    std::string platform;     // "WIN32.NT", "WIN32.9x" or empty
    std::string servicePack;  // "SP%d", "SP%d.%d" or empty
    std::string productType;  // "NT_WORKSTATION", "WIN_%c", ... or empty
    std::string suite;        // suite names joined by "|", at most 127 characters
    // ISO 639 language and ISO 3166 country names, at most 8 characters each;
    // empty when unknown.
    std::string systemLanguage;
    std::string systemCountry;
    std::string userLanguage;
    std::string userCountry;
    uint32_t processorCount = 0;
    uint32_t architecture = 0;  // 2 for x64, else 0
};

// What a Windows system reports about its version.
struct WindowsVersion {
    enum Source { kNone, kBasic, kExtended };  // which version query answered
    enum Platform : uint32_t { kWin32s = 0, kWin9x = 1, kWinNt = 2 };
    Source source = kNone;
    uint32_t platformId = kWinNt;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    std::string servicePackText;  // the system's service-pack description
    uint16_t servicePackMajor = 0;
    uint16_t servicePackMinor = 0;  // extended only
    uint16_t suiteMask = 0;         // extended only
    uint8_t productType = 0;        // extended only: 1 workstation, 2 domain controller, 3 server
    bool is64Bit = false;           // native architecture x64 or Itanium
};

// The version fields of OsInfo (name to suite) for `version`. With only the
// basic answer on an NT system other than 5.x and 6.x the product type comes
// from "ProductType" under "SYSTEM\CurrentControlSet\Control\ProductOptions"
// in `registry`.
OsInfo identifyWindows(const WindowsVersion& version, platform::Registry& registry);

// What a Linux system reports: uname's release and machine, and the
// os-release file's text (empty when missing).
struct LinuxVersion {
    std::string release;  // "6.1.0-18-amd64"
    std::string machine;  // "x86_64"
    std::string osRelease;
};

// The version fields for a Linux system: the name is the os-release
// PRETTY_NAME (else NAME, else "Linux") followed by ", Linux " and the kernel
// release; major, minor and build are the release's first three numbers;
// flags 0.
OsInfo identifyLinux(const LinuxVersion& version);

// The process-wide record, built on first use; safe from any thread.
const OsInfo& osInfo();

}  // namespace vantrel::platform
