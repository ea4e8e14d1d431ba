#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantrel::utils {

// Small buffered byte stream over two raw operations that a subclass
// supplies: 4096 bytes of input and 4096 bytes of output buffer. Nothing
// throws; failures are results. One thread uses a stream at a time.
class VStream {
public:
    static constexpr int kBufferSize = 4096;

    VStream() = default;
    virtual ~VStream() = default;
    VStream(const VStream&) = delete;
    VStream& operator=(const VStream&) = delete;

    // Milliseconds; 0 means none. Nothing to do for a plain stream.
    virtual void setReadTimeout(int /*milliseconds*/) {}
    virtual void setWriteTimeout(int /*milliseconds*/) {}
    // True when no received byte is waiting to be read.
    virtual bool isInputEmpty() { return inCount_ == 0; }
    virtual bool isClosed() { return false; }

    // Sends everything buffered. 0 (also when nothing is pending) or -1; on
    // failure the bytes stay buffered and the next flush sends them again.
    int flush();
    // The next byte as 0-255, or -1 at the end or on error. Flushes pending
    // output first.
    int getChar();
    // Copies up to out.size() bytes; performs at most one raw read. Returns
    // the count, 0 at the end or on error.
    std::size_t read(std::span<uint8_t> out);
    // Buffers `data`, sending full buffers on the way. Returns data.size(),
    // or 0 when a flush on the way failed.
    std::size_t write(std::span<const uint8_t> data);
    std::size_t write(std::string_view text) {
        return write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    }
    // printf-style write; true when at least one byte was written.
    [[gnu::format(printf, 2, 3)]] bool printf(const char* format, ...);

    // Set when a raw read returned 0 (the peer closed); the owner clears it.
    bool atEnd() const { return atEnd_; }
    void clearEnd() { atEnd_ = false; }

protected:
    // One raw read into `buffer`: bytes read, 0 when the peer closed, < 0 on error.
    virtual int readRaw(std::span<uint8_t> buffer) = 0;
    // One raw write of `data`: bytes written, < 1 on error.
    virtual int writeRaw(std::span<const uint8_t> data) = 0;

    // Drops everything buffered in both directions.
    void resetBuffers();
    int bufferedInput() const { return inCount_; }
    int pendingOutput() const { return kBufferSize - outRoom_; }

private:
    std::array<uint8_t, kBufferSize> in_{};
    std::array<uint8_t, kBufferSize> out_{};
    int readPos_ = 0;            // next byte of in_ to hand out
    int inCount_ = 0;            // unread bytes in in_ from readPos_
    int outRoom_ = kBufferSize;  // free bytes at the end of out_
    bool atEnd_ = false;
};

}  // namespace vantrel::utils
