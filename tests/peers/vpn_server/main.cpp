// vantrel-test-vpn-server: the test VPN server as a program, for the
// end-to-end tests and scripts/run. Runs until SIGINT, SIGTERM or SIGHUP.

#include <arpa/inet.h>
#include <getopt.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libvpn/ssl_helper.h"
#include "utils/inet_address.h"
#include "utils/sockets.h"
#include "utils/standard_output.h"
#include "vpn_server/password_file.h"
#include "vpn_server/tunnel_data_channel.h"
#include "vpn_server/vpn_test_server.h"

namespace {

using namespace vantrel;
using vantrel::vpn_server::DataChannelOptions;
using vantrel::vpn_server::RegistrationAnswer;
using vantrel::vpn_server::ServerOptions;

constexpr char kUsage[] =
    "usage: vantrel-test-vpn-server [options]\n"
    "  --listen ADDR[:PORT]     where to listen (127.0.0.1:4090)\n"
    "  --user NAME              the account's user name\n"
    "  --password-file PATH     the account's password: the file's first line\n"
    "  --client-address A/M     address and mask handed out (10.99.0.2/24)\n"
    "  --dns ADDR               a DNS server handed out (twice for two)\n"
    "  --domain NAME            DNS domain handed out\n"
    "  --key-period SECONDS     key-change period decided by the server\n"
    "  --route NET/MASK         a route pushed after the registration (repeatable)\n"
    "  --safe-lan               set the safe-LAN flag in the pushed routes\n"
    "  --version N              protocol version answered (3)\n"
    "  --version-padding N      extra bytes in the version answer\n"
    "  --login-error-code N     code of the ERR answer to a wrong password (1)\n"
    "  --ip-config-delta N      bytes added to (negative: cut from) R_IPCONFIG\n"
    "  --ip-config-error N      answer Q_IPCONFIG with ERR and this code\n"
    "  --registration ok|none|err:N   answer to the UDP registration\n"
    "  --unanswered TYPE        message type never answered (repeatable)\n"
    "  --tls1.0-only            speak TLS 1.0 only (a peer the client must refuse)\n"
    "  --cert PATH --key PATH   PEM certificate and key (default: self-signed)\n"
    "data channel (UDP on the listen port, frames to a TAP device made here):\n"
    "  --tap NAME               the server's TAP device; without it registrations\n"
    "                           are confirmed at once and no data flows\n"
    "  --tap-address A/M        its address (first host of the client network)\n"
    "  --refuse-registration N  answer each UDP registration with ERR N (226)\n"
    "  --replay-every N         send every Nth data packet twice\n"
    "  --corrupt-every N        precede every Nth data packet by a corrupted copy\n"
    "  --idle-spin MICROSECONDS how long a data thread looks for more packets\n"
    "                           before it sleeps (50; 0: sleep at once)\n";

[[noreturn]] void fail(const std::string& what) {
    std::cerr << "vantrel-test-vpn-server: " << what << "\n";
    std::exit(2);
}

long long number(std::string_view text, long long low, long long high, const char* what) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        fail(std::string("bad ") + what + ": " + std::string(text));
    }
    return value;
}

uint32_t address(std::string_view text) {
    const std::optional<uint32_t> a = vantrel::utils::parseDottedQuad(text);
    if (!a) fail("bad address: " + std::string(text));
    return *a;
}

// "A/M" with a dotted mask or a prefix length.
void addressAndMask(std::string_view text, uint32_t& addr, uint32_t& mask) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) fail("missing /mask: " + std::string(text));
    addr = address(text.substr(0, slash));
    const std::string_view m = text.substr(slash + 1);
    if (m.find('.') != std::string_view::npos) {
        mask = address(m);
    } else {
        const auto bits = number(m, 0, 32, "prefix length");
        mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    }
}

crypto::SecretBytes readPassword(const std::string& path) {
    crypto::SecretBytes password;
    if (!vpn_server::readPasswordFile(path, password)) fail("cannot read the password file " + path);
    return password;
}

struct Options {
    ServerOptions server;
    std::optional<DataChannelOptions> data;  // with --tap
};

