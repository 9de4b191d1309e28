/*
 * Tests the mailbox block format and its JSON payload on plain byte vectors, without shared memory
 * or a second process. A writer fills the block with a state byte, a length and the text;
 * take_knock reads that and empties the state for the next writer. The payload functions are
 * checked separately, with strict rules for writing and lenient ones for reading.
 */
#include "vasklib/src/sharemem.hpp"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>


namespace sm = vasklib::sharemem;
using namespace std::chrono_literals;

namespace {

std::vector<std::uint8_t> block() { return std::vector<std::uint8_t>(sm::MAILBOX_SIZE, 0); }


}  // namespace

TEST(Mailbox, PayloadRoundTripAndHandOver) {
    auto v = block();
    const std::string json = R"({"args":["/bin/app","x"],"times":"t"})";
    sm::write_payload(v.data(), json);
    EXPECT_EQ(v[0], sm::MAILBOX_PAYLOAD);
    EXPECT_EQ(v[1], 0);
    // Bytes 1 to 4 hold the length, highest byte first; this text is shorter than 256 bytes, so
    // the last byte alone carries it.
    EXPECT_EQ(v[4], json.size());
    sm::Knock k = sm::take_knock(v.data());
    EXPECT_EQ(k.state, sm::MAILBOX_PAYLOAD);
    ASSERT_TRUE(k.payload.has_value());
    EXPECT_EQ(*k.payload, json);
    EXPECT_EQ(v[0], sm::MAILBOX_EMPTY);  // free for the next writer
    EXPECT_EQ(sm::take_knock(v.data()).state, sm::MAILBOX_EMPTY);
}

TEST(Mailbox, UnusablePayloadsAreBareKnocks) {
    {
        // Longer than the writer's limit (2037, not the 2043 that would fit).
        auto v = block();
        sm::write_payload(v.data(), std::string(sm::MAX_WRITE_PAYLOAD + 1, 'a'));
        EXPECT_EQ(v[0], sm::MAILBOX_NOTIFY);
        sm::write_payload(v.data(), std::nullopt);
        EXPECT_EQ(v[0], sm::MAILBOX_NOTIFY);
    }
    {
        auto v = block();
        sm::write_payload(v.data(), std::string(sm::MAX_WRITE_PAYLOAD, 'a'));
        EXPECT_EQ(v[0], sm::MAILBOX_PAYLOAD);
        EXPECT_EQ(sm::take_knock(v.data()).payload->size(), sm::MAX_WRITE_PAYLOAD);
    }
    {
        // Any other state is a knock; a length beyond the block is unusable.
        auto v = block();
        v[0] = 3;
        sm::Knock k = sm::take_knock(v.data());
        EXPECT_EQ(k.state, 3);
        EXPECT_FALSE(k.payload.has_value());
        EXPECT_EQ(v[0], sm::MAILBOX_EMPTY);
        // The block is reused after the previous take emptied it. 0x07 and 0xFC give 7 * 256 + 252
        // = 2044, one more than fits; the length is still reported, but no payload.
        v[0] = sm::MAILBOX_PAYLOAD;
        v[3] = 0x07;
        v[4] = 0xFC;  // 2044
        k = sm::take_knock(v.data());
        EXPECT_EQ(k.length, 2044u);
        EXPECT_FALSE(k.payload.has_value());
    }
}

TEST(Mailbox, PayloadObjectAndReaderRules) {
    auto json = sm::payload_json({"/bin/app", "tovaro://x?datas=1"});
    ASSERT_TRUE(json.has_value());
    auto obj = nlohmann::json::parse(*json);
    EXPECT_EQ(obj.size(), 2u);
    EXPECT_EQ(obj["args"], nlohmann::json({"/bin/app", "tovaro://x?datas=1"}));
    EXPECT_TRUE(obj["times"].is_string());
    // The writer emits compact JSON, which saves room in the small block.
    EXPECT_EQ(json->find(' '), std::string::npos);
    // JSON text must be valid UTF-8, so an argument with other bytes yields no payload at all.
    EXPECT_FALSE(sm::payload_json({"/bin/app", std::string("\xff\xfe", 2)}).has_value());

    // Array elements that are not strings are skipped and the order of the rest is kept.
    auto p = sm::parse_payload(R"({"args":["a",1,["b"],"c",null]})");
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->args, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(p->times, sm::texts::NIL_TIMES);
    // A field of the wrong type counts as absent; only text that does not parse, or is not an
    // object, is rejected.
    p = sm::parse_payload(R"({"times":5,"args":"x"})");
    ASSERT_TRUE(p.has_value());
    EXPECT_TRUE(p->args.empty());
    EXPECT_EQ(p->times, sm::texts::NIL_TIMES);
    EXPECT_FALSE(sm::parse_payload("[1,2]").has_value());
    EXPECT_FALSE(sm::parse_payload("{nope").has_value());
}

