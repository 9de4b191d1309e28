/*
 * Checks the ways a Context ends: by its own stop, by its time-out, or through an ancestor. Copies
 * share one state, and an end travels down to descendants but not up or sideways. done_at takes
 * the clock reading as an argument, so the edges of a time-out are tested without sleeping. The
 * later tests wait for contexts on a Runtime, poll them from several threads, and check what
 * handles report after the runtime has shut down.
 */
#include <atomic>
#include <memory>
#include <vector>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/utils.hpp"
#include "qentutil/src/context.hpp"

using namespace std::chrono_literals;
using qentutil::Context;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
namespace rtm = qentutil::asyncs::runtime;
using Clock = std::chrono::steady_clock;

TEST(Context, BackgroundEndsOnlyByStopOnEveryCopy) {
    Context c = Context::background();
    Context copy = c;
    EXPECT_FALSE(copy.done());
    EXPECT_TRUE(c.done_err().ok());
    c.stop();
    EXPECT_TRUE(copy.done());
    EXPECT_EQ(copy.done_err().error(), IoError(ErrorKind::Interrupted, "ctx end"));
    EXPECT_EQ(std::string(qentutil::kCtxEnd), "ctx end");
}

TEST(Context, TimeoutIsStrict) {
    Context c = Context::with_timeout(std::nullopt, 1s);
    auto at = c.inner().created_at;
    EXPECT_FALSE(c.done_at(at));
    EXPECT_FALSE(c.done_at(at + 1s));  // exactly the time-out: not yet
    EXPECT_TRUE(c.done_at(at + 1s + 1ns));
    EXPECT_FALSE(c.done_at(at - 5s));  // a clock reading before creation counts as zero
    Context z = Context::with_timeout(std::nullopt, 0s);
    // Zero elapsed is not more than a zero time-out, so even this context is live at the instant
    // of its creation.
    EXPECT_FALSE(z.done_at(z.inner().created_at));
    std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(z.done());
}

TEST(Context, StopReachesDescendantsOnly) {
    Context root = Context::background();
    Context child = Context::background(root);
    // An hour cannot pass within the test, so this context can only end through its parent.
    Context grand = Context::with_timeout(child, 3600s);
    Context sibling = Context::background(root);
    child.stop();
    EXPECT_TRUE(child.done());
    EXPECT_TRUE(grand.done());
    EXPECT_FALSE(root.done());
    EXPECT_FALSE(sibling.done());
    root.stop();
    EXPECT_TRUE(sibling.done());
}

TEST(Context, LongerChildEndsWithItsParent) {
    Context parent = Context::with_timeout(std::nullopt, 1s);
    Context child = Context::with_timeout(parent, 100s);
    // 2 s after creation the parent's 1 s has passed but the child's 100 s has not, so the child's
    // end can only come from the parent.
    auto at = parent.inner().created_at + 2s;
    EXPECT_TRUE(child.done_at(at));
    EXPECT_FALSE(Context::background().done_at(at));
}

namespace {
// Takes the context by value so that the coroutine frame keeps it alive for the whole wait.
boost::asio::awaitable<void> waitctxs_then(Context ctx, std::chrono::nanoseconds d) {
    co_await qentutil::asyncs::utils::waitctxs(ctx, d);
}
}  // namespace

TEST(WaitCtx, EndsByTimeoutByStopOrAtOnce) {
    rtm::Runtime rt(rtm::RuntimeOptions{2});
    Context done = Context::background();
    done.stop();
    auto t0 = Clock::now();
    rt.block_on(waitctxs_then(done, 10s));
    rt.block_on(qentutil::asyncs::utils::waitctx(done));
    // One bound for both calls: the 10 s time-out must play no part when the context has already
    // ended.
    EXPECT_LT(Clock::now() - t0, 40ms);

    Context live = Context::background();
    t0 = Clock::now();
    rt.block_on(waitctxs_then(live, 300ms));
    auto took = Clock::now() - t0;
    EXPECT_GE(took, 300ms);
    // The lower bound is exact, while the extra second allows for a busy machine.
    EXPECT_LT(took, 300ms + 1s);
    EXPECT_FALSE(live.done());  // the private child ended, not the context

    Context stopped_later = Context::background();
    auto h = rt.spawn(qentutil::asyncs::utils::waitctx(stopped_later));
    std::this_thread::sleep_for(30ms);
    t0 = Clock::now();
    stopped_later.stop();
    h.join();
    EXPECT_LT(Clock::now() - t0, 50ms + 1s);
}

TEST(ContextConcurrent, StopSeenByPollersOnOtherThreads) {
    for (int round = 0; round < 20; ++round) {
        Context root = Context::background();
        std::vector<Context> leaves;
        for (int i = 0; i < 8; ++i) {
            // The middle context is a temporary, gone after this statement. The stop of the root
            // must reach the leaf although no one else holds the link between them.
            leaves.push_back(Context::with_timeout(Context::background(root), 3600s));
        }
        Context spared = Context::background();
        std::atomic<int> saw{0};
        std::vector<std::thread> ths;
        for (int i = 0; i < 8; ++i) {
            ths.emplace_back([&, i] {
                Context mine = leaves[i];  // copies are made and dropped while others poll
                // If the stop were missed, the thread would give up after 10 s and the count would
                // fall short of 8, so the test fails and does not hang.
                auto until = Clock::now() + 10s;
                while (!mine.done() && Clock::now() < until) std::this_thread::yield();
                if (mine.done()) ++saw;
            });
        }
        std::this_thread::sleep_for(1ms);
        root.stop();
        for (auto& t : ths) t.join();
        EXPECT_EQ(saw.load(), 8);
        EXPECT_FALSE(spared.done());
    }
}

TEST(Runtime, SpawnAfterShutdownAndTasksLeftAtShutdownReportAborted) {
    // Held by pointer so that the runtime can be destroyed while both join handles are still in
    // use.
    auto rt = std::make_unique<rtm::Runtime>(rtm::RuntimeOptions{2});
    Context never = Context::background();
    auto pending = rt->spawn(qentutil::asyncs::utils::waitctx(never));
    std::this_thread::sleep_for(20ms);
    rt->shutdown();
    auto late = rt->spawn(qentutil::asyncs::utils::waitctx(never));
    EXPECT_THROW(late.join(), boost::system::system_error);
    rt.reset();
    // Joined only after the runtime is destroyed: the handle must still deliver the aborted
    // result.
    EXPECT_THROW(pending.join(), boost::system::system_error);
}
