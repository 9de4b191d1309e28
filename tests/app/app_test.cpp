#include "vasklib/src/app.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "buildcfg.hpp"
#include "qentutil/src/utils.hpp"
#include "tests/fakehost/fakehost.hpp"
#include "vasklib/src/app/utils.hpp"
#include "vasklib/src/app/bean.hpp"
#include "vasklib/src/app/db.hpp"
#include "vasklib/src/entity.hpp"
#include "vasklib/src/mgr.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "qentutil/src/context.hpp"
#include "vasklib/src/https/httpcli/httpcli.hpp"
#include "vasklib/src/lib.hpp"
#include "vasklib/src/mgr/webzip.hpp"
#include "tests/support/appdata.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace app = vasklib::app;
namespace keys = vasklib::app::db::keys;

namespace {

// The singleton reads APPDATA when it is built: point it at a folder of this
// process before any test runs.
const fs::path& appdata() {
    static const fs::path p = testsupport::process_appdata("app-test", fs::path("nested") / "roaming");
    return p;
}
const bool kAppdataSet = !appdata().empty();

std::string unbase64(const std::string& s) {
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (n < 0) return {};
    std::size_t pad = 0;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}



}  // namespace

TEST(AppUtils, DataRootFollowsTheEnvironment) {
    const std::string saved = std::getenv("APPDATA");
    struct Case {
        const char* appdata;
        const char* xdg;
        const char* home;
        std::string want;
    };
    for (const Case& c : {Case{"/a", "/x", "/h", "/a"}, Case{"", "/x", "/h", "/x"}, Case{nullptr, nullptr, "/h",
                                                                                      "/h/.local/share"}}) {
        auto set = [](const char* k, const char* v) { v ? ::setenv(k, v, 1) : ::unsetenv(k); };
        const char* old_xdg = std::getenv("XDG_DATA_HOME");
        const std::string xdg_saved = old_xdg ? old_xdg : "";
        const std::string home_saved = std::getenv("HOME") ? std::getenv("HOME") : "";
        set("APPDATA", c.appdata);
        set("XDG_DATA_HOME", c.xdg);
        set("HOME", c.home);
        EXPECT_EQ(app::utils::data_root(), c.want);
        EXPECT_EQ(app::utils::data_path(), c.want + "/vorlixData");
        set("XDG_DATA_HOME", old_xdg ? xdg_saved.c_str() : nullptr);
        set("HOME", home_saved.c_str());
    }
    ::setenv("APPDATA", saved.c_str(), 1);
}

