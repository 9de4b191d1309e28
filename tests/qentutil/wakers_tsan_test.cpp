/*
 * Parks coroutines on a shared list of waiting items and checks which of them a notification, a
 * close or a cancelled context releases. Copied handles use the same list, but each handle keeps
 * an item of its own, which lasts until its wait completes or the handle is destroyed. Tests first
 * wait until the expected items are listed and only then act, since tasks run on other threads. To
 * prove that a wait did not end early, they set a flag just before the releasing call and have the
 * task read it on waking.
 */
#include "qentutil/src/sync/wakers.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "qentutil/src/asyncs/tkos.hpp"
#include "qentutil/src/waitgroup.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qentutil::WaitGroup;
using qentutil::asyncs::runtime::JoinHandle;
using qentutil::asyncs::runtime::Runtime;
using qentutil::asyncs::runtime::RuntimeOptions;
using qentutil::asyncs::tkoctxs::Context;
using qentutil::io::Result;
using qentutil::sync::wakers::WakerFut;
using qentutil::sync::wakers::WakerOneFut;

namespace {

class WakersTest : public testing::Test {
protected:
    // Runtime threads change the list during polls, so it is read under its mutex. A notify that
    // meets this lock fails, so do not call this from another thread while a notify is expected to
    // succeed.
    static std::size_t items(const WakerFut& w) {
        std::lock_guard lk(w.inner()->mu);
        return w.inner()->items.size();
    }
    // Counts items that are marked but whose task has not yet come round to remove them.
    static std::size_t notified(const WakerFut& w) {
        std::lock_guard lk(w.inner()->mu);
        return std::count_if(w.inner()->items.begin(), w.inner()->items.end(),
                             [](const auto& i) { return i->notified.load(); });
    }
    // The shared pointer keeps the item alive after it leaves the list, so its address cannot be
    // reused and comparing pointers later is reliable.
    static std::shared_ptr<qentutil::sync::wakers::Item> first_item(const WakerFut& w) {
        std::lock_guard lk(w.inner()->mu);
        return w.inner()->items.empty() ? nullptr : w.inner()->items.front();
    }
    // Polls from the test thread (not a runtime thread) with a generous bound.
    template <class F>
    static bool eventually(F f) {
        // 2000 rounds of 5 ms give about 10 seconds, with one last check after the final sleep.
        for (int i = 0; i < 2000; ++i) {
            if (f()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return f();
    }
    // Takes the handle by reference, so it must stay alive until the task has been joined.
    static asio::awaitable<Result<void>> wait_on(WakerFut& w) { co_return co_await w.wait(); }
    // What `cause` says when the wait ends: true shows that the wait ended
    // only once its cause had come, however late the wait itself ran.
    template <class Wait>
    static asio::awaitable<bool> ended_after(Wait wait, std::function<bool()> cause) {
        // The wait is taken over by value and moved, because an awaitable can be awaited only once
        // and cannot be copied.
        co_await std::move(wait);
        co_return cause();
    }
    // True when the wait is still pending after its executor went round n
    // times: a wait that ends on its own ends within its first turn.
    template <class T>
    static asio::awaitable<bool> pending_after_turns(asio::awaitable<T> wait, int n = 100) {
        using namespace asio::experimental::awaitable_operators;
        auto turns = [](int n) -> asio::awaitable<void> {
            for (int i = 0; i < n; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        };
        auto v = co_await (std::move(wait) || turns(n));
        // Index 1 means that the turns ended first; the losing wait is cancelled, which leaves it
        // abandoned, not completed.
        co_return v.index() == 1;
    }

    // A fixture member outlives the locals of the test body, so tasks that refer to those locals
    // must be joined before the body ends.
    Runtime rt{RuntimeOptions{3}};
};

}  // namespace

TEST_F(WakersTest, CancelledContextEndsWaitAtOnceAndWhileParked) {
    Context root;
    Context parent = root.child();

    WakerFut early(parent);
    parent.cancel();
    EXPECT_TRUE(early.done());
    // A wait ended by cancellation also returns ok; only done() tells it from a notification.
    EXPECT_TRUE(rt.block_on(early.wait()).ok());

    // A parked wait ends when an ancestor is cancelled, with nobody notifying.
    Context root2;
    WakerFut parked(root2.child());
    // A cancel marks the descendants before the context itself: the flag, not
    // root2, tells whether the cancel had begun.
    std::atomic<bool> cancelling{false};
    auto h = rt.spawn(ended_after(parked.wait(), [&] { return cancelling.load(); }));
    ASSERT_TRUE(eventually([&] { return items(parked) == 1; }));
    EXPECT_EQ(notified(parked), 0u);
    cancelling = true;
    root2.cancel();
    ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
    EXPECT_TRUE(h.join());
    // The wait removes its own item when it completes, so no stale entry stays behind.
    EXPECT_EQ(items(parked), 0u);
}

TEST_F(WakersTest, CloseCancelsAndWakesEveryTask) {
    Context parent;
    WakerFut a(parent);
    WakerFut b(a);  // another handle on the same list
    auto ha = rt.spawn(wait_on(a));
    auto hb = rt.spawn(wait_on(b));
    // Two items, because each handle has its own although the list is shared.
    ASSERT_TRUE(eventually([&] { return items(a) == 2; }));
    a.close();
    EXPECT_TRUE(a.done());
    EXPECT_TRUE(b.done());
    // close() cancels the context of the shared list, which is below parent and does not affect
    // it.
    EXPECT_FALSE(parent.cancelled());
    EXPECT_TRUE(ha.join().ok());
    EXPECT_TRUE(hb.join().ok());
}

TEST_F(WakersTest, NotifyOneWakesFirstOnly) {
    Context parent;
    WakerFut a(parent);
    WakerFut b(a);
    // True means that the list could be locked, not that a task was woken.
    EXPECT_TRUE(a.notify_one());  // empty list: nothing to do
    auto ha = rt.spawn(wait_on(a));
    // The second task is spawned only after the first is listed, which fixes the order that
    // notify_one depends on.
    ASSERT_TRUE(eventually([&] { return items(a) == 1; }));
    std::atomic<bool> all{false};
    auto hb = rt.spawn(ended_after(b.wait(), [&] { return all.load(); }));
    ASSERT_TRUE(eventually([&] { return items(a) == 2; }));
    ASSERT_TRUE(b.notify_one());
    EXPECT_TRUE(ha.join().ok());
    // The second item is still listed, and nothing has marked it.
    EXPECT_EQ(items(a), 1u);
    EXPECT_EQ(notified(a), 0u);
    // The flag goes up before the notification, so the second task returns true only if the first
    // notify_one did not release it.
    all = true;
    ASSERT_TRUE(a.notify_all());
    EXPECT_TRUE(hb.join());
}

TEST_F(WakersTest, NotifyOnlyTriesTheListLock) {
    Context parent;
    WakerFut w(parent);
    std::atomic<bool> through{false};
    auto h = rt.spawn(ended_after(w.wait(), [&] { return through.load(); }));
    ASSERT_TRUE(eventually([&] { return items(w) == 1; }));
    {
        std::lock_guard lk(w.inner()->mu);  // as a poll in progress would
        // Notifying does not block on the mutex; it gives up and returns false. A blocking lock
        // here would hang, as this same thread holds it.
        EXPECT_FALSE(w.notify_all());
        EXPECT_FALSE(w.notify_one());
    }
    // A failed attempt marks nothing, so the caller has to notify again for the task to wake.
    EXPECT_EQ(notified(w), 0u);
    through = true;
    EXPECT_TRUE(w.notify_all());
    EXPECT_TRUE(h.join());
}

// A wait abandoned by a race keeps its item; the same task waiting again sees
// a notification that came meanwhile, another task replaces the item.
TEST_F(WakersTest, ItemBelongsToTheTaskThatWaitedLast) {
    Context parent;
    WakerFut w(parent);
    // A coroutine lambda with captures needs its closure alive while it runs, so it is named here
    // and outlives block_on.
    auto same_task = [&]() -> asio::awaitable<bool> {
        // The deadline is on a separate child context, so its expiry abandons the wait without
        // ending the waker or parent.
        Context bounded = parent.child_timeout(30ms);
        auto lost = co_await bounded.wait_fut(w.wait());
        if (!lost.is_timeout()) co_return false;
        // The abandoned wait has left its item in the list, where the next notification can mark
        // it.
        if (items(w) != 1) co_return false;
        if (!w.notify_all()) co_return false;
        auto r = co_await w.wait();  // completes at once: the flag is on our item
        // The completed wait used up the mark and took the item out.
        co_return r.ok() && items(w) == 0;
    };
    EXPECT_TRUE(rt.block_on(same_task()));

    auto abandon = [&]() -> asio::awaitable<bool> {
        Context bounded = parent.child_timeout(30ms);
        co_return (co_await bounded.wait_fut(w.wait())).is_timeout();
    };
    ASSERT_TRUE(rt.block_on(abandon()));
    ASSERT_EQ(items(w), 1u);
    const auto abandoned = first_item(w);
    std::atomic<bool> through{false};
    // Runs on a strand of its own.
    auto other = rt.spawn(ended_after(w.wait(), [&] { return through.load(); }));
    // The check on is_finished ends the polling early if the wait returned by itself, so such a
    // failure shows at once.
    ASSERT_TRUE(eventually([&] { return other.is_finished() || first_item(w) != abandoned; }));
    // Still one item: the new task's item took the place of the abandoned one and was not added
    // beside it.
    EXPECT_EQ(items(w), 1u);
    // The new item starts unmarked.
    EXPECT_EQ(notified(w), 0u);
    through = true;
    ASSERT_TRUE(w.notify_all());
    EXPECT_TRUE(other.join());
    EXPECT_EQ(items(w), 0u);
}

TEST_F(WakersTest, DroppedHandleLeavesTheList) {
    Context parent;
    WakerFut keep(parent);
    {
        // A copy on the same list whose item is left behind by the timed-out wait, so that only
        // its destructor can remove it.
        WakerFut gone(keep);
        auto abandon = [&]() -> asio::awaitable<bool> {
            Context bounded = parent.child_timeout(20ms);
            co_return (co_await bounded.wait_fut(gone.wait())).is_timeout();
        };
        ASSERT_TRUE(rt.block_on(abandon()));
        EXPECT_EQ(items(keep), 1u);
    }
    EXPECT_EQ(items(keep), 0u);
}

TEST_F(WakersTest, WakerOneFutCountsEachNotification) {
    WakerOneFut one;
    // The notification is stored, so the first wait returns at once and uses it up; the next wait
    // therefore stays pending.
    one.notify();  // before the first wait
    rt.block_on(one.wait());
    EXPECT_TRUE(rt.block_on(pending_after_turns(one.wait())));
    std::atomic<bool> again{false};
    auto h = rt.spawn(ended_after(one.wait(), [&] { return again.load(); }));
    again = true;
    one.notify();
    EXPECT_TRUE(h.join());
}

TEST_F(WakersTest, ManyWaitersAndNotifiersFromThreads) {
    Context parent;
    WakerFut list(parent);
    constexpr int tasks = 16;
    std::atomic<int> woken{0};
    std::vector<std::unique_ptr<WakerFut>> handles;
    std::vector<JoinHandle<void>> hs;
    for (int i = 0; i < tasks; ++i) {
        // Each task gets its own handle, since a handle has room for one item only. The unique_ptr
        // keeps its address fixed while the vector grows.
        handles.push_back(std::make_unique<WakerFut>(list));
        auto* h = handles.back().get();
        // The pointers are passed as arguments, which are copied into the coroutine frame.
        // Captures would dangle, because the closure dies at the end of each loop round.
        auto task = [](WakerFut* h, std::atomic<int>* woken) -> asio::awaitable<void> {
            // A task needs 20 separate wake-ups, so the notifiers must keep going and a single
            // lost one only delays it.
            for (int k = 0; k < 20; ++k) (void)co_await h->wait();
            ++*woken;
        };
        hs.push_back(rt.spawn(task(h, &woken)));
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> notifiers;
    for (int t = 0; t < 3; ++t) {
        // Three threads compete for a lock that notify only tries; a failed try is ignored because
        // the next comes 1 ms later.
        notifiers.emplace_back([&] {
            while (!stop) {
                (void)list.notify_all();
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    EXPECT_TRUE(eventually([&] { return woken == tasks; }));
    stop = true;
    // The notifiers use list and stop by reference, so they are joined while both still exist.
    for (auto& t : notifiers) t.join();
    list.close();  // releases any task still waiting
    for (auto& h : hs) h.join();
}

TEST_F(WakersTest, WaitGroupCountsHandles) {
    WaitGroup g;
    // The first handle does not count itself: the count is 0 with one handle and 1 once a copy
    // exists, whichever handle is asked.
    EXPECT_EQ(g.count(), 0u);
    EXPECT_TRUE(g.done());
    {
        WaitGroup c = g;
        EXPECT_EQ(g.count(), 1u);
        EXPECT_EQ(c.count(), 1u);
        EXPECT_FALSE(g.done());
        EXPECT_FALSE(c.done());
    }
    EXPECT_TRUE(g.done());
    EXPECT_EQ(g.count(), 0u);
}

TEST_F(WakersTest, WaitGroupWaitEndsWhenMembersLeaveOrOnStop) {
    WaitGroup g;
    std::vector<std::thread> members;
    for (int i = 0; i < 8; ++i) {
        // The copy is made here and not inside the thread, so all eight members are counted before
        // wait() is called. If the threads made it, the wait could find a count of 0 and end at
        // once.
        members.emplace_back([m = g, i]() mutable {
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
            // Moving hands the membership over without changing the count; it ends when gone is
            // destroyed. The members leave after 0, 5, up to 35 ms.
            WaitGroup gone = std::move(m);
        });
    }
    rt.block_on(g.wait());
    EXPECT_TRUE(g.done());
    for (auto& t : members) t.join();

    // This copy is held to the end of the test, so the count cannot reach 0 and only stop() can
    // end the next wait.
    WaitGroup stays = g;
    EXPECT_TRUE(rt.block_on(pending_after_turns(g.wait())));
    std::atomic<bool> stopped{false};
    auto h = rt.spawn(ended_after(g.wait(), [&] { return stopped.load(); }));
    stopped = true;
    g.stop();
    EXPECT_TRUE(h.join());
    // stop() releases waiters without removing members, so stays is still counted.
    EXPECT_EQ(g.count(), 1u);
}
