/*
 * Turns a statistics snapshot of an HTTP/2 connection into a verdict on sharing it. set_connifo
 * runs H2ReuseCheck::check, which derives limits from the snapshot's maxima and sets a flag for
 * each reason against sharing, then stores the verdict in state that copies of an H2ConnInfo have
 * in common. A failed check also restarts the cool-down timer. shareable combines verdict and
 * timer, so one good snapshot right after a bad one does not reopen the connection.
 */
#include "vasklib/src/https/httpcli/h2reuse.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "vasklib/src/https/httpcli/connect.hpp"

namespace vasklib::https::httpcli {

namespace {
std::uint32_t at_least_one(std::uint64_t v) { return v < 1 ? 1u : static_cast<std::uint32_t>(v); }
const char* tf(bool b) { return b ? "true" : "false"; }
std::string opt_u32(const std::optional<std::uint32_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}
}  // namespace

// Widened to 64 bits first, since x * 3 can overflow 32 bits; the quotient fits again. Rounds
// down, but never to 0: 100 gives 75, and 1 gives 1.
std::uint32_t l75(std::uint32_t x) noexcept { return at_least_one(std::uint64_t(x) * 3 / 4); }
std::uint32_t l60(std::uint32_t x) noexcept { return at_least_one(std::uint64_t(x) * 3 / 5); }
std::uint32_t l40(std::uint32_t x) noexcept { return at_least_one(std::uint64_t(x) * 2 / 5); }

H2ReuseCheck H2ReuseCheck::check(const ConnInfo& s) {
    H2ReuseCheck c;
    // The larger count, not the sum: 3 send streams and 5 stored ones give 5.
    c.active_streams = std::max(s.send_streams, s.stored_streams);
    c.recv_pressure_limit = s.recv_window == 0 ? 0 : l60(s.recv_window);
    c.local_reset_limit = s.max_local_reset == 0 ? 0 : l40(s.max_local_reset);
    c.remote_reset_limit = s.max_remote_reset == 0 ? 0 : l40(s.max_remote_reset);
    if (s.max_local_error_reset) c.local_error_reset_limit = *s.max_local_error_reset == 0 ? 0 : l75(*s.max_local_error_reset);

    // A maximum of 0 blocks at once. With 100, 74 active streams pass and 75 do not.
    c.stream_limit = s.max_send_streams == 0 || c.active_streams >= l75(s.max_send_streams);
    // With a maximum of 0 there is no share to compute, so a single stream sets the flag; the two
    // reset checks below do the same.
    c.recv_stream_limit = s.max_recv_streams != 0 ? s.recv_streams >= l75(s.max_recv_streams) : s.recv_streams != 0;
    c.pending_open = s.pending_open;
    c.recv_pressure = s.recv_window != 0 && s.recv_in_flight >= c.recv_pressure_limit;
    c.send_capacity = s.send_capacity < 16384;
    c.pending_capacity = s.pending_capacity;
    c.local_reset_pressure = s.max_local_reset != 0 ? s.local_reset >= c.local_reset_limit : s.local_reset != 0;
    c.remote_reset_pressure = s.max_remote_reset != 0 ? s.remote_reset >= c.remote_reset_limit : s.remote_reset != 0;
    c.local_error_reset = c.local_error_reset_limit && s.local_error_reset >= *c.local_error_reset_limit;
    return c;
}

bool H2ReuseCheck::allowed() const noexcept {
    return !(stream_limit || recv_stream_limit || pending_open || recv_pressure || send_capacity || pending_capacity ||
             local_reset_pressure || remote_reset_pressure || local_error_reset);
}

std::string H2ReuseCheck::display() const {
    std::string out;
    auto add = [&](bool f, std::string_view name) {
        if (!f) return;
        if (!out.empty()) out += ',';
        out += name;
    };
    add(stream_limit, "stream_limit");
    add(recv_stream_limit, "recv_stream_limit");
    add(pending_open, "pending_open");
    add(recv_pressure, "recv_pressure");
    add(send_capacity, "send_capacity");
    add(pending_capacity, "pending_capacity");
    add(local_reset_pressure, "local_reset_pressure");
    add(remote_reset_pressure, "remote_reset_pressure");
    add(local_error_reset, "local_error_reset");
    if (out.empty()) out = texts::kNoReasons;
    return out;
}

H2ConnInfo H2ConnInfo::make(H2ReuseTuning tuning, qentutil::timer::ClockFn clock) {
    H2ConnInfo c;
    c.inner_ = std::make_shared<H2ConnInfoInner>(tuning.cooldown, clock);
    return c;
}

H2ReuseCheck H2ConnInfo::set_connifo(const std::shared_ptr<const ConnInfo>& info) const {
    const ConnInfo& s = *info;
    H2ReuseCheck c = H2ReuseCheck::check(s);
    bool allowed = c.allowed();
    inner_->allowed.store(allowed);
    // Read before the reset below, so that the log shows the timer as this check found it.
    bool tmout = inner_->cooldown_timer.tmout();
    if (!allowed) {
        inner_->cooldown_timer.reset();
        // fmt::runtime skips the compile-time format check: the arguments must match the
        // placeholders of kH2ReuseLog in order and number.
        log()->debug(fmt::runtime(texts::kH2ReuseLog), tf(allowed), tf(tmout), c.display(), c.active_streams,
                      s.send_streams, s.max_send_streams, s.recv_streams, s.max_recv_streams, s.recv_in_flight,
                      c.recv_pressure_limit, s.send_capacity, tf(s.pending_open), tf(s.pending_capacity),
                      tf(s.pending_send), s.local_reset, c.local_reset_limit, s.remote_reset, c.remote_reset_limit,
                      s.local_error_reset, opt_u32(c.local_error_reset_limit), tf(s.has_streams), tf(s.other_refs),
                      tf(s.send_buffer_empty), tf(s.in_flight_data));
    }
    return c;
}

// After a failure at 0 s and a pass at 1 s, the default cool-down still holds sharing back until
// 10 s.
bool H2ConnInfo::shareable() const { return inner_->allowed.load() && inner_->cooldown_timer.tmout(); }

}  // namespace vasklib::https::httpcli
