#include "vpncore/ordered_workers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "utils/assert_held.h"
#include "vpncore/pxfcommon.h"

namespace vantrel::vpncore {
namespace {

// How long a worker that ran out of work keeps looking before it sleeps:
// under load the next batch is usually due sooner than an idle CPU wakes.
constexpr std::chrono::microseconds kLookAhead{20};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

void OrderedWorkers::Wakeups::wait() {
    while (sem_wait(&sem_) != 0 && errno == EINTR) {}
}

void OrderedWorkers::Queue::push(OrderedJob* job) {
    if (count_ == slots_.size()) {
        std::vector<OrderedJob*> grown(slots_.size() * 2);
        for (std::size_t i = 0; i < count_; ++i) grown[i] = slots_[(head_ + i) % slots_.size()];
        slots_.swap(grown);
        head_ = 0;
    }
    slots_[(head_ + count_) % slots_.size()] = job;
    ++count_;
}

std::size_t OrderedWorkers::defaultCount() {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    // Each direction has an I/O thread of its own besides its workers.
    return std::clamp<std::size_t>(cores >= 2 ? (cores - 2) / 2 : 0, 1, 3);
}

OrderedWorkers::OrderedWorkers(std::size_t workers, std::string name)
    : name_(std::move(name)), threads_(std::max<std::size_t>(workers, 1)) {}

OrderedWorkers::~OrderedWorkers() { stop(); }

void OrderedWorkers::start() {
    {
        std::lock_guard lock(mu_);
        started_ = true;
    }
    for (cell::ThreadHandle& thread : threads_) {
        if (!cell::startThread(&thread, &OrderedWorkers::threadMain, this, name_.c_str())) {
            pxfcommon::logFailure(0, 0, "OrderedWorkers(%s): unable to create worker thread", name_.c_str());
            stop();
            throw pxfcommon::Exception("unable to start worker thread");
        }
    }
}

void OrderedWorkers::startWhenNeeded() {
    std::lock_guard lock(mu_);
    if (!started_ && !stopping_) onDemand_ = true;
}

bool OrderedWorkers::startThreads() {
    utils::assertHeld(mu_);
    std::size_t running = 0;
    for (cell::ThreadHandle& thread : threads_) {
        if (cell::startThread(&thread, &OrderedWorkers::threadMain, this, name_.c_str())) {
            ++running;
        } else {
            pxfcommon::logFailure(0, 0, "OrderedWorkers(%s): unable to create worker thread", name_.c_str());
            break;
        }
    }
    return running > 0;
}

bool OrderedWorkers::threadsRunning() {
    std::lock_guard lock(mu_);
    return started_;
}

void OrderedWorkers::stop() {
    std::size_t wakeAll = 0;
    {
        std::lock_guard lock(mu_);
        onDemand_ = false;
        stopping_ = true;
        if (!started_) return;
        started_ = false;
        wakeAll = sleepingWorkers_ - wakeTokens_;
        wakeTokens_ = sleepingWorkers_;
    }
    for (std::size_t i = 0; i < wakeAll; ++i) wakeups_.post();
    // Workers leave only once nothing is pending, and the last one to finish
    // its work completes what is left.
    for (cell::ThreadHandle& thread : threads_) cell::joinThread(thread);
}

bool OrderedWorkers::run(OrderedJob& job, bool small) {
    std::unique_lock lock(mu_);
    job.sequence_ = ++submitted_;
    job.done_ = false;
    order_.push(&job);
    const bool inlined = small && order_.size() == 1;
    if (!inlined && onDemand_) {
        onDemand_ = false;
        started_ = startThreads();
    }
    if (inlined || !started_) {
        lock.unlock();
        job.work();
        lock.lock();
        finish(job, lock);
        return true;
    }
    pending_.push(&job);
    pendingCount_.store(pending_.size(), std::memory_order_release);
    handedOff_.fetch_add(1, std::memory_order_relaxed);
    // A worker still looking ahead takes the job without a wake-up (it
    // checks pending_ under mu_ before it sleeps); a futex wake costs the
    // submitter more than a batch's bookkeeping.
    const bool wake = sleepingWorkers_ > wakeTokens_ && pending_.size() > lookingWorkers_;
    if (wake) ++wakeTokens_;
    lock.unlock();
    if (wake) wakeups_.post();
    return false;
}

void OrderedWorkers::waitCompleted(uint64_t sequence) {
    if (completed_.load(std::memory_order_acquire) >= sequence) return;
    {
        std::lock_guard lock(mu_);
        ++completionWaiters_;
    }
    // Loaded again after counting in: a completion from then on notifies.
    for (uint64_t seen; (seen = completed_.load(std::memory_order_acquire)) < sequence;)
        completed_.wait(seen, std::memory_order_acquire);
    std::lock_guard lock(mu_);
    --completionWaiters_;
}

void OrderedWorkers::finish(OrderedJob& job, std::unique_lock<std::mutex>& lock) {
    utils::assertHeld(mu_);
    job.done_ = true;
    if (completing_) return;  // the thread completing now reaches this job too
    completing_ = true;
    bool any = false;
    while (!order_.empty() && order_.front()->done_) {
        OrderedJob* head = order_.front();
        order_.pop();
        const uint64_t sequence = head->sequence_;
        lock.unlock();
        head->complete();
        lock.lock();
        completed_.store(sequence, std::memory_order_release);
        any = true;
    }
    completing_ = false;
    if (any && completionWaiters_ > 0) completed_.notify_all();
}

void OrderedWorkers::threadMain(void* self) { static_cast<OrderedWorkers*>(self)->workerLoop(); }

void OrderedWorkers::workerLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
        if (pending_.empty() && !stopping_) {
            ++lookingWorkers_;
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + kLookAhead;
            while (pendingCount_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                cpuRelax();
            lock.lock();
            --lookingWorkers_;
            if (pending_.empty() && !stopping_) {
                ++sleepingWorkers_;
                lock.unlock();
                wakeups_.wait();
                lock.lock();
                --sleepingWorkers_;
                --wakeTokens_;
            }
            continue;  // another worker may have taken the job it woke for
        }
        if (pending_.empty()) return;  // stopping, nothing left
        OrderedJob* job = pending_.front();
        pending_.pop();
        pendingCount_.store(pending_.size(), std::memory_order_release);
        lock.unlock();
        job->work();
        lock.lock();
        finish(*job, lock);
    }
}

}  // namespace vantrel::vpncore
