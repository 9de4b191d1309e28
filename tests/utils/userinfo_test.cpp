/*
 * Tests the check of a stored sign-in record: text goes in, and either the parsed record or an
 * error comes out. Two helpers build correctly signed records with their own MD5 code, so the
 * expected signs do not come from the function under test. The cases then break one thing at a
 * time, such as the JSON, the order of the signed fields or the letter case of the sign. The last
 * test captures the log and checks what a mismatch may reveal there.
 */
#include "vasklib/src/utils/userinfo.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "buildcfg.hpp"
#include "vasklib/src/logs.hpp"

namespace {

using namespace vasklib;

namespace t = utils::userinfo_texts;

// Gives the digest as 32 lowercase hex digits. Each snprintf writes two digits and a NUL that the
// next round overwrites, so the buffer needs 33 bytes.
std::string md5(const std::string& s) {
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    char out[33];
    for (int i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
    return std::string(out, 32);
}

// The concatenation order uid, token, times, salt is part of the format; another order gives
// another sign.
entity::LoginTokenInfo signed_record(std::string token, std::string uid, std::string times) {
    entity::LoginTokenInfo r{token, uid, times, ""};
    r.sign = md5(uid + token + times + buildcfg::TOKEN_SIGN_SALT);
    return r;
}

TEST(UserInfo, AcceptsAGoodRecord) {
    auto rec = signed_record("tok-1", "user-9", "1700000000");
    EXPECT_EQ(utils::userinfo_sign(rec), rec.sign);
    auto r = utils::check_userinfo(entity::serialize(rec));
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(*r, rec);
    // Spacing and key order of the stored text do not matter.
    r = utils::check_userinfo("{ \"sign\": \"" + rec.sign + R"(", "times":"1700000000","uid":"user-9","token":"tok-1","x":1})");
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(*r, rec);
}

TEST(UserInfo, RefusesMissingUnreadableAndTampered) {
    auto r = utils::check_userinfo(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), qentutil::io::IoError::other("no token"));

    // The second text is valid JSON but has no times field.
    for (std::string bad : {std::string("not json"), std::string(R"({"token":"a","uid":"b","sign":"c"})")}) {
        auto want = entity::deserialize<entity::LoginTokenInfo>(bad);
        ASSERT_FALSE(want);
        r = utils::check_userinfo(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, qentutil::io::ErrorKind::Other);
        // The expected text is built from the deserializer's own message, so the test holds the
        // prefix fixed and not the parser's wording.
        EXPECT_EQ(r.error().msg, "token err:" + want.error().msg);
    }
    EXPECT_NE(utils::check_userinfo(R"({"token":"a","uid":"b","sign":"c"})").error().msg.find("missing field `times`"),
              std::string::npos);

    auto good = signed_record("tok", "uid", "tm");
    // Token and uid are swapped in the signed text, which gives "tokuidtm" in place of "uidtoktm"
    // before the salt.
    auto wrong_order = good;
    wrong_order.sign = md5(good.token + good.uid + good.times + buildcfg::TOKEN_SIGN_SALT);
    auto upper = good;
    // The sign is compared with its letter case, so uppercase hex is refused.
    std::transform(upper.sign.begin(), upper.sign.end(), upper.sign.begin(), ::toupper);
    auto other_uid = good;
    other_uid.uid = "uie";
    auto no_salt = good;
    no_salt.sign = md5(good.uid + good.token + good.times);
    for (const auto& bad : {wrong_order, upper, other_uid, no_salt}) {
        r = utils::check_userinfo(entity::serialize(bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), qentutil::io::IoError::other(std::string(t::SIGN_ERR)));
    }
}

TEST(UserInfo, MismatchLogNeverShowsTheValidSign) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    auto logger = logs::target(t::LOG_TARGET);
    logger->sinks().push_back(sink);
    // The logger outlives this test, so its level is saved here and put back below, together with
    // its sinks.
    auto old = logger->level();
    logger->set_level(spdlog::level::debug);

    auto rec = signed_record("tok", "uid", "tm");
    const std::string valid = rec.sign;
    rec.sign = "0123456789abcdef0123456789abcdef";
    EXPECT_FALSE(utils::check_userinfo(entity::serialize(rec)));
    logger->flush();

    // The capturing sink was added last, so pop_back takes off that one. It must go before the
    // stream it writes to is destroyed.
    logger->sinks().pop_back();
    logger->set_level(old);
    const std::string text = out.str();
    // The log shows the sign that was received and puts *** where the computed one would be.
    EXPECT_NE(text.find("get_userinfo 签名错误:***!=" + rec.sign), std::string::npos) << text;
    EXPECT_EQ(text.find(valid), std::string::npos) << text;
    EXPECT_EQ(text.find(buildcfg::TOKEN_SIGN_SALT), std::string::npos) << text;
}

}  // namespace
