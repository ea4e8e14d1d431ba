#pragma once

// A scripted SMTP server on 127.0.0.1 for tests (of this library and of the
// mail log stream).

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "utils/unique_fd.h"

namespace vantrel::auth::testing {

class ScriptedSmtpServer {
public:
    // One step of the dialogue: the client line must begin with `expect`
    // (kData: the whole message up to the "." line), then `reply` is sent
    // after `delayMs`. An empty reply, or the end of the steps, closes the
    // connection.
    struct Step {
        std::string expect;
        std::string reply;
        int delayMs = 0;
    };
    static constexpr const char* kData = "<data>";

    // Serves `connections` connections, each with the same greeting and steps.
    ScriptedSmtpServer(std::string greeting, std::vector<Step> steps, int connections = 1, int greetingDelayMs = 0)
        : greeting_(std::move(greeting)), steps_(std::move(steps)), greetingDelayMs_(greetingDelayMs) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(listener_.get(), 4);
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) serveOne();
        });
    }
    ~ScriptedSmtpServer() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }

    uint16_t port() const { return port_; }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    // Waits until the server thread is done (all connections served).
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    // Client lines as received (without their line ending); a message is
    // one entry, with its line endings as sent.
    std::vector<std::string> received() {
        std::lock_guard lock(mu_);
        return received_;
    }
    // Steps whose expectation the client line did not meet.
    std::vector<std::string> mismatches() {
        std::lock_guard lock(mu_);
        return mismatches_;
    }

private:
    // One line with its line ending (`raw`) and without it (`line`).
    bool readLine(int fd, std::string& line, std::string* raw = nullptr) {
        line.clear();
        char c;
        while (::recv(fd, &c, 1, 0) == 1) {
            line += c;
            if (c == '\n') {
                if (raw) *raw = line;
                line.resize(line.size() - (line.size() >= 2 && line[line.size() - 2] == '\r' ? 2 : 1));
                return true;
            }
        }
        return false;
    }
    void send(int fd, const std::string& reply, int delayMs) {
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        const std::string wire = reply + "\r\n";
        ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL);
    }
    void record(const std::string& line, const std::string& expect) {
        std::lock_guard lock(mu_);
        received_.push_back(line);
        if (line.rfind(expect, 0) != 0) mismatches_.push_back("expected " + expect + ", got " + line);
    }
    void serveOne() {
        utils::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd) return;
        timeval wait{10, 0};  // no test waits longer for a client line
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        send(fd.get(), greeting_, greetingDelayMs_);
        for (const Step& step : steps_) {
            std::string line;
            if (step.expect == kData) {
                // Bare line feeds count as line ends here, as lenient servers take them.
                std::string message;
                std::string raw;
                while (readLine(fd.get(), line, &raw) && line != ".") message += raw;
                record(message, "");
            } else {
                if (!readLine(fd.get(), line)) return;
                record(line, step.expect);
            }
            if (step.reply.empty()) return;
            send(fd.get(), step.reply, step.delayMs);
        }
    }  // the connection closes after the last step

    std::string greeting_;
    std::vector<Step> steps_;
    int greetingDelayMs_;
    utils::UniqueFd listener_;
    uint16_t port_ = 0;
    std::mutex mu_;  // guards received_ and mismatches_; a leaf lock
    std::vector<std::string> received_;
    std::vector<std::string> mismatches_;
    std::thread thread_;
};

}  // namespace vantrel::auth::testing
