/*
 * Tests how byte boxes and buffers cross the C boundary as raw handles with counted ownership. A
 * box starts with one reference; boxptr_from adds another, boxptr_owner takes over the one the
 * handle stands for, and boxptr_free drops one. The host's count of live boxes shows when the last
 * reference is gone. Further cases cover JSON written into a box and the error results, which
 * leave no box behind.
 */
#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

#include "tests/fakehost/fixture.hpp"
#include "vasklib/src/utils/boxptr.hpp"

namespace vu = vasklib::utils;
using fakehost::FakeHost;

namespace {
// Copies the text out, so the result stays usable after the box is freed. The caller still owns
// the box.
std::string box_text(bytebox box) {
    VaskBytes v{};
    EXPECT_EQ(vaskc_get_bytebox(box, &v), VASKC_OK);
    return std::string(reinterpret_cast<const char*>(v.ptr), v.len);
}
}  // namespace

using BoxPtr = fakehost::HostTest;

TEST_F(BoxPtr, FreeOfNullAndOfAValidHandle) {
    // The cast picks the overload for the handle type, since a bare nullptr would not say which is
    // meant.
    EXPECT_EQ(vu::boxptr_free(static_cast<bytebox>(nullptr)), 255);
    EXPECT_EQ(vu::boxptr_free(static_cast<bytebuf>(nullptr)), 255);
    bytebox box = vu::bytes2boxptr("ab", 2);
    EXPECT_EQ(FakeHost::live_byteboxes(), 1u);
    EXPECT_EQ(vu::boxptr_free(box), 0);
    EXPECT_EQ(FakeHost::live_byteboxes(), 0u);
}

TEST_F(BoxPtr, TwoOwnersKeepTheBoxUntilTheSecondRelease) {
    bytebox box = vu::bytes2boxptr("hello", 5);
    {
        auto second = vu::boxptr_from(box);
        ASSERT_TRUE(second);
        // This drops the caller's reference and reports success although the box lives on. The
        // handle itself must not be used after this; the second owner keeps the bytes readable.
        EXPECT_EQ(vu::boxptr_free(box), 0);
        EXPECT_EQ(FakeHost::live_byteboxes(), 1u);
        EXPECT_EQ((*second)->bytes.to_string(), "hello");
    }
    EXPECT_EQ(FakeHost::live_byteboxes(), 0u);
}

TEST_F(BoxPtr, OwnerAdoptsTheReference) {
    bytebox box = vu::box2boxptr(qentutil::bytes::Bytes::copy_from(std::string_view("xyz")));
    {
        auto owner = vu::boxptr_owner(box);
        ASSERT_TRUE(owner);
        // The count stays at 1 because the owner takes over the handle's reference. Calling
        // boxptr_free on the handle as well would release it twice.
        EXPECT_EQ(owner->strong_count(), 1u);
    }
    EXPECT_EQ(FakeHost::live_byteboxes(), 0u);
    EXPECT_EQ(vu::boxptr_owner(static_cast<bytebox>(nullptr)).error().msg, "ptr is null");
    EXPECT_EQ(vu::boxptr_from(static_cast<bytebox>(nullptr)).error().msg, "ptr is null");
    EXPECT_EQ(vu::boxptr_owner(static_cast<bytebuf>(nullptr)).error().kind, qentutil::io::ErrorKind::Other);
}

TEST_F(BoxPtr, EmptyCopyIsAValidBox) {
    bytebox box = vu::bytes2boxptr(nullptr, 0);
    ASSERT_NE(box, nullptr);
    // Starts from a junk pointer and length so that a zero length can only come from the call.
    VaskBytes v{reinterpret_cast<const uint8_t*>(1), 99};
    EXPECT_EQ(vaskc_get_bytebox(box, &v), VASKC_OK);
    EXPECT_EQ(v.len, 0u);
    EXPECT_EQ(vu::boxptr_free(box), 0);
}

TEST_F(BoxPtr, FmtJsonIsCompact) {
    auto empty = vu::fmtjson2boxptr(std::unordered_map<std::string, std::string>{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(box_text(*empty), "{}");
    vu::boxptr_free(*empty);

    auto len = vu::fmtjson2boxptr(std::map<std::string, nlohmann::json>{{"len", 3}});
    ASSERT_TRUE(len);
    EXPECT_EQ(box_text(*len), R"({"len":3})");
    vu::boxptr_free(*len);

    auto path = vu::fmtjson2boxptr(std::map<std::string, std::string>{{"path", "/download"}});
    EXPECT_EQ(box_text(*path), R"({"path":"/download"})");
    vu::boxptr_free(*path);
}

// JSON text must be UTF-8, so the serializer's failure has to come back as an error result and not
// as an exception.
TEST_F(BoxPtr, FmtJsonOfTextThatIsNotUtf8MakesNoBox) {
    auto r = vu::fmtjson2boxptr(std::map<std::string, std::string>{{"k", "\xff\xfe"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, qentutil::io::ErrorKind::Other);
    EXPECT_FALSE(r.error().msg.empty());
    EXPECT_EQ(FakeHost::live_byteboxes(), 0u);
}

TEST_F(BoxPtr, FreshBufferReadsBackEmpty) {
    bytebuf buf = vu::new_boxbufptr();
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(FakeHost::live_bytebufs(), 1u);
    // The owner releases the buffer at the end of the test, so there is no boxptr_free here.
    auto owner = vu::boxptr_owner(buf);
    ASSERT_TRUE(owner);
    EXPECT_TRUE((*owner)->buf.to_bytes().empty());
}
