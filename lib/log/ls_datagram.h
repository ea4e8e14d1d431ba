#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "log/log_stream.h"
#include "utils/datagram_socket.h"
#include "utils/inet_address.h"

namespace vantrel::log {

// Base of the streams that send each message as one UDP datagram to the
// host and port of their URL, from a socket bound to any local port.
//
// A host that does not resolve is looked up again at each write, and the
// write fails without sending anything; the URL itself is never cleared.
// The URL's user and password parts (a RADIUS secret) appear in no text.
class LSDatagram : public LogStream {
public:
    int getTransport() const override { return 2; }
    // Where datagrams go: the URL's port or the scheme's default.
    uint32_t getPort() const { return port_; }

protected:
    // `defaultPort` when the URL has none. Binds the socket; a failed bind
    // disables the stream.
    LSDatagram(const LogTarget& target, Log& owner, uint32_t defaultPort, const std::string& defaultHost = "");

    // Resolves the host once it resolves; false until then.
    bool resolveTarget();
    // Sends to the resolved address; the bytes the socket took, -1 on failure.
    int send(std::span<const uint8_t> bytes);

    utils::DatagramSocket socket_;
    uint32_t port_;
    std::string host_;
    bool resolved_ = false;
    utils::Inet4Address address_;
};

// Scheme "winlog": the bare text, port 514 by default.
class LSWinLog : public LSDatagram {
public:
    LSWinLog(const LogTarget& target, Log& owner);
    bool write(const LogMessage& message) override;
};

// Scheme "syslog": "<priority>" and the text (RFC 3164), port 514 by
// default. The URL's user part is the facility (0-23, default 1), its
// password part the severity (0-7, default 5).
class LSSysLog : public LSDatagram {
public:
    LSSysLog(const LogTarget& target, Log& owner);
    bool write(const LogMessage& message) override;
    unsigned getPriority() const { return priority_; }

private:
    unsigned priority_;
    bool ready_ = true;
};

}  // namespace vantrel::log
