/*
 * Races an operation against the cancellation and the deadline of a context through wait_fut, and
 * checks which outcome is reported and what becomes of the loser. The operations mark a Probe when
 * they start, are aborted or finish, which tells an aborted loser from one that was never begun. A
 * race runs under block_on, or under spawn when the test thread has to cancel or abort it midway.
 * Cancellation passes to copies and children but not to the parent, and io_rst turns the outcome
 * into a plain result or error.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "qentutil/src/asyncs/tkos.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qentutil::asyncs::runtime::Runtime;
using qentutil::asyncs::runtime::RuntimeOptions;
using qentutil::asyncs::tkoctxs::Context;
using qentutil::asyncs::tkoctxs::CtxWaitRes;
using qentutil::asyncs::tkoctxs::Either;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;
namespace tkoctxs = qentutil::asyncs::tkoctxs;

namespace {

using Clock = std::chrono::steady_clock;

// An operation that sleeps and records whether it was cancelled before its end.
struct Probe {
    // The flags are atomic because the operation runs on a runtime thread while the test thread
    // polls them.
    std::atomic<bool> started{false};
    std::atomic<bool> aborted{false};
    std::atomic<bool> finished{false};
    std::atomic<Clock::rep> aborted_at{0};
};

// The Probe is held by reference, so it must outlive the race. The exception is rethrown after
// being recorded: swallowing it would make a cancelled sleep look like a normal end.
asio::awaitable<Result<int>> slow_value(Probe& p, std::chrono::milliseconds d, int v) {
    p.started = true;
    try {
        co_await qentutil::asyncs::tkos::sleep(d);
    } catch (const boost::system::system_error&) {
        p.aborted = true;
        p.aborted_at = Clock::now().time_since_epoch().count();
        throw;
    }
    p.finished = true;
    co_return v;
}

asio::awaitable<Result<int>> ready_value(int v) { co_return v; }

// The co_return is not reached, but it makes this function a coroutine. Without it the exception
// would leave the call itself, before wait_fut had anything to race.
asio::awaitable<Result<int>> throws_now() {
    throw std::runtime_error("boom");
    co_return 0;
}

class Race : public ::testing::Test {
protected:
    Runtime rt{RuntimeOptions{3}};
};

}  // namespace

TEST_F(Race, ValueWinsWhenNothingEnds) {
    Context ctx = Context::new_timeout(10s);
    auto r = rt.block_on(ctx.wait_fut(ready_value(7)));
    ASSERT_TRUE(r.is_ok());
    EXPECT_EQ(*r.value(), 7);
    Probe p;
    // With 20 ms of sleep against a 10 s deadline, the race really suspends here, unlike the first
    // one, whose value is ready at once.
    auto r2 = rt.block_on(ctx.wait_fut(slow_value(p, 20ms, 8)));
    ASSERT_TRUE(r2.is_ok());
    EXPECT_EQ(*r2.value(), 8);
    EXPECT_FALSE(ctx.cancelled());
    // The losing cancellation wait has left the node.
    EXPECT_EQ(ctx.token().node()->notify.waiter_count(), 0u);
}

TEST_F(Race, CancelWinsAndLoserIsCancelledPromptly) {
    Context root;
    Context ctx = root.child();
    Probe p;
    auto h = rt.spawn(ctx.wait_fut(slow_value(p, 60s, 1)));
    while (!p.started) std::this_thread::sleep_for(1ms);
    // The loop above makes sure the operation is running. If the cancel came earlier, the
    // operation might not start at all and aborted would stay false.
    auto t0 = Clock::now();
    root.cancel();
    auto r = h.join();
    auto took = Clock::now() - t0;
    EXPECT_TRUE(r.is_cancelled());
    // Read straight after join(), so the race must have waited for the loser to unwind before it
    // reported its own end.
    EXPECT_TRUE(p.aborted);
    EXPECT_FALSE(p.finished);
    EXPECT_LT(took, 2s);
    // io_rst consumes the outcome, hence the move; Cancelled becomes an Interrupted error with the
    // cancel text.
    auto io = CtxWaitRes<Result<int>>(std::move(r)).io_rst();
    ASSERT_FALSE(io.ok());
    EXPECT_EQ(io.error(), IoError(ErrorKind::Interrupted, std::string(tkoctxs::kCtxCancel)));
}

TEST_F(Race, DeadlineThatCancelsTheContext) {
    Context root;
    Context ctx = root.child_timeout(100ms);
    // A child of the context with the deadline, to show that the expiry cancels downwards while
    // root stays live.
    Context below = ctx.child();
    Probe p;
    auto t0 = Clock::now();
    auto r = rt.block_on(ctx.wait_fut(slow_value(p, 60s, 1)));
    auto took = Clock::now() - t0;
    ASSERT_TRUE(r.is_timeout());
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 3s);
    EXPECT_TRUE(p.aborted);
    EXPECT_TRUE(ctx.cancelled());
    EXPECT_TRUE(below.cancelled());
    EXPECT_FALSE(root.cancelled());
    auto io = std::move(r).io_rst();
    EXPECT_EQ(io.error(), IoError(ErrorKind::TimedOut, std::string(tkoctxs::kCtxTimeout)));
}

TEST_F(Race, DeadlineThatDoesNotCancel) {
    // With the flag off, an expired deadline still ends the race and aborts the operation, but
    // leaves the context and its copies uncancelled.
    Context ctx = Context::new_timeout(50ms).tmout_cancel(false);
    Context copy = ctx;
    Probe p;
    auto r = rt.block_on(ctx.wait_fut(slow_value(p, 60s, 1)));
    EXPECT_TRUE(r.is_timeout());
    EXPECT_FALSE(copy.cancelled());
    // Every later race on it reports the deadline without running long.
    Probe p2;
    // The copy shares the deadline, which has already passed, so this race ends without waiting a
    // further 50 ms.
    auto r2 = rt.block_on(copy.wait_fut(slow_value(p2, 60s, 2)));
    EXPECT_TRUE(r2.is_timeout());
    EXPECT_FALSE(ctx.cancelled());
    // done_err() follows cancellation and not the deadline, so it still reports no error.
    EXPECT_TRUE(ctx.done_err().ok());
}

TEST_F(Race, AlreadyEndedContexts) {
    Context c;
    c.cancel();
    Probe p;
    EXPECT_TRUE(rt.block_on(c.wait_fut(slow_value(p, 60s, 1))).is_cancelled());
    // The context is looked at before the operation is begun, so the coroutine body never ran.
    EXPECT_FALSE(p.started);
    EXPECT_EQ(c.done_err().error(), IoError(ErrorKind::Interrupted, "ctx end"));

    Context late = Context::new_timeout(0ns);
    // A zero time-out has passed by the time it is asked for, so the kind is Passed and there is
    // no timer to wait on.
    EXPECT_EQ(late.timeout_future().kind(), Either::Kind::Passed);
    EXPECT_TRUE(rt.block_on(late.wait_fut(slow_value(p, 60s, 1))).is_timeout());
    EXPECT_TRUE(late.cancelled());

    // A child without time-out of a context past its deadline is not affected by it.
    Context parent = Context::new_timeout(0ns).tmout_cancel(false);
    // child() does not take over the parent's deadline, hence Never, but it stays linked for
    // cancellation, as the last check shows.
    Context child = parent.child();
    EXPECT_EQ(child.timeout_future().kind(), Either::Kind::Never);
    EXPECT_TRUE(rt.block_on(child.wait_fut(ready_value(3))).is_ok());
    parent.cancel();
    EXPECT_TRUE(child.cancelled());
}

TEST_F(Race, ExceptionOfTheOperationPassesThrough) {
    Context ctx;
    EXPECT_THROW(rt.block_on(ctx.wait_fut(throws_now())), std::runtime_error);
    // The same exception again with a deadline in the race, since the first context has none.
    Context t = Context::new_timeout(10s);
    EXPECT_THROW(rt.block_on(t.wait_fut(throws_now())), std::runtime_error);
}

TEST_F(Race, AbortingTheRaceCancelsTheOperation) {
    Context ctx = Context::new_timeout(60s);
    Probe p;
    auto h = rt.spawn(ctx.wait_fut(slow_value(p, 60s, 1)));
    while (!p.started) std::this_thread::sleep_for(1ms);
    h.abort();
    // abort() cancels the coroutine from outside, so the error rethrown by slow_value comes out of
    // join() and not as a Cancelled outcome. The context itself is left alone.
    EXPECT_THROW(h.join(), boost::system::system_error);
    EXPECT_TRUE(p.aborted);
    EXPECT_FALSE(ctx.cancelled());
}

TEST_F(Race, VoidOperation) {
    Context ctx;
    auto r = rt.block_on(ctx.wait_fut(qentutil::asyncs::tkos::sleep(1ms)));
    EXPECT_TRUE(r.is_ok());
}

TEST(CtxWaitRes, IoRstPassesErrorsThrough) {
    // ok() here means that the operation came to its end, even with an error. io_rst then hands
    // out the inner error unchanged, so BrokenPipe does not turn into Interrupted or TimedOut.
    auto e = CtxWaitRes<Result<int>>::ok(IoError(ErrorKind::BrokenPipe, "x")).io_rst();
    EXPECT_EQ(e.error(), IoError(ErrorKind::BrokenPipe, "x"));
    EXPECT_EQ(*CtxWaitRes<Result<int>>::ok(5).io_rst(), 5);
    EXPECT_EQ(CtxWaitRes<Result<void>>::timeout().io_rst().error().kind, ErrorKind::TimedOut);
}

TEST(TkoContext, CopiesShareNodeAndFlag) {
    Context a = Context::new_timeout(1s);
    Context b = a;
    EXPECT_TRUE(b.timeout_cancels());
    // The flag belongs to the shared state: switching it off through b is seen by a as well.
    Context c = std::move(b).tmout_cancel(false);
    EXPECT_FALSE(a.timeout_cancels());
    EXPECT_TRUE(a.token().same_node(c.token()));
    Context ch = a.child();
    // A plain child of a context whose flag is off reports it off too, while child_timeout gives a
    // child with the flag on.
    EXPECT_FALSE(ch.timeout_cancels());
    EXPECT_TRUE(a.child_timeout(1s).timeout_cancels());
    EXPECT_FALSE(Context::from(std::nullopt).cancelled());
    Context f = Context::from(std::optional<Context>(a));
    c.cancel();
    EXPECT_TRUE(f.cancelled());
    EXPECT_TRUE(ch.cancelled());
}

TEST_F(Race, ContextFutureReportsCancelOrTimeout) {
    Context c = Context::new_timeout(0ns);
    c.cancel();
    auto cf = c.future();
    EXPECT_TRUE(rt.block_on(cf.wait()).is_cancelled());  // both ended: Cancelled

    Context d = Context::new_timeout(80ms);
    auto df = d.future();
    auto t0 = Clock::now();
    EXPECT_TRUE(rt.block_on(df.wait()).is_timeout());
    EXPECT_GE(Clock::now() - t0, 80ms);
    // The expiry also cancelled d, so a second wait on the same future reports Cancelled, which
    // takes precedence.
    EXPECT_TRUE(d.cancelled());
    EXPECT_TRUE(rt.block_on(df.wait()).is_cancelled());  // waited again

    // A live context's future stays pending while its executor goes round (a
    // wait that ends on its own ends within its first turn), and ends once
    // the context is cancelled.
    Context e;
    auto ef = e.future();
    auto pending = [&]() -> asio::awaitable<bool> {
        using namespace asio::experimental::awaitable_operators;
        auto turns = []() -> asio::awaitable<void> {
            // Each post gives the executor one full turn, so a wait that could end by itself has
            // 100 chances to win.
            for (int i = 0; i < 100; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        };
        auto v = co_await (ef.wait() || turns());
        // Index 1 is the right-hand side: turns() ended first and the wait was still pending.
        co_return v.index() == 1;
    };
    EXPECT_TRUE(rt.block_on(pending()));
    std::atomic<bool> cancelled{false};
    auto ended_by_cancel = [&]() -> asio::awaitable<bool> {
        auto r = co_await ef.wait();
        co_return r.is_cancelled() && cancelled.load();
    };
    auto h = rt.spawn(ended_by_cancel());
    // Set before the cancel, so a wait that ended because of the cancel is bound to see true, and
    // one that ended too early can see false.
    cancelled = true;
    e.cancel();
    EXPECT_TRUE(h.join());
}

// Races on many copies and children while other threads cancel: every race ends, each
// with a permitted outcome.
TEST(RaceConcurrent, RacesEndWhenCancelledFromOtherThreads) {
    Runtime rt(RuntimeOptions{4});
    for (int round = 0; round < 10; ++round) {
        Context root;
        std::vector<Context> ctxs;
        // Odd indexes get no deadline and even ones 30 s, which mixes both forms of the race in
        // each round.
        for (int i = 0; i < 16; ++i) ctxs.push_back(i % 2 ? root.child() : root.child_timeout(30s));
        // Sized once up front: the coroutines keep references to the elements, and a Probe with
        // its atomics cannot be moved.
        std::vector<Probe> probes(ctxs.size());
        std::vector<qentutil::asyncs::runtime::JoinHandle<CtxWaitRes<Result<int>>>> hs;
        for (std::size_t i = 0; i < ctxs.size(); ++i) {
            hs.push_back(rt.spawn(ctxs[i].wait_fut(slow_value(probes[i], 60s, 1))));
        }
        std::vector<std::thread> cancellers;
        for (int t = 0; t < 4; ++t) {
            cancellers.emplace_back([&, t] {
                if (t == 0) {
                    root.cancel();
                } else {
                    // Threads 1, 2 and 3 cancel contexts 3, 6 and 9 while thread 0 cancels the
                    // root, so the same context may be cancelled twice at once.
                    ctxs[t * 3].cancel();
                }
            });
        }
        for (auto& t : cancellers) t.join();
        // A race that starts only after the cancel also reports Cancelled, so the check does not
        // depend on how far each one had got.
        for (auto& h : hs) EXPECT_TRUE(h.join().is_cancelled());
    }
}
