#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/openssl_ptr.h"
#include "crypto/secret_bytes.h"
#include "libvpn/cipher_blowfish.h"
#include "libvpn/communication_object.h"
#include "libvpn/control_frames.h"
#include "libvpn/route_list.h"
#include "utils/clock.h"
#include "utils/log_ration.h"
#include "utils/mutex.h"
#include "utils/thread.h"

namespace vantrel::platform {
class IpHelper;
}

namespace vantrel::vpn {

using crypto::SecretBytes;

// What a tunnel client runs on. The defaults are the system's; tests shorten
// the intervals.
struct ClientSettings {
    // Time of the long intervals: keepalive (60 s), receive time-out (120 s),
    // driver status checks (60 s) and key changes (half the key period).
    // Null: steady time. Must outlive the client.
    const utils::Clock* clock = nullptr;
    // One wait slice (500 ms): waits count in it.
    std::chrono::milliseconds waitSlice{500};
    // The longest idle wait of an established tunnel between two looks at
    // its timers; 0: until the first of them falls due (data from the
    // server, a stop or the adapter's removal end the wait at once). Tests
    // that move a FakeClock set it.
    std::chrono::milliseconds idleCheck{0};
    // Longest wait between two looks at the user's answer to the certificate
    // question (an answer or a disconnect ends it at once); the question
    // ends after 7200 looks (30 minutes).
    std::chrono::microseconds certificatePoll{250000};
    // Where the VPN gateway's ARP entry is removed when a tunnel ends. Null:
    // the system's. Must outlive the client.
    platform::IpHelper* ipHelper = nullptr;
};

// The service's end of one VPN tunnel. Each connect() starts a connection
// thread that builds the tunnel (name, host route, TCP, TLS, certificate,
// version, login, IP configuration with the first key, registration in the
// packet core, UDP registration, adapter address, routes), reports status VPNERR_CONNECTED (10)
// and runs the receive loop until the tunnel ends. Every result reaches the
// service through the status entry of the callback table (libVpnCallbacks()),
// called on the connection thread with the engine context given to connect;
// the tunnel's lines go to the "vpnClient" entries as "VPNClient[%04d] - ...".
// The connection thread's lines count for the caller of connect()
// (utils::logCaller()), as a whole: a tunnel a user started is that user's,
// until setLogCaller() says otherwise.
//
// Lock order: the endpoint lock (lock_), then certificateMu_; neither is
// held while a callback of the table runs, except certificateMu_ around the
// certificate check. The route list's lock and the driver-call layer's locks
// are taken with neither held.
class Client : public CommunicationObjectOut {
public:
    // Outside createClient only for tests: needs the driver-call layer
    // initialised and SslHelperClient initialised.
    explicit Client(ClientSettings settings = {});
    // Disconnects and waits for the connection thread. A derived class calls
    // disconnect() in its own destructor.
    ~Client() override;

    // Starts a tunnel to `serverName` (a name or dotted quad) at `port`
    // (network byte order; the UDP data channel uses the same port). The
    // password is kept only until the login has been sent. 0;
    // VPNERR_TUNNEL_RUNNING (180) while a tunnel runs (it is left alone);
    // VPNERR_THREAD_NOT_STARTED (190) when the thread cannot start. Taken as
    // soon as the last tunnel's final status goes out (also from within that
    // status callback): the new thread waits for the old one.
    int connect(const std::string& serverName, uint16_t port, const std::string& userName, std::string_view password,
                uint16_t connectionNumber, void* engineContext);

    // The user's answer to a pending certificate question (check answered 2).
    // A denial ends the set-up with VPNERR_CERTIFICATE_DENIED (199).
    void acceptCertificate(bool allow);

    // Whose lines the current tunnel's are from now on (nullopt: the
    // program's own), on every thread that works for it. The next connect()
    // takes its caller's again.
    void setLogCaller(std::optional<int64_t> uid);

    // Ends a running tunnel and waits without limit for the connection thread,
    // which reports its last status first. Returns at once when called on the
    // connection thread itself (from a status callback): the tunnel ends
    // within a slice and the thread is joined by the next connect or
    // disconnect.
    void disconnect();

    // Whether a connection thread owns the tunnel. False once the tunnel is
    // undone, before its last status goes out.
    bool isRunning() const { return locked(running_); }

    // Undoes the tunnel: routes, packet-core registration, ARP entry, host
    // route, TLS and socket. Safe to call again; called on the connection
    // thread.
    void close() override;

    // Observations for tests and diagnostics.
    std::vector<RtNetworkWithMask> routes() const { return routes_.entries(); }
    // Slot of the newest key (alternates 0, 1, 0, ... across key changes and tunnels).
    uint8_t cipherSlot() const { return locked(cipherSlot_); }
    // 0 none, 1 requested by the driver status check, 2 request sent.
    int keyChangeState() const { return locked(keyChangeState_); }
    // Seconds; 3600 until a server decides otherwise.
    uint16_t keyPeriod() const { return locked(keyPeriod_); }

    // Threshold of the driver's packet counters above which the key changes.
    static constexpr uint32_t kPacketCounterLimit = 0x2000000;
    // Intervals on the settings' clock.
    static constexpr uint64_t kKeepaliveMs = 60'000;
    static constexpr uint64_t kStatusCheckMs = 60'000;
    static constexpr uint64_t kReceiveTimeoutMs = 120'000;

protected:
    // The packet core's view of this connection (VVpnConnectionGetStatus):
    // primary slot and the packet counters of the primary key. A seam for
    // tests.
    virtual int driverConnectionStatus(uint8_t& primarySlot, uint32_t& firstCounter, uint32_t& secondCounter);

