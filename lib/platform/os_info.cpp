/*
 * Turns raw version data into an OsInfo of flags, name, product type, suite and service pack
 * texts, version numbers and, on Linux, locale and processor details. identifyWindows picks a path
 * by platform id, then for NT by major version, and only older NT releases read product options
 * from the registry. identifyLinux derives the name and numbers from os-release text and the
 * kernel release string. osInfo builds the Linux description once through buildLinux and hands the
 * same object to every caller.
 */
#include "platform/os_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>

#include "platform/registry.h"
#include "utils/format.h"

namespace vantrel::platform {
namespace {

// Product type codes matched against WindowsVersion::productType; productTypeText names these
// three and prints any other in hex.
constexpr uint8_t kWorkstation = 1;
constexpr uint8_t kDomainController = 2;
constexpr uint8_t kServer = 3;
// kSuiteMax caps the joined suite text, kLocaleNameMax the language and the country each,
// kProductTypeValueMax the registry read.
constexpr std::size_t kSuiteMax = 127;
constexpr std::size_t kLocaleNameMax = 8;
constexpr std::size_t kProductTypeValueMax = 256;

// Entry i names bit i of the suite mask; with 13 names, bits above 12 are ignored.
constexpr const char* kSuiteNames[] = {
    "SUITE_SMALLBUSINESS",      "SUITE_ENTERPRISE", "SUITE_BACKOFFICE",
    "SUITE_COMMUNICATIONS",     "SUITE_TERMINAL",   "SUITE_SMALLBUSINESS_RESTRICTED",
    "SUITE_EMBEDDEDNT",         "SUITE_DATACENTER", "SUITE_SINGLEUSERTS",
    "SUITE_PERSONAL",           "SUITE_BLADE",      "SUITE_EMBEDDED_RESTRICTED",
    "SUITE_SECURITY_APPLIANCE",
};

// Output goes through utils::safeSnprintf into a 128-byte stack buffer.
std::string format(const char* fmt, auto... args) {
    char buf[128];
    utils::safeSnprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// Names of set bits joined by "|" in bit order: mask 0x3 gives
// "SUITE_SMALLBUSINESS|SUITE_ENTERPRISE".
std::string suiteText(uint16_t mask) {
    std::string text;
    for (std::size_t bit = 0; bit < std::size(kSuiteNames); ++bit) {
        if (!(mask & (1u << bit))) continue;
        const std::string_view name = kSuiteNames[bit];
        const std::size_t needed = name.size() + (text.empty() ? 0 : 1);
        if (text.size() + needed > kSuiteMax) continue;  // skipped, a shorter one may fit
        if (!text.empty()) text += '|';
        text += name;
    }
    return text;
}

// Unknown codes in four hex digits: 5 gives "NT_TYPE_0005".
std::string productTypeText(uint8_t type) {
    switch (type) {
        case kWorkstation: return "NT_WORKSTATION";
        case kDomainController: return "NT_DOMAIN_CONTROLLER";
        case kServer: return "NT_SERVER";
        default: return format("NT_TYPE_%4.4X", static_cast<unsigned>(type));
    }
}

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The unsigned char casts keep toupper defined for bytes above 0x7f.
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The letter is the upper-cased second character of the service pack text: " C" on 4.0 gives
// "Windows 95 OSR2" and "WIN_C", while " A" gives "Windows 95" and "WIN_A".
void identify9x(const WindowsVersion& v, OsInfo& info) {
    info.familyMask = kOsWin9xFamily;
    info.platform = "WIN32.9x";
    info.name = format("Windows 9x %d.%d", static_cast<int>(v.major), static_cast<int>(v.minor));
    // Any major other than 4 keeps the generic "Windows 9x x.y" name.
    if (v.major != 4) return;
    const char letter = v.servicePackText.size() >= 2
                            ? static_cast<char>(std::toupper(static_cast<unsigned char>(v.servicePackText[1])))
                            : '\0';
    switch (v.minor) {
        case 0:
            info.flags = kOsWin95;
            info.name = "Windows 95";
            if (letter == 'B' || letter == 'C') info.name += " OSR2";
            if (letter >= 'A' && letter <= 'C') info.productType = format("WIN_%c", letter);
            break;
        case 10:
            info.flags = kOsWin98;
            info.name = "Windows 98";
            if (letter == 'A') {
                info.name += " SE";
                info.productType = "WIN_A";
            }
            break;
        case 90:
            info.flags = kOsWinMe;
            info.name = "Windows ME";
            break;
        // An unknown minor keeps the generic name and sets only the family flag.
        default: info.flags = kOsWin9xFamily; break;
    }
}

void identifyNt5(const WindowsVersion& v, OsInfo& info) {
    // A domain controller counts as a server here; any code that is neither leaves 5.2 with the
    // caller's generic name and flags.
    const bool workstation = v.productType == kWorkstation;
    const bool server = v.productType == kServer || v.productType == kDomainController;
    switch (v.minor) {
        case 0:
            info.flags = workstation ? kOsWin2000 : kOsWin2000Server;
            info.name = workstation ? "Windows 2000" : "Windows 2000 Server";
            break;
        case 1:
            info.flags = (v.suiteMask & 0x200) ? kOsWinXpPersonal : kOsWinXp;
            info.name = "Windows XP";
            break;
        case 2:
            if (workstation) {
                info.flags = kOsWinXpX64;
                info.name = "Windows XP Professional x64";
            } else if (server) {
                info.flags = v.is64Bit ? kOsWinServer2003X64 : kOsWinServer2003;
                info.name = v.is64Bit ? "Windows Server 2003 x64" : "Windows Server 2003";
            }
            break;
        default: info.flags = kOsNtFamily; break;
    }
    // The suite text is set for every 5.x minor, including unknown ones.
    info.suite = suiteText(v.suiteMask);
}

// The minor version is not looked at: later systems report 6.x to programs
// that do not declare them.
void identifyNt6(const WindowsVersion& v, OsInfo& info) {
    // Other product types leave the caller's "Windows NT 6.x" name and flags untouched.
    if (v.productType == kWorkstation) {
        info.flags = v.is64Bit ? kOsWinVistaX64 : kOsWinVista;
        info.name = v.is64Bit ? "Windows Vista x64" : "Windows Vista";
    } else if (v.productType == kServer || v.productType == kDomainController) {
        info.flags = v.is64Bit ? kOsWinServer2008X64 : kOsWinServer2008;
        info.name = v.is64Bit ? "Windows Server 2008 x64" : "Windows Server 2008";
    }
}

// "SP" and the first run of non-space characters from the first digit after
// "SERVICE PACK" in the upper-cased description; empty when there is none.
std::string servicePackFromText(std::string text) {
    // "Service Pack 6a build" gives "SP6A": the text is upper-cased first and the run ends at the
    // space.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::size_t at = text.find("SERVICE PACK");
    if (at == std::string::npos) return {};
    // 12 is the length of "SERVICE PACK"; the digit search starts just past it.
    std::size_t begin = at + 12;
    while (begin < text.size() && !std::isdigit(static_cast<unsigned char>(text[begin]))) ++begin;
    if (begin == text.size()) return {};
    std::size_t end = begin;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    return "SP" + text.substr(begin, end - begin);
}

// An absent or unreadable value leaves productTypeText's result; a recognized one replaces it, and
// "SERVERNT" also replaces the suite text.
void readProductOptions(platform::Registry& registry, OsInfo& info) {
    const std::optional<std::string> value =
        registry.readString("SYSTEM\\CurrentControlSet\\Control\\ProductOptions", "ProductType", kProductTypeValueMax);
    if (!value) return;
    if (equalsNoCase(*value, "WINNT")) {
        info.productType = "NT_WORKSTATION";
    } else if (equalsNoCase(*value, "LANMANNT")) {
        info.productType = "NT_SERVER";
    } else if (*value == "SERVERNT") {
        info.productType = "NT_SERVER";
        info.suite = "SUITE_ENTERPRISE";
    }
}

void identifyNtOther(const WindowsVersion& v, platform::Registry& registry, OsInfo& info) {
    // Extended data is used as is: major 2 and minor 1 give "SP2.1" and " Service Pack 2" on the
    // name; otherwise the service pack comes from the text and the type from the registry.
    if (v.source == WindowsVersion::kExtended) {
        info.flags = v.productType == kWorkstation ? kOsNtWorkstation : kOsNtServer;
        info.suite = suiteText(v.suiteMask);
        if (v.servicePackMajor != 0) {
            info.servicePack = v.servicePackMinor != 0 ? format("SP%d.%d", v.servicePackMajor, v.servicePackMinor)
                                                       : format("SP%d", v.servicePackMajor);
            info.name += format(" Service Pack %d", v.servicePackMajor);
        }
        return;
    }
    info.servicePack = servicePackFromText(v.servicePackText);
    readProductOptions(registry, info);
}

// The text of `key` in an os-release file: unquoted, or in single or double
// quotes (with backslash escapes inside double quotes).
std::string osReleaseValue(const std::string& text, std::string_view key) {
    // Only the first line whose key matches is used, even if its value is empty.
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The key must be followed directly by "=", so "NAME" does not match a PRETTY_NAME line.
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') {
            continue;
        }
        const std::string_view raw = std::string_view(line).substr(key.size() + 1);
        std::string value;
        char quote = '\0';
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const char c = raw[i];
            // Quotes are dropped and may reopen later; a backslash takes the next character
            // literally outside single quotes, and a trailing backslash is kept.
            if (quote == '\0' && (c == '"' || c == '\'')) {
                quote = c;
            } else if (c == quote) {
                quote = '\0';
            } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
                value += raw[++i];
            } else {
                value += c;
            }
        }
        // The text goes to a peer: keep it printable.
        for (char& c : value) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
        }
        return value;
    }
    return {};
}

