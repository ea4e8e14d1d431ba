#include "client/vpnclient/rpc/event_reader.h"

#include <poll.h>

#include <algorithm>
#include <climits>

namespace vantrel::vpnclient::rpc {

EventReader::EventReader(RpcConnection& link, EventSink& sink, EventReaderOptions options)
    : link_(link), sink_(sink), options_(options) {
    const auto now = Clock::now();
    lastKeepalive_ = now;
    nextKeepalive_ = now + options_.round * std::max(options_.keepaliveRounds, 1);
    roundEnd_ = now + options_.round;
}

EventReader::Stop EventReader::run(Clock::time_point until, int wakeFd) {
    for (;;) {
        auto now = Clock::now();
        if (now >= roundEnd_) {
            roundEnd_ = now + options_.round;
            spent_ = {};
        }
        if (now >= until) return Stop::kTime;
        // A sign of lost events brings the keepalive forward, at most once
        // a round.
        const bool missed = link_.eventsMissed();
        if (now >= nextKeepalive_ || (missed && now - lastKeepalive_ >= options_.round)) {
            if (const Stop s = keepalive(); s != Stop::kTime) return s;
            continue;
        }
        const int share = link_.eventsMadeUp() ? kSharePerMille : kSharePerMilleAlone;
        const bool listen = link_.eventFd() >= 0 && spent_ < options_.round * share / 1000;
        auto wake = std::min(until, nextKeepalive_);
        if (missed) wake = std::min(wake, lastKeepalive_ + options_.round);
        // The socket is listened to again with the next round.
        if (!listen && link_.eventFd() >= 0) wake = std::min(wake, roundEnd_);
        // Rounded up: a wait cut short would only spin empty polls.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
        pollfd fds[2] = {{listen ? link_.eventFd() : -1, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(std::clamp<int64_t>(wait, 0, INT_MAX)));
        if (ready <= 0) continue;
        if (fds[1].revents != 0) return Stop::kWoken;
        if (fds[0].revents != 0) {
            if (const Stop s = read(); s != Stop::kTime) return s;
        }
    }
}

EventReader::Stop EventReader::read() {
    const int share = link_.eventsMadeUp() ? kSharePerMille : kSharePerMilleAlone;
    const Clock::duration budget = options_.round * share / 1000 - spent_;
    if (budget <= Clock::duration::zero()) return Stop::kTime;
    const auto start = Clock::now();
    Stop stop = Stop::kTime;
    while (auto payload = link_.receiveEvent(start + budget)) {
        if (!sink_.onEvent(*payload)) {
            stop = Stop::kEnded;
            break;
        }
    }
    spent_ += Clock::now() - start;
    return stop;
}

EventReader::Stop EventReader::keepalive() {
    // Timed from its start, whatever becomes of it: a failed one is not
    // tried again at once.
    const auto now = Clock::now();
    lastKeepalive_ = now;
    nextKeepalive_ = now + options_.round * std::max(options_.keepaliveRounds, 1);
    RpcConnection::Keepalive got;
    if (!sink_.exchange([&](RpcConnection& c) { return c.keepalive(got); })) return Stop::kLinkFailed;
    // Each one, whatever the sink says: they are taken and come no more.
    bool ended = false;
    for (const std::vector<uint8_t>& payload : got.events) ended = !sink_.onEvent(payload) || ended;
    if (got.lost > 0) sink_.onLost(got.lost);
    if (ended) return Stop::kEnded;
    return got.readStatus ? readStatus(got.lost > 0) : Stop::kTime;
}

EventReader::Stop EventReader::readStatus(bool afterLoss) {
    // What the socket holds now was sent before the status is read: taken
    // first, so that no status it holds is shown after a newer one.
    if (link_.eventFd() >= 0) {
        if (const Stop s = read(); s != Stop::kTime) return s;
    }
    cellbase::WireResult result;
    if (!sink_.exchange([&](RpcConnection& c) { return c.query("select getStatus()", result); })) {
        return Stop::kLinkFailed;
    }
    vpncmgr::VpnStatus status;
    if (decodeStatus(result, status) != 0) return Stop::kTime;
    const bool news = afterLoss || !polled_ || status != *polled_;
    polled_ = status;
    return sink_.onStatusRead(status, news) ? Stop::kTime : Stop::kEnded;
}

}  // namespace vantrel::vpnclient::rpc
