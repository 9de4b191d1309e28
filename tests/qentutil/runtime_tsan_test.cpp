/*
 * Exercises a coroutine runtime: its named workers, spawning and joining, abort, the pool for
 * blocking work, and the refusal of block_on on a worker. Small coroutines return a value, throw,
 * or hand work to the pool; tests run them with block_on or spawn them and join the handle. Values
 * and exceptions alike come out at the waiting end. Tasks may refer to data of the test by
 * reference when they are joined first, while the job that outlives its cancelled waiter shares
 * ownership of its flag.
 */
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkos.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace rtm = qentutil::asyncs::runtime;
using rtm::Runtime;
using rtm::RuntimeOptions;

namespace {

std::string thread_name() {
    // Linux thread names fit in 16 bytes with the terminator. The zeroed buffer yields an empty
    // string if the call fails.
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    return buf;
}

asio::awaitable<std::string> name_on_worker() {
    EXPECT_TRUE(rtm::on_runtime_thread());
    co_return thread_name();
}

asio::awaitable<int> add_later(int a, int b) {
    // The sleep suspends the task, so the sum is delivered by a resumed coroutine and not on its
    // first run.
    co_await qentutil::asyncs::tkos::sleep(5ms);
    co_return a + b;
}

asio::awaitable<void> fails() {
    co_await qentutil::asyncs::tkos::sleep(1ms);
    // Thrown after a suspension, so the exception has to travel from a resumed coroutine to
    // whoever waits for it.
    throw std::runtime_error("task failed");
}

// Sets where to 1 if the job ran on a runtime worker and to 2 if it ran elsewhere; the caller's
// initial 0 would mean that it did not run.
asio::awaitable<int> blocking_sum(std::atomic<int>& where) {
    auto name = co_await rtm::spawn_blocking([&] {
        where = rtm::on_runtime_thread() ? 1 : 2;
        return thread_name();
    });
    EXPECT_EQ(name, rtm::kThreadName);
    int v = co_await rtm::spawn_blocking([] { return 40; });
    co_await rtm::spawn_blocking([] {});
    co_return v + 2;
}

asio::awaitable<void> wait_blocked_job(std::shared_ptr<std::atomic<bool>> release) {
    // The lambda holds its own reference to the flag, because it may still be looping after the
    // awaiting coroutine has been cancelled and destroyed.
    auto job = [release] {
        while (!release->load()) std::this_thread::sleep_for(1ms);
    };
    co_await rtm::spawn_blocking(job);
}

asio::awaitable<int> nested_block_on(Runtime* rt) { co_return rt->block_on(add_later(1, 1)); }

// co_await binds tighter than the multiplication, so the joined value is doubled: 3 becomes 6.
asio::awaitable<int> join_inside(rtm::JoinHandle<int> h) { co_return co_await h.wait() * 2; }

}  // namespace

TEST(Runtime, WorkersAreNamedAndBlockOnRuns) {
    Runtime rt(RuntimeOptions{3});
    EXPECT_EQ(rt.worker_count(), 3u);
    EXPECT_FALSE(rtm::on_runtime_thread());
    EXPECT_EQ(rt.block_on(name_on_worker()), "vorlix-win-rt");
    EXPECT_EQ(rt.block_on(add_later(2, 3)), 5);
    EXPECT_THROW(rt.block_on(fails()), std::runtime_error);
}

// Tasks are spread over the workers; a task's local executor is its own worker,
// and a socket opened there completes on that thread.
TEST(Runtime, TasksSpreadAndLocalExecutorStaysOnItsWorker) {
    Runtime rt(RuntimeOptions{3});
    auto where = []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); };
    std::vector<rtm::JoinHandle<std::thread::id>> hs;
    for (int i = 0; i < 6; ++i) hs.push_back(rt.spawn(where()));
    std::set<std::thread::id> ids;
    for (auto& h : hs) ids.insert(h.join());
    // Six tasks must reach all three workers; leaving one worker out would give fewer ids.
    EXPECT_EQ(ids.size(), 3u);

    auto local = [&rt]() -> asio::awaitable<bool> {
        auto me = std::this_thread::get_id();
        auto ex = rt.local_executor();
        if (!rt.owns(asio::query(ex, asio::execution::context))) co_return false;
        bool same = true;
        for (int i = 0; i < 20; ++i) {
            // Each round suspends the task and resumes it through the local executor, giving it 20
            // chances to turn up on another thread.
            co_await asio::post(asio::bind_executor(ex, asio::use_awaitable));
            same = same && std::this_thread::get_id() == me;
        }
        co_return same;
    };
    EXPECT_TRUE(rt.block_on(local()));

    // Parts of a task started with spawn_local run on the task's own worker.
    auto parts = [&rt, where]() -> asio::awaitable<bool> {
        auto me = std::this_thread::get_id();
        bool same = true;
        for (int i = 0; i < 6; ++i) {
            auto h = rtm::spawn_local(where());
            // Once same is false the && skips the wait, so the remaining parts are spawned but no
            // longer awaited.
            same = same && co_await h.wait() == me;
        }
        co_return same;
    };
    EXPECT_TRUE(rt.block_on(parts()));
    asio::io_context foreign;
    EXPECT_FALSE(rt.owns(foreign));
}

