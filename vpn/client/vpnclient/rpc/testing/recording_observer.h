/*
 * Records, under one mutex, each status and notification the RpcClient delivers and wakes every
 * waiter on each arrival, so a test thread can block until a matching entry shows up. The
 * callbacks may run on the client's thread while the test waits or copies on its own thread; both
 * sides take mu_. Each wake re-checks the whole recorded list, so an entry that arrived before the
 * wait began is still found.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/vpnclient/rpc/rpc_client.h"

namespace vantrel::vpnclient::rpc::testing {

// Keeps every status and notification an RpcClient reports, and lets a test
// wait for one.
class RecordingObserver : public RpcObserver {
public:
    void OnStatusChanged(const vpncmgr::VpnStatus& status) override {
        std::lock_guard lock(mu_);
        statuses_.push_back(status);
        cv_.notify_all();
    }
    void OnNotification(const std::string& text) override {
        std::lock_guard lock(mu_);
        notes_.push_back(text);
        cv_.notify_all();
    }

    // Whether a status with `state` arrived at index `from` or later within
    // `timeout`; its index in `at`.
    bool waitState(int state, std::chrono::milliseconds timeout, std::size_t from = 0, std::size_t* at = nullptr) {
        std::unique_lock lock(mu_);
        // The predicate is tested before any wait, so a match already recorded returns true at
        // once; `from` lets a test skip statuses it has seen, e.g. the previous match's `at` plus
        // one.
        return cv_.wait_for(lock, timeout, [&] {
            for (std::size_t i = from; i < statuses_.size(); ++i) {
                if (statuses_[i].state == state) {
                    if (at) *at = i;
                    return true;
                }
            }
            return false;
        });
    }
    bool waitNote(const std::string& text, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            for (const auto& n : notes_) {
                if (n == text) return true;
            }
            return false;
        });
    }
    // Returned by value, so the caller reads a snapshot while new statuses keep arriving.
    std::vector<vpncmgr::VpnStatus> statuses() {
        std::lock_guard lock(mu_);
        return statuses_;
    }
    std::vector<std::string> notes() {
        std::lock_guard lock(mu_);
        return notes_;
    }
    std::size_t statusCount() {
        std::lock_guard lock(mu_);
        return statuses_.size();
    }

private:
    std::mutex mu_;  // guards statuses_, notes_
    std::condition_variable cv_;
    std::vector<vpncmgr::VpnStatus> statuses_;
    std::vector<std::string> notes_;
};

}  // namespace vantrel::vpnclient::rpc::testing
