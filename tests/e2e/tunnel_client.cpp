// vantrel-tunnel-client: one tunnel to a VPN server, until SIGINT, SIGHUP or
// SIGTERM or until the tunnel ends. Prints the statuses, the adapter's
// address and the routes on the adapter as they change; used by scripts/run
// and bench/tunnel.
//
//   vantrel-tunnel-client --server HOST[:PORT] --user NAME --password-file PATH
//                         [--fingerprint FP] [--verbose]
//
// The password is read from the file (its first line), never from the
// command line or the environment. Only one program holds the adapter: the
// ownership lock is kept in /run/vantrel, or under $VANTREL_ROOT when set. The server's certificate is accepted
// when its fingerprint equals --fingerprint; without it the user is asked
// on the terminal, and without a terminal the server is refused.

#include <arpa/inet.h>
#include <getopt.h>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secret_bytes.h"
#include "libvpn/callbacks.h"
#include "libvpn/client.h"
#include "libvpn/ssl_helper.h"
#include "libvpn/status_codes.h"
#include "libvpn/vvpn_calls.h"
#include "platform/instance_lock.h"
#include "platform/ip_helper.h"
#include "platform/route_events.h"
#include "utils/inet_address.h"
#include "utils/sockets.h"
#include "utils/standard_output.h"
#include "utils/unique_fd.h"
#include "vpn_server/password_file.h"
#include "vpncore/pxfcommon.h"

namespace {

using namespace vantrel;

// Printed to standard output for --help and to standard error for any usage error.
constexpr char kUsage[] =
    "usage: vantrel-tunnel-client --server HOST[:PORT] --user NAME --password-file PATH\n"
    "                             [--fingerprint FP] [--verbose]\n"
    "  --server HOST[:PORT]   the VPN server (port 4090 unless given)\n"
    "  --user NAME            the account's user name\n"
    "  --password-file PATH   the account's password: the file's first line\n"
    "  --fingerprint FP       accept only the server certificate with this MD5\n"
    "                         fingerprint (without it: ask on the terminal)\n"
    "  --verbose              the tunnel's log lines on standard error\n";

constexpr uint16_t kDefaultPort = 4090;
// The connection number handed to connect; the program makes a single tunnel.
constexpr uint16_t kConnectionNumber = 1;

// Reports the problem on standard error and exits with status 2, the same status as usage errors.
[[noreturn]] void fail(const std::string& what) {
    std::cerr << "vantrel-tunnel-client: " << what << "\n";
    std::exit(2);
}

struct Options {
    std::string host;
    uint16_t port = kDefaultPort;  // host order
    std::string user;
    crypto::SecretBytes password;
    std::string fingerprint;
    bool verbose = false;
};

// The password in the file's first line. A folder or an empty file is
// refused; a file that others may read is warned about.
crypto::SecretBytes readPassword(const std::string& path) {
    // stat runs first, so a directory or a special file gets its own message before any read is
    // tried.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) fail("cannot read the password file " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode)) fail("the password file " + path + " is a directory");
    if (!S_ISREG(st.st_mode)) fail("the password file " + path + " is not a regular file");
    crypto::SecretBytes password;
    if (!vpn_server::readPasswordFile(path, password)) fail("cannot read the password file " + path);
    // An empty result is refused instead of being sent as an empty password.
    if (password.empty()) fail("the password file " + path + " is empty (the password is its first line)");
    // Only the group or other read bits trigger the warning; the file is still used.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        std::cerr << "vantrel-tunnel-client: warning: others can read the password file " << path
                  << " (chmod 600 it)\n";
    }
    return password;
}

// An MD5 fingerprint as the tunnel shows it: 16 hex pairs joined by ":".
bool isFingerprint(std::string_view text) {
    // 16 pairs of two hex digits and 15 colons: 16*2 + 15 = 47 characters.
    if (text.size() != 47) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Positions 2, 5, 8 and so on must be colons and every other position a hex digit; case is
        // not checked because onCertificate compares without case.
        const bool colon = i % 3 == 2;
        if (colon ? text[i] != ':' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
    }
    return true;
}