// Language and country of a locale name "ll_CC.charset@modifier".
void splitLocale(std::string_view locale, std::string& language, std::string& country) {
    // "en_US.UTF-8" gives "en" and "US"; "C.UTF-8" and "POSIX" give two empty strings.
    language.clear();
    country.clear();
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return;
    const std::size_t underscore = locale.find('_');
    // Without an underscore the whole name, up to 8 characters, is the language and the country
    // stays empty.
    language = std::string(locale.substr(0, std::min(underscore, kLocaleNameMax)));
    if (underscore != std::string_view::npos) {
        country = std::string(locale.substr(underscore + 1, kLocaleNameMax));
    }
}

std::string readFile(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const char* userLocale() {
    // The first non-empty of LC_ALL, LC_MESSAGES and LANG; empty when none is set.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return value;
    }
    return "";
}

std::unique_ptr<OsInfo> buildLinux() {
    utsname uts{};
    uname(&uts);
    LinuxVersion version{uts.release, uts.machine, readFile("/etc/os-release")};
    // The second os-release location is read only when the first is missing or empty.
    if (version.osRelease.empty()) version.osRelease = readFile("/usr/lib/os-release");
    auto info = std::make_unique<OsInfo>(identifyLinux(version));

    // Locale files use the same key=value form, so the os-release parser reads their LANG.
    std::string systemLocale = osReleaseValue(readFile("/etc/default/locale"), "LANG");
    if (systemLocale.empty()) systemLocale = osReleaseValue(readFile("/etc/locale.conf"), "LANG");
    splitLocale(systemLocale, info->systemLanguage, info->systemCountry);
    splitLocale(userLocale(), info->userLanguage, info->userCountry);

    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure, which becomes a count of 0.
    info->processorCount = cpus > 0 ? static_cast<uint32_t>(cpus) : 0;
    // 2 only for x86_64; every other machine gets 0.
    info->architecture = version.machine == "x86_64" ? 2 : 0;
    return info;
}

}  // namespace

