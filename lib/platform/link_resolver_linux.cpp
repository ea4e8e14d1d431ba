// The lease's name servers on the adapter's link: systemd-resolved over
// D-Bus where it runs, else the resolvconf program where it is installed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "platform/link_resolver.h"
#include "utils/c_deleter.h"
#include "utils/unique_fd.h"

// The process environment, handed unchanged to each resolvconf child through posix_spawn.
extern char** environ;

namespace vantrel::platform {

namespace {

using utils::CDeleter;
using utils::UniqueFd;
using BusPtr = std::unique_ptr<sd_bus, CDeleter<sd_bus_flush_close_unref>>;
using BusMessagePtr = std::unique_ptr<sd_bus_message, CDeleter<sd_bus_message_unref>>;

// The systemd-resolved bus name, object path and manager interface that every ResolvedLinkResolver
// call is addressed to.
constexpr char kResolveService[] = "org.freedesktop.resolve1";
constexpr char kResolvePath[] = "/org/freedesktop/resolve1";
constexpr char kResolveManager[] = "org.freedesktop.resolve1.Manager";
// Tried in this order by systemLinkResolver; the first one that is executable is used.
constexpr const char* kResolvconfPaths[] = {"/usr/sbin/resolvconf", "/sbin/resolvconf"};

// Empty for index 0 or for an index with no interface, which the resolvconf paths turn into
// ENODEV; the buffer of IF_NAMESIZE holds any name the kernel returns.
std::string linkName(uint32_t ifIndex) {
    char name[IF_NAMESIZE] = "";
    if (ifIndex == 0 || if_indextoname(ifIndex, name) == nullptr) return {};
    return name;
}

// A new system-bus connection per call; BusPtr flushes, closes and unrefs it when it goes out of
// scope, and null means sd_bus_open_system failed.
BusPtr openSystemBus() {
    sd_bus* raw = nullptr;
    if (sd_bus_open_system(&raw) < 0) return nullptr;
    return BusPtr(raw);
}

// Whether systemd-resolved holds its name on the system bus.
bool resolvedRuns() {
    // Any failure (no bus, a failed NameHasOwner call, an unreadable reply) counts as not running;
    // the short-circuit keeps a null reply from being read when the call failed.
    BusPtr bus = openSystemBus();
    if (!bus) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    const int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", &error, &raw, "s", kResolveService);
    sd_bus_error_free(&error);
    BusMessagePtr reply(raw);
    int has = 0;
    return r >= 0 && sd_bus_message_read(reply.get(), "b", &has) >= 0 && has != 0;
}

// Keeps no state: apply and revert each open their own bus connection, so nothing lives between
// calls.
class ResolvedLinkResolver final : public LinkResolver {
public:
    const char* name() const override { return "systemd-resolved"; }

    // The domain is checked before any bus traffic, so an invalid domain changes nothing;
    // ECONNREFUSED stands for any failure to open the bus.
    int apply(uint32_t ifIndex, const LinkDns& dns) override {
        if (!dns.domain.empty() && !isValidSearchDomain(dns.domain)) return EINVAL;
        BusPtr bus = openSystemBus();
        if (!bus) return ECONNREFUSED;
        // Signature i a(iay): the link index, then one (AF_INET, 4 bytes) record per server, the
        // bytes copied in network order as stored; the first negative e skips every later append,
        // and no servers gives an empty array.
        int r = call(bus.get(), "SetLinkDNS", [&](sd_bus_message* m) {
            int e = sd_bus_message_append(m, "i", static_cast<int32_t>(ifIndex));
            if (e >= 0) e = sd_bus_message_open_container(m, 'a', "(iay)");
            for (uint32_t server : dns.servers) {
                if (e >= 0) e = sd_bus_message_open_container(m, 'r', "iay");
                if (e >= 0) e = sd_bus_message_append(m, "i", static_cast<int32_t>(AF_INET));
                if (e >= 0) e = sd_bus_message_append_array(m, 'y', &server, sizeof server);
                if (e >= 0) e = sd_bus_message_close_container(m);
            }
            if (e >= 0) e = sd_bus_message_close_container(m);
            return e;
        });
        // SetLinkDomains is only sent once SetLinkDNS succeeded; if it then fails, the new servers
        // stay set with the old domains.
        if (r != 0) return r;
        // Signature i a(sb): the domain with a false flag, or an empty array when there is no
        // domain, which replaces any earlier domains with none.
        return call(bus.get(), "SetLinkDomains", [&](sd_bus_message* m) {
            int e = sd_bus_message_append(m, "i", static_cast<int32_t>(ifIndex));
            if (e >= 0) e = sd_bus_message_open_container(m, 'a', "(sb)");
            if (e >= 0 && !dns.domain.empty()) e = sd_bus_message_append(m, "(sb)", dns.domain.c_str(), 0);
            if (e >= 0) e = sd_bus_message_close_container(m);
            return e;
        });
    }

