// The general routes through vaskc_route_catch on the fake host's UI thread,
// with a real store in a temporary folder.
#include "vasklib/src/route/routes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "qentutil/src/utils.hpp"
#include "tests/fakehost/fixture.hpp"
#include "vasklib/src/app/db.hpp"
#include "vasklib/src/route.hpp"
#include "vasklib/src/route/bodys.hpp"
#include "vasklib/src/route/table.hpp"
#include "vasklib/src/utils/boxptr.hpp"
#include "vasklib/src/utils/shell.hpp"
#include "vasklib/src/utils/userinfo.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = vasklib::route;
namespace rr = vasklib::route::routes;
using vasklib::app::db::KvDB;
using vasklib::app::db::KvDBMutexGuard;

// Stands in front of the reason in this file's 500 answers. The 511 and 512 answers of the login
// route come without it.
const std::string SVC = "服务错误:";

// Plain copies of one call's result, so a test holds no boxes. rc is the return value of the call
// itself, status the one in the answer.
struct Out {
    std::int8_t rc = 0;
    std::int32_t status = 0;
    std::string headers, body;
};

// Takes over the box: the bytes are copied first, then the box is freed, and the caller must not
// touch it again. A null box gives an empty string, so a missing body and an empty one look the
// same to the tests. The copy goes by length and keeps NUL bytes.
std::string take(bytebox b) {
    if (b == nullptr) return {};
    VaskBytes v{};
    vaskc_get_bytebox(b, &v);
    std::string s(reinterpret_cast<const char*>(v.ptr), v.len);
    vaskc_free_bytebox(b);
    return s;
}

// The sign is filled in last because it is computed from the record, whose other fields must be
// final by then.
vasklib::entity::LoginTokenInfo signed_login(std::string uid, std::string times) {
    vasklib::entity::LoginTokenInfo r{"tok-abc", std::move(uid), std::move(times), ""};
    r.sign = vasklib::utils::userinfo_sign(r);
    return r;
}

// Writes the sign as it stands and does not recompute it, so a test can send a record altered
// after signing.
std::string json_of(const vasklib::entity::LoginTokenInfo& r) {
    return nlohmann::json{{"token", r.token}, {"uid", r.uid}, {"times", r.times}, {"sign", r.sign}}.dump();
}

// Runs requests through the real route table on the fake host, with the store, the device token
// and the app info supplied by the fixture itself.
class RoutesTest : public fakehost::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        // mkdtemp writes the final name over the X's, so it needs a writable string, and each test
        // gets a folder of its own.
        std::string tmpl = (fs::temp_directory_path() / "routes-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        auto db = KvDB::open(dir_.string());
        // A fatal failure here makes gtest skip the test body, so no test runs without a store.
        ASSERT_TRUE(db) << db.error().msg;
        db_.emplace(std::move(*db));
        rt::RouteMap m;
        for (const auto& row : rt::table::route_rows()) m.emplace(std::string(row.key), row.handler);
        // The lambda below holds its own shared pointer, which keeps the map alive after SetUp
        // returns.
        auto map = std::make_shared<const rt::RouteMap>(std::move(m));
        rt::install_app_env([map] { return rt::RouterEnv{map, qentutil::Context::background(), nullptr, nullptr}; });
        // These callbacks capture this fixture, so they must be uninstalled before it goes away.
        // The store callback hands out the lock together with the store, and a handler keeps mu_
        // for as long as it holds the guard.
        rr::install_env({[this]() -> qentutil::io::Result<KvDBMutexGuard> {
                             return KvDBMutexGuard(std::unique_lock(mu_), *db_);
                         },
                         [this]() -> qentutil::io::Result<std::string> {
                             // Read on each call, so a test can switch the failure on halfway
                             // through.
                             if (token_fails_) return qentutil::io::IoError::other("token broke");
                             return std::string("dev-token");
                         },
                         [] { return vasklib::entity::AppInfo{"inst-1", "r", "1700000000", "s"}; }});
    }
    void TearDown() override {
        // Order matters: first the callbacks that point into this fixture, then the store, then
        // the folder with the store's files, and the host last.
        rr::install_env({});
        rt::install_app_env({});
        db_.reset();
        fs::remove_all(dir_);
        HostTest::TearDown();
    }
    // A null window stands for the main web window. The path is put behind the local UI host, so
    // tests pass only the part after it.
    Out send(const char* method, const std::string& path, std::optional<std::string> body = std::nullopt,
             void* window = nullptr) {
        fakehost::Request req;
        req.body = std::move(body);
        if (!window) window = fh().main_web();
        const std::string url = "http://" + std::string(rt::local_ui_host()) + path;
        RouteCatchOut out{};
        Out o;
        // The call is made on the host's UI thread; out and o are captured by reference and read
        // after ui_run comes back.
        fh().ui_run([&] { o.rc = vaskc_route_catch(window, &req, method, url.c_str(), &out); });
        o.status = out.status;
        // The reason text is not kept, but its box still has to be freed.
        take(out.reason);
        o.headers = take(out.headers);
        o.body = take(out.body);
        return o;
    }
    std::string stored() {
        std::lock_guard lk(mu_);
        auto v = db_->gets(rr::texts::CLOUD_TOKEN_KEY);
        return v ? *v : std::string("<none>");
    }

    fs::path dir_;
    std::mutex mu_;
    std::optional<KvDB> db_;
    bool token_fails_ = false;
};

