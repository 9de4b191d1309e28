/*
 * Drives Timer with a hand-set clock, and once with the real one. tmout only asks whether the
 * period has passed, tick also arms the timer again when it fires, reset arms without firing, and
 * reinit disarms. An unarmed timer counts as run out. The fake clock reads g_now, so time stands
 * still until a test advances or assigns it.
 */
#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "qentutil/src/timer.hpp"

using namespace std::chrono_literals;
using qentutil::timer::Timer;

namespace {
std::uint64_t g_now = 0;
std::uint64_t fake_clock() { return g_now; }

class TimerTest : public ::testing::Test {
protected:
    // g_now is global and keeps its value between tests, so each fixture test starts from the same
    // moment.
    void SetUp() override { g_now = 1'000'000'000; }
    static void advance(std::chrono::nanoseconds d) { g_now += static_cast<std::uint64_t>(d.count()); }
};
}  // namespace

TEST_F(TimerTest, NewTimerFiresOnceThenWaitsAPeriod) {
    Timer t(10s, fake_clock);
    EXPECT_TRUE(t.tmout());
    EXPECT_TRUE(t.tmout());  // tmout never arms
    advance(1ms);
    EXPECT_TRUE(t.tick());
    EXPECT_FALSE(t.tick());
    // One nanosecond short of the period: the timer must still hold, which pins the limit exactly.
    advance(10s - 1ns);
    EXPECT_FALSE(t.tick());
    EXPECT_FALSE(t.tmout());
    advance(1ns);  // exactly one period after the arming: run out
    EXPECT_TRUE(t.tmout());
    EXPECT_TRUE(t.tick());
    EXPECT_FALSE(t.tick());
}

TEST_F(TimerTest, ResetArmsUntilAFullPeriod) {
    Timer t(5s, fake_clock);
    advance(1s);
    t.reset();
    EXPECT_FALSE(t.tmout());
    advance(4s);
    EXPECT_FALSE(t.tmout());
    advance(1s);
    // Repeated calls keep returning true because tmout leaves the arming alone.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.tmout());
    t.reset();
    EXPECT_FALSE(t.tmout());
}

TEST_F(TimerTest, ReinitMakesTheNextTickFire) {
    Timer t(3600s, fake_clock);
    advance(1s);
    EXPECT_TRUE(t.tick());
    advance(2s);
    EXPECT_EQ(t.tmdur(), 2s);
    t.reinit();
    EXPECT_EQ(t.tmdur(), 0s);
    EXPECT_TRUE(t.tmout());
    EXPECT_TRUE(t.tick());
    EXPECT_FALSE(t.tick());
}

// With a period of zero, no elapsed time is too short, so even a tick straight after another one
// fires.
TEST_F(TimerTest, ZeroPeriodAlwaysFires) {
    Timer t(0s, fake_clock);
    advance(1ns);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(t.tick());
        EXPECT_TRUE(t.tmout());
    }
}

TEST_F(TimerTest, SetDurMeasuresTheSameArmingAgainstTheNewPeriod) {
    Timer t(10s, fake_clock);
    advance(1s);
    t.reset();
    advance(3s);
    EXPECT_FALSE(t.tmout());
    // The 3 s since the reset stay as they are: they exceed the new 2 s period, but fall short of
    // the 1 h set next.
    t.set_dur(2s);
    EXPECT_EQ(t.get_dur(), 2s);
    EXPECT_TRUE(t.tmout());
    t.set_dur(1h);
    EXPECT_FALSE(t.tick());
}

TEST_F(TimerTest, TmdurGrowsWithTheClockNotThePeriod) {
    Timer t(1ns, fake_clock);
    EXPECT_EQ(t.tmdur(), 0s);  // unarmed
    advance(5ms);
    t.reset();
    EXPECT_EQ(t.tmdur(), 0s);
    advance(250ms);
    EXPECT_EQ(t.tmdur(), 250ms);
    advance(1s);
    // 250 ms and 1 s add up to 1250 ms, although the 1 ns period ran out long before.
    EXPECT_EQ(t.tmdur(), 1250ms);
}

TEST_F(TimerTest, ArmingInTheNanosecondOfTheBaseStillArms) {
    Timer t(10s, fake_clock);
    // Here the time since the base is zero, and the timer must still tell this arming from the
    // unarmed state.
    EXPECT_TRUE(t.tick());  // no time has passed since the base
    EXPECT_TRUE(t.armed());
    EXPECT_FALSE(t.tick());
    EXPECT_FALSE(t.tmout());
    Timer r(10s, fake_clock);
    r.reset();
    EXPECT_FALSE(r.tmout());
}

TEST_F(TimerTest, WrapMovesTheBaseNearTheLimit) {
    g_now = 5;
    Timer t(1s, fake_clock);
    advance(1s);
    EXPECT_TRUE(t.tick());
    // The timer was made at 5, so the elapsed time is one past the limit. The tick that fires must
    // also move the base to the current time.
    g_now = 5 + qentutil::timer::kWrapLimit + 1;  // elapsed beyond the limit
    EXPECT_TRUE(t.tick());
    EXPECT_FALSE(t.tick());
    EXPECT_EQ(t.arc()->base.load(), g_now);
}

TEST_F(TimerTest, CopiesShareState) {
    Timer a(10s, fake_clock);
    Timer b = a;
    advance(1s);
    EXPECT_TRUE(a.tick());
    // The tick on a armed the shared state, so b holds too; the reinit through b then disarms a.
    EXPECT_FALSE(b.tick());
    b.reinit();
    EXPECT_TRUE(a.tmout());
}

TEST(TimerRealClock, PeriodPassesOnTheMonotonicClock) {
    Timer t(30ms);
    EXPECT_TRUE(t.tick());
    EXPECT_FALSE(t.tick());
    // The 5 s bound keeps the busy loop from hanging the test if the timer does not run out.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!t.tmout() && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_TRUE(t.tmout());
    EXPECT_GE(t.tmdur(), 30ms);
}