// Long options only, since the short-option string is empty. The password file is read as soon as
// its option is seen, so a bad file fails before later options are checked. Missing --server,
// --user or --password-file prints the usage and exits with 2. The root check comes last.
Options parse(int argc, char** argv) {
    Options o;
    // The codes start at 256, so they cannot collide with a one-character value from getopt_long.
    enum { kServer = 256, kUser, kPasswordFile, kFingerprint, kVerbose, kHelp };
    const option longOptions[] = {
        {"server", required_argument, nullptr, kServer},
        {"user", required_argument, nullptr, kUser},
        {"password-file", required_argument, nullptr, kPasswordFile},
        {"fingerprint", required_argument, nullptr, kFingerprint},
        {"verbose", no_argument, nullptr, kVerbose},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    bool havePassword = false;
    for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
        // optarg is null for --verbose and --help, and an empty view is used in its place.
        const std::string_view arg = optarg ? optarg : "";
        switch (c) {
            case kServer: {
                // A bracketed address or more than one colon means IPv6; a single colon separates
                // an IPv4 host or name from its port.
                if (arg.starts_with('[') || std::count(arg.begin(), arg.end(), ':') > 1)
                    fail("IPv6 servers are not supported: " + std::string(arg));
                // With no colon, rfind gives npos and substr keeps the whole argument as the host
                // with the default port; "gate:443" gives host "gate" and port 443.
                const auto colon = arg.rfind(':');
                o.host = std::string(arg.substr(0, colon));
                if (colon != std::string_view::npos) {
                    const std::string_view text = arg.substr(colon + 1);
                    unsigned value = 0;
                    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
                    // The whole text must be digits within 1-65535, so "0", "70000", "4090x" and
                    // an empty port after the colon are all refused.
                    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
                        fail("bad port: " + std::string(text));
                    o.port = static_cast<uint16_t>(value);
                }
                break;
            }
            case kUser: o.user = std::string(arg); break;
            case kPasswordFile:
                o.password = readPassword(std::string(arg));
                havePassword = true;
                break;
            case kFingerprint:
                if (!isFingerprint(arg))
                    fail("malformed fingerprint " + std::string(arg) +
                         ": expected 16 hex pairs joined by ':' (AB:CD:...)");
                o.fingerprint = std::string(arg);
                break;
            case kVerbose: o.verbose = true; break;
            case kHelp:
                std::fputs(kUsage, stdout);
                // Exits with 0 only when standardOutputWritten reports success, and with 1
                // otherwise.
                std::exit(vantrel::utils::standardOutputWritten("vantrel-tunnel-client") ? 0 : 1);
            // Unknown options and missing option arguments end with the usage and status 2.
            default: std::cerr << kUsage; std::exit(2);
        }
    }
    // Positional arguments are refused.
    if (optind != argc) fail("unexpected argument: " + std::string(argv[optind]));
    if (o.host.empty() || o.user.empty() || !havePassword) {
        std::cerr << kUsage;
        std::exit(2);
    }
    // Checked after all options, so --help and usage errors work without root.
    if (geteuid() != 0) fail("needs root (the VPN adapter, its address and routes)");
    return o;
}

// ---- what the tunnel tells the program, handed to the main loop ------------------

class Events {
public:
    // Hands statuses and certificate questions from the callbacks to the main loop. Each push
    // stores its item under mu_ and then adds to an eventfd, so poll on fd() wakes up. The eventfd
    // is non-blocking, so drain returns at once when nothing was written.
    Events() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    int fd() const { return wake_.get(); }

    void status(int code) {
        // The lambda runs inside push while the lock is held, so capturing by reference is enough.
        push([&] { statuses_.push_back(code); });
    }
    void question(std::string fingerprint) {
        // A new question replaces one that was not yet taken.
        push([&] { question_ = std::move(fingerprint); });
    }

    std::deque<int> takeStatuses() {
        // The counter is reset before the queue is read. A status pushed in between is still taken
        // here and only causes one extra wake-up. Draining after the read could swallow the
        // wake-up of a status pushed after it.
        drain();
        std::lock_guard lock(mu_);
        return std::exchange(statuses_, {});
    }
    // Does not drain; takeStatuses, called earlier in the same loop turn, does.
    std::optional<std::string> takeQuestion() {
        std::lock_guard lock(mu_);
        return std::exchange(question_, std::nullopt);
    }

