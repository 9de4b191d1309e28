#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qentutil/src/timer.hpp"

using namespace std::chrono_literals;
using qentutil::timer::Timer;

// Copies of one Timer used from many threads at once: no torn state, and a long period
// lets only a few of the simultaneous first ticks through.
TEST(TimerConcurrent, SharedAcrossThreads) {
    Timer t(1h);
    std::atomic<int> fired{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ths;
    for (int i = 0; i < 8; ++i) {
        ths.emplace_back([&, copy = t] {
            while (!go.load()) std::this_thread::yield();
            for (int k = 0; k < 1000; ++k) {
                if (copy.tick()) ++fired;
                (void)copy.tmout();
                (void)copy.tmdur();
                if (k == 500) copy.set_dur(1h);
            }
        });
    }
    go = true;
    for (auto& th : ths) th.join();
    EXPECT_GE(fired.load(), 1);
    EXPECT_LE(fired.load(), 8);
    EXPECT_FALSE(t.tmout());
    t.reinit();
    EXPECT_TRUE(t.tick());
}
