// A lock-free rate gate against the monotonic clock: has the period passed since the
// Timer was last armed? It never sleeps and owns no thread; callers poll it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "qentutil/src/contianer.hpp"

namespace qentutil::timer {

using Duration = std::chrono::nanoseconds;
// Reads a monotonic clock in nanoseconds (injectable for tests).
using ClockFn = std::uint64_t (*)();

std::uint64_t monotonic_ns();

// Within one millisecond of the 64-bit limit the Timer moves its base.
inline constexpr std::uint64_t kWrapLimit = UINT64_MAX - 1'000'000;

struct Inner {
    std::atomic<std::uint64_t> period_ns{0};
    std::atomic<std::uint64_t> armed_ns{0};  // since base; 0 = unarmed
    std::atomic<std::uint64_t> base{0};      // clock reading at creation (or last wrap)
    ClockFn clock = &monotonic_ns;
};

class Timer {
public:
    // A new, unarmed Timer.
    explicit Timer(Duration period, ClockFn clock = &monotonic_ns);
    explicit Timer(contianer::ArcMut<Inner> inner) : inner_(std::move(inner)) {}

    // True (and armed again from now) when unarmed or the period has passed.
    bool tick() const;
    // The same test without arming.
    bool tmout() const;
    // Arms from now.
    void reset() const;
    // Disarms: the next tick fires.
    void reinit() const;
    // Time since the last arming; zero when unarmed.
    Duration tmdur() const;
    Duration get_dur() const;
    // Takes effect at the next test; does not arm or disarm.
    void set_dur(Duration period) const;

    bool armed() const { return inner_->armed_ns.load() != 0; }
    const contianer::ArcMut<Inner>& arc() const { return inner_; }

private:
    std::uint64_t elapsed() const;
    // Steps 1 to 3 of a tick: true when the Timer may fire.
    bool expired() const;
    void arm() const;

    contianer::ArcMut<Inner> inner_;
};

}  // namespace qentutil::timer