// The route does not look at the method. The whole object is compared, so an extra key would fail
// too; the app info's "r" and "s" must not appear in the answer.
TEST_F(RoutesTest, DevInfoAnswersEveryMethodWithFourTexts) {
    for (const char* m : {"GET", "POST", "PUT", "DELETE"}) {
        auto a = send(m, "/dev/info");
        ASSERT_EQ(a.status, 200) << m << " " << a.body;
        EXPECT_NE(a.headers.find("application/json; charset=utf-8"), std::string::npos);
        auto j = nlohmann::json::parse(a.body);
        EXPECT_EQ(j, (nlohmann::json{{"id", "inst-1"}, {"times", "1700000000"}, {"token", "dev-token"},
                                     {"versions", "0.4.15"}}))
            << m;
    }
    // The token is the part that can fail, and its error text reaches the page behind the service
    // prefix.
    token_fails_ = true;
    auto a = send("GET", "/dev/info");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, SVC + "token broke");
}

TEST_F(RoutesTest, LoginSaveChecksInOrderThenStoresGetsAndDeletes) {
    // Lengths on both sides of the limit: 10 bytes are refused and 11 accepted, for uid as well as
    // times.
    const std::string id10(10, '1'), id11(11, '1');
    auto good = signed_login(id11, id11);
    // The same sign in other letter case must be refused, so the comparison is exact. The cast
    // matters because toupper is undefined for negative char values.
    auto upper = good;
    for (auto& c : upper.sign) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Both short records are signed after they are built, so their refusal is about length and not
    // about the sign.
    auto short_uid = signed_login(id10, id11);
    auto short_times = signed_login(id11, id10);
    // The token is emptied after signing, and the answer expected is still the field error.
    auto no_token = good;
    no_token.token.clear();
    struct Case {
        const char* what;
        std::optional<std::string> body;
        std::int32_t status;
        std::string answer;  // "" : the service prefix and some reader message
    };
    // The rows follow the order of the checks: body present, readable, fields long enough, sign
    // right. The "missing sign" row also has a short uid, yet fails in the reader with 500, so
    // reading comes before the length checks.
    const std::vector<Case> cases = {
        {"no body", std::nullopt, 500, SVC + "bodys nil"},
        {"not JSON", "{uid", 500, ""},
        {"missing sign", R"({"token":"t","uid":"u","times":"x"})", 500, ""},
        {"uid of 10 bytes", json_of(short_uid), 511, "param err"},
        {"times of 10 bytes", json_of(short_times), 511, "param err"},
        {"empty token", json_of(no_token), 511, "param err"},
        {"upper-case sign", json_of(upper), 512, "签名错误"},
    };
    for (const auto& c : cases) {
        auto a = send("PUT", "/login", c.body);
        EXPECT_EQ(a.status, c.status) << c.what;
        if (c.answer.empty()) {
            EXPECT_TRUE(a.body.starts_with(SVC) && a.body.size() > SVC.size()) << c.what << ": " << a.body;
        } else {
            EXPECT_EQ(a.body, c.answer) << c.what;
        }
        // Checked after each row, so a record stored before its checks are done would be caught at
        // once.
        EXPECT_EQ(stored(), "<none>") << c.what;
    }
    EXPECT_EQ(send("GET", "/login").body, "token err");

    auto a = send("PUT", "/login", json_of(good));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "ok");
    // The store holds the whole signed record, while the GET below gives back nothing but the
    // token.
    EXPECT_EQ(stored(), vasklib::entity::serialize(good));
    a = send("GET", "/login");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "tok-abc");
    EXPECT_NE(a.headers.find("text/plain; charset=utf-8"), std::string::npos);

    // The second round deletes a record that is already gone, which must also answer "ok".
    for (int i = 0; i < 2; ++i) {
        a = send("DELETE", "/login");
        EXPECT_EQ(a.status, 200) << i;
        EXPECT_EQ(a.body, "ok") << i;
    }
    a = send("GET", "/login");
    EXPECT_EQ(a.status, 511);
    EXPECT_EQ(a.body, "token err");
}