    void logMessageV(const char* format, va_list args) override;
    void logFailureV(int status, int detail, const char* format, va_list args) override;

private:
    static void threadMain(void* self);
    void runConnection();
    void report(int status);
    // A line exactly as given (no " - " after the client's name).
    [[gnu::format(printf, 2, 3)]] void logLine(const char* format, ...);
    uint64_t nowMs() const { return clock_.nowMs(); }
    // A copy of a field guarded by the endpoint lock.
    template <typename T>
    T locked(const T& field) const {
        cell::ReadGuard guard(lock_);
        return field;
    }

    // --- set-up (client.cpp); each returns 0 or the status that ends it ----
    int setUp();
    void addHostRoute();
    int connectServer();
    int checkCertificate();
    int askUser();
    void wakeAnswerWait();
    int negotiateVersion(std::span<uint8_t> buffer);
    int logIn(std::span<uint8_t> buffer);
    int configure(std::span<uint8_t> buffer);
    int registerConnection();
    int registerUdp(std::span<uint8_t> buffer);
    int bringUpAdapter();
    void addNetworkRoute();
    // Reads one frame into `buffer`: 0 with its type in `type`, VPNERR_ABORTED
    // (140) when the abort flag is set after it, or the read's status.
    int readAnswer(std::span<uint8_t> buffer, uint8_t& type, std::span<const uint8_t>* payload = nullptr);
    // Toggles the slot and makes a new key for it: 0, VPNERR_OLD_CIPHER_ORDER
    // (152) or VPNERR_OUT_OF_MEMORY (215).
    int newCipher();
    // The current key's record: 0, VPNERR_NO_CIPHER (211) without a key,
    // VPNERR_OUT_OF_MEMORY (215) or the cipher's error.
    int cipherRecord(SecretBytes& record, uint8_t& slot);

    // --- receive loop (client_receive.cpp) ----------------------------------
    // Runs until the tunnel ends and returns what ended it: 165 the server
    // fell silent, 140 a stop asked for here, 104 the adapter is gone, else
    // 142. `reports` says how
    // many times that end is reported: twice when the server closed the
    // connection cleanly.
    int receiveLoop(int& reports);
    int dispatch(uint8_t type, std::span<const uint8_t> payload);
    int applyRoutes(std::span<const uint8_t> payload);
    int keyChanged();
    // 0 not due, 4 sent (and, with answer, answered), or a failure status.
    int keepalive(bool withAnswer);
    int keyChange();
    int addCipher(bool primary);
    // 0, or VPNERR_CORE_STATUS (232) when the tunnel must end.
    int statusCheck();
    // Sleeps until the server sends, the tunnel is stopped, the adapter
    // goes (while `watchAdapter`; cleared once that was seen) or the first
    // of the loop's timers falls due.
    void waitIdle(bool& watchAdapter);

    const ClientSettings settings_;
    const utils::Clock& clock_;

    // Guarded by the endpoint lock (lock_). The connection thread is their
    // only writer while it runs (connect() sets them before it starts), so
    // it reads them without the lock.
    bool running_ = false;
    cell::ThreadHandle thread_;
    // The thread of the tunnel before, handed to the next connection thread,
    // which waits for it.
    cell::ThreadHandle previousThread_;
    void* engineContext_ = nullptr;
    bool registered_ = false;
    std::string serverName_;
    uint32_t serverAddress_ = 0;  // network byte order
    uint16_t port_ = 0;           // network byte order
    std::string userName_;
    SecretBytes password_;  // wiped once the login went out
    uint16_t connectionNumber_ = 0;
    // The current tunnel's caller, first that of connect(); a new one for
    // each tunnel, so that the last thread's final lines stay its own.
    std::shared_ptr<utils::SharedLogCaller> logCaller_;
    IpConfigReply config_;  // host-order values; the secret is wiped at close
    uint64_t connectionId_ = 0;
    std::unique_ptr<CipherBlowfish> cipher_;
    uint8_t cipherSlot_ = 1;  // the first key of the first tunnel takes slot 0
    uint16_t keyPeriod_ = kDefaultKeyPeriod;
    uint64_t nextKeyChangeMs_ = 0;
    uint64_t nextKeepaliveMs_ = 0;
    uint64_t receiveDeadlineMs_ = 0;
    int keyChangeState_ = 0;
    bool safeLan_ = false;
    bool hostRouteAdded_ = false;
    uint32_t hostRouteGateway_ = 0;  // network byte order
    uint32_t hostRouteAdapter_ = 0;

    // Read by the packet core while it waits for the adapter address.
    std::atomic<bool> disconnectRequested_{false};

    // Guards certificateAnswer_ and pendingCertificate_; taken after lock_.
    // The certificate check callback runs with it held.
    mutable cell::GmRwMutex certificateMu_;
    int certificateAnswer_ = 0;           // 0 deny, 1 allow, 2 ask the user
    crypto::X509Ptr pendingCertificate_;  // held while the answer is 2
    // Wakes the wait for the certificate answer: an answer or a disconnect
    // came. A leaf lock.
    std::mutex answerMu_;
    std::condition_variable answerCv_;
    bool answerCame_ = false;  // guarded by answerMu_

    RouteList routes_;
};

// Creates the service's tunnel client once the driver-call layer is
// initialised, and initialises the process's SslHelperClient with
// `certificateFolder`. Null with `error` VPNERR_API_NOT_INITIALISED (254) when the layer is not
// initialised; `error` 0 otherwise. Destroy the client before closeApi().
std::unique_ptr<Client> createClient(int& error, const std::string& certificateFolder, ClientSettings settings = {});

}  // namespace vantrel::vpn
