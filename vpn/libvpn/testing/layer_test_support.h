#pragma once

// Test helpers for the driver-call layer and its users: the layer over the
// in-memory adapter and IP helper, recorders of the log lines, and a UDP
// socket on 127.0.0.1 standing in for the VPN server. For tests only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libvpn/callbacks.h"
#include "libvpn/vvpn_calls.h"
#include "platform/testing/fake_ip_helper.h"
#include "platform/testing/fake_tap_device.h"
#include "utils/testing/fake_clock.h"
#include "utils/unique_fd.h"
#include "vpncore/pxfcommon.h"

namespace vantrel::vpn::testing {

inline uint32_t ip(const char* text) { return inet_addr(text); }

// Log lines, thread-safe.
class Lines {
public:
    void add(std::string line) {
        std::lock_guard lock(mu_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> all() const {
        std::lock_guard lock(mu_);
        return lines_;
    }
    int count(const std::string& text) const {
        std::lock_guard lock(mu_);
        int n = 0;
        for (const std::string& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }
    bool contains(const std::string& text) const { return count(text) > 0; }
    void clear() {
        std::lock_guard lock(mu_);
        lines_.clear();
    }

private:
    mutable std::mutex mu_;  // guards lines_
    std::vector<std::string> lines_;
};

inline std::string formatLine(const char* format, va_list args) {
    char line[1024];
    std::vsnprintf(line, sizeof line, format, args);
    return line;
}

// Every packet-core log line.
class CoreLog : public pxfcommon::LogCallback {
public:
    void write(int, int, int, const char* format, va_list args) override { lines.add(formatLine(format, args)); }
    Lines lines;
};

// An error entry as the callback table delivered it.
struct ErrorLine {
    int status = 0;
    int detail = 0;
    std::string text;
};

// The "vpnMain" entries of the callback table, of the driver layer and of
// the route list.
class MainLog {
public:
    MainLog() {
        for (auto source : {LibVpnCallbacks::kVpnMainDriver, LibVpnCallbacks::kVpnMainRoutes}) {
            libVpnCallbacks().setLog(source, &MainLog::onLog, &linesOf(source));
            libVpnCallbacks().setError(source, &MainLog::onError, this);
        }
    }
    ~MainLog() {
        for (auto source : {LibVpnCallbacks::kVpnMainDriver, LibVpnCallbacks::kVpnMainRoutes}) {
            libVpnCallbacks().setLog(source, nullptr, nullptr);
            libVpnCallbacks().setError(source, nullptr, nullptr);
        }
    }
    MainLog(const MainLog&) = delete;
    MainLog& operator=(const MainLog&) = delete;

    Lines driver;
    Lines routes;

    std::vector<ErrorLine> errors() const {
        std::lock_guard lock(mu_);
        return errors_;
    }
    void clearErrors() {
        std::lock_guard lock(mu_);
        errors_.clear();
    }

private:
    Lines& linesOf(LibVpnCallbacks::Source source) {
        return source == LibVpnCallbacks::kVpnMainDriver ? driver : routes;
    }
    static void onLog(void* context, const char* format, va_list args) {
        static_cast<Lines*>(context)->add(formatLine(format, args));
    }
    static void onError(void* context, int status, int detail, const char* format, va_list args) {
        auto* self = static_cast<MainLog*>(context);
        std::lock_guard lock(self->mu_);
        self->errors_.push_back({status, detail, formatLine(format, args)});
    }

    mutable std::mutex mu_;  // guards errors_
    std::vector<ErrorLine> errors_;
};

// The driver-call layer over an in-memory adapter (index 7) and IP helper.
// `tapSetup` runs on each adapter before the packet core opens it. Closes
// the layer and restores the system's environment at the end.
class LayerTest : public ::testing::Test {
protected:
    static constexpr uint32_t kAdapterIndex = 7;

    void SetUp() override {
        pxfcommon::setLogCallback(coreLog);
        DriverCallEnvironment environment;
        environment.ipHelper = &ipHelper;
        environment.coreOptions = [this] {
            auto device = std::make_unique<platform::testing::FakeTapDevice>();
            if (tapSetup) tapSetup(*device);
            tap = device.get();
            ++coresMade;
            vpncore::CoreOptions options;
            options.device = std::move(device);
            options.clock = &clock;
            options.timerLongestWait = std::chrono::hours(1);
            return options;
        };
        setDriverCallEnvironmentForTest(std::move(environment));
    }

    void TearDown() override {
        closeApi();
        VVpnClose();
        tap = nullptr;
        setDriverCallEnvironmentForTest({});
        pxfcommon::setLogCallback(nullptr);
    }

    void init() {
        int driverStatus = -1;
        ASSERT_EQ(initApi(&driverStatus), 0);
        ASSERT_EQ(driverStatus, 0);
    }

    platform::testing::FakeIpHelper ipHelper;
    utils::testing::FakeClock clock{1'000'000};
    std::function<void(platform::testing::FakeTapDevice&)> tapSetup;
    platform::testing::FakeTapDevice* tap = nullptr;  // the open core's adapter
    int coresMade = 0;
    std::shared_ptr<CoreLog> coreLog = std::make_shared<CoreLog>();
    MainLog mainLog;
};

// A UDP socket on 127.0.0.1 standing in for the VPN server.
class Server {
public:
    Server() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "server socket";
        }
        port_ = a.sin_port;
    }
    uint32_t address() const { return htonl(INADDR_LOOPBACK); }
    uint16_t port() const { return port_; }  // network order

    // The next datagram, or none after `timeoutMs`.
    std::optional<std::vector<uint8_t>> receive(int timeoutMs) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
        std::vector<uint8_t> buf(2048);
        const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

private:
    utils::UniqueFd fd_;
    uint16_t port_ = 0;
};

inline std::array<uint8_t, 128> makeSecret(uint8_t seed) {
    std::array<uint8_t, 128> s;
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(seed + i * 3);
    return s;
}

// A data-channel key record: key length 16, salt length 8, key, salt.
inline std::array<uint8_t, 26> makeRecord(uint8_t seed) {
    std::array<uint8_t, 26> r{};
    r[0] = 16;
    r[1] = 8;
    for (std::size_t i = 2; i < r.size(); ++i) r[i] = static_cast<uint8_t>(seed + i);
    return r;
}

// A connection record for `server` with VPN address 10.8.0.2/24.
inline VVpnConnectionRecord connectionRecord(const Server& server, std::span<const uint8_t> secret) {
    VVpnConnectionRecord r;
    r.ipConfig.address = ip("10.8.0.2");
    r.ipConfig.mask = ip("255.255.255.0");
    r.ipConfig.dns1 = ip("10.8.0.1");
    r.ipConfig.domain = "corp.example";
    r.localAddress = htonl(INADDR_LOOPBACK);
    r.serverAddress = server.address();
    r.port = server.port();
    r.secret = secret;
    r.connectionNumber = 7;
    r.protocolVersion = 2;
    return r;
}

}  // namespace vantrel::vpn::testing
