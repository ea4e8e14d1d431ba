// The established tunnel: the receive loop of the connection thread with its
// keepalives, driver status checks and key changes.

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "libvpn/callbacks.h"
#include "libvpn/client.h"
#include "libvpn/internal/endpoint_support.h"
#include "libvpn/status_codes.h"
#include "libvpn/vvpn_calls.h"

namespace vantrel::vpn {

namespace {

// What keepalive() answers when it sent one.
constexpr int kKeepaliveSent = 4;

const char* cipherKind(bool primary) { return primary ? "primary" : "secondary"; }

}  // namespace

// The set-up started the timers, the receive deadline among them.
int Client::receiveLoop(int& reports) {
    reports = 1;
    SecretBytes buffer(kFrameBufferSize);
    FrameAssembler assembler(buffer);
    int end = VPNERR_CLOSED_BY_PEER;
    bool watchAdapter = true;
    while (!isAborted()) {
        if (statusCheck() != VPNERR_SUCCESS) {
            // The adapter is gone: the end says so at once, as every
            // reconnect without it will (104), not as a closed connection.
            if (VVpnAdapterGone()) end = VPNERR_REGISTER_CONNECTION;
            break;
        }
        if (nowMs() >= locked(receiveDeadlineMs_)) {
            logMessage("connection timeout, terminating connection");
            end = VPNERR_SERVER_NOT_RESPONDING;
            break;
        }

        if (!ssl()) break;  // closed by a failed send
        uint8_t byte = 0;
        ERR_clear_error();
        const int got = SSL_read(ssl(), &byte, 1);
        if (got > 0) {
            const FrameAssembler::Result result = assembler.feed(byte);
            if (result == FrameAssembler::Result::kMore) continue;
            if (result != FrameAssembler::Result::kComplete) break;  // a frame with an invalid length
            const FrameView frame = viewFrame(assembler.frame());
            int status = dispatch(frame.type, frame.payload);
            assembler.reset();
            if (status >= 100) break;
            if ((status = keyChange()) >= 100) break;
            if ((status = keepalive(false)) >= 100) break;
            continue;
        }
        const int error = SSL_get_error(ssl(), got);
        if (error == SSL_ERROR_WANT_READ && assembler.inFrame()) {
            const int status = waitReadable(1);
            if (status == VPNERR_SUCCESS || status == VPNERR_TIMEOUT) continue;
            break;
        }
        if (error == SSL_ERROR_WANT_READ) {
            int status = keyChange();
            if (status < 100) status = keepalive(false);
            if (status == kKeepaliveSent) continue;
            if (status != VPNERR_SUCCESS || isAborted()) break;
            waitIdle(watchAdapter);
            continue;
        }
        if (error == SSL_ERROR_WANT_WRITE) {
            const int status = waitWritable(1);
            if (status == VPNERR_SUCCESS || status == VPNERR_TIMEOUT) continue;
            break;
        }
        logMessage("connection closed by peer");
        // A clean close is reported once more, with the end.
        if (error == SSL_ERROR_ZERO_RETURN) reports = 2;
        abort();
    }
    // What ended it: the silent server, a stop asked for here, else the peer.
    if (disconnectRequested_) end = VPNERR_ABORTED;
    return end;
}

void Client::waitIdle(bool& watchAdapter) {
    uint64_t due = 0;
    {
        cell::ReadGuard guard(lock_);
        due = std::min(nextKeepaliveMs_, receiveDeadlineMs_);
        // The key change falls due by time, and the status check runs, only
        // while no change is under way; a requested one is due now.
        if (keyChangeState_ == 0) {
            due = std::min({due, nextKeyChangeMs_, static_cast<uint64_t>(std::max<int64_t>(statusCheckTime_, 0))});
        } else if (keyChangeState_ == 1) {
            due = 0;
        }
    }
    const uint64_t now = nowMs();
    if (due <= now) return;
    auto wait = clock_.realSpan(std::chrono::milliseconds(due - now));
    if (settings_.idleCheck.count() > 0) wait = std::min(wait, settings_.idleCheck);
    // Without a wake-up descriptor a stop is seen at the next look.
    if (abortFd() < 0) wait = std::min(wait, settings_.waitSlice);
    // At least a millisecond: a scaled clock's span can round to 0.
    wait = std::max(wait, std::chrono::milliseconds(1));
    pollfd fds[3] = {{socketFd(), POLLIN, 0}, {abortFd(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (watchAdapter) fds[2].fd = VVpnAdapterGoneEvent();
    const int timeoutMs = wait.count() > INT32_MAX ? INT32_MAX : static_cast<int>(wait.count());
    // poll ignores negative descriptors. Whatever ends the wait, the loop
    // looks at everything again.
    if (::poll(fds, 3, timeoutMs) > 0 && fds[2].revents != 0) watchAdapter = false;
}

int Client::dispatch(uint8_t type, std::span<const uint8_t> payload) {
    int status = VPNERR_SUCCESS;
    switch (type) {
        case VPNMESSAGE_R_KEYCHANGE:
            logMessage("received R_KEYCHANGE message");
            status = keyChanged();
            break;
        case VPNMESSAGE_R_KEEPALIVE: logMessage("received R_KEEPALIVE message"); break;
        case VPNMESSAGE_ROUTES:
            logMessage("received ROUTES message");
            status = applyRoutes(payload);
            break;
        default: logMessage("received invalid/unknown message (%d)", type); break;
    }
    if (status < 100) {
        cell::WriteGuard guard(lock_);
        receiveDeadlineMs_ = nowMs() + kReceiveTimeoutMs;
    }
    return status;
}

int Client::keyChanged() {
    uint8_t slot = 0;
    {
        cell::WriteGuard guard(lock_);
        keyChangeState_ = 0;
        slot = cipherSlot_;
    }
    if (VVpnCipherSetAsPrimary(serverAddress_, port_, slot) != VVPN_STATUS_SUCCESS) {
        logFailure(VPNERR_CIPHER_NOT_PRIMARY, VVPN_STATUS_FAILED, "Unable to set cipher as primary in driver");
        return VPNERR_CIPHER_NOT_PRIMARY;
    }
    logLine("VPNClient[%04d]: cipher set as primary in driver", connectionNumber_);
    return VPNERR_SUCCESS;
}

int Client::applyRoutes(std::span<const uint8_t> payload) {
    RoutesMessage message;
    const int status = parseRoutes(payload, message);
    if (status == VPNERR_MESSAGE_LENGTH) {
        logMessage("received ROUTES message of incorrect length");
        return status;
    }
    if (status != VPNERR_SUCCESS) {
        logMessage("received ROUTES message with invalid structure");
        return status;
    }
    if (message.flags & kRoutesBegin) routes_.beginUpdate();
    for (const Route& route : message.routes) routes_.addRoute(htonl(route.network), htonl(route.mask), false, true);
    if (message.flags & kRoutesEnd) routes_.endUpdate();

    const bool safeLan = (message.flags & kRoutesSafeLan) != 0;
    void* context = nullptr;
    {
        cell::WriteGuard guard(lock_);
        if (safeLan == safeLan_) return VPNERR_SUCCESS;
        safeLan_ = safeLan;
        context = engineContext_;
    }
    libVpnCallbacks().safeLan(context, safeLan);
    return VPNERR_SUCCESS;
}

int Client::keepalive(bool withAnswer) {
    if (nowMs() < locked(nextKeepaliveMs_)) return VPNERR_SUCCESS;
    logMessage("sending Q_KEEPALIVE message");
    const uint8_t zero = 0;
    int status = sendFrame(VPNMESSAGE_Q_KEEPALIVE, {&zero, 1});
    if (status != VPNERR_SUCCESS) {
        logMessage("unable to send keepalive packet, closing connection");
        return status;
    }
    {
        cell::WriteGuard guard(lock_);
        nextKeepaliveMs_ = nowMs() + kKeepaliveMs;
    }
    if (!withAnswer) return kKeepaliveSent;
    SecretBytes buffer(kFrameBufferSize);
    std::size_t length = 0;
    if ((status = readFrame(buffer, length)) != VPNERR_SUCCESS) return status;
    return viewFrame(std::span(buffer).first(length)).type == VPNMESSAGE_R_KEEPALIVE ? kKeepaliveSent : VPNERR_NOT_OK;
}

int Client::keyChange() {
    {
        cell::WriteGuard guard(lock_);
        // Never a second change while one is unanswered: it would replace
        // the key the packet core still sends with.
        const bool due = keyChangeState_ == 1 || (keyChangeState_ == 0 && nowMs() >= nextKeyChangeMs_);
        if (!due) return VPNERR_SUCCESS;
        keyChangeState_ = 2;
        // The next period counts from this change; set before the request
        // goes out, so that the answer never finds the old time.
        nextKeyChangeMs_ = nowMs() + uint64_t{keyPeriod_} / 2 * 1000;
        nextKeepaliveMs_ = nowMs() + kKeepaliveMs;
    }
    int status = newCipher();
    if (status != VPNERR_SUCCESS) {
        logMessage("unable to exchange symetric cipher - cipher configuration failed, error %d", status);
        return status;
    }
    if ((status = addCipher(false)) != VPNERR_SUCCESS) {
        logMessage("unable to exchange symetric cipher - cipher adding failed, error %d", status);
        return status;
    }
    KeyChangeRequest request;
    status = cipherRecord(request.cipherRecord, request.slot);
    if (status == VPNERR_OUT_OF_MEMORY) {
        logMessage("unable to allocate memory for VPNMESSAGE_Q_KEYCHANGE");
        return status;
    }
    if (status != VPNERR_SUCCESS) {
        logMessage("unable to generate cipher config message for VPNMESSAGE_Q_KEYCHANGE, error %d", status);
        return status;
    }
    if ((status = sendFrame(VPNMESSAGE_Q_KEYCHANGE, encodeKeyChangeRequest(request))) != VPNERR_SUCCESS) {
        logMessage("unable to exchange symetric cipher - message sending failed, error %d", status);
        return status;
    }
    return VPNERR_SUCCESS;
}

int Client::addCipher(bool primary) {
    SecretBytes record;
    uint8_t slot = 0;
    int status = VPNERR_SUCCESS;
    try {
        status = cipherRecord(record, slot);
    } catch (const std::bad_alloc&) {
        status = VPNERR_OUT_OF_MEMORY;
    }
    if (status == VPNERR_NO_CIPHER) {
        logLine("VPNClient[%04d]: unable to add cipher (%s) - cipher does not exist", connectionNumber_,
                cipherKind(primary));
        return status;
    }
    if (status == VPNERR_OUT_OF_MEMORY) {
        logLine("VPNClient[%04d]: unable to add cipher (%s) - unable to allocate memory for cipher configuration",
                connectionNumber_, cipherKind(primary));
        return status;
    }
    if (status != VPNERR_SUCCESS) {
        logLine("VPNClient[%04d]: unable to add cipher (%s) - unable to generate cipher configuration, error %d",
                connectionNumber_, cipherKind(primary), status);
        return status;
    }
    status = VVpnCipherAdd(serverAddress_, port_, slot, cipher_->algorithmId(), primary, record);
    if (status != VVPN_STATUS_SUCCESS) {
        logFailure(VPNERR_CIPHER_NOT_ACCEPTED, status, "Unable to add cipher (%s) in driver", cipherKind(primary));
        return VPNERR_CIPHER_NOT_ACCEPTED;
    }
    logLine("VPNClient[%04d]: %s cipher added in driver", connectionNumber_, cipherKind(primary));
    return VPNERR_SUCCESS;
}

int Client::statusCheck() {
    // A deleted adapter carries nothing more: the check runs at once, not at
    // its next due time, and fails.
    const bool adapterGone = VVpnAdapterGone();
    if (!adapterGone) {
        cell::ReadGuard guard(lock_);
        if (static_cast<int64_t>(nowMs()) < statusCheckTime_ || keyChangeState_ != 0) return VPNERR_SUCCESS;
    }
    uint8_t primarySlot = 0;
    uint32_t first = 0;
    uint32_t second = 0;
    const int status = driverConnectionStatus(primarySlot, first, second);
    if (status != VVPN_STATUS_SUCCESS) {
        logMessage("Unable to get status of the VPN connection from driver (error %d), disconnecting", status);
        return VPNERR_CORE_STATUS;
    }
    const bool worn = first > kPacketCounterLimit || second > kPacketCounterLimit;
    if (worn) logMessage("going to change cipher [%d] %08x/%08x", primarySlot, first, second);
    cell::WriteGuard guard(lock_);
    if (worn) keyChangeState_ = 1;
    statusCheckTime_ = static_cast<int64_t>(nowMs() + kStatusCheckMs);
    return VPNERR_SUCCESS;
}

}  // namespace vantrel::vpn
