/*
 * Answers whether a period has passed since the last arming, using nanosecond counts held in
 * atomics. Times are stored relative to a base reading of the clock, and an armed value of 0
 * stands for unarmed, which counts as expired.
 */
#include "qentutil/src/timer.hpp"

namespace qentutil::timer {

namespace {
std::uint64_t to_ns(Duration d) { return static_cast<std::uint64_t>(d.count()); }
}  // namespace

std::uint64_t monotonic_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

Timer::Timer(Duration period, ClockFn clock) : inner_(contianer::ArcMut<Inner>::make()) {
    inner_->clock = clock ? clock : &monotonic_ns;
    // Read through the chosen clock, so `clock` has to be set first.
    inner_->base.store(inner_->clock());
    inner_->period_ns.store(to_ns(period));
}

std::uint64_t Timer::elapsed() const {
    std::uint64_t now = inner_->clock();
    std::uint64_t base = inner_->base.load();
    // A reading below the base gives 0 instead of a huge wrapped difference.
    return now >= base ? now - base : 0;
}

bool Timer::expired() const {
    std::uint64_t a = inner_->armed_ns.load();
    if (a == 0) return true;
    std::uint64_t p = inner_->period_ns.load();
    std::uint64_t e = elapsed();
    // Armed at 1,000 with a period of 500, the Timer may fire from 1,500 on.
    if (e < a + p) return false;  // modulo 2^64, as the stored values are
    // Near the limit the base moves to now and the Timer is left unarmed, so even tmout() can
    // change state here.
    if (e > kWrapLimit) {
        inner_->base.store(inner_->clock());
        inner_->armed_ns.store(0);
    }
    return true;
}

void Timer::arm() const {
    // 0 means unarmed, so an arming in the very nanosecond of the base is stored as 1.
    std::uint64_t e = elapsed();
    inner_->armed_ns.store(e == 0 ? 1 : e);
}

bool Timer::tick() const {
    if (!expired()) return false;
    arm();
    return true;
}

bool Timer::tmout() const { return expired(); }

void Timer::reset() const { arm(); }

void Timer::reinit() const { inner_->armed_ns.store(0); }

Duration Timer::tmdur() const {
    std::uint64_t a = inner_->armed_ns.load();
    if (a == 0) return Duration::zero();
    std::uint64_t e = elapsed();
    return e > a ? Duration(static_cast<Duration::rep>(e - a)) : Duration::zero();
}

Duration Timer::get_dur() const {
    return Duration(static_cast<Duration::rep>(inner_->period_ns.load()));
}

void Timer::set_dur(Duration period) const { inner_->period_ns.store(to_ns(period)); }

}  // namespace qentutil::timer