TEST(DevToken, DecodesToFourSignedMembers) {
    vasklib::entity::AppInfo info;
    info.id = "c0ffee00c0ffee00c0ff";
    info.times = "2026-12-21T10:00:00.000+08:00";
    for (const auto& rec : {info, vasklib::entity::AppInfo{}}) {
        auto tok = app::utils::dev_tokens(rec);
        ASSERT_TRUE(tok.ok());
        EXPECT_EQ(tok->size() % 4, 0u);
        EXPECT_EQ(tok->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        auto obj = nlohmann::json::parse(unbase64(*tok));
        ASSERT_EQ(obj.size(), 4u);
        EXPECT_EQ(obj.at("id"), rec.id);
        EXPECT_EQ(obj.at("times"), rec.times);
        const std::string random = obj.at("random");
        EXPECT_EQ(random.size(), 20u);
        EXPECT_EQ(obj.at("sign"), qentutil::utils::md5str(rec.id + rec.times + random + buildcfg::TOKEN_SIGN_SALT));
    }
    vasklib::entity::AppInfo bad;
    bad.id = std::string("\xff", 1);
    auto r = app::utils::dev_tokens(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, app::utils::texts::MAP_JSON_ERR);
}

TEST(AppUtils, XidIsTwentyBase32HexAndUnique) {
    std::string a = app::utils::new_xid(), b = app::utils::new_xid();
    EXPECT_EQ(a.size(), 20u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdefghijklmnopqrstuv"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_EQ(app::utils::base64(""), "");
    EXPECT_EQ(app::utils::base64("ab"), "YWI=");
}

// The singleton's whole life in order: built, store awaited, init, start-up
// step (tampered, fresh, verified), device token, release.
TEST(Application, LifeCycle) {
    ASSERT_TRUE(kAppdataSet);
    auto& fh = fakehost::host();
    auto a = app::instance();
    auto b = app::instance();
    EXPECT_EQ(&a.datapath(), &b.datapath());
    const fs::path data = appdata() / "nested" / "roaming" / "vorlixData";
    EXPECT_EQ(a.datapath(), data.string());
    EXPECT_EQ(a.settings().downlen, 5);
    EXPECT_EQ(a.settings().upnlen, 5);
    EXPECT_TRUE(a.routes()->empty());
    // The HTTP client exists from the start and ends with the application.
    ASSERT_TRUE(a.httpcli());
    EXPECT_FALSE(a.httpcli()->ctx().cancelled());

    // Before init: a bounded wait, then an error (never the end of the process).
    a.tuning().kvdb_wait = 200ms;
    auto t0 = std::chrono::steady_clock::now();
    auto early = a.kvdb();
    ASSERT_FALSE(early.ok());
    EXPECT_EQ(early.error().msg, app::texts::KVDB_ERR);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);

    // A stored settings record is loaded by init.
    {
        ASSERT_TRUE(app::utils::ensure_data_folder(data.string()));  // parents too
        auto db = app::db::KvDB::open(data.string());
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE(db->put(keys::APP_SETTINGS, R"({"downlen":2,"upnlen":0})").ok());
        ASSERT_TRUE(db->put(keys::APP_INFOS, R"({"id":"x","random":"y","times":"z","sign":"bad"})").ok());
    }
    // A caller that asks while init is running gets the store once it opens.
    a.tuning().kvdb_wait = 5000ms;
    auto waiter = std::async(std::launch::async, [&] { return a.kvdb().ok(); });
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(a.init());
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(a.settings().downlen, 2);
    EXPECT_EQ(a.settings().upnlen, 0);

    auto& tune = vasklib::spine_tuning();
    tune.webui_wait = 200ms;
    tune.maininit_end_sleep = 10ms;
    const std::vector<vasklib::route::table::RouteRow> rows = {{"/dev/info", nullptr},
                                                               {"GET-/login", nullptr}};

    // Tampered record: error, no routes, no manager.
    auto r = vasklib::run_maininit(rows);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, vasklib::texts::SIGN_CHECK_ERR);
    EXPECT_TRUE(a.routes()->empty());
    EXPECT_FALSE(a.manager().running());
    EXPECT_TRUE(a.appinfo().id.empty());

    // A token before any record is still built, over empty fields.
    auto tok0 = a.devtokens();
    ASSERT_TRUE(tok0.ok());
    EXPECT_EQ(nlohmann::json::parse(unbase64(*tok0)).at("id"), "");
    a.devtoken().timer.reinit();  // let the next call rebuild

    // A value that is not a record is replaced by a new one.
    {
        auto g = a.kvdb();
        ASSERT_TRUE(g.ok());
        ASSERT_TRUE((*g)->put(keys::APP_INFOS, "not json").ok());
    }
    ASSERT_TRUE(vasklib::run_maininit(rows).ok());
    const auto info = a.appinfo();
    EXPECT_EQ(info.id.size(), 20u);
    EXPECT_EQ(info.sign, qentutil::utils::md5str(info.id + info.random + info.times + buildcfg::LOCAL_SIGN_SALT));
    EXPECT_EQ(a.routes()->size(), 2u);
    EXPECT_EQ(a.routes()->count("/dev/info"), 1u);
    EXPECT_TRUE(a.manager().running());

    // Verified on the next pass; the manager is started once. Its start-up
    // opens the built-in web UI package, which ends the step's wait for one.
    auto s0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(vasklib::run_maininit(rows).ok());
    EXPECT_TRUE(a.manager().upgrader().webui_ready());
    EXPECT_EQ(a.appinfo().id, info.id);

    // With a package in use the step does not wait for it.
    a.manager().upgrader().set_webui(std::make_shared<vasklib::mgr::webzip::ZipWebuiFiles>(), "builtin");
    EXPECT_EQ(a.manager().upgrader().webui_ident(), "builtin");
    EXPECT_NE(a.manager().upgrader().webui_files(), nullptr);
    tune.webui_wait = 5000ms;
    s0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(vasklib::run_maininit(rows).ok());
    EXPECT_LT(std::chrono::steady_clock::now() - s0, 2000ms);

    // Device token: cached while valid, rebuilt after its lifetime.
    auto t1 = a.devtokens();
    auto t2 = a.devtokens();
    ASSERT_TRUE(t1.ok() && t2.ok());
    EXPECT_EQ(*t1, *t2);
    EXPECT_EQ(nlohmann::json::parse(unbase64(*t1)).at("id"), info.id);
    a.devtoken().timer.reinit();
    auto t3 = a.devtokens();
    ASSERT_TRUE(t3.ok());
    EXPECT_NE(*t3, *t1);

    a.release();
    EXPECT_FALSE(a.manager().running());
    EXPECT_TRUE(a.routes()->empty());
    EXPECT_TRUE(a.app_ctx().done());
    EXPECT_TRUE(a.app_tctx().cancelled());
    EXPECT_TRUE(a.httpcli()->ctx().cancelled());
    // After release the store is gone: an error at once, not a 5 s wait.
    t0 = std::chrono::steady_clock::now();
    auto late = a.kvdb();
    ASSERT_FALSE(late.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);
    (void)fh;

    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}
