/*
 * Keeps each thread's full name in a thread-local string for logs and gives the kernel a shortened
 * form of at most 15 bytes. currentThreadName prefers the stored full name and falls back to
 * asking the kernel.
 */
#include "utils/thread_name.h"

#include <pthread.h>

#include <array>

namespace vantrel::utils {
namespace {

// The full name of the calling thread; empty until setThreadName.
thread_local std::string tlsThreadName;

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

std::string kernelThreadName(std::string_view name) {
    if (name.size() <= kKernelThreadNameMax) return std::string(name);
    for (std::string_view suffix : {"_thread", "Thread"}) {
        if (endsWith(name, suffix)) {
            name.remove_suffix(suffix.size());
            break;
        }
    }
    if (name.size() <= kKernelThreadNameMax) return std::string(name);
    // Seven bytes from each end plus '~' make exactly 15: "ABCDEFGHIJKLMNOPQRST" gives
    // "ABCDEFG~NOPQRST".
    constexpr std::size_t kPart = (kKernelThreadNameMax - 1) / 2;
    std::size_t headEnd = kPart;
    while (headEnd > 0 && continuationByte(name[headEnd])) --headEnd;
    std::size_t tailStart = name.size() - kPart;
    while (tailStart < name.size() && continuationByte(name[tailStart])) ++tailStart;
    std::string shortName(name.substr(0, headEnd));
    shortName += '~';
    shortName += name.substr(tailStart);
    return shortName;
}

void setThreadName(const char* name) {
    if (!name) return;
    tlsThreadName = name;
    pthread_setname_np(pthread_self(), kernelThreadName(name).c_str());
}

std::string currentThreadName() {
    if (!tlsThreadName.empty()) return tlsThreadName;
    std::array<char, kKernelThreadNameMax + 1> kernel{};
    if (pthread_getname_np(pthread_self(), kernel.data(), kernel.size()) != 0) return {};
    return kernel.data();
}

}  // namespace vantrel::utils