TEST_F(RoutesTest, OpenUrlBodyRulesSchemeAndShell) {
    struct Case {
        const char* what;
        std::optional<std::string> body;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"no body", std::nullopt, SVC + "bodys nil"},
        {"no key", "{}", SVC + "param err"},
        {"a number", R"({"url":5})", SVC + "uri param err"},
        {"upper-case scheme", R"({"url":"HTTPS://example.com"})", SVC + "uri parse err"},
        {"other scheme", R"({"url":"file:///etc/passwd"})", SVC + "uri parse err"},
        {"NUL inside", R"({"url":"https://a\u0000b"})", SVC + std::string(vasklib::utils::shell::texts::NUL_IN_TEXT)},
    };
    for (const auto& c : cases) {
        auto a = send("POST", "/open/url", c.body);
        EXPECT_EQ(a.status, 500) << c.what;
        EXPECT_EQ(a.body, c.answer) << c.what;
    }
    // Each refusal must come before the host is asked to open anything.
    EXPECT_EQ(fh().count(fakehost::Cb::ExecShell), 0u);

    auto a = send("POST", "/open/url", R"({"url":"https://","x":[1]})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "ok");
    auto shells = fh().records(fakehost::Cb::ExecShell);
    // The size checks are ASSERTs because the lines below index into the lists.
    ASSERT_EQ(shells.size(), 1u);
    ASSERT_EQ(shells[0].texts.size(), 4u);
    EXPECT_EQ(shells[0].texts[0], "open");
    EXPECT_EQ(shells[0].texts[1], "https://");
    EXPECT_EQ(shells[0].texts[2], std::nullopt);
    EXPECT_EQ(shells[0].texts[3], std::nullopt);

    // Here the shell's failure is answered with 500 and the service prefix.
    fh().set_shell_result(-1);
    a = send("POST", "/open/url", R"({"url":"http://example.com/a?b=1"})");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, SVC + "执行失败");
}

TEST_F(RoutesTest, WindowOpenOnlyLocalAddressesWithDefaults) {
    const std::string origin = "http://" + std::string(rt::local_ui_host());
    // A path alone is completed with the local origin. The fields left out here show the defaults:
    // 800 by 600 and each flag off.
    auto a = send("POST", "/window", R"({"uri":"/dialog.html?x=1"})");
    EXPECT_EQ(a.body, "ok");
    a = send("POST", "/window",
             nlohmann::json{{"uri", origin + "/w"}, {"ismodal", true}, {"ischild", true}, {"width", 300},
                            {"height", 200}, {"nosize", true}}
                 .dump());
    EXPECT_EQ(a.body, "ok");
    // These answer "ok" as well, so the page cannot tell that no window was opened; the count
    // below does. "//evil.example/x" starts with a slash but names another host, so a leading
    // slash is not enough to count as local.
    for (const char* far : {"https://evil.example/", "//evil.example/x", "javascript:alert(1)"}) {
        a = send("POST", "/window", nlohmann::json{{"uri", far}}.dump());
        EXPECT_EQ(a.status, 200) << far;
        EXPECT_EQ(a.body, "ok") << far;
    }
    // The local origin is a text prefix of this address but not its host, so the host has to be
    // compared as a whole.
    a = send("POST", "/window", nlohmann::json{{"uri", origin + ".evil.example/"}}.dump());
    EXPECT_EQ(a.body, "ok");

    auto opened = fh().opened_windows();
    ASSERT_EQ(opened.size(), 2u) << "only the local addresses reach the host";
    EXPECT_EQ(opened[0].uri, origin + "/dialog.html?x=1");
    EXPECT_EQ(opened[0].param.width, 800);
    EXPECT_EQ(opened[0].param.height, 600);
    EXPECT_EQ(opened[0].param.ismodal, 0);
    EXPECT_EQ(opened[0].param.ischild, 0);
    EXPECT_EQ(opened[0].param.nosize, 0);
    EXPECT_EQ(opened[1].uri, origin + "/w");
    EXPECT_EQ(opened[1].param.width, 300);
    EXPECT_EQ(opened[1].param.height, 200);
    EXPECT_EQ(opened[1].param.ismodal, 1);
    EXPECT_EQ(opened[1].param.ischild, 1);
    EXPECT_EQ(opened[1].param.nosize, 1);

    // uri is the one field without a default, and the reader's message names it.
    a = send("POST", "/window", R"({"width":5})");
    EXPECT_EQ(a.status, 500);
    EXPECT_NE(a.body.find("uri"), std::string::npos) << a.body;
    a = send("POST", "/window");
    EXPECT_EQ(a.body, SVC + "bodys nil");

    // The host's failure is not the page's concern.
    fh().fail_always(fakehost::Cb::CallLocalServ);
    a = send("POST", "/window", R"({"uri":"/x"})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "ok");
}

TEST_F(RoutesTest, WindowPutPostsARecordInABoxTheWindowFrees) {
    std::mutex mu;
    std::vector<WindowPutParam> got;
    // The hook plays the window: it returns true for the message it handled, and false leaves
    // other messages alone.
    fh().set_message_hook([&](const fakehost::Delivered& d) {
        if (d.msg != QENT_WM_WINDOW_PUT) return false;
        // The message carries the box itself in lparam, so whoever receives it owns it.
        auto box = reinterpret_cast<bytebox>(d.lparam);
        VaskBytes v{};
        vaskc_get_bytebox(box, &v);
        WindowPutParam p{};
        // The size is checked before the copy; a box of another size leaves the record zeroed, and
        // the check for 640 would then fail. memcpy avoids assuming that the bytes are aligned.
        if (v.len == sizeof p) std::memcpy(&p, v.ptr, sizeof p);
        {
            std::lock_guard lk(mu);
            got.push_back(p);
        }
        vaskc_free_bytebox(box);
        return true;
    });
    auto a = send("PUT", "/window", R"({"width":640,"height":480,"nosize":true})");
    EXPECT_EQ(a.body, "ok");
    a = send("PUT", "/window", "{}");
    EXPECT_EQ(a.body, "ok");
    // The route returns without waiting for the window, so the test waits for both messages and
    // then flushes the UI thread before it reads got.
    ASSERT_TRUE(fh().wait_delivered(2, std::chrono::seconds(10)));
    fh().ui_flush();
    {
        std::lock_guard lk(mu);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].width, 640u);
        EXPECT_EQ(got[0].height, 480u);
        EXPECT_EQ(got[0].nosize, 1);
        // Fields left out are sent as 0 here, not as the 800 by 600 used for a new window.
        EXPECT_EQ(got[1].width, 0u);
        EXPECT_EQ(got[1].height, 0u);
        EXPECT_EQ(got[1].nosize, 0);
    }
    for (const auto& d : fh().delivered(QENT_WM_WINDOW_PUT)) EXPECT_TRUE(d.posted);

    EXPECT_EQ(send("PUT", "/window").body, SVC + "bodys nil");
    EXPECT_EQ(send("PUT", "/window", R"({"width":"wide"})").status, 500);

    // A post the host keeps refusing: the route frees the box (the fixture counts them).
    fh().fail_always(fakehost::Cb::SendWndMsg);
    // Refused posts are tried again until a time limit, so the answer is a timeout and not the
    // host's own error.
    a = send("PUT", "/window", R"({"width":1})");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, SVC + "sendmsg time out");
    EXPECT_EQ(fakehost::FakeHost::live_byteboxes(), 0u);
}

TEST_F(RoutesTest, SendJsonParentRelaysTheBytesOrFreesTheBox) {
    // Relaying needs a window that has a parent, which the main one does not.
    void* child = fh().make_window(true);
    auto a = send("POST", "/send/json/parent", R"({"picked":[1,2]})", child);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "ok");
    // A request without a body is relayed too, and the parent sees no value instead of an empty
    // text.
    a = send("POST", "/send/json/parent", std::nullopt, child);
    EXPECT_EQ(a.body, "ok");
    // Lets the UI thread finish the relayed messages before they are read.
    fh().ui_flush();
    auto jsons = fh().parent_jsons();
    ASSERT_EQ(jsons.size(), 2u);
    EXPECT_EQ(jsons[0], R"({"picked":[1,2]})");
    EXPECT_EQ(jsons[1], std::nullopt);

    // The main web window has no parent: the call is refused until the limit.
    a = send("POST", "/send/json/parent", "not even json");
    // The body was not JSON, yet the answer is the timeout: the route passes bytes on without
    // parsing them.
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, SVC + "sendmsg time out");
    EXPECT_EQ(fakehost::FakeHost::live_byteboxes(), 0u);
}

TEST_F(RoutesTest, ClipboardText) {
    fh().set_clipboard("剪贴板 text");
    auto a = send("GET", "/utils/clipboard-txt");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "剪贴板 text");
    // No text on the clipboard is an error for the route, not an empty answer.
    fh().set_clipboard(std::nullopt);
    a = send("GET", "/utils/clipboard-txt");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, SVC + "qentcpp_get_clipboard_txtbts rt is null");
    // Neither byte can occur in UTF-8, so the text is refused and not passed on broken.
    fh().set_clipboard(std::string("\xff\xfe", 2));
    a = send("GET", "/utils/clipboard-txt");
    EXPECT_EQ(a.body, SVC + "clipboard value utf8 err");
}

}  // namespace
