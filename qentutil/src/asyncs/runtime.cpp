/*
 * Drives one io_context per worker thread, with a separate pool for blocking jobs. Two
 * thread-local pointers, set while a worker serves its context, let current(), local_io() and the
 * blocking checks tell where they are called from. Teardown is ordered: workers are stopped and
 * joined, then the pool, and the destructor finally destroys the pending handlers of all contexts
 * before any context itself.
 */
#include "qentutil/src/asyncs/runtime.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace qentutil::asyncs::runtime {

namespace {
// Only run_worker sets these, so a blocking-pool thread reads null and counts as being off the
// runtime.
thread_local Runtime* t_worker_of = nullptr;
thread_local boost::asio::io_context* t_worker_io = nullptr;
}

void set_thread_name(const char* name) {
    // Linux allows 16 bytes including the terminator and rejects longer names. A 20-character name
    // is cut to its first 15, and strncpy adds no terminator in that case, so it is written
    // separately.
    char buf[16];
    std::strncpy(buf, name, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    pthread_setname_np(pthread_self(), buf);
}

namespace detail {

// A worker of any runtime is refused, not just one of the runtime being waited on.
void assert_not_runtime_thread(const char* what) {
    if (t_worker_of != nullptr) {
        // Blocking a worker on its own runtime can deadlock it: refuse loudly.
        std::fprintf(stderr, "%s called on a runtime worker thread\n", what);
        std::abort();
    }
}

std::exception_ptr aborted_error() {
    return std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
}

void BlockingPool::submit(Job job) {
    std::unique_lock lk(m_);
    if (stop_) return;
    q_.push_back(std::move(job));
    // An idle thread that was woken for an earlier job still counts as idle
    // until it runs: a job only finds a free thread when there are more idle
    // threads than queued jobs. Otherwise it would wait behind that job.
    if (q_.size() > idle_ && threads_.size() < max_) {
        threads_.emplace_back([this] { worker(); });
    }
    lk.unlock();
    cv_.notify_one();
}

void BlockingPool::worker() {
    set_thread_name(kThreadName);
    std::unique_lock lk(m_);
    for (;;) {
        ++idle_;
        cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
        --idle_;
        if (stop_) return;
        Job job = std::move(q_.front());
        q_.pop_front();
        lk.unlock();
        job();
        // Destroys the job's captures while m_ is free, since their destructors may call back into
        // this pool.
        job = Job();
        lk.lock();
    }
}

void BlockingPool::shutdown() {
    std::vector<std::thread> threads;
    std::deque<Job> dropped;
    {
        std::lock_guard lk(m_);
        stop_ = true;
        // The threads are moved out so that they can be joined without m_, which they need in
        // order to see stop_ and return. A repeated call finds both containers empty.
        threads.swap(threads_);
        dropped.swap(q_);
    }
    cv_.notify_all();
    dropped.clear();
    for (auto& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lk(m_);
    return threads_.size();
}

std::size_t BlockingPool::idle_count() const {
    std::lock_guard lk(m_);
    return idle_;
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions opts) : pool_(opts.max_blocking_threads) {
    std::size_t n = opts.worker_threads;
    // hardware_concurrency() may return 0, which the floor of 2 covers; an explicit request for 1
    // is kept.
    if (n == 0) {
        n = std::thread::hardware_concurrency();
        if (n < 2) n = 2;
    }
    ios_.reserve(n);
    // All contexts exist before the first thread starts, because a running task may index ios_
    // through next_io(). The work guards keep run() from returning while a context is idle.
    for (std::size_t i = 0; i < n; ++i) {
        ios_.push_back(std::make_unique<WorkerIo>());
        work_.emplace_back(ios_.back()->get_executor());
    }
    workers_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        WorkerIo* io = ios_[i].get();
        workers_.emplace_back([this, io] { run_worker(*io); });
    }
}

Runtime::~Runtime() {
    // Joins the threads first, so no handler is running while the contexts are taken apart.
    shutdown();
    // Pending handlers first, on every worker, while all services still exist; only
    // then the services themselves.
    for (auto& io : ios_) io->shutdown();
    for (auto& io : ios_) io->destroy();
}

void Runtime::run_worker(WorkerIo& io) {
    set_thread_name(kThreadName);
    t_worker_of = this;
    t_worker_io = &io;
    for (;;) {
        try {
            // A normal return means the context was stopped or ran out of work; after an exception
            // run() can be called again without a restart.
            io.run();
            break;
        } catch (...) {
            // An exception escaped a handler (a detached task's body): keep serving.
        }
    }
    t_worker_of = nullptr;
    t_worker_io = nullptr;
}

void Runtime::shutdown() {
    // A second caller returns at once, even if the first is still joining threads.
    if (shut_flag_.exchange(true)) return;
    detail::assert_not_runtime_thread("Runtime::shutdown");
    work_.clear();
    // Dropping the guards alone would let run() go on until all pending work had finished; stop()
    // makes it return without that.
    for (auto& io : ios_) io->stop();
    for (auto& t : workers_) t.join();
    // The pool goes after the workers, which may submit jobs until they are joined.
    pool_.shutdown();
}

Runtime* Runtime::try_current() { return t_worker_of; }

Executor Runtime::local_executor() { return local_io().get_executor(); }

boost::asio::io_context& Runtime::local_io() {
    // A worker of another runtime fails this test and gets one of this runtime's contexts in turn.
    if (t_worker_of == this && t_worker_io) return *t_worker_io;
    return next_io();
}

bool Runtime::owns(const boost::asio::execution_context& ctx) const {
    for (const auto& io : ios_)
        if (static_cast<const boost::asio::execution_context*>(io.get()) == &ctx) return true;
    return false;
}

bool on_runtime_thread() { return t_worker_of != nullptr; }

// Aborts off a worker thread, where try_current() would return null.
Runtime& current() {
    if (t_worker_of == nullptr) {
        std::fprintf(stderr, "runtime::current called off a runtime worker thread\n");
        std::abort();
    }
    return *t_worker_of;
}

}  // namespace qentutil::asyncs::runtime
