/*
 * Exercises an async Mutex and RwLock from coroutine tasks on four workers, and from plain threads
 * through the blocking calls. The reader, writer and locker tasks take a lock, write to a shared
 * Log and sleep while still holding the guard, so the log shows who was inside and when. Spawning
 * does not fix the order of arrival, so tests that depend on it poll the raw lock's counters
 * before they start the next task. Locks and logs are passed by reference, and the tasks are
 * joined before these go out of scope.
 */
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "qentutil/src/asyncs/locks.hpp"
#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkos.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace rtm = qentutil::asyncs::runtime;
using qentutil::asyncs::locks::Mutex;
using qentutil::asyncs::locks::RwLock;

namespace {

// Tasks on different workers add entries at the same time, so both methods take the mutex, and get
// returns a copy made under it.
struct Log {
    std::mutex m;
    std::vector<std::string> events;
    void add(std::string e) {
        std::lock_guard lk(m);
        events.push_back(std::move(e));
    }
    std::vector<std::string> get() {
        std::lock_guard lk(m);
        return events;
    }
};

// Polls for up to 10 s and then tests the condition once more. A failed assertion here returns
// from this helper only, and the calling test goes on.
void wait_until(const std::function<bool()>& f) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!f() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(f());
}

asio::awaitable<void> bump(Mutex<int>& m, int times) {
    for (int i = 0; i < times; ++i) {
        auto g = co_await m.lock();
        // The read and the write sit on either side of a suspension. If a second holder got in
        // between, both would store the same v + 1 and the final sum would fall short.
        int v = *g;
        co_await qentutil::asyncs::tkos::sleep(0ms);  // yield while holding it
        *g = v + 1;
    }
}

asio::awaitable<void> reader(RwLock<int>& l, Log& log, std::string name, std::chrono::milliseconds hold) {
    auto g = co_await l.read();
    log.add(name + "+");
    co_await qentutil::asyncs::tkos::sleep(hold);
    // Logged before the guard is destroyed at the end of the coroutine, so the lock is held for
    // the whole span from "+" to "-".
    log.add(name + "-");
}

asio::awaitable<void> writer(RwLock<int>& l, Log& log, std::string name, std::chrono::milliseconds hold) {
    auto g = co_await l.write();
    log.add(name + "+");
    *g += 1;
    co_await qentutil::asyncs::tkos::sleep(hold);
    log.add(name + "-");
}

asio::awaitable<void> locker(Mutex<>& m, Log& log, std::string name) {
    auto g = co_await m.lock();
    log.add(name);
    co_await qentutil::asyncs::tkos::sleep(5ms);
}

}  // namespace

TEST(Locks, MutexExcludesAcrossTasksAndThreads) {
    rtm::Runtime rt(rtm::RuntimeOptions{4});
    Mutex<int> m(0);
    std::vector<rtm::JoinHandle<void>> hs;
    for (int i = 0; i < 8; ++i) hs.push_back(rt.spawn(bump(m, 50)));
    std::thread th([&] {
        // The temporary guard lives until the end of the full expression, so the addition happens
        // under the lock.
        for (int i = 0; i < 100; ++i) *m.blocking_lock() += 1;
    });
    for (auto& h : hs) h.join();
    th.join();
    EXPECT_EQ(*m.blocking_lock(), 8 * 50 + 100);
}

