/*
 * Blocks threads on a waker and checks what releases them: a notification, the time limit, closing
 * the waker, or the end of a context above it. Notifications and time-outs give success, whereas
 * an ended context gives an error. Waits that must be released from outside run on their own
 * thread, with a bounded wait on the future so that a missed wake-up is detected.
 */
#include "qentutil/src/sync/waker.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using qentutil::Context;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::sync::waker::Waker;
namespace texts = qentutil::sync::waker::texts;

namespace {
const IoError ctx_end{ErrorKind::Other, std::string(texts::ctx_end)};

// Runs wait() on its own thread.
std::future<qentutil::io::Result<void>> wait_async(const Waker& w) {
    // The thread holds its own copy of the waker, which works on the same state as the caller's.
    // The async policy forces a real thread; a deferred call would not start until get().
    return std::async(std::launch::async, [w] { return w.wait(); });
}
}  // namespace

TEST(Waker, WaitTimeoutOnEndedContextFailsAtOnce) {
    Context parent = Context::background(std::nullopt);
    Waker w(parent);
    parent.stop();
    EXPECT_TRUE(w.done());
    auto t0 = std::chrono::steady_clock::now();
    auto r = w.wait_timeout(10s);
    // Far below the 10 s limit, so the call cannot have waited it out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ctx_end);
}

TEST(Waker, WaitTimeoutEndsAtItsLimit) {
    Waker w(Context::background(std::nullopt));
    auto t0 = std::chrono::steady_clock::now();
    // Reaching the limit counts as success, so callers cannot tell it from a notification by the
    // result alone.
    EXPECT_TRUE(w.wait_timeout(120ms).ok());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 120ms);
}

TEST(Waker, NotifyReleasesWait) {
    Waker w(Context::background(std::nullopt));
    auto f = wait_async(w);
    // wait() clears the flag when it starts; keep notifying until it returns.
    for (int i = 0; i < 1000 && f.wait_for(10ms) != std::future_status::ready; ++i) w.notify_one();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get().ok());
}

TEST(Waker, CloseReleasesWaitAndSilencesNotify) {
    Context parent = Context::background(std::nullopt);
    Waker w(parent);
    auto f = wait_async(w);
    // Lets the wait block first, though the result is the same if close() comes before it.
    std::this_thread::sleep_for(30ms);
    w.close();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ctx_end);
    EXPECT_TRUE(w.done());
    EXPECT_FALSE(parent.done());  // close ends only the waker's own context
    w.notify_all();
    // Closing is final: the notification just sent does not let a later wait succeed.
    EXPECT_EQ(w.wait().error(), ctx_end);
}

// A blocked wait also ends when a parent context ends, without anybody
// calling close or notify.
TEST(Waker, EndedParentReleasesBlockedWait) {
    Context root = Context::background(std::nullopt);
    // The waker hangs two levels below root, so the stop has to pass through the context between
    // them.
    Waker w(Context::background(root));
    auto blocked = wait_async(w);
    auto timed = std::async(std::launch::async, [w] { return w.wait_timeout(60s); });
    std::this_thread::sleep_for(30ms);
    root.stop();
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(blocked.get().error(), ctx_end);
    ASSERT_EQ(timed.wait_for(10s), std::future_status::ready);
    (void)timed.get();
}
