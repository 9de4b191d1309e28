/*
 * Exercises the exported C functions for byte boxes, byte buffers, string maps and timers through
 * their return codes and output structs. Handles made by a make function stay with the caller
 * until the matching free, and pushing a box into a buffer copies from it without taking it over.
 * Views filled in by the get functions point into the box or map, so they are read before the
 * owner is freed. Null handles, empty input and keys that are not UTF-8 each have a result of
 * their own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/fakehost/fixture.hpp"
#include "vasklib/src/cpacks/clang.hpp"
#include "vasklib/src/utils/boxptr.hpp"

using fakehost::FakeHost;
using Exports = fakehost::HostTest;

namespace {
const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

std::string view_text(const VaskBytes& v) { return std::string(reinterpret_cast<const char*>(v.ptr), v.len); }

// Takes a second reference for the length of the read, so the caller's handle remains valid
// afterwards.
std::string buf_text(bytebuf buf) {
    auto o = vasklib::utils::boxptr_from(buf);
    return (*o)->buf.to_bytes().to_string();
}
}  // namespace

TEST_F(Exports, NullHandlesGive255AndDoNothingElse) {
    VaskBytes v{};
    bytebox out = nullptr;
    bytebox box = vaskc_make_byteboxs(u8("ab"), 2);
    bytebuf buf = vaskc_make_bytebuf();
    struct Case {
        const char* name;
        uint8_t got;
    };
    // The calls run here, in list order, while the array is filled; the loop below only compares
    // the saved codes.
    const Case cases[] = {
        {"get_bytebox", vaskc_get_bytebox(nullptr, &v)},
        {"free_bytebox", vaskc_free_bytebox(nullptr)},
        {"free_bytebuf", vaskc_free_bytebuf(nullptr)},
        {"push_bytebuf buf", vaskc_push_bytebuf(nullptr, box, 2)},
        {"push_bytebuf box", vaskc_push_bytebuf(buf, nullptr, 2)},
        {"pushs_bytebuf buf", vaskc_pushs_bytebuf(nullptr, u8("a"), 1)},
        {"pushs_bytebuf ptr", vaskc_pushs_bytebuf(buf, nullptr, 1)},
        {"free_hashmaps", vaskc_free_hashmaps(nullptr)},
        {"hashmaps_set map", vaskc_hashmaps_set(nullptr, "k", u8("v"), 1)},
        {"hashmaps_get map", vaskc_hashmaps_get(nullptr, "k", &v)},
        {"hashmaps_jsons", vaskc_hashmaps_jsons(nullptr, &out)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, VASKC_ERR_NULL) << c.name;
    hashmaps map = vaskc_make_hashmaps();
    // With a real map the key is what gets refused.
    EXPECT_EQ(vaskc_hashmaps_set(map, nullptr, u8("v"), 1), VASKC_ERR_NULL);
    EXPECT_EQ(vaskc_hashmaps_get(map, nullptr, &v), VASKC_ERR_NULL);
    EXPECT_EQ(out, nullptr);
    // The refused pushes must have left the buffer empty.
    EXPECT_EQ(buf_text(buf), "");
    EXPECT_EQ(vaskc_free_hashmaps(map), VASKC_OK);
    EXPECT_EQ(vaskc_free_bytebox(box), VASKC_OK);
    EXPECT_EQ(vaskc_free_bytebuf(buf), VASKC_OK);
}

TEST_F(Exports, MakeByteboxEdges) {
    // A size of zero gives a null handle and not an empty box, so callers have to test for null.
    EXPECT_EQ(vaskc_make_bytebox(0), nullptr);
    EXPECT_EQ(vaskc_make_byteboxs(nullptr, 4), nullptr);
    EXPECT_EQ(vaskc_make_byteboxs(u8("abcd"), 0), nullptr);
    EXPECT_EQ(FakeHost::live_byteboxes(), 0u);

    bytebox zeros = vaskc_make_bytebox(16);
    VaskBytes v{};
    ASSERT_EQ(vaskc_get_bytebox(zeros, &v), VASKC_OK);
    ASSERT_EQ(v.len, 16u);
    for (uint32_t i = 0; i < v.len; ++i) EXPECT_EQ(v.ptr[i], 0);

    char src[] = "copy";
    bytebox copy = vaskc_make_byteboxs(u8(src), 4);
    // Changing the source after the call shows that the box holds its own copy.
    src[0] = 'X';
    ASSERT_EQ(vaskc_get_bytebox(copy, &v), VASKC_OK);
    EXPECT_EQ(view_text(v), "copy");
    EXPECT_EQ(FakeHost::live_byteboxes(), 2u);
    EXPECT_EQ(vaskc_free_bytebox(zeros), VASKC_OK);
    EXPECT_EQ(vaskc_free_bytebox(copy), VASKC_OK);
}

TEST_F(Exports, PushByteBufTakesTheSmallerOfNAndTheBox) {
    bytebuf buf = vaskc_make_bytebuf();
    bytebox box = vaskc_make_byteboxs(u8("abcdef"), 6);
    struct Case {
        uint32_t n;
        uint8_t rc;
        const char* after;
    };
    // The cases share one buffer and build on each other. Asking for 100 appends the 6 bytes there
    // are, 0 appends nothing and reports it as empty, and 2 appends "ab".
    const Case cases[] = {{100, VASKC_OK, "abcdef"}, {0, VASKC_ERR_EMPTY, "abcdef"}, {2, VASKC_OK, "abcdefab"}};
    for (const auto& c : cases) {
        EXPECT_EQ(vaskc_push_bytebuf(buf, box, c.n), c.rc) << c.n;
        EXPECT_EQ(buf_text(buf), c.after) << c.n;
    }
    // The box stays the caller's and is still readable.
    VaskBytes v{};
    EXPECT_EQ(vaskc_get_bytebox(box, &v), VASKC_OK);
    EXPECT_EQ(vaskc_pushs_bytebuf(buf, u8("xy"), 2), VASKC_OK);
    // Zero length counts as success here, unlike with the push that takes a box.
    EXPECT_EQ(vaskc_pushs_bytebuf(buf, u8("zz"), 0), VASKC_OK);
    EXPECT_EQ(buf_text(buf), "abcdefabxy");
    EXPECT_EQ(vaskc_free_bytebox(box), VASKC_OK);
    EXPECT_EQ(vaskc_free_bytebuf(buf), VASKC_OK);
}

TEST_F(Exports, HashMapsSetGetRemove) {
    hashmaps map = vaskc_make_hashmaps();
    ASSERT_NE(map, nullptr);
    VaskBytes v{};
    // A missing key returns 1 and leaves the view as it was.
    EXPECT_EQ(vaskc_hashmaps_get(map, "k", &v), 1);
    EXPECT_EQ(v.ptr, nullptr);
    EXPECT_EQ(vaskc_hashmaps_set(map, "k", u8("one"), 3), VASKC_OK);
    // Setting a key again replaces its value.
    EXPECT_EQ(vaskc_hashmaps_set(map, "k", u8("two"), 3), VASKC_OK);
    ASSERT_EQ(vaskc_hashmaps_get(map, "k", &v), VASKC_OK);
    EXPECT_EQ(view_text(v), "two");
    EXPECT_EQ(vaskc_hashmaps_set(map, "k", u8("x"), 0), VASKC_OK);  // removes
    EXPECT_EQ(vaskc_hashmaps_get(map, "k", &v), 1);
    // A null value pointer is accepted as well, even with a length of 5 and a key that is not
    // there.
    EXPECT_EQ(vaskc_hashmaps_set(map, "absent", nullptr, 5), VASKC_OK);
    EXPECT_EQ(vaskc_free_hashmaps(map), VASKC_OK);
}

// Keys come in as C strings and must be UTF-8 for both set and get. The four bad keys are a stray
// byte, a cut sequence, a surrogate and an overlong form.
TEST_F(Exports, HashMapsKeyThatIsNotUtf8) {
    hashmaps map = vaskc_make_hashmaps();
    VaskBytes v{};
    for (const char* key : {"\xff", "a\xc3", "\xed\xa0\x80" /* surrogate */, "\xc0\xaf" /* overlong */}) {
        EXPECT_EQ(vaskc_hashmaps_set(map, key, u8("v"), 1), VASKC_ERR_UTF8);
        EXPECT_EQ(vaskc_hashmaps_get(map, key, &v), VASKC_ERR_UTF8);
    }
    EXPECT_EQ(vaskc_hashmaps_set(map, "\xe4\xb8\xad", u8("v"), 1), VASKC_OK);
    EXPECT_EQ(vaskc_free_hashmaps(map), VASKC_OK);
}

