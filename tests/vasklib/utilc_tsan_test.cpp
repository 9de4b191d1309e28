// The forms for runtime tasks: sends leave the worker free while the UI
// thread is busy, post retries wait on timers, a cancelled post frees its box.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/asyncs/runtime.hpp"
#include "tests/fakehost/fixture.hpp"
#include "vasklib/src/utilc.hpp"
#include "vasklib/src/utils/boxptr.hpp"

using namespace std::chrono_literals;
using fakehost::Cb;
using fakehost::FakeHost;
using qentutil::Context;
using qentutil::asyncs::runtime::Runtime;
using qentutil::asyncs::runtime::RuntimeOptions;
namespace utilc = vasklib::utilc;
namespace et = vasklib::utilc::errtext;

namespace {

bytebox json_box(std::string_view s) { return vasklib::utils::bytes2boxptr(s.data(), s.size()); }

class UtilcAsync : public fakehost::FastHostTest {};

}  // namespace

TEST_F(UtilcAsync, SendFromARuntimeTaskWaitsForABusyUiThreadWithoutHoldingTheWorker) {
    // With a single worker, a send that blocked its thread would leave block_on below with nothing
    // to run on, and the test would hang before reaching release.
    Runtime rt(RuntimeOptions{1, 4});
    std::promise<void> release;
    // Shared, so that the task posted to the UI thread can hold its own copy of the future.
    auto gate = release.get_future().share();
    fh().ui_post([gate] { gate.wait(); });

    Context ctx = Context::with_timeout(std::nullopt, 10s);
    auto send = rt.spawn(utilc::wnd_sendmsg_async(ctx, nullptr, 0, QENT_WM_SHOW_FRONT, 0, 0));
    // The only worker is free while the send waits for the UI thread.
    int other = rt.block_on([]() -> boost::asio::awaitable<int> { co_return 7; }());
    EXPECT_EQ(other, 7);
    EXPECT_FALSE(send.is_finished());
    EXPECT_TRUE(fh().delivered().empty());

    release.set_value();
    auto r = send.join();
    EXPECT_TRUE(r);
    auto d = fh().delivered(QENT_WM_SHOW_FRONT);
    ASSERT_EQ(d.size(), 1u);
    // The flag 0 asks for a direct send, which finishes once the UI thread has handled the
    // message, not when it is queued.
    EXPECT_FALSE(d[0].posted);
    rt.shutdown();
}

TEST_F(UtilcAsync, AsyncPostRetriesOnTimers) {
    Runtime rt(RuntimeOptions{1, 4});
    // Four failures at 250 ms apart keep the post pending for about a second, long enough for the
    // is_finished check below to find it waiting.
    utilc::tuning().retry_step = 250ms;
    utilc::tuning().main_timeout = 10s;
    fh().fail_next(Cb::SendWndMsg, 4);
    auto post = rt.spawn(utilc::post_web2msg_async(QENT_WEB2MSG_DOWN_RUNNING, json_box(R"({"len":2})")));
    int other = rt.block_on([]() -> boost::asio::awaitable<int> { co_return 1; }());
    EXPECT_EQ(other, 1);
    EXPECT_FALSE(post.is_finished());  // still between attempts, the worker free
    EXPECT_TRUE(post.join());
    fh().ui_flush();
    auto d = fh().delivered(QENT_WM_SEND_WEB2MSG);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].box_text, std::optional<std::string>(R"({"len":2})"));
    EXPECT_EQ(fh().count(Cb::SendWndMsg), 5u);

    fh().fail_always(Cb::SendWndMsg);
    // Shorter values for the failing case: 200 ms in steps of 20 ms allow about ten attempts
    // before the time-out.
    utilc::tuning().retry_step = 20ms;
    utilc::tuning().main_timeout = 200ms;
    auto failed = rt.block_on(utilc::post_web2msg_async(QENT_WEB2MSG_DOWN_RUNNING, json_box("{}")));
    EXPECT_EQ(failed.error().msg, et::kSendmsgTimeOut);
    EXPECT_EQ(FakeHost::live_byteboxes(), 0u);
    rt.shutdown();
}

TEST_F(UtilcAsync, AbortedAsyncPostFreesItsBox) {
    Runtime rt(RuntimeOptions{1, 4});
    // The long limit ensures that the abort, not a time-out, ends the post.
    utilc::tuning().main_timeout = 10s;
    fh().fail_always(Cb::SendWndMsg);
    auto post = rt.spawn(utilc::post_web2msg_async(QENT_WEB2MSG_UP_RUNNING, json_box("{}")));
    // Gives the task time to start and enter its retry wait, so the abort meets a coroutine that
    // already holds the box.
    std::this_thread::sleep_for(100ms);
    post.abort();
    // Joining an aborted task throws. It also waits for the task to end, so the box must be gone
    // by the time the count is read.
    EXPECT_ANY_THROW(post.join());
    EXPECT_EQ(FakeHost::live_byteboxes(), 0u);
    rt.shutdown();
}
