#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "utils/thread.h"

namespace vantrel::vpncore {

// One batch of work for OrderedWorkers. work() runs on some worker thread (or
// on the submitting thread, see OrderedWorkers::run); complete() runs after
// it, for every job in the order the jobs were submitted, one at a time.
// Neither may throw.
class OrderedJob {
public:
    virtual void work() = 0;
    virtual void complete() = 0;

    // Submission number (from 1), set by OrderedWorkers::run; 0 before the
    // first run.
    uint64_t sequence() const { return sequence_; }

protected:
    OrderedJob() = default;
    ~OrderedJob() = default;

private:
    friend class OrderedWorkers;
    uint64_t sequence_ = 0;
    bool done_ = false;  // guarded by the workers' mutex
};

// A small pool of threads that runs the heavy part of batches in parallel
// and their completion step in submission order: the cipher stage of a data
// path whose packets must leave (or be checked against a replay window) in
// the order they were read.
//
// The completion step runs on whichever thread finishes the oldest
// outstanding work (a worker, or the submitter for a batch it ran itself),
// never on two threads at once. A batch submitted while nothing is
// outstanding and marked small runs entirely on the submitting thread, so a
// lone packet costs no thread hop.
//
// Usage, for a caller that reuses a ring of K jobs:
//     OrderedWorkers workers(3, "tx");  workers.start();
//     OrderedJob& job = ring[i++ % K];
//     workers.waitCompleted(job.sequence());   // its previous use is done
//     ... fill job ...
//     workers.run(job, /*small=*/frames <= 2);
//     ...
//     workers.stop();   // every submitted job completes first
class OrderedWorkers {
public:
    // Workers for one direction of a data path on this machine: half the
    // cores less the two I/O threads' share, at least 1, at most 3.
    static std::size_t defaultCount();

    // `workers` threads (at least 1) named `name` (up to 15 characters);
    // they start with start().
    OrderedWorkers(std::size_t workers, std::string name);
    // Stops (see stop).
    ~OrderedWorkers();
    OrderedWorkers(const OrderedWorkers&) = delete;
    OrderedWorkers& operator=(const OrderedWorkers&) = delete;

    // Starts the threads. Throws pxfcommon::Exception when one cannot start
    // (those started are stopped). Call once, or startWhenNeeded.
    void start();
    // Starts the threads at the first job that is handed off (not one run
    // on the caller's thread): a pool that only ever sees small batches
    // costs no thread. A thread that cannot start then is logged and the
    // pool carries on with those that did (with none, every job runs on
    // its caller's thread). Call once, instead of start.
    void startWhenNeeded();
    // Completes every job submitted so far, then stops the threads.
    // Idempotent; run() after stop() works the job on the caller's thread.
    void stop();

    // Submits `job`, which must stay untouched by the caller until its
    // complete() has returned (waitCompleted(job.sequence())). With `small`
    // and nothing outstanding the caller's thread does work() and
    // complete() itself before run returns; otherwise a worker takes it.
    // Returns true when the job ran on the caller's thread.
    bool run(OrderedJob& job, bool small);

    // Waits until every job with a sequence number up to `sequence` has
    // completed. 0 returns at once.
    void waitCompleted(uint64_t sequence);

    std::size_t workerCount() const { return threads_.size(); }
    // Whether the threads run (started, or started on demand, and not stopped).
    bool threadsRunning();
    // Jobs submitted so far that a worker (not the submitter) ran.
    uint64_t handedOff() const { return handedOff_.load(std::memory_order_relaxed); }

private:
    // FIFO of job pointers on a ring that grows when full; steady use does
    // not allocate.
    class Queue {
    public:
        Queue() : slots_(64) {}
        bool empty() const { return count_ == 0; }
        std::size_t size() const { return count_; }
        OrderedJob* front() const { return slots_[head_]; }
        void pop() {
            head_ = (head_ + 1) % slots_.size();
            --count_;
        }
        void push(OrderedJob* job);

    private:
        std::vector<OrderedJob*> slots_;
        std::size_t head_ = 0;
        std::size_t count_ = 0;
    };

    static void threadMain(void* self);
    void workerLoop();
    // Marks `job` done, then completes every done job at the head of the
    // order while this thread holds the completer role. `lock` holds mu_.
    void finish(OrderedJob& job, std::unique_lock<std::mutex>& lock);
    // Starts the threads; false when not one started. mu_ held (the new
    // threads wait for it).
    bool startThreads();

    const std::string name_;
    std::vector<cell::ThreadHandle> threads_;

    std::mutex mu_;
    Queue pending_;  // submitted, waiting for a worker
    Queue order_;    // submitted, not yet completed, oldest first
    // A POSIX semaphore: each post wakes one sleeper. (libstdc++ 12's
    // std::counting_semaphore wakes every waiter at each release.)
    class Wakeups {
    public:
        Wakeups() { sem_init(&sem_, 0, 0); }
        ~Wakeups() { sem_destroy(&sem_); }
        Wakeups(const Wakeups&) = delete;
        Wakeups& operator=(const Wakeups&) = delete;
        void post() { sem_post(&sem_); }
        void wait();

    private:
        sem_t sem_;
    };

    // Sleeping workers wake on a token each, never on a condition variable:
    // glibc's signal can block the signalling thread until a waiter woken
    // earlier has left, which held up the I/O thread under load.
    Wakeups wakeups_;
    // Workers asleep on wakeups_ and tokens released for them and not yet
    // taken: nobody to wake, no system call.
    std::size_t sleepingWorkers_ = 0;
    std::size_t wakeTokens_ = 0;
    // Workers between their last job and their sleep: each looks at
    // pending_ under mu_ before it sleeps, so a job they can take needs no
    // wake-up.
    std::size_t lookingWorkers_ = 0;
    std::size_t completionWaiters_ = 0;  // notified when completed_ moves
    // pending_.size(), for workers that look for work without the mutex.
    std::atomic<std::size_t> pendingCount_{0};
    uint64_t submitted_ = 0;
    // Every job up to this sequence has completed. Written under mu_; waited
    // on without it.
    std::atomic<uint64_t> completed_{0};
    bool completing_ = false;  // one thread holds the completer role
    bool stopping_ = false;
    bool started_ = false;
    bool onDemand_ = false;  // start at the first hand-off
    std::atomic<uint64_t> handedOff_{0};
};

}  // namespace vantrel::vpncore
