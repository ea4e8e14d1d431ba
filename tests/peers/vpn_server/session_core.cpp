/*
 * Drives the server side of one control session as a state machine. Apart from keepalives, onFrame
 * passes a frame to a handler only when its type matches the current SessionState, and records
 * everything else in ignoredTypes. Each handler stores what the client sent in facts_ before
 * consulting answers(). A type in the options' unanswered set is therefore still recorded, but it
 * gets no reply and does not advance the state. After the IP configuration the session waits in
 * kRegistration until onRegistration, and key records land in keys_ by the low bit of their slot.
 */
#include "vpn_server/session_core.h"

#include <openssl/crypto.h>

#include "libvpn/status_codes.h"

namespace vantrel::vpn_server {

using namespace vantrel::vpn;

namespace {

OutFrame oneByte(uint8_t type, uint8_t value) { return {type, SecretBytes{value}}; }

}  // namespace

SessionCore::SessionCore(const ServerOptions& options, const std::array<uint8_t, kSecretSize>& secret)
    : options_(options) {
    ipConfig_.address = options.clientAddress;
    ipConfig_.mask = options.clientMask;
    ipConfig_.dns1 = options.dns1;
    ipConfig_.dns2 = options.dns2;
    ipConfig_.domain = options.domain;
    ipConfig_.wins1 = options.wins1;
    ipConfig_.wins2 = options.wins2;
    ipConfig_.secret = secret;
}

Step SessionCore::onFrame(uint8_t type, std::span<const uint8_t> payload) {
    Step step;
    // Keepalives come at any time, also while the client's user looks at
    // the certificate before the version exchange.
    if (type == VPNMESSAGE_Q_KEEPALIVE && facts_.state != SessionState::kRefused) {
        // In kRefused a keepalive falls through to ignore() instead; in every other state it is
        // counted even when left unanswered.
        ++facts_.keepalives;
        if (answers(type)) step.send.push_back(oneByte(VPNMESSAGE_R_KEEPALIVE, 0));
        return step;
    }
    const SessionState state = facts_.state;
    if (state == SessionState::kVersion && type == VPNMESSAGE_VERSION) {
        onVersion(payload, step);
    } else if (state == SessionState::kUsername && type == VPNMESSAGE_USERNAME) {
        onUsername(payload, step);
    } else if (state == SessionState::kPassword && type == VPNMESSAGE_PASSWORD) {
        onPassword(payload, step);
    } else if (state == SessionState::kIpConfig && type == VPNMESSAGE_Q_IPCONFIG) {
        onIpConfig(payload, step);
    } else if (state == SessionState::kEstablished && type == VPNMESSAGE_Q_KEYCHANGE) {
        onKeyChange(payload, step);
    } else {
        ignore(type);
    }
    return step;
}

void SessionCore::onVersion(std::span<const uint8_t> payload, Step& step) {
    facts_.clientVersion = payload.empty() ? 0 : payload[0];
    if (!answers(VPNMESSAGE_VERSION)) return;
    facts_.protocolVersion = options_.version;
    // Padded with versionPadding zero bytes: version 3 with padding 2 sends {3, 0, 0}.
    SecretBytes answer(1 + options_.versionPadding, 0);
    answer[0] = options_.version;
    step.send.push_back({VPNMESSAGE_VERSION, std::move(answer)});
    // Only an answered version advances, so an unanswered one leaves kVersion and a repeated
    // VERSION is handled again.
    facts_.state = SessionState::kUsername;
}

void SessionCore::onUsername(std::span<const uint8_t> payload, Step& step) {
    const SecretBytes name = parseText(payload);
    facts_.user.assign(name.begin(), name.end());
    if (!answers(VPNMESSAGE_USERNAME)) return;
    step.send.push_back(oneByte(VPNMESSAGE_OK, 0));
    facts_.state = SessionState::kPassword;
}

void SessionCore::onPassword(std::span<const uint8_t> payload, Step& step) {
    const SecretBytes given = parseText(payload);
    const SecretBytes& expected = options_.password;
    // Sizes are compared first so CRYPTO_memcmp stays within both buffers; its timing does not
    // depend on where the bytes differ.
    const bool match = facts_.user == options_.user && given.size() == expected.size() &&
                       CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
    if (!answers(VPNMESSAGE_PASSWORD)) return;
    if (match) {
        step.send.push_back(oneByte(VPNMESSAGE_OK, 0));
        facts_.state = SessionState::kIpConfig;
    } else {
        step.send.push_back(oneByte(VPNMESSAGE_ERR, options_.loginErrorCode));
        // From here every frame, keepalives included, goes to ignore().
        facts_.state = SessionState::kRefused;
    }
}

void SessionCore::onIpConfig(std::span<const uint8_t> payload, Step& step) {
    const bool extended = facts_.protocolVersion >= 3;
    IpConfigRequest request;
    // A malformed request is recorded as ignored and the state stays kIpConfig.
    if (parseIpConfigRequest(payload, extended, request) != VPNERR_SUCCESS) {
        ignore(VPNMESSAGE_Q_IPCONFIG);
        return;
    }
    facts_.client = request.client;
    facts_.proposedKeyPeriod = request.keyPeriod;
    // The options' period overrides the client's: a proposal of 600 with options 60 gives
    // keyPeriod 60, while proposedKeyPeriod stays 600.
    facts_.keyPeriod = options_.keyPeriod.value_or(request.keyPeriod);
    // Only the low bit counts: slot 3 selects keys_[1].
    facts_.primarySlot = request.slot & 1;
    keys_[facts_.primarySlot] = std::move(request.cipherRecord);
    if (!answers(VPNMESSAGE_Q_IPCONFIG)) return;
    if (options_.ipConfigError) {
        step.send.push_back(oneByte(VPNMESSAGE_ERR, *options_.ipConfigError));
        facts_.state = SessionState::kRefused;
        return;
    }
    ipConfig_.keyPeriod = facts_.keyPeriod;
    SecretBytes reply = encodeIpConfigReply(ipConfig_, extended);
    // Grows or shrinks the encoded reply, clamped at empty. A 40-byte reply with delta -50 becomes
    // 0 bytes; with +4 it gains four zero bytes.
    const auto size = static_cast<std::ptrdiff_t>(reply.size()) + options_.ipConfigLengthDelta;
    reply.resize(static_cast<std::size_t>(std::max<std::ptrdiff_t>(size, 0)), 0);
    step.send.push_back({VPNMESSAGE_R_IPCONFIG, std::move(reply)});
    facts_.state = SessionState::kRegistration;
    // kSecretReceived leaves the answer to onRegistration. kError refuses in the same step, right
    // after the reply. kNone stays in kRegistration with nothing awaited.
    switch (options_.registration) {
        case RegistrationAnswer::kSecretReceived: step.awaitRegistration = true; break;
        case RegistrationAnswer::kError:
            step.send.push_back(oneByte(VPNMESSAGE_ERR, options_.registrationErrorCode));
            facts_.state = SessionState::kRefused;
            break;
        case RegistrationAnswer::kNone: break;
    }
}

Step SessionCore::onRegistration(bool accepted, uint8_t errorCode) {
    Step step;
    // Outside kRegistration, duplicate or late results produce an empty step.
    if (facts_.state != SessionState::kRegistration) return step;
    if (!accepted) {
        step.send.push_back(oneByte(VPNMESSAGE_ERR, errorCode));
        facts_.state = SessionState::kRefused;
        return step;
    }
    // SECRET_RECEIVED goes before the optional routes frame, in send order.
    step.send.push_back(oneByte(VPNMESSAGE_SECRET_RECEIVED, 0));
    if (options_.routes) {
        const std::vector<uint8_t> routes = encodeRoutes(*options_.routes);
        step.send.push_back({VPNMESSAGE_ROUTES, SecretBytes(routes.begin(), routes.end())});
    }
    facts_.state = SessionState::kEstablished;
    return step;
}

void SessionCore::onKeyChange(std::span<const uint8_t> payload, Step& step) {
    KeyChangeRequest request;
    if (parseKeyChangeRequest(payload, request) != VPNERR_SUCCESS) {
        ignore(VPNMESSAGE_Q_KEYCHANGE);
        return;
    }
    ++facts_.keyChanges;
    // Counted only when the request parses. The new key replaces the slot's previous record, and
    // newKeySlot tells the caller which slot to read.
    facts_.primarySlot = request.slot & 1;
    keys_[facts_.primarySlot] = std::move(request.cipherRecord);
    step.newKeySlot = facts_.primarySlot;
    if (answers(VPNMESSAGE_Q_KEYCHANGE)) step.send.push_back(oneByte(VPNMESSAGE_R_KEYCHANGE, 0));
}

}  // namespace vantrel::vpn_server
