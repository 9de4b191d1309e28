// Whether a pooled HTTP/2 connection may take one more request, decided from
// periodic statistics snapshots of the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qentutil/src/timer.hpp"

namespace vasklib::https::httpcli {

namespace texts {
inline constexpr std::string_view kH2ReuseLog =
    "H2 connection reuse check: allowed={}(tmout={}), reasons={}, active_streams={}, send_streams={}/{}, "
    "recv_streams={}/{}, recv_pressure={}/{}, send_capacity={}, pending_open={}, pending_capacity={}, "
    "pending_send={}, local_reset={}/{}, remote_reset={}/{}, local_error_reset={}, local_error_reset_limit={}, "
    "has_streams={}, other_refs={}, send_buffer_empty={}, in_flight_data={}";
inline constexpr std::string_view kNoReasons = "none";
}  // namespace texts

// Snapshot of one HTTP/2 connection (filled by the HTTP/2 driver).
struct ConnInfo {
    std::uint32_t send_streams = 0;
    std::uint32_t max_send_streams = 0;
    std::uint32_t recv_streams = 0;
    std::uint32_t max_recv_streams = 0;
    std::uint32_t stored_streams = 0;
    std::uint32_t recv_in_flight = 0;
    std::uint32_t recv_window = 0;
    std::uint32_t send_capacity = 0;
    std::uint32_t local_reset = 0;
    std::uint32_t max_local_reset = 0;
    std::uint32_t remote_reset = 0;
    std::uint32_t max_remote_reset = 0;
    std::uint32_t local_error_reset = 0;
    std::optional<std::uint32_t> max_local_error_reset;
    bool has_streams = false;
    bool other_refs = false;
    bool send_buffer_empty = true;
    bool pending_send = false;
    bool pending_capacity = false;
    bool pending_open = false;
    bool in_flight_data = false;
};

// Outcome of one check; a set flag is a reason against sharing.
struct H2ReuseCheck {
    std::optional<std::uint32_t> local_error_reset_limit;
    std::uint32_t active_streams = 0;
    std::uint32_t recv_pressure_limit = 0;
    std::uint32_t local_reset_limit = 0;
    std::uint32_t remote_reset_limit = 0;
    bool stream_limit = false;
    bool recv_stream_limit = false;
    bool pending_open = false;
    bool recv_pressure = false;
    bool send_capacity = false;
    bool pending_capacity = false;
    bool local_reset_pressure = false;
    bool remote_reset_pressure = false;
    bool local_error_reset = false;

    static H2ReuseCheck check(const ConnInfo& info);
    bool allowed() const noexcept;
    // Names of the set flags joined by ",", or "none".
    std::string display() const;
};

std::uint32_t l75(std::uint32_t x) noexcept;
std::uint32_t l60(std::uint32_t x) noexcept;
std::uint32_t l40(std::uint32_t x) noexcept;

struct H2ConnInfoInner {
    H2ConnInfoInner(std::chrono::nanoseconds cooldown, qentutil::timer::ClockFn clock)
        : cooldown_timer(cooldown, clock) {}
    qentutil::timer::Timer cooldown_timer;  // unarmed at first: a new connection is shareable
    std::atomic<bool> allowed{true};
};

struct H2ReuseTuning {
    std::chrono::nanoseconds cooldown = std::chrono::seconds(10);
};

// Shared reuse state of one HTTP/2 connection: written by its driver once a
// second, read by the pool without a lock.
class H2ConnInfo {
public:
    // The clock is injectable for tests.
    static H2ConnInfo make(H2ReuseTuning tuning = {}, qentutil::timer::ClockFn clock = &qentutil::timer::monotonic_ns);
    // Runs the check on a snapshot; a failure re-arms the cool-down.
    H2ReuseCheck set_connifo(const std::shared_ptr<const ConnInfo>& info) const;
    // May the pool hand this connection to one more request?
    bool shareable() const;
    bool allowed() const { return inner_->allowed.load(); }

private:
    std::shared_ptr<H2ConnInfoInner> inner_;
};

}  // namespace vasklib::https::httpcli