TEST_F(Exports, HashMapsJsonsKeepsTextValuesOnly) {
    hashmaps map = vaskc_make_hashmaps();
    bytebox out = nullptr;
    ASSERT_EQ(vaskc_hashmaps_jsons(map, &out), VASKC_OK);
    VaskBytes v{};
    vaskc_get_bytebox(out, &v);
    EXPECT_EQ(view_text(v), "{}");
    vaskc_free_bytebox(out);

    vaskc_hashmaps_set(map, "text", u8("hi \"there\""), 10);
    // The explicit length carries the zero byte in the middle. The value is not UTF-8, so the JSON
    // below leaves this entry out without reporting an error.
    vaskc_hashmaps_set(map, "bin", u8("\xff\x00\x01"), 3);
    ASSERT_EQ(vaskc_hashmaps_jsons(map, &out), VASKC_OK);
    vaskc_get_bytebox(out, &v);
    auto j = nlohmann::json::parse(view_text(v));
    EXPECT_EQ(j, nlohmann::json({{"text", "hi \"there\""}}));
    // The parsed comparison ignores spacing; this one fixes the exact compact text and its
    // escapes.
    EXPECT_EQ(view_text(v), R"({"text":"hi \"there\""})");
    vaskc_free_bytebox(out);
    vaskc_free_hashmaps(map);
}

