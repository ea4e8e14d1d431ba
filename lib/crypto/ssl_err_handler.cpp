#include "crypto/ssl_err_handler.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace vantrel::crypto {
// Drops the thread's list when the thread ends, so that the map stays as
// small as the set of living threads that had errors.
struct SslErrHandler::ThreadListOwner {
    std::shared_ptr<SslErrHandler> handler;
    pid_t thread = -1;
    ~ThreadListOwner() {
        if (handler) handler->forget(thread);
    }
};

std::shared_ptr<SslErrHandler> SslErrHandler::instance() {
    // Never destroyed: objects with static storage (a program's control
    // link, say) still close TLS sessions while exit runs destructors.
    static const auto* const handler = new std::shared_ptr<SslErrHandler>(std::make_shared<SslErrHandler>());
    return *handler;
}

void SslErrHandler::append(unsigned long code) {
    const pid_t thread = cell::currentThreadId();
    {
        mu_.writeLock();
        cell::MutexGuard guard(&mu_);
        std::deque<unsigned long>& list = lists_[thread];
        list.push_back(code);
        if (list.size() > kMaxCodes) list.pop_front();
    }
    thread_local ThreadListOwner owner;
    if (!owner.handler) {
        owner.handler = instance();
        owner.thread = thread;
    }
}

void SslErrHandler::forget(pid_t thread) {
    mu_.writeLock();
    cell::MutexGuard guard(&mu_);
    lists_.erase(thread);
}

void SslErrHandler::saveErrors() {
    const std::shared_ptr<SslErrHandler> handler = instance();
    while (const unsigned long code = ERR_get_error()) handler->append(code);
}

void SslErrHandler::recordSslError(int result, const SSL* session) {
    instance()->append(static_cast<unsigned long>(SSL_get_error(session, result)));
}

unsigned long SslErrHandler::takeErrors(std::string& text) {
    const std::shared_ptr<SslErrHandler> handler = instance();
    std::deque<unsigned long> list;
    {
        handler->mu_.writeLock();
        cell::MutexGuard guard(&handler->mu_);
        const auto it = handler->lists_.find(cell::currentThreadId());
        if (it == handler->lists_.end()) {
            text.clear();
            return 0;
        }
        list = std::move(it->second);
        handler->lists_.erase(it);
    }
    char line[4096];
    for (unsigned long code : list) {
        ERR_error_string_n(code, line, sizeof line);
        text += line;
        text += '\n';
    }
    return list.empty() ? 0 : list.back();
}

}  // namespace vantrel::crypto
