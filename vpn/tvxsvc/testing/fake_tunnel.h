#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libvpn/callbacks.h"
#include "libvpn/status_codes.h"
#include "tvxsvc/tunnel_api.h"
#include "utils/log_ration.h"

// A scripted tunnel for tests of the state machine: no driver, no threads.
// Statuses reach the state machine through the real callback table, as the
// tunnel's own would.
namespace vantrel::tvxsvc::testing {

class FakeTunnel final : public TunnelApi {
public:
    struct ConnectCall {
        std::string server;
        uint16_t port;
        std::string user;
        std::string password;
        uint16_t vpnId;
        // Whose lines the tunnel's are: the caller of connect(), as the
        // tunnel takes it (utils::logCaller()), or as set since.
        std::optional<int64_t> logCaller;
    };

    // --- script (set before use) ------------------------------------------------
    int initResult = 0;  // non-zero: initApi fails with initError
    int initError = 0;
    bool createFails = false;
    int createError = vpn::VPNERR_API_NOT_INITIALISED;
    int connectResult = 0;
    // disconnect() reports 142 for a running session, as the tunnel does.
    bool reportOnDisconnect = true;

    // --- the tunnel's side ------------------------------------------------------------

    // Calls the status entry of the table with the last connect's context.
    void report(int code) { vpn::libVpnCallbacks().status(context(), code); }
    // Runs within an answer to the certificate question, as the session's
    // own thread may go on at once (its login failing before the answer's
    // caller has returned).
    std::function<void()> onAnswer;
    int askCertificate(X509* certificate) { return vpn::libVpnCallbacks().checkCertificate(context(), certificate); }
    void safeLan(bool on) { vpn::libVpnCallbacks().safeLan(context(), on); }

    // Holds every disconnect() until release().
    void holdDisconnects() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // Waits until a disconnect() is held.
    void waitHeld() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return holding_; });
    }

    // --- observations ------------------------------------------------------------------
    std::vector<ConnectCall> connects() const {
        std::lock_guard lock(mu_);
        return connects_;
    }
    int disconnects() const {
        std::lock_guard lock(mu_);
        return disconnects_;
    }
    std::vector<bool> answers() const {
        std::lock_guard lock(mu_);
        return answers_;
    }
    // Whose lines the tunnel's were when each answer came.
    std::vector<std::optional<int64_t>> answerCallers() const {
        std::lock_guard lock(mu_);
        return answerCallers_;
    }
    bool apiOpen() const {
        std::lock_guard lock(mu_);
        return open_;
    }
    int clientsAlive() const {
        std::lock_guard lock(mu_);
        return clientsAlive_;
    }

    // --- TunnelApi ---------------------------------------------------------------------
    int initApi(int& error) override {
        std::lock_guard lock(mu_);
        error = initResult == 0 ? 0 : initError;
        open_ = initResult == 0;
        return initResult;
    }
    bool isApiOpen() override { return apiOpen(); }
    void closeApi() override {
        std::lock_guard lock(mu_);
        open_ = false;
    }
    std::unique_ptr<TunnelSession> createClient(int& error) override {
        std::lock_guard lock(mu_);
        if (createFails || !open_) {
            error = createError;
            return nullptr;
        }
        error = 0;
        ++clientsAlive_;
        return std::make_unique<Session>(*this);
    }

private:
    class Session final : public TunnelSession {
    public:
        explicit Session(FakeTunnel& owner) : owner_(owner) {}
        ~Session() override {
            std::lock_guard lock(owner_.mu_);
            --owner_.clientsAlive_;
        }
        int connect(const std::string& server, uint16_t port, const std::string& user, std::string_view password,
                    uint16_t vpnId, void* engineContext) override {
            std::lock_guard lock(owner_.mu_);
            owner_.connects_.push_back({server, port, user, std::string(password), vpnId, utils::logCaller()});
            owner_.context_ = engineContext;
            if (owner_.connectResult == 0) owner_.running_ = true;
            return owner_.connectResult;
        }
        void disconnect() override {
            bool wasRunning = false;
            {
                std::unique_lock lock(owner_.mu_);
                ++owner_.disconnects_;
                owner_.holding_ = owner_.held_;
                owner_.cv_.notify_all();
                owner_.cv_.wait(lock, [&] { return !owner_.held_; });
                owner_.holding_ = false;
                wasRunning = std::exchange(owner_.running_, false);
            }
            if (wasRunning && owner_.reportOnDisconnect) owner_.report(vpn::VPNERR_CLOSED_BY_PEER);
        }
        void acceptCertificate(bool allow) override {
            std::function<void()> then;
            {
                std::lock_guard lock(owner_.mu_);
                owner_.answers_.push_back(allow);
                owner_.answerCallers_.push_back(owner_.connects_.empty() ? std::nullopt
                                                                         : owner_.connects_.back().logCaller);
                then = owner_.onAnswer;
            }
            if (then) then();
        }
        void setLogCaller(std::optional<int64_t> uid) override {
            std::lock_guard lock(owner_.mu_);
            if (!owner_.connects_.empty()) owner_.connects_.back().logCaller = uid;
        }

    private:
        FakeTunnel& owner_;
    };

    void* context() const {
        std::lock_guard lock(mu_);
        return context_;
    }

    // Guards everything below; never held while a callback runs.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
    bool running_ = false;
    bool held_ = false;
    bool holding_ = false;
    void* context_ = nullptr;
    int clientsAlive_ = 0;
    int disconnects_ = 0;
    std::vector<ConnectCall> connects_;
    std::vector<bool> answers_;
    std::vector<std::optional<int64_t>> answerCallers_;
};

}  // namespace vantrel::tvxsvc::testing