OsInfo identifyWindows(const WindowsVersion& v, platform::Registry& registry) {
    OsInfo info;
    // Without version data the result is a default OsInfo.
    if (v.source == WindowsVersion::kNone) return info;
    info.major = v.major;
    info.minor = v.minor;
    info.build = v.build;
    switch (v.platformId) {
        case WindowsVersion::kWin32s:
            info.name = "Win32s (Wow!)\n";
            info.flags = kOsWin9xFamily;
            break;
        case WindowsVersion::kWin9x: identify9x(v, info); break;
        case WindowsVersion::kWinNt:
            info.familyMask = kOsNtFamily;
            info.platform = "WIN32.NT";
            // The generic name and product type stand unless a more specific identifier below
            // replaces them.
            info.name = format("Windows NT %ld.%ld", static_cast<long>(v.major), static_cast<long>(v.minor));
            info.productType = productTypeText(v.productType);
            if (v.major == 5) {
                identifyNt5(v, info);
            } else if (v.major == 6) {
                identifyNt6(v, info);
            } else {
                identifyNtOther(v, registry, info);
            }
            break;
        default: break;
    }
    return info;
}

OsInfo identifyLinux(const LinuxVersion& version) {
    OsInfo info;
    std::string system = osReleaseValue(version.osRelease, "PRETTY_NAME");
    if (system.empty()) system = osReleaseValue(version.osRelease, "NAME");
    if (system.empty()) system = "Linux";
    // "Debian GNU/Linux 12" with release "6.1.0-18-amd64" gives "Debian GNU/Linux 12, Linux
    // 6.1.0-18-amd64".
    info.name = version.release.empty() ? system : system + ", Linux " + version.release;

    // "6.1.0-18-amd64": up to three leading numbers.
    uint32_t* const parts[] = {&info.major, &info.minor, &info.build};
    const char* p = version.release.c_str();
    for (uint32_t* part : parts) {
        // Parsing stops at the first non-digit or missing dot: "5.15" sets major and minor and
        // leaves build as it was.
        if (!std::isdigit(static_cast<unsigned char>(*p))) break;
        char* end = nullptr;
        // Values past UINT32_MAX are clamped rather than wrapped.
        const unsigned long n = std::strtoul(p, &end, 10);
        *part = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
        p = end;
        if (*p != '.') break;
        ++p;
    }
    return info;
}

const OsInfo& osInfo() {
    // Built once under the static's own guard and freed at exit.
    static const std::unique_ptr<OsInfo> info = buildLinux();
    return *info;
}

}  // namespace vantrel::platform
