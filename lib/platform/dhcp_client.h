#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/link_resolver.h"
#include "utils/clock.h"

namespace vantrel::platform {

// What the system's DHCP client does for an adapter: takes a lease over the
// interface (discover, request), puts its address on with the lease's
// lifetime and its name servers and domain on the link (LinkResolver), and
// keeps it for as long as it is wanted: a renewal at T1 (half the lease
// unless the server says otherwise), rebinding at T2 (7/8), the address and
// the name servers removed when the lease ends unrenewed or is refused.
//
// The keeper of each interface is a thread started by renew() in the
// caller's network namespace.
struct DhcpClientTiming {
    // The lease's time; null: steady time. Must outlive the client.
    const utils::Clock* clock = nullptr;
    // The longest a keeper sleeps before it looks at the clock again; 0:
    // until its next deadline (the clock's realSpan of the time left). A
    // clock that jumps (a test's) needs a slice.
    std::chrono::milliseconds slice{0};
    // How long one request waits for its answer.
    std::chrono::milliseconds answerWait{1000};
};

class DhcpClient {
public:
    // `resolver` must outlive the client.
    explicit DhcpClient(LinkResolver& resolver, DhcpClientTiming timing = {});
    // Stops the keepers; the addresses stay until their lifetimes end.
    ~DhcpClient();
    DhcpClient(const DhcpClient&) = delete;
    DhcpClient& operator=(const DhcpClient&) = delete;

    // Takes a new lease over the interface and keeps it. 0; kIpHelperFailed
    // (3) with errno set (ECONNREFUSED for a refusal, ETIMEDOUT without an
    // answer); kIpHelperNotFound (6) when no interface has that index.
    int renew(uint32_t ifIndex);
    // Stops keeping the lease, removes the link's name servers and the
    // interface's leased addresses. 0, kIpHelperFailed (3) or
    // kIpHelperNotFound (6).
    int release(uint32_t ifIndex);

    // Whether the interface's lease ended without renewal or was refused
    // since its last renew().
    bool leaseLost(uint32_t ifIndex) const;
    // Renewals and rebindings answered since the lease was taken.
    int renewals(uint32_t ifIndex) const;
    LinkResolver& resolver() const { return resolver_; }

    struct Keeper;  // one interface's lease and thread

private:
    // Removes the interface's keeper from the list; null when none.
    std::shared_ptr<Keeper> take(uint32_t ifIndex);
    static void stopKeeper(Keeper& keeper);
    void keep(Keeper& keeper);

    LinkResolver& resolver_;
    const DhcpClientTiming timing_;
    const utils::Clock& clock_;
    // Guards keepers_; never held while a keeper is joined or asks.
    mutable std::mutex mu_;
    std::map<uint32_t, std::shared_ptr<Keeper>> keepers_;
};

// The process's, on steady time and systemLinkResolver().
DhcpClient& systemDhcpClient();

}  // namespace vantrel::platform