TEST_F(Exports, ViewOfAMapEntryStaysValidUntilTheKeyChanges) {
    hashmaps map = vaskc_make_hashmaps();
    vaskc_hashmaps_set(map, "a", u8("first"), 5);
    VaskBytes v{};
    ASSERT_EQ(vaskc_hashmaps_get(map, "a", &v), VASKC_OK);
    // Fifty more keys force the table to grow. The view is not fetched again, so the stored bytes
    // must keep their address when that happens.
    for (int i = 0; i < 50; ++i) {
        std::string k = "k" + std::to_string(i);
        vaskc_hashmaps_set(map, k.c_str(), u8("x"), 1);  // rehashes
    }
    EXPECT_EQ(view_text(v), "first");
    vaskc_free_hashmaps(map);
}

TEST_F(Exports, VaskTestPrints) {
    testing::internal::CaptureStdout();
    vask_test();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), vasklib::cpacks::clang::kVaskTestText);
}

TEST_F(Exports, TimerExports) {
    using namespace std::chrono_literals;
    // A period of zero is refused with a null handle.
    EXPECT_EQ(vaskc_make_timer(0), nullptr);
    const struct {
        const char* name;
        uint8_t got;
    } nulls[] = {
        {"free", vaskc_free_timer(nullptr)},   {"reinit", vaskc_timer_reinit(nullptr)},
        {"reset", vaskc_timer_reset(nullptr)}, {"tick", vaskc_timer_tick(nullptr)},
        {"tmout", vaskc_timer_tmout(nullptr)},
    };
    for (const auto& c : nulls) EXPECT_EQ(c.got, VASKC_ERR_NULL) << c.name;

    // A period of one minute is long enough that none of the steps below crosses it by accident.
    vasktimer t = vaskc_make_timer(60000);
    ASSERT_NE(t, nullptr);
    // A new timer counts as run out, so its first tick returns 1 and starts the period. A tick
    // inside the period returns 0.
    EXPECT_EQ(vaskc_timer_tmout(t), 1);  // unarmed
    EXPECT_EQ(vaskc_timer_tick(t), 1);
    EXPECT_EQ(vaskc_timer_tick(t), 0);  // within the period
    EXPECT_EQ(vaskc_timer_tmout(t), 0);
    // Reinit takes the timer back to the unarmed state, where it counts as run out again, whereas
    // reset leaves it armed with the period running.
    EXPECT_EQ(vaskc_timer_reinit(t), VASKC_OK);
    EXPECT_EQ(vaskc_timer_tmout(t), 1);
    EXPECT_EQ(vaskc_timer_tick(t), 1);
    EXPECT_EQ(vaskc_timer_reset(t), VASKC_OK);
    EXPECT_EQ(vaskc_timer_tmout(t), 0);
    EXPECT_EQ(vaskc_free_timer(t), VASKC_OK);

    vasktimer p = vaskc_make_timer(1500);
    // The argument is in milliseconds.
    EXPECT_EQ(vasklib::cpacks::clang::timer_of(p).get_dur(), 1500ms);
    vaskc_free_timer(p);

    vasktimer s = vaskc_make_timer(30);
    EXPECT_EQ(vaskc_timer_tick(s), 1);
    // Sleeps for twice the 30 ms period so that it has surely run out; the next tick then returns
    // 1 again.
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(vaskc_timer_tmout(s), 1);
    EXPECT_EQ(vaskc_timer_tick(s), 1);
    vaskc_free_timer(s);
}
