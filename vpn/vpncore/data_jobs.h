#pragma once

// The batches the packet core hands to its cipher workers (see data_path.cpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vpncore/cipher_algorithm.h"
#include "vpncore/connection_list_impl.h"
#include "vpncore/datagram_batch.h"
#include "vpncore/ordered_workers.h"
#include "vpncore/packet_lines.h"
#include "vpncore/replay_window.h"

namespace vantrel::vpncore {

// Frames read from the adapter, with their packet ids and counters given in
// read order, to be sealed by a worker and sent in order.
class ConnectionListImpl::TxJob final : public OrderedJob {
public:
    static constexpr std::size_t kCapacity = DatagramBatch::kCapacity;

    explicit TxJob(ConnectionListImpl& core)
        : core_(core), storage_(std::make_unique_for_overwrite<uint8_t[]>(kCapacity * sizeof(FrameBuffer))) {
        for (std::size_t i = 0; i < kCapacity; ++i)
            frames_[i] = reinterpret_cast<FrameBuffer*>(storage_.get() + i * sizeof(FrameBuffer));
        keep_.reserve(4);
    }

    std::size_t size() const { return count_; }
    bool full() const { return count_ == kCapacity; }

    // Takes the frame in `frame`: with `swap` the buffer itself, a free one
    // of the job's going into `frame` in its place (the reader's slot), else
    // a copy of its first `length` bytes. `id` is appended when `withId`.
    // The adapter reader, mu_ held for reading.
    void add(FrameBuffer*& frame, bool swap, std::size_t length, const std::shared_ptr<ICipherAlgorithm>& cipher,
             const CtrBlock& counter, uint8_t slot, bool withId, uint32_t id, uint32_t address, uint16_t port);

    void work() override;
    void complete() override;

private:
    struct Item {
        const ICipherAlgorithm* cipher;  // kept alive by keep_
        CtrBlock counter;
        std::size_t length;
        uint16_t sum12;  // FrameBuffer::sum12 of the frame
        uint32_t id;
        uint32_t address;
        uint16_t port;
        uint8_t slot;
        bool withId;
    };

    ConnectionListImpl& core_;
    // Room for kCapacity frame buffers, left unwritten until used, and the
    // job's buffers: those of the room at first, then what add swapped in
    // (from the readers' batches, whose room they stay). Those past count_
    // are free.
    std::unique_ptr<uint8_t[]> storage_;
    std::array<FrameBuffer*, kCapacity> frames_{};
    std::array<Item, kCapacity> items_{};
    std::vector<std::shared_ptr<ICipherAlgorithm>> keep_;  // every key the items use
    std::size_t count_ = 0;
    DatagramBatch out_;
};

// Datagrams from the tunnel, each copied into a pool buffer, to be opened by
// a worker and passed through the replay window to the adapter in order.
class ConnectionListImpl::RxJob final : public OrderedJob {
public:
    // A run the kernel coalesced (UDP GRO, up to 64 datagrams) fits one batch.
    static constexpr std::size_t kCapacity = 64;

    explicit RxJob(ConnectionListImpl& core) : core_(core) { keep_.reserve(4); }

    std::size_t size() const { return count_; }
    bool full() const { return count_ == kCapacity; }

    // `frame` (a PacketLoop pool buffer) holds the packet body from byte 1
    // on, so that it decrypts in place. The UDP receiver, mu_ held for
    // reading.
    void add(FrameBuffer* frame, std::size_t bodyLength, const std::shared_ptr<ICipherAlgorithm>& cipher,
             uint64_t generation, uint8_t slot, bool withTrailer, uint32_t address, uint16_t port);

    void work() override;
    void complete() override;

private:
    friend class ConnectionListImpl;
    struct Item {
        FrameBuffer* frame;
        const ICipherAlgorithm* cipher;  // kept alive by keep_
        uint64_t generation;
        std::size_t bodyLength;
        std::size_t frameLength;  // once opened: without the trailer
        uint32_t id;
        uint32_t address;
        uint16_t port;
        uint8_t slot;
        bool withTrailer;
        bool redirect;  // an ICMP redirect, dropped after the replay check
        Drop drop;      // Drop::kCount: good so far
        // Drop::kBadChecksum: the checksum the packet carries and the right one.
        uint16_t receivedSum = 0;
        uint16_t computedSum = 0;
    };
    // A line about a drop, written once the completion step has let go of
    // mu_, for the owner of the connection the packet came to.
    struct Line {
        PacketLine kind = PacketLine::kCount;
        Drop drop = Drop::kCount;                                          // counted once the line is written
        ReplayWindow::Verdict verdict = ReplayWindow::Verdict::kAccepted;  // PacketLine::kReplayed
        uint32_t id = 0;
        uint32_t last = 0;  // the window's last id
        uint32_t address = 0;
        uint16_t port = 0;
        bool fromServer = false;  // the lines of the tunnel whose server is (address, port)
        uint16_t receivedSum = 0;
        uint16_t computedSum = 0;
        LineOwner owner;
    };

    ConnectionListImpl& core_;
    std::array<Item, kCapacity> items_{};
    std::vector<std::shared_ptr<ICipherAlgorithm>> keep_;
    std::size_t count_ = 0;
    std::array<Line, kCapacity> lines_{};
    std::size_t lineCount_ = 0;
};

}  // namespace vantrel::vpncore
