// The sign-in check against the application's store.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "qentutil/src/utils.hpp"
#include "buildcfg.hpp"
#include "vasklib/src/app.hpp"
#include "vasklib/src/app/db.hpp"
#include "vasklib/src/utils/userinfo.hpp"
#include "tests/support/appdata.hpp"

namespace {

namespace fs = std::filesystem;

using namespace vasklib;

// The singleton reads APPDATA when it is built.
const fs::path& appdata() {
    // A function-local static sets the directory up once, on the first call, and gives later calls
    // the same path.
    static const fs::path p = testsupport::process_appdata("userinfo-app");
    return p;
}

// Walks one store through four states in order: no token, a correctly signed record, an altered
// record, and a released store. Each step relies on what the one before it left behind.
TEST(UserInfoApp, ReadsAndChecksTheStoredRecord) {
    // Must come before app::instance().
    ASSERT_FALSE(appdata().empty());
    auto a = app::instance();
    ASSERT_TRUE(a.init());
    {
        // The inner scope lets go of the store handle before get_userinfo goes to the same store.
        auto g = a.kvdb();
        ASSERT_TRUE(g);
        ASSERT_TRUE((*g)->dels(app::db::keys::CLOUD_TOKEN));
    }
    auto r = utils::get_userinfo(a.store_access());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), qentutil::io::IoError::other(std::string(utils::userinfo_texts::NO_TOKEN)));

    entity::LoginTokenInfo rec{"tok", "uid-1", "1700000000", ""};
    // The signed text is uid, token, times, then the salt, so here it starts "uid-1tok1700000000".
    rec.sign = qentutil::utils::md5str(rec.uid + rec.token + rec.times + buildcfg::TOKEN_SIGN_SALT);
    {
        auto g = a.kvdb();
        ASSERT_TRUE(g);
        ASSERT_TRUE((*g)->puts(app::db::keys::CLOUD_TOKEN, entity::serialize(rec)));
    }
    r = utils::get_userinfo(a.store_access());
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(*r, rec);

    rec.uid = "uid-2";  // tampered after signing
    {
        auto g = a.kvdb();
        ASSERT_TRUE((*g)->puts(app::db::keys::CLOUD_TOKEN, entity::serialize(rec)));
    }
    r = utils::get_userinfo(a.store_access());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, utils::userinfo_texts::SIGN_ERR);
    {
        auto g = a.kvdb();  // the failed check leaves the record stored
        EXPECT_EQ((*g)->gets(app::db::keys::CLOUD_TOKEN), entity::serialize(rec));
    }

    a.release();
    // Shortens the wait for the store to 50 ms so that the expected failure comes quickly.
    a.tuning().kvdb_wait = std::chrono::milliseconds(50);
    r = utils::get_userinfo(a.store_access());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, app::texts::KVDB_ERR);
    fs::remove_all(appdata());
}

}  // namespace
