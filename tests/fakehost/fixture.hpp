// Test fixture over the fake host: a clean host for every test, and no byte
// box or buffer left alive after it.
#pragma once

#include <chrono>

#include <gtest/gtest.h>

#include "tests/fakehost/fakehost.hpp"
#include "vasklib/src/utilc.hpp"

namespace fakehost {

class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        host().reset();
        ASSERT_EQ(FakeHost::live_byteboxes(), 0u) << "byte boxes alive before the test";
        ASSERT_EQ(FakeHost::live_bytebufs(), 0u) << "byte buffers alive before the test";
    }
    void TearDown() override {
        host().reset();
        EXPECT_EQ(FakeHost::live_byteboxes(), 0u) << "byte boxes leaked";
        EXPECT_EQ(FakeHost::live_bytebufs(), 0u) << "byte buffers leaked";
    }
    FakeHost& fh() { return host(); }
};

// As HostTest, with the host-call retries shortened so failure paths finish quickly.
class FastHostTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        saved_ = vasklib::utilc::tuning();
        vasklib::utilc::tuning().retry_step = std::chrono::milliseconds(20);
        vasklib::utilc::tuning().main_timeout = std::chrono::milliseconds(400);
    }
    void TearDown() override {
        vasklib::utilc::tuning() = saved_;
        HostTest::TearDown();
    }
    vasklib::utilc::Tuning saved_;
};

}  // namespace fakehost
