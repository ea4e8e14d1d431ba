#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "utils/thread.h"
#include "utils/unique_fd.h"
#include "vpnapi/vvpn_api.h"
#include "vpncore/packet_consumers.h"

namespace vantrel::vpncore {

// The adapter reader: one thread per adapter queue reads batches of frames
// from the driver and hands each to the consumer; a read that says the
// adapter is gone ends it (the consumer hears of it once). With several
// queues the readers read in parallel and take turns at the consumer, one
// batch at a time, so the consumer sees batches one after the other as with
// one reader. Also owns the frames going to the driver: a pool of buffers,
// made as the traffic first needs them and kept for reuse, and the write
// queue, written in batches.
//
// Made to be polled, and where the driver offers descriptors for its queues,
// those queues start without reader threads: the loop is then a polled
// source, served by the UDP receiver's thread, so that a round trip wakes one
// thread at this end instead of two, whichever queue the flow's frames take.
// A queue other than the first gets a reader thread of its own once a read
// fills a whole batch (bulk traffic, which the threads read in parallel);
// the first stays with the receiver's thread.
class PacketLoop final : public IPolledSource {
public:
    // A 64 KB TCP segment cut into frames comes out of one read.
    static constexpr uint32_t kReadBatch = 64;
    // Buffers the pool has room for without growing its bookkeeping.
    static constexpr std::size_t kPoolSize = 256;
    // The frames a 64 KB segment from the tunnel opens into leave in one
    // write, coalesced into one segment again where they can be.
    static constexpr std::size_t kWriteBatch = 64;

    // The reader starts with start(). `driver` must outlive the loop.
    // `pollable`: something serves the loop as a polled source (see above).
    PacketLoop(vpnapi::VVpnApi& driver, IDriverPacketConsumer& consumer, bool pollable = false);
    // Stops the reader and frees every buffer, queued ones included.
    ~PacketLoop() override;
    PacketLoop(const PacketLoop&) = delete;
    PacketLoop& operator=(const PacketLoop&) = delete;

    // Starts a reader thread per queue the driver has attached that cannot
    // be polled (at least one queue), and makes the others polled queues;
    // the consumer is called from then on: only once it can take frames.
    // Throws pxfcommon::Exception when a thread cannot start (those started
    // are stopped). Call once.
    void start();

    // IPolledSource: a descriptor that polls readable while a polled queue
    // has frames (-1 before start, after stop, without polled queues, and
    // once the adapter is gone); serve reads a batch from each polled queue
    // that has frames and hands them on as a reader does, and gives a queue
    // that filled a batch (but the first) a reader thread. Called on one
    // thread only.
    int pollDescriptor() override;
    Served serve() override;

    // Stops the reader thread (cancels its pending read) and waits for it.
    // Idempotent; buffers stay usable until destruction.
    void stop();

    // A free buffer (length = capacity). When the pool is empty a new buffer
    // is allocated and joins the pool once used (so a pool grows to what the
    // traffic needs, and then no longer allocates); null only when that fails.
    // The buffer stays the loop's: hand it back with queue or returnBuffer.
    FrameBuffer* getBuffer();
    // Up to out.size() free buffers under one lock, as getBuffer gives them;
    // the count given (fewer only when an allocation failed).
    std::size_t getBuffers(std::span<FrameBuffer*> out);
    // Queues a filled buffer for the driver; flushes first when a batch is full.
    void queue(FrameBuffer* frame);
    // Queues filled buffers in order, as queue does, under one lock per batch.
    void queue(std::span<FrameBuffer* const> frames);
    // Gives an unused buffer back to the pool.
    void returnBuffer(FrameBuffer* frame);
    // Writes every queued frame to the driver in one call; their buffers go
    // back to the pool, also when the write fails.
    void flush();