    std::string expectedFingerprint;
    bool verbose = false;

private:
    template <typename Fn>
    void push(Fn fn) {
        {
            std::lock_guard lock(mu_);
            fn();
        }
        // Written after the lock is released. The result is ignored, because any nonzero counter
        // already makes the descriptor readable.
        const uint64_t one = 1;
        (void)!write(wake_.get(), &one, sizeof one);
    }
    void drain() {
        // One read returns the whole counter and resets it to zero; with nothing written it fails
        // at once, and that failure is ignored.
        uint64_t value = 0;
        (void)!read(wake_.get(), &value, sizeof value);
    }

    utils::UniqueFd wake_;
    std::mutex mu_;  // guards statuses_ and question_
    std::deque<int> statuses_;
    std::optional<std::string> question_;
};

// Set in main before any callback is registered; the plain-function callbacks below reach the
// program's state only through it.
Events* gEvents = nullptr;

// Formats into a fixed 1024-byte buffer, so longer messages are cut. Trailing newlines are
// stripped so each message ends with exactly one.
void printLine(const char* prefix, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line(text);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    std::fprintf(stderr, "%s%s\n", prefix, line.c_str());
}

// Log lines appear only with --verbose; onError lines always appear.
void onLog(void*, const char* format, va_list args) {
    if (gEvents->verbose) printLine("", format, args);
}

void onError(void*, int, int, const char* format, va_list args) { printLine("error: ", format, args); }

class CoreLog : public pxfcommon::LogCallback {
public:
    void write(int kind, int, int, const char* format, va_list args) override {
        // Core error lines are always printed; other kinds only with --verbose.
        if (kind == pxfcommon::kLogError || gEvents->verbose) printLine("core: ", format, args);
    }
};

// The status is only queued here; the main loop prints it and acts on it.
void onStatus(void*, void*, int status) { gEvents->status(status); }

// Printed at once from the callback, not through the main loop.
void onSafeLan(void*, void*, bool safeLan) { std::printf("safe LAN %s\n", safeLan ? "on" : "off"); }

// Returns 1 to accept and 0 to refuse; a fingerprint that cannot be computed is refused. Returns 2
// after queuing the question, and the main loop answers later through acceptCertificate.
int onCertificate(void*, void*, X509* certificate) {
    std::string fingerprint;
    if (vpn::getCertificateFingerprint(certificate, fingerprint) != 0) return 0;
    const std::string& expected = gEvents->expectedFingerprint;
    if (!expected.empty()) {
        // Compares without case, so a lower-case --fingerprint still matches.
        if (strcasecmp(expected.c_str(), fingerprint.c_str()) == 0) return 1;
        std::printf("server certificate %s is not the one expected, refused\n", fingerprint.c_str());
        return 0;
    }
    // With no terminal on standard input nobody could answer, so the server is refused at once.
    if (isatty(STDIN_FILENO) == 0) {
        std::printf("server certificate %s: no --fingerprint and no terminal to ask, refused\n", fingerprint.c_str());
        return 0;
    }
    gEvents->question(fingerprint);
    return 2;
}

void onLocalInfo(uint8_t* major, uint8_t* minor, uint8_t* revision, uint16_t* build) {
    *major = 6;
    *minor = 6;
    *revision = 0;
    *build = 5729;
}

// ---- the adapter as the system sees it -----------------------------------------------

