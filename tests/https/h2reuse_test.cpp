// The reuse check of pooled HTTP/2 connections and its cool-down.
#include <gtest/gtest.h>

#include <atomic>

#include "vasklib/src/https/httpcli/h2reuse.hpp"

using namespace vasklib::https::httpcli;

namespace {

// A snapshot that passes every check.
ConnInfo healthy() {
    // max_local_error_reset stays unset, which means no limit: the "no error limit" row still
    // passes with 100000 such resets.
    ConnInfo c;
    c.max_send_streams = 100;
    c.max_recv_streams = 100;
    c.recv_window = 65535;
    c.send_capacity = 65535;
    c.max_local_reset = 20;
    c.max_remote_reset = 20;
    return c;
}

// The helpers take 75, 60 and 40 percent, rounded down: 60 percent of 65535 is 39321.0, and 40
// percent of 20 is 8.
TEST(H2Reuse, Thresholds) {
    EXPECT_EQ(l75(100), 75u);
    EXPECT_EQ(l75(1024), 768u);
    EXPECT_EQ(l60(65535), 39321u);
    EXPECT_EQ(l40(10), 4u);
    EXPECT_EQ(l40(20), 8u);
    // The result never drops below 1. For instance 40 percent of 2 is 0.8, which would round down
    // to 0 and make a count of zero reach the threshold.
    for (std::uint32_t x : {0u, 1u, 2u}) {
        EXPECT_EQ(l75(x), 1u);
        EXPECT_EQ(l60(x), 1u);
        EXPECT_EQ(l40(x), 1u);
    }
    // Three times UINT32_MAX does not fit in 32 bits, so a plain 32-bit multiply before the
    // division would wrap and give a far smaller threshold.
    EXPECT_EQ(l75(UINT32_MAX), 3221225471u);  // no overflow
}

// Most rows sit on either side of a threshold. A count fails once it reaches the limit, so 74 of
// 100 passes and 75 does not, while send capacity fails only below 16384. A receive window of 0
// switches the pressure check off instead of failing it.
TEST(H2Reuse, CheckTable) {
    struct Case {
        const char* name;
        void (*edit)(ConnInfo&);
        const char* reasons;
    } cases[] = {
        {"healthy", [](ConnInfo&) {}, "none"},
        {"74 of 100", [](ConnInfo& c) { c.send_streams = 74; }, "none"},
        {"75 of 100", [](ConnInfo& c) { c.send_streams = 75; }, "stream_limit"},
        {"stored counts", [](ConnInfo& c) { c.send_streams = 1, c.stored_streams = 75; }, "stream_limit"},
        {"limit 1", [](ConnInfo& c) { c.max_send_streams = 1, c.send_streams = 1; }, "stream_limit"},
        {"limit 0", [](ConnInfo& c) { c.max_send_streams = 0; }, "stream_limit"},
        {"recv 75", [](ConnInfo& c) { c.recv_streams = 75; }, "recv_stream_limit"},
        {"recv limit 0", [](ConnInfo& c) { c.max_recv_streams = 0, c.recv_streams = 1; }, "recv_stream_limit"},
        {"pending open", [](ConnInfo& c) { c.pending_open = true; }, "pending_open"},
        {"recv 39320", [](ConnInfo& c) { c.recv_in_flight = 39320; }, "none"},
        {"recv 39321", [](ConnInfo& c) { c.recv_in_flight = 39321; }, "recv_pressure"},
        {"window 0", [](ConnInfo& c) { c.recv_window = 0, c.recv_in_flight = 1000000; }, "none"},
        {"cap 16383", [](ConnInfo& c) { c.send_capacity = 16383; }, "send_capacity"},
        {"cap 16384", [](ConnInfo& c) { c.send_capacity = 16384; }, "none"},
        {"pending cap", [](ConnInfo& c) { c.pending_capacity = true; }, "pending_capacity"},
        {"local reset 8/20", [](ConnInfo& c) { c.local_reset = 8; }, "local_reset_pressure"},
        {"local reset 7/20", [](ConnInfo& c) { c.local_reset = 7; }, "none"},
        {"local reset max 0", [](ConnInfo& c) { c.max_local_reset = 0, c.local_reset = 1; }, "local_reset_pressure"},
        {"remote reset max 0", [](ConnInfo& c) { c.max_remote_reset = 0, c.remote_reset = 1; },
         "remote_reset_pressure"},
        {"no error limit", [](ConnInfo& c) { c.local_error_reset = 100000; }, "none"},
        {"error limit 0", [](ConnInfo& c) { c.max_local_error_reset = 0; }, "local_error_reset"},
        {"error 767/1024", [](ConnInfo& c) { c.max_local_error_reset = 1024, c.local_error_reset = 767; }, "none"},
        {"error 768/1024", [](ConnInfo& c) { c.max_local_error_reset = 1024, c.local_error_reset = 768; },
         "local_error_reset"},
        {"two flags", [](ConnInfo& c) { c.send_streams = 80, c.send_capacity = 0; }, "stream_limit,send_capacity"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Each row edits a new snapshot, so a reason can come only from that row's own change.
        ConnInfo c = healthy();
        k.edit(c);
        H2ReuseCheck r = H2ReuseCheck::check(c);
        EXPECT_EQ(r.display(), k.reasons);
        EXPECT_EQ(r.allowed(), std::string(k.reasons) == "none");
    }
    // The result also carries the limits it compared with: 768 is 75 percent of 1024, 39321 is 60
    // percent of the 65535 window and 8 is 40 percent of 20. Without a maximum the error limit
    // stays empty.
    ConnInfo c = healthy();
    c.max_local_error_reset = 1024;
    auto r = H2ReuseCheck::check(c);
    EXPECT_EQ(r.local_error_reset_limit, 768u);
    EXPECT_EQ(r.recv_pressure_limit, 39321u);
    EXPECT_EQ(r.local_reset_limit, 8u);
    EXPECT_FALSE(H2ReuseCheck::check(healthy()).local_error_reset_limit);
}

// The clock is passed as a plain function pointer, which cannot capture anything, so its time has
// to live in a global. It counts nanoseconds and starts at one second.
std::atomic<std::uint64_t> g_now{1'000'000'000};
std::uint64_t fake_now() { return g_now.load(); }

// A failed check closes the gate for ten seconds, counted from that failure and not from the later
// passing checks.
TEST(H2Reuse, CooldownFollowsTheLastFailedCheck) {
    auto at = [&](int s) { g_now.store(1'000'000'000 + std::uint64_t(s) * 1'000'000'000); };
    H2ConnInfo info = H2ConnInfo::make({}, &fake_now);
    auto good = std::make_shared<const ConnInfo>(healthy());
    ConnInfo b = healthy();
    b.pending_open = true;
    auto bad = std::make_shared<const ConnInfo>(b);

    EXPECT_TRUE(info.shareable());  // fresh connection
    at(1);
    EXPECT_FALSE(info.set_connifo(bad).allowed());  // fails at t=1
    // Passing checks at t=2 to t=10 do not reopen the gate early; the expected value is false in
    // every round of this loop.
    for (int t = 2; t <= 10; ++t) {
        at(t);
        info.set_connifo(good);
        EXPECT_EQ(info.shareable(), t >= 11) << t;
    }
    at(11);
    EXPECT_TRUE(info.shareable());
    // One more failure at t=15 (after passing again) moves the gate to t=25.
    at(15);
    info.set_connifo(bad);
    // The gate opens exactly at 15 + 10 = 25, so t=24 is still refused and t=25 is allowed.
    for (int t = 16; t <= 25; ++t) {
        at(t);
        info.set_connifo(good);
        EXPECT_EQ(info.shareable(), t >= 25) << t;
    }
}

}  // namespace