Options parse(int argc, char** argv) {
    ServerOptions o;
    DataChannelOptions data;
    bool withData = false, tapAddressGiven = false;
    o.listenPort = 4090;
    vpn::RoutesMessage routes{vpn::kRoutesBegin | vpn::kRoutesEnd, {}};
    bool anyRoutes = false;
    int dnsCount = 0;
    enum {
        kListen = 256,
        kUser,
        kPasswordFile,
        kClientAddress,
        kDns,
        kDomain,
        kKeyPeriod,
        kRoute,
        kSafeLan,
        kVersion,
        kVersionPadding,
        kLoginErrorCode,
        kIpConfigDelta,
        kIpConfigError,
        kRegistration,
        kUnanswered,
        kTls10Only,
        kCert,
        kKey,
        kTap,
        kTapAddress,
        kRefuseRegistration,
        kReplayEvery,
        kCorruptEvery,
        kIdleSpin,
        kHelp,
    };
    const option longOptions[] = {
        {"listen", required_argument, nullptr, kListen},
        {"user", required_argument, nullptr, kUser},
        {"password-file", required_argument, nullptr, kPasswordFile},
        {"client-address", required_argument, nullptr, kClientAddress},
        {"dns", required_argument, nullptr, kDns},
        {"domain", required_argument, nullptr, kDomain},
        {"key-period", required_argument, nullptr, kKeyPeriod},
        {"route", required_argument, nullptr, kRoute},
        {"safe-lan", no_argument, nullptr, kSafeLan},
        {"version", required_argument, nullptr, kVersion},
        {"version-padding", required_argument, nullptr, kVersionPadding},
        {"login-error-code", required_argument, nullptr, kLoginErrorCode},
        {"ip-config-delta", required_argument, nullptr, kIpConfigDelta},
        {"ip-config-error", required_argument, nullptr, kIpConfigError},
        {"registration", required_argument, nullptr, kRegistration},
        {"unanswered", required_argument, nullptr, kUnanswered},
        {"tls1.0-only", no_argument, nullptr, kTls10Only},
        {"cert", required_argument, nullptr, kCert},
        {"key", required_argument, nullptr, kKey},
        {"tap", required_argument, nullptr, kTap},
        {"tap-address", required_argument, nullptr, kTapAddress},
        {"refuse-registration", required_argument, nullptr, kRefuseRegistration},
        {"replay-every", required_argument, nullptr, kReplayEvery},
        {"corrupt-every", required_argument, nullptr, kCorruptEvery},
        {"idle-spin", required_argument, nullptr, kIdleSpin},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    for (int c; (c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1;) {
        const std::string_view arg = optarg ? optarg : "";
        switch (c) {
            case kListen: {
                const auto colon = arg.find(':');
                o.listenAddress = address(arg.substr(0, colon));
                if (colon != std::string_view::npos) {
                    o.listenPort = static_cast<uint16_t>(number(arg.substr(colon + 1), 0, 65535, "port"));
                }
                break;
            }
            case kUser: o.user = std::string(arg); break;
            case kPasswordFile: o.password = readPassword(std::string(arg)); break;
            case kClientAddress: addressAndMask(arg, o.clientAddress, o.clientMask); break;
            case kDns:
                if (dnsCount >= 2) fail("at most two DNS servers");
                (dnsCount++ == 0 ? o.dns1 : o.dns2) = address(arg);
                break;
            case kDomain: o.domain = std::string(arg); break;
            case kKeyPeriod: o.keyPeriod = static_cast<uint16_t>(number(arg, 1, 65535, "key period")); break;
            case kRoute: {
                vpn::Route r;
                addressAndMask(arg, r.network, r.mask);
                if (routes.routes.size() >= vpn::kMaxRoutesPerMessage) fail("too many routes");
                routes.routes.push_back(r);
                anyRoutes = true;
                break;
            }
            case kSafeLan:
                routes.flags |= vpn::kRoutesSafeLan;
                anyRoutes = true;
                break;
            case kVersion: o.version = static_cast<uint8_t>(number(arg, 0, 255, "version")); break;
            case kVersionPadding: o.versionPadding = static_cast<std::size_t>(number(arg, 0, 60000, "padding")); break;
            case kLoginErrorCode: o.loginErrorCode = static_cast<uint8_t>(number(arg, 0, 255, "code")); break;
            case kIpConfigDelta: o.ipConfigLengthDelta = static_cast<int>(number(arg, -410, 60000, "delta")); break;
            case kIpConfigError: o.ipConfigError = static_cast<uint8_t>(number(arg, 0, 255, "code")); break;
            case kRegistration:
                if (arg == "ok") {
                    o.registration = RegistrationAnswer::kSecretReceived;
                } else if (arg == "none") {
                    o.registration = RegistrationAnswer::kNone;
                } else if (arg.starts_with("err:")) {
                    o.registration = RegistrationAnswer::kError;
                    o.registrationErrorCode = static_cast<uint8_t>(number(arg.substr(4), 0, 255, "code"));
                } else {
                    fail("bad --registration: " + std::string(arg));
                }
                break;
            case kUnanswered: o.unanswered.insert(static_cast<uint8_t>(number(arg, 0, 255, "type"))); break;
            case kTls10Only:
                o.tlsMinVersion = TLS1_VERSION;
                o.tlsMaxVersion = TLS1_VERSION;
                o.cipherList = "DEFAULT:@SECLEVEL=0";
                break;
            case kCert: o.certificateFile = std::string(arg); break;
            case kKey: o.keyFile = std::string(arg); break;
            case kTap:
                data.tapName = std::string(arg);
                withData = true;
                break;
            case kTapAddress:
                addressAndMask(arg, data.tapAddress, data.tapMask);
                tapAddressGiven = true;
                break;
            case kRefuseRegistration:
                data.refuseRegistration = static_cast<uint8_t>(number(arg, 0, 255, "code"));
                break;
            case kReplayEvery: data.replayEvery = static_cast<unsigned>(number(arg, 0, 1000000, "count")); break;
            case kCorruptEvery: data.corruptEvery = static_cast<unsigned>(number(arg, 0, 1000000, "count")); break;
            case kIdleSpin: data.idleSpin = std::chrono::microseconds(number(arg, 0, 1000000, "spin")); break;
            case kHelp:
                std::fputs(kUsage, stdout);
                std::exit(vantrel::utils::standardOutputWritten("vantrel-test-vpn-server") ? 0 : 1);
            default: std::cerr << kUsage; std::exit(2);
        }
    }
    if (optind != argc) fail("unexpected argument: " + std::string(argv[optind]));
    if (anyRoutes) o.routes = routes;
    Options result{o, std::nullopt};
    if (withData) {
        // The VPN gateway the client is told about: the first host of its network.
        if (!tapAddressGiven) {
            data.tapAddress = (o.clientAddress & o.clientMask) | 1;
            data.tapMask = o.clientMask;
        }
        result.data = data;
    } else if (tapAddressGiven || data.refuseRegistration || data.replayEvery || data.corruptEvery ||
               data.idleSpin != DataChannelOptions{}.idleSpin) {
        fail("the data channel options need --tap");
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    utils::socketsStartup();
    // Signals are taken by sigwait below; every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);  // a closed terminal ends it cleanly too
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const vpn_server::VpnTestServer::Log log = [](const std::string& line) { std::cout << line << std::endl; };
    std::unique_ptr<vpn_server::TunnelServer> withData;
    std::unique_ptr<vpn_server::VpnTestServer> controlOnly;
    vpn_server::VpnTestServer* server = nullptr;
    if (options.data) {
        withData = std::make_unique<vpn_server::TunnelServer>(options.server, *options.data, log);
        server = &withData->control();
        if (const std::string error = withData->start(); !error.empty()) fail(error);
    } else {
        controlOnly = std::make_unique<vpn_server::VpnTestServer>(options.server, nullptr, log);
        server = controlOnly.get();
        if (const std::string error = server->start(); !error.empty()) fail(error);
    }
    std::string fingerprint;
    if (vpn::getCertificateFingerprint(server->certificate(), fingerprint) == 0) {
        std::cout << "fingerprint " << fingerprint << std::endl;
    }
    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    std::cout << "stopping" << std::endl;
    if (withData) {
        withData->stop();
        const vpn_server::DataChannelStats s = withData->data().stats();
        std::cout << "data: frames to server " << s.framesToServer << ", to clients " << s.framesToClients
                  << ", dropped " << s.droppedFromClients << ", unrouted " << s.unrouted << ", replays sent "
                  << s.replaysSent << ", corrupt sent " << s.corruptSent << std::endl;
    } else {
        server->stop();
    }
    return 0;
}
