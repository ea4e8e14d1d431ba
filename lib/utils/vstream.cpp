#include "utils/vstream.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace vantrel::utils {

int VStream::flush() {
    const int pending = kBufferSize - outRoom_;
    int sent = 0;
    while (sent < pending) {
        const int n = writeRaw(std::span<const uint8_t>(out_.data() + sent, static_cast<std::size_t>(pending - sent)));
        // A partial send keeps its bytes counted: only the rest goes again.
        if (n < 1) {
            if (sent > 0) {
                std::memmove(out_.data(), out_.data() + sent, static_cast<std::size_t>(pending - sent));
                outRoom_ += sent;
            }
            return -1;
        }
        sent += n;
    }
    outRoom_ = kBufferSize;
    return 0;
}

int VStream::getChar() {
    if (inCount_ > 0) {
        --inCount_;
        return in_[static_cast<std::size_t>(readPos_++)];
    }
    if (outRoom_ < kBufferSize && flush() != 0) return -1;
    const int n = readRaw(std::span<uint8_t>(in_.data(), in_.size()));
    if (n == 0) atEnd_ = true;
    if (n < 1) return -1;
    inCount_ = n - 1;
    readPos_ = 1;
    return in_[0];
}

std::size_t VStream::read(std::span<uint8_t> out) {
    if (out.empty()) return 0;
    std::size_t copied = 0;
    if (inCount_ == 0) {
        const int c = getChar();
        if (c < 0) return 0;
        out[0] = static_cast<uint8_t>(c);
        copied = 1;
    }
    const std::size_t n = std::min(out.size() - copied, static_cast<std::size_t>(inCount_));
    std::memcpy(out.data() + copied, in_.data() + readPos_, n);
    readPos_ += static_cast<int>(n);
    inCount_ -= static_cast<int>(n);
    return copied + n;
}

std::size_t VStream::write(std::span<const uint8_t> data) {
    std::size_t left = data.size();
    const uint8_t* p = data.data();
    while (left >= static_cast<std::size_t>(outRoom_)) {
        const std::size_t room = static_cast<std::size_t>(outRoom_);
        std::memcpy(out_.data() + (kBufferSize - outRoom_), p, room);
        p += room;
        left -= room;
        outRoom_ = 0;
        if (flush() != 0) return 0;
    }
    std::memcpy(out_.data() + (kBufferSize - outRoom_), p, left);
    outRoom_ -= static_cast<int>(left);
    return data.size();
}

bool VStream::printf(const char* format, ...) {
    char small[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n <= 0) return false;
    if (static_cast<std::size_t>(n) < sizeof small)
        return write(std::string_view(small, static_cast<std::size_t>(n))) > 0;

    std::string big(static_cast<std::size_t>(n), '\0');
    va_start(args, format);
    const int m = std::vsnprintf(big.data(), big.size() + 1, format, args);
    va_end(args);
    if (m != n) return false;
    return write(big) > 0;
}

void VStream::resetBuffers() {
    readPos_ = 0;
    inCount_ = 0;
    outRoom_ = kBufferSize;
}

}  // namespace vantrel::utils