std::string dotted(uint32_t networkOrder) {
    char text[INET_ADDRSTRLEN] = "";
    // Takes the address in network order, as the route and address tables hold it.
    in_addr a{networkOrder};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

std::string routeText(const platform::SystemRoute& r) {
    std::string text = dotted(r.destination) + "/" + std::to_string(platform::prefixLength(r.mask));
    if (r.nextHop != 0) text += " via " + dotted(r.nextHop);
    char name[IF_NAMESIZE] = "";
    if (if_indextoname(r.ifIndex, name) != nullptr) text += std::string(" dev ") + name;
    return text;
}

// The routes through the adapter and the host route to the server.
std::vector<std::string> tunnelRoutes(uint32_t adapter, uint32_t server) {
    std::vector<platform::SystemRoute> routes;
    std::vector<std::string> texts;
    // A failed read gives an empty list, which printRouteChanges then reports as every shown route
    // gone.
    if (platform::readSystemRoutes(routes) != 0) return texts;
    for (const platform::SystemRoute& r : routes) {
        // The host route to the server does not leave through the adapter, so it is matched by its
        // destination and a /32 mask instead.
        if (r.ifIndex == adapter || (r.destination == server && r.mask == 0xFFFFFFFF)) texts.push_back(routeText(r));
    }
    // Sorted so that printRouteChanges can binary_search both lists.
    std::sort(texts.begin(), texts.end());
    return texts;
}

void printAdapter(uint32_t adapter) {
    // The name stays "?" when if_indextoname fails.
    char name[IF_NAMESIZE] = "?";
    if_indextoname(adapter, name);
    std::vector<platform::AdapterAddress> addresses;
    platform::readAdapterAddresses(addresses);
    for (const platform::AdapterAddress& a : addresses) {
        if (a.ifIndex == adapter) {
            std::printf("adapter %s: %s/%d\n", name, dotted(a.address).c_str(), platform::prefixLength(a.mask));
        }
    }
}

// The server's IPv4 address as the tunnel resolved it (network order), 0 when unknown.
uint32_t resolve(const std::string& host) {
    try {
        // getAddress is converted with htonl to network order so it compares directly with route
        // destinations; a name that cannot be resolved gives 0.
        return htonl(utils::Inet4Address::resolve(host).getAddress());
    } catch (const utils::CantResolveException&) {
        return 0;
    }
}

// Prints the routes that came and went since `shown`.
void printRouteChanges(const std::vector<std::string>& now, std::vector<std::string>& shown) {
    // Both lists must be sorted. A route found only in now prints "+", one found only in shown
    // prints "-", and shown then becomes now, so each change is printed once.
    for (const std::string& r : now) {
        if (!std::binary_search(shown.begin(), shown.end(), r)) std::printf("route + %s\n", r.c_str());
    }
    for (const std::string& r : shown) {
        if (!std::binary_search(now.begin(), now.end(), r)) std::printf("route - %s\n", r.c_str());
    }
    shown = now;
}

}  // namespace

