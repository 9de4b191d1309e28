// The asynchronous runtime: worker threads, each running an io_context of its own, plus
// a pool for blocking work.
//
// Every task started with spawn() or block_on() runs on a strand of its own, so a task's
// coroutine, its cancellation and the branches of its races never run on two threads at
// once. Code inside a task reaches the runtime through current(). New tasks and
// executors go to the workers in turn; a task and the sockets it opens on its own
// executor stay on one thread, so its I/O completions never wake another thread.
//
// Compiler note (GCC 12): a lambda with captures, or an aggregate built with braces, that
// is created inside a co_await expression is destroyed twice. Make such objects named
// locals before the co_await:   auto f = [p] {...};  co_await op(f);
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qentutil/src/asyncs/notify.hpp"

namespace qentutil::asyncs::runtime {

inline constexpr const char* kThreadName = "vorlix-win-rt";

using Executor = boost::asio::any_io_executor;

struct RuntimeOptions {
    std::size_t worker_threads = 0;         // 0: one per hardware thread (at least 2)
    std::size_t max_blocking_threads = 64;  // the blocking pool grows on demand up to this
};

// A value type for awaitables that produce nothing.
template <class T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Move-only type-erased job.
class Job {
public:
    Job() = default;
    template <class F>
    explicit Job(F f) : p_(std::make_unique<Impl<F>>(std::move(f))) {}
    void operator()() { p_->run(); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F f) : f(std::move(f)) {}
        void run() override { f(); }
        F f;
    };
    std::unique_ptr<Base> p_;
};

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads) : max_(max_threads ? max_threads : 1) {}
    ~BlockingPool() { shutdown(); }
    void submit(Job job);
    // Drops queued jobs that have not started and joins the threads.
    void shutdown();
    std::size_t thread_count() const;
    std::size_t idle_count() const;  // threads waiting for a job

private:
    void worker();

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<Job> q_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t max_;
    bool stop_ = false;
};

// Shared result cell of a task or a blocking job.
template <class V>
struct Outcome {
    std::mutex m;
    std::condition_variable cv;
    std::atomic<bool> done{false};
    std::optional<V> value;
    std::exception_ptr error;
    Notify notify;

    void set(std::exception_ptr e, std::optional<V> v) {
        {
            std::lock_guard lk(m);
            error = std::move(e);
            value = std::move(v);
            done = true;
        }
        cv.notify_all();
        notify.notify_waiters();
    }
    bool is_done() {
        std::lock_guard lk(m);
        return done;
    }
    V take() {
        std::lock_guard lk(m);
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

// co_spawn needs a default-constructible result; results of the core are not.
template <class T>
boost::asio::awaitable<std::optional<ValueOf<T>>> as_opt(boost::asio::awaitable<T> aw) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(aw);
        co_return std::optional<std::monostate>(std::in_place);
    } else {
        co_return std::optional<T>(co_await std::move(aw));
    }
}

void assert_not_runtime_thread(const char* what);
std::exception_ptr aborted_error();

// Completion of a spawned task; a task destroyed without completing (its runtime went
// away) reports operation_aborted to its joiners.
template <class State>
class TaskDone {
public:
    explicit TaskDone(std::shared_ptr<State> st) : st_(std::move(st)) {}
    TaskDone(TaskDone&& o) noexcept = default;
    TaskDone& operator=(TaskDone&&) = delete;
    ~TaskDone() {
        // Destroyed with its io_context: drop everything that refers to it now.
        if (st_) complete(std::move(st_), aborted_error(), std::nullopt);
    }
    template <class V>
    void operator()(std::exception_ptr e, V v) {
        auto st = std::move(st_);
        st->finished = true;
        complete(std::move(st), e, std::move(v));
    }

private:
    template <class Opt>
    static void complete(std::shared_ptr<State> st, std::exception_ptr e, Opt v) {
        st->abort.slot().clear();
        auto ex = st->take_strand();
        st->out.set(e, std::move(v));
    }
    std::shared_ptr<State> st_;
};

}  // namespace detail

// Handle of a spawned task. Dropping it detaches the task.
template <class T>
class JoinHandle {
public:
    using Value = ValueOf<T>;

    JoinHandle() = default;

    // Blocks until the task ends; its exception is rethrown. Not on a runtime thread.
    Value join() {
        detail::assert_not_runtime_thread("JoinHandle::join");
        std::unique_lock lk(st_->out.m);
        st_->out.cv.wait(lk, [&] { return st_->out.done.load(); });
        lk.unlock();
        return st_->out.take();
    }

    // Waits for the task to end. Cancelling this wait leaves the task running.
    boost::asio::awaitable<Value> wait() {
        auto st = st_;
        auto ex = co_await boost::asio::this_coro::executor;
        auto ready = [st] { return st->out.done.load(); };
        co_await st->out.notify.async_wait(ex, ready, boost::asio::use_awaitable);
        co_return st->out.take();
    }

    // Asks the task to stop: its pending operation is cancelled (terminal), which
    // normally ends it with operation_aborted. Nothing happens once it has ended.
    void abort() {
        auto st = st_;
        Executor ex;
        {
            std::lock_guard lk(st->strand_m);
            ex = st->strand;
        }
        if (!ex) return;
        auto job = [st] {
            if (!st->finished) st->abort.emit(boost::asio::cancellation_type::terminal);
        };
        boost::asio::post(ex, job);
    }