    // RevertLink takes only the link index.
    int revert(uint32_t ifIndex) override {
        BusPtr bus = openSystemBus();
        if (!bus) return ECONNREFUSED;
        return call(bus.get(), "RevertLink",
                    [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", static_cast<int32_t>(ifIndex)); });
    }

private:
    // One method call of the manager; `fill` appends the arguments.
    template <class Fill>
    static int call(sd_bus* bus, const char* method, Fill fill) {
        // Negative sd-bus results become positive errno values and success becomes 0; the reply is
        // not kept and the error's text is dropped, so only the number reaches the caller.
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(bus, &raw, kResolveService, kResolvePath, kResolveManager, method);
        BusMessagePtr m(raw);
        if (r >= 0) r = fill(m.get());
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // A timeout of 0 leaves sd_bus_call at its default timeout.
        if (r >= 0) r = sd_bus_call(bus, m.get(), 0, &error, nullptr);
        sd_bus_error_free(&error);
        return r < 0 ? -r : 0;
    }
};

// Runs `program` with `args` (no shell), `input` on its standard input.
// 0 when it exits with 0, else EIO (or the errno of a failed start).
int runWithInput(const std::string& program, const std::vector<std::string>& args, const std::string& input) {
    int fds[2];
    // Both ends are close-on-exec; the dup2 onto descriptor 0 gives the child a copy without that
    // flag, so only standard input reaches the program.
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, readEnd.get(), STDIN_FILENO);
    std::vector<char*> argv;
    // argv[0] is the program path; the const_cast only satisfies posix_spawn's signature, and the
    // strings outlive the spawn.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn, not posix_spawnp: the path is used as given, with no PATH search.
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its read end at once, so a child that exits early makes the writes fail
    // with EPIPE instead of blocking with no reader.
    readEnd.reset();
    // A failed start returns posix_spawn's own error number rather than EIO.
    if (spawned != 0) return spawned;
    // SIGPIPE is ignored process-wide: a program that ends early gives EPIPE.
    for (std::size_t at = 0; at < input.size();) {
        // Partial writes advance `at`; EINTR retries, any other error or a zero write stops
        // writing, and the result then rests on the exit status alone.
        const ssize_t n = ::write(writeEnd.get(), input.data() + at, input.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    // Closing the write end gives the child end of input; a program reading to the end would never
    // exit if this came after waitpid.
    writeEnd.reset();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A nonzero exit code or death by a signal gives EIO.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EIO;
}

// Runs the program given at construction for every apply and revert; the path is never changed
// afterwards.
class ResolvconfLinkResolver final : public LinkResolver {
public:
    explicit ResolvconfLinkResolver(std::string program) : program_(std::move(program)) {}

    const char* name() const override { return "resolvconf"; }

    int apply(uint32_t ifIndex, const LinkDns& dns) override {
        const std::string link = linkName(ifIndex);
        if (!isSafeInterfaceName(link)) return link.empty() ? ENODEV : EINVAL;
        if (!dns.domain.empty() && !isValidSearchDomain(dns.domain)) return EINVAL;
        std::string text;
        for (uint32_t server : dns.servers) {
            char address[INET_ADDRSTRLEN] = "";
            // inet_ntop reads the address in network byte order, and INET_ADDRSTRLEN fits any
            // dotted quad.
            inet_ntop(AF_INET, &server, address, sizeof address);
            text += std::string("nameserver ") + address + "\n";
        }
        if (!dns.domain.empty()) text += "search " + dns.domain + "\n";
        return runWithInput(program_, {"-a", link}, text);
    }

    int revert(uint32_t ifIndex) override {
        const std::string link = linkName(ifIndex);
        if (!isSafeInterfaceName(link)) return link.empty() ? ENODEV : EINVAL;
        // Removal passes "-d", the link and "-f" with empty input.
        return runWithInput(program_, {"-d", link, "-f"}, "");
    }

private:
    const std::string program_;
};

class NoLinkResolver final : public LinkResolver {
public:
    const char* name() const override { return nullptr; }
    int apply(uint32_t, const LinkDns&) override { return ENOTSUP; }
    int revert(uint32_t) override { return ENOTSUP; }
};

}  // namespace

bool isValidSearchDomain(const std::string& domain) {
    // regex_match must cover the whole string, so spaces and newlines fail; the first character
    // cannot be "-" or ".", labels may not be empty, and one trailing dot is allowed, so
    // "corp.example." passes and "-a" fails.
    static const std::regex kDomain(R"([A-Za-z0-9_]([A-Za-z0-9_-]*)(\.[A-Za-z0-9_-]+)*\.?)");
    return !domain.empty() && domain.size() <= 253 && std::regex_match(domain, kDomain);
}

bool isSafeInterfaceName(const std::string& name) {
    // One leading character plus up to 14 more gives the limit of 15, so the 16-character
    // "sixteen-chars-xx" fails.
    static const std::regex kName(R"([A-Za-z0-9_][A-Za-z0-9_.-]{0,14})");
    return std::regex_match(name, kName);
}

std::unique_ptr<LinkResolver> makeResolvedLinkResolver() { return std::make_unique<ResolvedLinkResolver>(); }

std::unique_ptr<LinkResolver> makeResolvconfLinkResolver(std::string program) {
    return std::make_unique<ResolvconfLinkResolver>(std::move(program));
}

std::unique_ptr<LinkResolver> makeNoLinkResolver() { return std::make_unique<NoLinkResolver>(); }

LinkResolver& systemLinkResolver() {
    // The static is set up once, on the first call, under the language's thread-safe
    // initialization; a resolved that starts later is not picked up.
    static const std::unique_ptr<LinkResolver> resolver = [] {
        if (resolvedRuns()) return makeResolvedLinkResolver();
        for (const char* path : kResolvconfPaths) {
            if (access(path, X_OK) == 0) return makeResolvconfLinkResolver(path);
        }
        return makeNoLinkResolver();
    }();
    return *resolver;
}

}  // namespace vantrel::platform