TEST(Locks, MutexServesWaitersInArrivalOrder) {
    rtm::Runtime rt(rtm::RuntimeOptions{4});
    Mutex<> m;
    Log log;
    // Holding the mutex here makes all six tasks queue up behind it.
    auto held = m.blocking_lock();
    std::vector<rtm::JoinHandle<void>> hs;
    for (int i = 0; i < 6; ++i) {
        hs.push_back(rt.spawn(locker(m, log, std::to_string(i))));
        // Task i must be in the queue before the next one is spawned; for i = 0 this waits for a
        // count of 1.
        wait_until([&] { return m.raw().waiting() == static_cast<std::size_t>(i + 1); });
    }
    EXPECT_FALSE(m.try_lock().has_value());
    held.unlock();
    for (auto& h : hs) h.join();
    EXPECT_EQ(log.get(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
    EXPECT_TRUE(m.try_lock().has_value());
}

TEST(Locks, WaitingWriterHoldsBackLaterReaders) {
    rtm::Runtime rt(rtm::RuntimeOptions{4});
    RwLock<int> l(0);
    Log log;
    auto r1 = rt.spawn(reader(l, log, "r1", 100ms));
    wait_until([&] { return l.raw().readers() == 1; });
    auto r2 = rt.spawn(reader(l, log, "r2", 10ms));  // readers share
    wait_until([&] { return l.raw().readers() == 2; });
    auto w = rt.spawn(writer(l, log, "w", 20ms));
    // The 100 ms hold of r1 gives the writer time to queue while readers are still inside.
    wait_until([&] { return l.raw().waiting() == 1; });
    EXPECT_FALSE(l.try_read().has_value());  // a writer waits: no cutting in
    auto r3 = rt.spawn(reader(l, log, "r3", 1ms));
    wait_until([&] { return l.raw().waiting() == 2; });
    r1.join();
    r2.join();
    w.join();
    r3.join();
    auto ev = log.get();
    // Gives the index of an entry in the log, or ev.size() if it is absent.
    auto pos = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
    // r2 entered before r1 left, so the two readers held the lock together.
    EXPECT_LT(pos("r2+"), pos("r1-"));
    EXPECT_GT(pos("w+"), pos("r1-"));
    EXPECT_GT(pos("w+"), pos("r2-"));
    EXPECT_GT(pos("r3+"), pos("w-"));
    EXPECT_EQ(*l.blocking_read(), 1);
}

TEST(Locks, CancelledWaitLeavesTheQueueAndFreesThoseBehind) {
    rtm::Runtime rt(rtm::RuntimeOptions{4});
    RwLock<int> l(0);
    Log log;
    auto held = l.blocking_read();
    auto w = rt.spawn(writer(l, log, "w", 1ms));
    wait_until([&] { return l.raw().waiting() == 1; });
    // The lock is held for reading only, yet this reader queues because a writer is ahead of it.
    auto r = rt.spawn(reader(l, log, "r", 1ms));
    wait_until([&] { return l.raw().waiting() == 2; });
    w.abort();
    EXPECT_THROW(w.join(), boost::system::system_error);
    r.join();  // runs now that the writer in front of it is gone
    // The writer was cancelled while waiting, so it left no entry.
    EXPECT_EQ(log.get(), (std::vector<std::string>{"r+", "r-"}));
    held.unlock();
    EXPECT_EQ(l.raw().waiting(), 0u);
    EXPECT_EQ(l.raw().readers(), 0u);
    EXPECT_FALSE(l.raw().writer());
    EXPECT_TRUE(l.try_write().has_value());
}

TEST(Locks, ManyReadersAndWritersKeepTheInvariant) {
    rtm::Runtime rt(rtm::RuntimeOptions{4});
    RwLock<int> l(0);
    Log log;
    std::vector<rtm::JoinHandle<void>> hs;
    for (int i = 0; i < 40; ++i) {
        // Indices 0, 4, ... 36 become writers, 10 of the 40 tasks, which gives the final value of
        // 10.
        if (i % 4 == 0) {
            hs.push_back(rt.spawn(writer(l, log, "w", 0ms)));
        } else {
            hs.push_back(rt.spawn(reader(l, log, "r", 0ms)));
        }
    }
    for (auto& h : hs) h.join();
    // Replay: a writer is never inside together with anybody else.
    int readers = 0;
    bool writer_in = false;
    for (auto& e : log.get()) {
        if (e == "w+") {
            ASSERT_FALSE(writer_in);
            ASSERT_EQ(readers, 0);
            writer_in = true;
        } else if (e == "w-") {
            writer_in = false;
        } else if (e == "r+") {
            ASSERT_FALSE(writer_in);
            ++readers;
        } else {
            --readers;
        }
    }
    EXPECT_EQ(*l.blocking_read(), 10);
}