    bool is_finished() const { return st_->out.is_done(); }
    bool valid() const { return st_ != nullptr; }

private:
    friend class Runtime;
    struct State {
        // Held only while the task runs, so that a handle may outlive its runtime.
        std::mutex strand_m;
        Executor strand;
        Executor take_strand() {
            std::lock_guard lk(strand_m);
            return std::exchange(strand, Executor());
        }
        boost::asio::cancellation_signal abort;
        bool finished = false;  // touched on the strand only
        detail::Outcome<Value> out;
    };
    std::shared_ptr<State> st_;
};

class Runtime {
public:
    explicit Runtime(RuntimeOptions opts = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Stops the workers and the blocking pool; tasks that have not ended are destroyed
    // with the io_context. Idempotent; not from a thread of this runtime.
    void shutdown();

    // The next worker's executor (workers are taken in turn).
    Executor executor() { return next_io().get_executor(); }
    // A fresh strand on the next worker.
    Executor make_strand() { return boost::asio::make_strand(next_io()); }
    // On one of this runtime's workers: that worker's executor; elsewhere the next one.
    Executor local_executor();
    // Whether the context is one of this runtime's workers.
    bool owns(const boost::asio::execution_context& ctx) const;
    std::size_t worker_count() const { return workers_.size(); }
    std::size_t blocking_thread_count() const { return pool_.thread_count(); }

    // Starts the task on a strand of its own. After shutdown(), or when the runtime goes
    // away before the task ends, joining reports operation_aborted.
    template <class T>
    JoinHandle<T> spawn(boost::asio::awaitable<T> aw) {
        return spawn_on(next_io(), std::move(aw));
    }
    // As spawn(), on the calling worker (elsewhere the next one): for a part of a task
    // that hands data to the task or to its other parts without waking another thread.
    template <class T>
    JoinHandle<T> spawn_local(boost::asio::awaitable<T> aw) {
        return spawn_on(local_io(), std::move(aw));
    }

    // Runs f on the blocking pool; the awaiting task resumes on its own executor.
    // Cancelling the wait returns operation_aborted at once; f still runs to its end and
    // its result is dropped.
    template <class F>
    auto spawn_blocking(F f) -> boost::asio::awaitable<ValueOf<std::invoke_result_t<F&>>> {
        using R = std::invoke_result_t<F&>;
        using V = ValueOf<R>;
        auto out = std::make_shared<detail::Outcome<V>>();
        pool_.submit(detail::Job([out, f = std::move(f)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    out->set(nullptr, std::monostate{});
                } else {
                    out->set(nullptr, f());
                }
            } catch (...) {
                out->set(std::current_exception(), std::nullopt);
            }
        }));
        auto ex = co_await boost::asio::this_coro::executor;
        auto ready = [out] { return out->done.load(); };
        co_await out->notify.async_wait(ex, ready, boost::asio::use_awaitable);
        co_return out->take();
    }

    // Runs the awaitable to its end from a thread that is not a runtime worker.
    template <class T>
    ValueOf<T> block_on(boost::asio::awaitable<T> aw) {
        detail::assert_not_runtime_thread("Runtime::block_on");
        auto h = spawn(std::move(aw));
        return h.join();
    }

    // The runtime whose worker runs the calling thread, else null.
    static Runtime* try_current();

    bool is_shut() const { return shut_flag_.load(); }

private:
    // A worker's io_context; its handlers can be destroyed before any context goes,
    // because a task on one worker may own sockets and timers of another.
    class WorkerIo : public boost::asio::io_context {
    public:
        WorkerIo() : boost::asio::io_context(1) {}
        using boost::asio::io_context::destroy;
        using boost::asio::io_context::shutdown;
    };

    template <class T>
    JoinHandle<T> spawn_on(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
        using St = typename JoinHandle<T>::State;
        JoinHandle<T> h;
        h.st_ = std::make_shared<St>();
        auto st = h.st_;
        if (is_shut()) {
            st->out.set(detail::aborted_error(), std::nullopt);
            return h;
        }
        Executor strand = boost::asio::make_strand(io);
        st->strand = strand;
        boost::asio::co_spawn(
            strand, detail::as_opt(std::move(aw)),
            boost::asio::bind_cancellation_slot(
                st->abort.slot(),
                boost::asio::bind_executor(strand, detail::TaskDone<St>(st))));
        return h;
    }

    void run_worker(WorkerIo& io);
    boost::asio::io_context& local_io();
    boost::asio::io_context& next_io() {
        return *ios_[next_.fetch_add(1, std::memory_order_relaxed) % ios_.size()];
    }

    std::vector<std::unique_ptr<WorkerIo>> ios_;
    std::atomic<std::size_t> next_{0};
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> workers_;
    detail::BlockingPool pool_;
    std::atomic<bool> shut_flag_{false};
};

// True on a worker thread of any runtime (not on the blocking pool).
bool on_runtime_thread();

// The calling worker's runtime; the call must come from a runtime worker thread.
Runtime& current();

// spawn on the current runtime.
template <class T>
JoinHandle<T> spawn(boost::asio::awaitable<T> aw) {
    return current().spawn(std::move(aw));
}

// spawn_local on the current runtime.
template <class T>
JoinHandle<T> spawn_local(boost::asio::awaitable<T> aw) {
    return current().spawn_local(std::move(aw));
}

// spawn_blocking on the current runtime.
template <class F>
auto spawn_blocking(F f) {
    return current().spawn_blocking(std::move(f));
}

// Name the calling thread (at most 15 bytes are kept).
void set_thread_name(const char* name);

}  // namespace qentutil::asyncs::runtime
