// Test fixture over the fake host: a clean host for every test, and no byte
// box or buffer left alive after it.
#pragma once

#include <gtest/gtest.h>

#include "tests/fakehost/fakehost.hpp"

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

}  // namespace fakehost
