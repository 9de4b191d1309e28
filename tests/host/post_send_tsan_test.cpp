// Posts and sends from core threads to a window of the UI thread, and the
// window going away while senders still wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host/app.hpp"
#include "host/callbacks.hpp"
#include "host/plat/headless.hpp"
#include "host/wnd.hpp"
#include "tests/host/hosttest.hpp"
#include "vaskc.h"

namespace {

namespace plat = host::plat;
using namespace plat::wintypes;

// Puts load on one UI-thread window from several core threads and checks that no message is lost,
// answered wrongly or handled off the UI thread. The window counts what it handles, while the
// test's own thread runs the loop until a condition holds. Senders block until that loop serves
// them, so the loop must run before the threads are joined. A timer in the same window ends the
// loop if the expected count never comes.
constexpr UINT kCount = plat::WM_USER + 301;
constexpr UINT kDouble = plat::WM_USER + 302;
constexpr UINT kWatchdog = 77;

class CountWnd : public CQentBaseWindow {
public:
    CountWnd() : CQentBaseWindow("tsan-count", 1) {}
    LRESULT HandleMessage(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == kCount || msg == kDouble) {
            if (!plat::is_ui_thread()) off_ui = true;
            ++handled;  // UI thread only: no atomics needed
            return msg == kDouble ? static_cast<LRESULT>(w * 2) : 0;
        }
        if (msg == plat::WM_TIMER && w == kWatchdog && std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            plat::post_quit_message(1);
            return 0;
        }
        return CQentBaseWindow::HandleMessage(msg, w, l);
    }
    long handled = 0;
    bool off_ui = false;
    bool timed_out = false;
    // Counted from the construction of the window, so each test has its own 60 seconds.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
};

class PostSend : public ::testing::Test {
protected:
    void SetUp() override {
        plat::headless::reset();
        ASSERT_TRUE(plat::init(nullptr));
        ASSERT_EQ(app_init(nullptr), 0);
        ASSERT_NE(w.Create(0, "w", plat::WS_POPUPWINDOW, 0, 0, 0, 600, 400), 0u);
        // The core calls below pass a null window, and their messages then reach the main web
        // window, which has to be this one.
        QentApplication::instance()->set_main_web(&w);
        ASSERT_NE(plat::set_timer(w, kWatchdog, 50), 0u);
    }
    void TearDown() override {
        if (plat::is_window(w.GetHWND())) plat::destroy_window(w.GetHWND());
        app_release();
    }
    // Runs the loop until pred holds or the watchdog fires.
    template <class Pred>
    void run_until(Pred pred) {
        // The condition is tested before each get_message, which may block. A change that comes
        // without a message, such as the last ++done, is still noticed because the watchdog timer
        // wakes the loop every 50 ms.
        plat::Msg m;
        while (!pred() && !w.timed_out && plat::get_message(m) != 0) plat::dispatch_message(m);
    }
    CountWnd w;
};

TEST_F(PostSend, ManyThreadsPostAndSend) {
    constexpr int kThreads = 4, kPosts = 300, kSends = 60;
    std::atomic<int> bad{0};
    std::atomic<int> done{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                // With 1 the message is posted and the thread goes on; with 0, as further down, it
                // waits for the window.
                if (qentcpp_sendwndmsg(nullptr, 1, kCount, 0, 0) != 0) ++bad;
                if (i % 5 == 0) {
                    auto r = plat::send_message(w.GetHWND(), kDouble, static_cast<WPARAM>(t * 1000 + i), 0);
                    // The values differ between threads: thread 2 at i = 15 sends 2015 and must
                    // get 4030, so an answer delivered to the wrong sender is caught.
                    if (!r || *r != (t * 1000 + i) * 2) ++bad;
                }
            }
            for (int i = 0; i < kSends; ++i) {
                if (qentcpp_sendwndmsg(nullptr, 0, kCount, 0, 0) != 0) ++bad;
            }
            ++done;
        });
    }
    // Each thread accounts for 300 posts, 60 doubled sends (every fifth i) and 60 plain sends, so
    // four threads make 4 * 420 = 1680.
    const long want = kThreads * (kPosts + kPosts / 5 + kSends);
    run_until([&] { return w.handled >= want && done == kThreads; });
    for (auto& t : ts) t.join();
    EXPECT_FALSE(w.timed_out);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(w.handled, want);
    EXPECT_FALSE(w.off_ui);
}

TEST_F(PostSend, SendersWaitingOnAWindowThatGoesAwayAreReleased) {
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 3; ++t) {
        ts.emplace_back([&] {
            while (!stop) {
                if (qentcpp_sendwndmsg(nullptr, 0, kCount, 0, 0) < 0) {
                    ++refused;
                    return;
                }
            }
        });
    }
    // Waiting for 100 handled messages makes sure the senders are busy when the window goes.
    run_until([&] { return w.handled >= 100; });
    // No loop runs after this before the joins, so the destruction itself must release the waiting
    // senders.
    plat::destroy_window(w.GetHWND());
    // Every sender learns that the window is gone; none is left waiting.
    for (auto& t : ts) t.join();
    EXPECT_EQ(refused.load(), 3);
    EXPECT_FALSE(w.timed_out);
    stop = true;
}

}  // namespace