TEST(Runtime, SpawnJoinFromSyncAndAsync) {
    Runtime rt(RuntimeOptions{2});
    auto h = rt.spawn(add_later(1, 2));
    // The handle is copied into the coroutine, and both copies refer to the same task.
    EXPECT_EQ(rt.block_on(join_inside(h)), 6);
    EXPECT_EQ(h.join(), 3);  // joining twice gives the value again
    EXPECT_TRUE(h.is_finished());
    auto f = rt.spawn(fails());
    EXPECT_THROW(f.join(), std::runtime_error);
}

TEST(Runtime, AbortStopsAPendingTask) {
    Runtime rt(RuntimeOptions{2});
    auto h = rt.spawn(qentutil::asyncs::tkos::sleep(60s));
    // Gives the task time to reach its sleep, so that the abort meets a pending wait.
    std::this_thread::sleep_for(10ms);
    auto t0 = std::chrono::steady_clock::now();
    h.abort();
    EXPECT_THROW(h.join(), boost::system::system_error);
    // The sleep lasts 60 s, so ending within 2 s can only come from the abort.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    auto done = rt.spawn(add_later(1, 1));
    EXPECT_EQ(done.join(), 2);
    done.abort();  // after the end: nothing happens
    EXPECT_EQ(done.join(), 2);
}

TEST(Runtime, SpawnBlockingRunsOnThePool) {
    // The second option bounds the blocking pool, which the upper limit of 4 below relies on.
    Runtime rt(RuntimeOptions{2, 4});
    std::atomic<int> where{0};
    EXPECT_EQ(rt.block_on(blocking_sum(where)), 42);
    EXPECT_EQ(where.load(), 2);  // pool threads are not runtime workers
    EXPECT_GE(rt.blocking_thread_count(), 1u);
    EXPECT_LE(rt.blocking_thread_count(), 4u);
}

// Two jobs handed over back to back while one pool thread is idle: the second
// must get a thread of its own, not wait for the first to end.
TEST(Runtime, BlockingJobsHandedOverTogetherDoNotWaitForEachOther) {
    rtm::detail::BlockingPool pool(4);
    std::atomic<bool> warm{false};
    pool.submit(rtm::detail::Job([&] { warm = true; }));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The flag is set while the job is still running, so the idle count has to be checked as well
    // before the thread can be taken as free.
    while (!(warm.load() && pool.idle_count() == 1) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pool.idle_count(), 1u);

    auto second_ran = std::make_shared<std::promise<void>>();
    auto first_saw = std::make_shared<std::promise<bool>>();
    auto seen = first_saw->get_future();
    // This job waits up to 10 s for the second one. If the second were queued behind it on the
    // same thread, the wait would run out and first_saw would receive false.
    pool.submit(rtm::detail::Job([second = second_ran->get_future().share(), first_saw] {
        first_saw->set_value(second.wait_for(10s) == std::future_status::ready);
    }));
    pool.submit(rtm::detail::Job([second_ran] { second_ran->set_value(); }));
    EXPECT_TRUE(seen.get());
    pool.shutdown();
}

TEST(Runtime, CancelledBlockingWaitReturnsAtOnce) {
    Runtime rt(RuntimeOptions{2, 2});
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto h = rt.spawn(wait_blocked_job(release));
    std::this_thread::sleep_for(20ms);
    h.abort();
    // The flag is still false here, so join returns while the job keeps looping on its pool
    // thread.
    EXPECT_THROW(h.join(), boost::system::system_error);
    // Aborting the task did not stop the job; this ends its loop.
    release->store(true);
}

TEST(Runtime, ManyTasksFromManyThreads) {
    Runtime rt(RuntimeOptions{4});
    std::atomic<int> total{0};
    std::vector<std::thread> ths;
    for (int t = 0; t < 4; ++t) {
        ths.emplace_back([&] {
            std::vector<rtm::JoinHandle<int>> hs;
            for (int i = 0; i < 50; ++i) hs.push_back(rt.spawn(add_later(i, 1)));
            for (auto& h : hs) total += h.join();
        });
    }
    for (auto& t : ths) t.join();
    // Each thread adds 0 to 49, which is 1225, plus 1 for each of its 50 tasks, so 1275; four
    // threads make 5100.
    EXPECT_EQ(total.load(), 4 * (50 * 49 / 2 + 50));
}

TEST(RuntimeDeathTest, BlockOnRefusesARuntimeThread) {
    // This style runs the test binary anew for the dying child instead of relying on a bare fork,
    // which is unreliable once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Runtime rt(RuntimeOptions{2});
            auto h = rt.spawn(nested_block_on(&rt));
            h.join();
        },
        "block_on called on a runtime worker thread");
}