    // For tests: buffers in the pool, driver reads that failed in a row, and
    // the reader threads.
    std::size_t poolSizeForTest() const;
    std::size_t buffersMadeForTest() const;
    std::size_t readerCountForTest() const;
    uint32_t failedReadsInARowForTest() const { return failedReads_.load(std::memory_order_relaxed); }
    bool firstQueuePolledForTest() const { return !polled_.empty() && polled_.front()->queue == 0; }
    std::size_t polledQueuesForTest() const { return polledCount_.load(std::memory_order_relaxed); }

private:
    // One reader thread and its batch (touched by that thread only).
    struct Reader {
        PacketLoop* loop = nullptr;
        uint32_t queue = 0;
        // kReadBatch buffers, their bytes unwritten until a frame lands.
        std::unique_ptr<FrameBuffer[]> batch;
        // The slots read into: the batch's buffers at first; the consumer
        // may swap in buffers of its own (which stay its to free).
        std::array<FrameBuffer*, kReadBatch> pointers{};
        cell::ThreadHandle thread;
    };

    static void threadMain(void* reader);
    void run(Reader& reader);
    std::unique_ptr<Reader> makeReader(uint32_t queue);
    // Starts the reader's thread and adds it to readers_; false when it
    // cannot (logged) or the loop stops.
    bool startReader(std::unique_ptr<Reader>& reader);
    // Gives polled queue `index` (of polled_) a reader thread: out of the
    // poll set first, so that only the thread reads it. IO thread only.
    void handOver(std::size_t index);
    // One read of the reader's queue (blocking or not) and the consumer
    // calls for what it brought. False once the reader must stop (the
    // adapter is gone); `count` is the frames read.
    bool readOnce(Reader& reader, bool wait, uint32_t& count);
    // Sleeps before the next read after `failures` failed reads in a row;
    // the first failure retries at once. Returns early at stop.
    void backOff(uint32_t failures);

    vpnapi::VVpnApi& driver_;
    IDriverPacketConsumer& consumer_;
    const bool pollable_;

    // Taken by a flush for its driver write, so that writes leave in queue
    // order; before mu_. Taken after the packet core's list lock.
    std::mutex writeMu_;
    std::vector<FrameBuffer*> writing_;  // the frames of the write; writeMu_
    // Guards buffers_, pool_ and queue_, and never the driver write: the UDP
    // receiver takes a buffer per datagram while a completion step writes.
    // Taken after the packet core's list lock.
    mutable std::mutex mu_;
    std::vector<std::unique_ptr<FrameBuffer>> buffers_;  // owns every pool buffer
    std::vector<FrameBuffer*> pool_;                     // free ones
    std::vector<FrameBuffer*> queue_;                    // waiting for the driver

    // Readers with threads; grows while polled queues are handed over.
    mutable std::mutex readersMu_;  // guards readers_ and, with it, stop_'s setting
    std::vector<std::unique_ptr<Reader>> readers_;
    // The polled queues' readers (no threads) and their descriptors, in
    // queue order; the poll set over them (an epoll descriptor) while
    // there are several. Set before started_; then the serving thread's.
    std::vector<std::unique_ptr<Reader>> polled_;
    std::vector<int> polledFds_;
    utils::UniqueFd pollSet_;
    uint64_t polledMore_ = 0;                       // bit per polled_ index: filled a batch, serve again
    std::vector<std::unique_ptr<Reader>> retired_;  // neither polled nor threaded (a failed hand-over)
    std::atomic<std::size_t> polledCount_{0};
    std::atomic<bool> started_{false};
    bool shared_ = false;  // several queues read: take turns at the consumer
    // Taken by a reader for the consumer calls of one batch, when there are
    // several readers; before the packet core's list lock.
    std::mutex consumerMu_;
    std::atomic<bool> gone_{false};  // onDriverGone was called

    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> failedReads_{0};
    std::mutex stopMu_;  // guards nothing but the back-off wait; a leaf lock
    std::condition_variable stopCv_;
};

}  // namespace vantrel::vpncore
