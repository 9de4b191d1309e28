// Handles released on other threads than they were made on, and the fake
// host's post and send paths under load from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/fakehost/fixture.hpp"
#include "vasklib/src/utils/boxptr.hpp"

using fakehost::FakeHost;
using HandlesTsan = fakehost::HostTest;

TEST_F(HandlesTsan, BoxesSharedAndReleasedAcrossThreads) {
    constexpr int kBoxes = 200;
    std::vector<bytebox> boxes;
    // The boxes are made on the test's own thread, shared by four others and freed by a sixth, so
    // no thread frees a box it made.
    for (int i = 0; i < kBoxes; ++i) boxes.push_back(vaskc_make_byteboxs(reinterpret_cast<const uint8_t*>("abcd"), 4));
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&boxes] {
            for (bytebox b : boxes) {
                auto o = vasklib::utils::boxptr_from(b);  // a further owner, released at once
                VaskBytes v{};
                vaskc_get_bytebox(b, &v);
                EXPECT_EQ(v.len, 4u);
            }
        });
    }
    // The readers must be finished before the handles are freed: each still uses the raw handle
    // after its further owner is made.
    for (auto& t : ts) t.join();
    std::thread freer([&boxes] {
        for (bytebox b : boxes) EXPECT_EQ(vaskc_free_bytebox(b), VASKC_OK);
    });
    freer.join();
    EXPECT_EQ(FakeHost::live_byteboxes(), 0u);
}

TEST_F(HandlesTsan, PostsAndSendsFromManyThreads) {
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                // Not freed here: the handle travels in lp and the receiving side releases it,
                // which the count of freed boxes at the end confirms.
                bytebox b = vasklib::utils::bytes2boxptr("{}", 2);
                uint64_t lp = static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(b));
                // Even threads start with a post and odd ones with a send, so both paths are in
                // use at the same time.
                uint8_t post = (i + t) % 2 == 0 ? 1 : 0;
                EXPECT_EQ(qentcpp_sendwndmsg(nullptr, post, QENT_WM_SEND_WEB2MSG, 100, lp), 0);
            }
        });
    }
    for (auto& t : ts) t.join();
    // Posted messages may still be queued when the senders have joined, so the counts are read
    // only after all 4 * 50 = 200 deliveries.
    ASSERT_TRUE(fh().wait_delivered(kThreads * kEach, std::chrono::seconds(30)));
    EXPECT_EQ(FakeHost::live_byteboxes(), 0u);
    EXPECT_EQ(fh().boxes_freed(), static_cast<std::size_t>(kThreads * kEach));
}
