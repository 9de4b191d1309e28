/*
 * Runs one coroutine in slices of a given period and checks that its result comes through, that an
 * ended Context stops the wait, and that an aborted wait cancels the coroutine. The tests start
 * sliced() on a two-worker runtime, and sliced() hands slow() to the wait under test. A Track
 * shared with slow() counts starts and notes an exception out of its sleep, which tells a resumed
 * operation from a restarted one. Tasks hold the Track by reference, so the tests wait for them to
 * end before it leaves scope.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkos.hpp"
#include "qentutil/src/utils.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using qentutil::Context;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;
namespace rtm = qentutil::asyncs::runtime;
namespace u = qentutil::utils;
using Clock = std::chrono::steady_clock;

namespace {

struct Track {
    std::atomic<int> starts{0};
    std::atomic<bool> aborted{false};
};

asio::awaitable<Result<int>> slow(Track& t, std::chrono::milliseconds d, Result<int> out) {
    ++t.starts;
    try {
        co_await qentutil::asyncs::tkos::sleep(d);
    } catch (...) {
        // Cancellation arrives as an exception out of the sleep. It is noted and passed on, since
        // swallowing it would let the coroutine finish as if it had slept its full time.
        t.aborted = true;
        throw;
    }
    co_return out;
}

asio::awaitable<Result<int>> sliced(Context ctx, std::chrono::milliseconds period, Track& t,
                                    std::chrono::milliseconds d, Result<int> out) {
    // An asio awaitable does not run until it is awaited, so starts is still 0 after this line.
    auto op = slow(t, d, std::move(out));
    co_return co_await u::fut_tmout_ctxends(ctx, period, std::move(op));
}

}  // namespace

TEST(FutTmoutCtxends, ResultPassesThroughAcrossSlices) {
    rtm::Runtime rt(rtm::RuntimeOptions{2});
    Context ctx = Context::background();
    Track t;
    // 150 ms spans seven full 20 ms slices, yet starts must be 1.
    auto r = rt.block_on(sliced(ctx, 20ms, t, 150ms, 7));  // several slices, one run
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 7);
    EXPECT_EQ(t.starts.load(), 1);
    Track e;
    // The operation fails with its own TimedOut after 30 ms, in the second slice, and this must
    // not be taken for the end of a slice.
    auto err = rt.block_on(sliced(ctx, 20ms, e, 30ms, IoError(ErrorKind::TimedOut, "own")));
    EXPECT_EQ(err.error(), IoError(ErrorKind::TimedOut, "own"));
}

TEST(FutTmoutCtxends, DoneContextEndsWithinASlice) {
    rtm::Runtime rt(rtm::RuntimeOptions{2});
    Context done = Context::background();
    done.stop();
    Track never;
    EXPECT_EQ(rt.block_on(sliced(done, 3000ms, never, 60s, 1)).error(),
              IoError(ErrorKind::Interrupted, "ctx end"));
    EXPECT_EQ(never.starts.load(), 0);

    Context ctx = Context::background();
    Track t;
    auto h = rt.spawn(sliced(ctx, 50ms, t, 60s, 1));
    std::this_thread::sleep_for(30ms);
    auto t0 = Clock::now();
    ctx.stop();
    auto r = h.join();
    // The stop may go unnoticed until the running 50 ms slice ends; the extra second is slack for
    // a loaded machine.
    EXPECT_LT(Clock::now() - t0, 50ms + 1s);
    EXPECT_EQ(r.error(), IoError(ErrorKind::Interrupted, "ctx end"));
    EXPECT_TRUE(t.aborted);  // the operation was cancelled, not left running

    // A time-out context ends the wait once it has run out.
    Context limited = Context::with_timeout(Context::background(), 100ms);
    Track l;
    t0 = Clock::now();
    EXPECT_EQ(rt.block_on(sliced(limited, 1ms, l, 60s, 1)).error().msg, "ctx end");
    auto took = Clock::now() - t0;
    EXPECT_GE(took, 100ms);
    EXPECT_LT(took, 2s);
}

TEST(FutTmoutCtxends, AbortingTheWaitCancelsTheOperation) {
    rtm::Runtime rt(rtm::RuntimeOptions{2});
    Context ctx = Context::background();
    Track t;
    auto h = rt.spawn(sliced(ctx, 20ms, t, 60s, 1));
    std::this_thread::sleep_for(50ms);
    h.abort();
    EXPECT_THROW(h.join(), boost::system::system_error);
    EXPECT_TRUE(t.aborted);
}