// Sets up in a fixed order: options, stop signals blocked before any thread exists, the callback
// table, the adapter API, then connect. The loop waits on the signal fd, the event fd, route
// changes and, only while a certificate question is open, standard input. A stop signal or a
// status of 100 or more ends the loop, after which the tunnel is disconnected and the API closed.
int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    utils::socketsStartup();
    // Line-buffered, so each line reaches a pipe as soon as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);                    // a closed terminal ends it cleanly too
    // Blocked, the signals arrive only through signalfd. Threads created later inherit the mask,
    // so none of them is interrupted by these signals.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // before any thread: all inherit it
    // The loop only checks this descriptor for readiness and never reads it, because any event on
    // it ends the loop.
    utils::UniqueFd signals(signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));

    Events events;
    // Filled in before the callbacks are registered, because onCertificate and onLog read these
    // fields.
    events.expectedFingerprint = options.fingerprint;
    events.verbose = options.verbose;
    gEvents = &events;
    vpn::LibVpnCallbacks& table = vpn::libVpnCallbacks();
    // Every log source gets the same two handlers.
    for (int s = 0; s < vpn::LibVpnCallbacks::kSourceCount; ++s) {
        table.setLog(static_cast<vpn::LibVpnCallbacks::Source>(s), &onLog, nullptr);
        table.setError(static_cast<vpn::LibVpnCallbacks::Source>(s), &onError, nullptr);
    }
    table.setStatus(&onStatus, nullptr);
    table.setSafeLan(&onSafeLan, nullptr);
    table.setCertificateCheck(&onCertificate, nullptr);
    table.setLocalInfo(&onLocalInfo);
    pxfcommon::setLogCallback(std::make_shared<CoreLog>());

    // The adapter's ownership lock lives in the run folder, the service's
    // own: a test root moves it as it moves the service's.
    const char* root = std::getenv("VANTREL_ROOT");
    // Only a non-empty VANTREL_ROOT moves the lock folder; unset or empty keeps the default.
    if (root && *root) vpn::setAdapterLockFolder(std::string(root) + platform::kDefaultRunFolder);
    int driverStatus = 0;
    // On failure the driver status chooses a hint, one for no adapter found and one for an adapter
    // held by another program; any other status is printed without a hint.
    if (vpn::initApi(&driverStatus) != 0) {
        std::array<char, vpn::kStatusTextSize> text{};
        vpn::VVpnStatusString(text, driverStatus);
        const char* hint = "";
        if (driverStatus == vpn::VVPN_STATUS_DETECT_NETWORK) hint = "; create it with scripts/adapter create";
        if (driverStatus == vpn::VVPN_STATUS_API_ALREADY_OPENED) {
            hint = "; another program (tvxsvc or a tunnel client) holds it, and it was left as it is";
        }
        std::fprintf(stderr, "vantrel-tunnel-client: the VPN adapter cannot be used: %s (%d)%s\n", text.data(),
                     driverStatus, hint);
        return 1;
    }
    int error = 0;
    std::unique_ptr<vpn::Client> client = vpn::createClient(error, "");
    if (!client) fail("no tunnel client (" + std::to_string(error) + ")");

    // A view of the secret bytes, not a copy, so it must not be used after the password is wiped
    // below.
    const std::string_view password(reinterpret_cast<const char*>(options.password.data()), options.password.size());
    const int started =
        client->connect(options.host, htons(options.port), options.user, password, kConnectionNumber, nullptr);
    // Swapping with an empty SecretBytes drops the program's own copy of the password as soon as
    // connect returns.
    crypto::SecretBytes().swap(options.password);  // the client keeps its own copy until the login
    if (started != 0) fail("connect: " + std::to_string(started));

    int exitCode = 0;
    bool connected = false, ended = false, asking = false;
    uint32_t adapter = 0, server = 0;
    std::vector<std::string> shownRoutes;
    // The server pushes routes any time: they are looked at again whenever
    // the kernel announces a route change.
    platform::RouteEvents routeChanges(platform::RouteEvents::kRoutes);
    // Route events are required, since without them the pushed routes could not be shown as they
    // arrive.
    if (!routeChanges.valid()) fail("no route change events: " + std::string(std::strerror(errno)));
    while (!ended) {
        pollfd fds[4] = {{signals.get(), POLLIN, 0},
                         {events.fd(), POLLIN, 0},
                         {routeChanges.fd(), POLLIN, 0},
                         {STDIN_FILENO, POLLIN, 0}};
        // Standard input is polled only while a question is open, so input typed at other times
        // stays unread.
        poll(fds, asking ? 4 : 3, -1);
        // A stop signal, or an error condition on the signal fd, ends the loop before this turn's
        // statuses are handled; they are printed after disconnect.
        if (fds[0].revents != 0) break;
        // Drained on every turn, whatever woke poll; the routes are read again below.
        routeChanges.drain();
        for (int status : events.takeStatuses()) {
            std::string text;
            vpn::getStatusText(status, text);
            std::printf("status %d: %s\n", status, text.c_str());
            if (status == vpn::VPNERR_CONNECTED) {
                connected = true;
                // The adapter index and the server address are fixed at connect time and filter
                // the routes shown below.
                vpn::VVpnGetVpnAdapterIndex(adapter);
                server = resolve(options.host);
                printAdapter(adapter);
            } else if (status >= 100) {
                ended = true;
                exitCode = 1;
            }
        }
        // A newly queued question is asked before any answer is read. The prompt has no newline,
        // so the answer is typed on the same line.
        if (std::optional<std::string> fingerprint = events.takeQuestion()) {
            std::printf("server certificate %s\naccept it? [y/N] ", fingerprint->c_str());
            std::fflush(stdout);
            asking = true;
        } else if (asking && fds[3].revents != 0) {
            std::string answer;
            // Reads one line. Only "y", "Y" or "yes" accept; anything else refuses, including end
            // of input.
            std::getline(std::cin, answer);
            asking = false;
            client->acceptCertificate(answer == "y" || answer == "Y" || answer == "yes");
        }
        // Runs on every wake-up once connected, so a route change from any cause is shown.
        if (connected && !ended) printRouteChanges(tunnelRoutes(adapter, server), shownRoutes);
    }
    client->disconnect();
    // Statuses still queued after disconnect returns are printed, so none is lost on the way out.
    for (int status : events.takeStatuses()) {
        std::string text;
        vpn::getStatusText(status, text);
        std::printf("status %d: %s\n", status, text.c_str());
    }
    // The client is destroyed before the API is closed.
    client.reset();
    vpn::closeApi();
    std::printf("disconnected\n");
    // 0 after a stop signal, 1 when a status of 100 or more ended the tunnel.
    return exitCode;
}
