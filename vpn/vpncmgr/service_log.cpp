#include "vpncmgr/service_log.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "log/log.h"
#include "log/log_man.h"
#include "log/log_target.h"
#include "utils/url.h"

namespace vantrel::vpncmgr {
namespace {

constexpr unsigned kCategoryCapacity = 256;
constexpr uint32_t kLogFlags = log::kCreateFolders | log::kLineEnding | log::kDatePrefix | log::kAppend;
constexpr uint32_t kKeepCount = 1;
constexpr uint64_t kSizeLimit = 10'000'000;

struct CategoryRow {
    unsigned number;
    const char* name;
    const char* description;
    unsigned parent;
};

constexpr CategoryRow kCategories[] = {
    {kLogWarning, "warning", "Warnings", 0},
    {kLogInfo, "info", "Global information", 0},
    {kLogVpnRpc, "vpnRpc", "Vpncrpc information", 0},
    {kLogVpnMgr, "vpnMgr", "Vpncmgr information", 0},
    {kLogEngine, "engine", "VpnEngine information", 0},
    {kLogLibVpn, "libVpn", "LibVpn messages", 0},
    {kLogVpnClient, "vpnClient", "VPN Client messages", kLogLibVpn},
    {kLogVpnCipher, "vpnCipher", "Cipher messages", kLogLibVpn},
    {kLogVpnSsl, "vpnSSL", "SSL messages", kLogLibVpn},
    {kLogVpnMain, "vpnMain", "Main VPN messages", kLogLibVpn},
    {kLogVpnSys, "vpnSys", "System messages", kLogLibVpn},
    {kLogVpnCore, "vpnCore", "VPN Core messages", kLogLibVpn},
};

// One row of the log table: the owned log and the pointer the writers read.
// Written only by openLogs and closeLogs, before and after the other threads;
// atomic so that a late writer sees either the log or nothing.
struct Holder {
    const char* name;
    // What one uid's lines may take of the log in a ration window (10 s): in
    // debug.log the whole set-up of a tunnel with about 80 routes, in
    // error.log a few dozen failures; some 5 and 1 KB a second at most.
    uint64_t shareBytes;
    // Past the share, for the lines that say what a call tried and how it
    // ended: a dozen or more connects and their failures a window.
    uint64_t outcomeBytes;
    std::unique_ptr<log::Log> owned;
    std::atomic<log::Log*> log{nullptr};
};

Holder& debugHolder() {
    static Holder holder{"debug", 50'000, 5'000, nullptr};
    return holder;
}

Holder& errorHolder() {
    static Holder holder{"error", 10'000, 2'000, nullptr};
    return holder;
}

bool create(Holder& holder, log::LogMan& manager) {
    try {
        const log::LogTarget target(utils::Url(std::string("file:///") + holder.name + ".log"), kLogFlags, kKeepCount,
                                    kSizeLimit);
        holder.owned = std::make_unique<log::Log>(manager, holder.name, kCategoryCapacity, target);
        // Lines that any local user can cause must not push the history out.
        log::LogRationSettings rations;
        rations.shareBytes = holder.shareBytes;
        rations.outcomeBytes = holder.outcomeBytes;
        holder.owned->setRations(rations);
    } catch (const std::exception&) {
        return false;
    }
    holder.log.store(holder.owned.get(), std::memory_order_release);
    return true;
}

// Length of the longest prefix of `format` that does not end inside a
// conversion, so that a cut format never hands printf a broken one.
std::size_t completeConversions(std::string_view format) {
    constexpr std::string_view kConversions = "diouxXeEfFgGaAcspnm%";
    std::size_t i = 0;
    while (i < format.size()) {
        if (format[i] != '%') {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < format.size() && kConversions.find(format[j]) == std::string_view::npos) ++j;
        if (j == format.size()) return i;
        i = j + 1;
    }
    return format.size();
}

}  // namespace

bool openLogs(const std::string& folder, log::LogMan& manager) {
    manager.setLogDirectory(folder);
    for (Holder* holder : {&debugHolder(), &errorHolder()}) {
        if (!create(*holder, manager)) {
            manager.setErrorText(std::string("Failed to open ") + holder->name + " log\n");
            manager.start();
            return false;
        }
    }
    log::Log& debug = *debugHolder().owned;
    for (const CategoryRow& row : kCategories) {
        log::CategoryInfo info;
        info.number = row.number;
        info.name = row.name;
        info.description = row.description;
        info.parent = row.parent;
        debug.registerCategory(info);
        debug.setCategory(row.number, true);
    }
    manager.start();
    return true;
}

void closeLogs(log::LogMan& manager) {
    for (Holder* holder : {&debugHolder(), &errorHolder()}) {
        holder->log.store(nullptr, std::memory_order_release);
        holder->owned.reset();
    }
    manager.stopHousekeeping();
}

void logDebug(unsigned category, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogDebug(category, format, args);
    va_end(args);
}

void vlogDebug(unsigned category, const char* format, va_list args) {
    if (log::Log* debug = debugHolder().log.load(std::memory_order_acquire)) debug->vlog(category, format, args);
}

void logError(const char* source, const char* format, ...) {
    va_list args;
    va_start(args, format);
    vlogError(source, format, args);
    va_end(args);
}

void vlogError(const char* source, const char* format, va_list args) {
    log::Log* error = errorHolder().log.load(std::memory_order_acquire);
    if (!error) return;
    // The source word is text, not format: its "%" are doubled.
    std::string built;
    for (const char* c = source; *c; ++c) {
        if (*c == '%') built += '%';
        built += *c;
    }
    built += ": ";
    built += format;
    if (built.size() > kMaxErrorFormat) built.resize(kMaxErrorFormat);
    built.resize(completeConversions(built));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    error->vlog(built.c_str(), args);
#pragma GCC diagnostic pop
}

}  // namespace vantrel::vpncmgr
