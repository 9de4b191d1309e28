// The upgrade dialog's routes through the router on the fake host's UI
// thread, with the Upgrader against the stand-in.
#include "tests/fakehost/fakehost.hpp"
#include "tests/mgr/upgrade_fixture.hpp"
#include "vasklib/src/route.hpp"
#include "vasklib/src/route/upgrades.hpp"
#include "vasklib/src/utilc.hpp"

namespace {

using namespace upgradetest;
namespace rt = vasklib::route;
namespace ug = vasklib::route::upgrades;

// A status of 0 means that the router gave no answer for the request.
struct Answer {
    std::int32_t status = 0;
    std::string body;
    std::string headers;
};

// Calls the router's filter directly with its own env_, which holds just the upgrade rows. The
// handlers find the Upgrader through the separately installed upgrades environment, so a test can
// swap or clear that one and keep the routes.
class UpgradeRoutes : public UpgradeFixture {
protected:
    void SetUp() override {
        UpgradeFixture::SetUp();
        fakehost::host().reset();
        // The tuning is shared by the whole process, so it is copied here and written back in
        // TearDown.
        saved_ = vasklib::utilc::tuning();
        up_ = make();
        install(ug::UpgradesTuning{});
        rt::RouteMap m;
        for (const auto& row : ug::rows()) m.emplace(std::string(row.key), row.handler);
        env_.routes = std::make_shared<const rt::RouteMap>(std::move(m));
        env_.runtime = &rt_;
    }
    // Clearing the environment first drops its copy of the Upgrader and its handle on rt_ before
    // the base fixture goes down. The byte box count is checked after the host's reset: anything
    // above 0 is a box nobody freed.
    void TearDown() override {
        ug::install_env({});
        fakehost::host().reset();
        EXPECT_EQ(fakehost::FakeHost::live_byteboxes(), 0u);
        vasklib::utilc::tuning() = saved_;
        UpgradeFixture::TearDown();
    }
    // Replaces the environment, so a test may call it again with other timings. The callback hands
    // out copies of the Upgrader. The shared_ptr has a deleter that does nothing, because the
    // fixture owns rt_.
    void install(ug::UpgradesTuning t) {
        auto u = *up_;
        ug::install_env({[u] { return u; }, std::shared_ptr<qentutil::asyncs::runtime::Runtime>(&rt_, [](auto*) {}), t});
    }
    Answer post(const std::string& path, std::optional<std::string> body = std::nullopt) {
        fakehost::Request req;
        req.body = std::move(body);
        Answer a;
        const std::string url = "http://" + std::string(rt::local_ui_host()) + path;
        fakehost::host().ui_run([&] {
            auto r = rt::web_uri_filter(env_, fakehost::host().main_web(), &req, "POST", url);
            // With no answer the status stays 0, which fails the caller's comparison with 200 or
            // 500.
            if (!r) return;
            a.status = r->status;
            if (r->body) a.body = r->body->to_string();
            if (r->headers) a.headers = *r->headers;
        });
        return a;
    }
    std::vector<fakehost::Delivered> closes() {
        std::vector<fakehost::Delivered> out;
        for (auto& d : fakehost::host().delivered(QENT_WM_COMMFUN))
            if (d.wparam == QENT_COMMFUN_CLOSE) out.push_back(d);
        return out;
    }
    // Polls every 10 ms and counts once more after the loop, so a close that arrives right at the
    // limit still counts. It returns true for n or more; a test that wants an exact number must
    // compare closes().size() itself.
    bool wait_closes(std::size_t n, std::chrono::seconds limit = 20s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (closes().size() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        return closes().size() >= n;
    }

    vasklib::utilc::Tuning saved_;
    std::optional<up::Upgrader> up_;
    rt::RouterEnv env_{nullptr, qentutil::Context::background(), nullptr, nullptr};
};

TEST_F(UpgradeRoutes, CancelBodies) {
    // A short delay in place of the default, so that the test does not wait long for the close.
    install(ug::UpgradesTuning{50ms});
    struct Case {
        const char* what;
        std::optional<std::string> body;
        std::int32_t status;
        std::string answer;  // "" : any text that begins with the service prefix
    };
    // The text tells the refusals apart: a missing key gives "param err", a key of the wrong type
    // such as "true" in quotes gives "uri param err", and a missing body gives "bodys nil".
    const std::vector<Case> cases = {
        {"false", R"({"mustup":false})", 200, "ok"},
        {"a string", R"({"mustup":"true"})", 500, "服务错误:uri param err"},
        {"no key", "{}", 500, "服务错误:param err"},
        {"no body", std::nullopt, 500, "服务错误:bodys nil"},
        {"not JSON", "{mustup", 500, ""},
    };
    for (const auto& c : cases) {
        auto a = post("/upgrade/cancel", c.body);
        EXPECT_EQ(a.status, c.status) << c.what;
        if (c.answer.empty()) {
            EXPECT_TRUE(a.body.starts_with("服务错误:")) << c.what << ": " << a.body;
        } else {
            EXPECT_EQ(a.body, c.answer) << c.what;
        }
    }
    // The extra key is ignored. This is the one request here with a true flag, so it alone should
    // lead to a close; the false case above is answered ok as well but must not close anything.
    auto a = post("/upgrade/cancel", R"({"mustup":true,"other":1})");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "ok");
    ASSERT_TRUE(wait_closes(1));
    EXPECT_EQ(closes().size(), 1u) << "only the mandatory cancel closes";
    EXPECT_TRUE(closes()[0].posted);
}

TEST_F(UpgradeRoutes, ProgressStartAndLaunchBeforeAnyPackage) {
    auto info = post("/upgrade/downinfo");
    EXPECT_EQ(info.status, 200);
    // Before any download the progress is all zeros. The download test relies on this exact text
    // to recognise the idle state.
    EXPECT_EQ(info.body, R"({"run":false,"len":0,"size":0})");
    EXPECT_NE(info.headers.find("Content-Type: application/json; charset=utf-8"), std::string::npos);

    auto exec = post("/upgrade/execute");
    EXPECT_EQ(exec.status, 500);
    EXPECT_EQ(exec.body, "服务错误:未下载升级包");

    // The route stays in env_.routes, so the request still reaches its handler, which has to
    // answer for the absent Upgrader.
    ug::install_env({});
    auto none = post("/upgrade/startdown");
    EXPECT_EQ(none.status, 500);
    EXPECT_EQ(none.body, std::string("服务错误:") + std::string(ug::texts::NO_UPGRADER));
}

TEST_F(UpgradeRoutes, DownloadThenLaunchClosesTheWindowAfterASecond) {
    const std::string sha = put_package("up.exe", std::string(200000, 'u'));
    standin_->offer({{"app", {{"file", "up.exe"}}}, {"ui", nullptr}, {"mustup", true}});
    // The check comes before the start request, which has no body to name a package: the Upgrader
    // has to know the offer already.
    run(up_->check_app_version());

    auto start = post("/upgrade/startdown");
    EXPECT_EQ(start.status, 200);
    EXPECT_EQ(start.body, "ok");
    std::string last;
    const auto end = std::chrono::steady_clock::now() + 30s;
    // The start is answered before the download is known to be over, so progress is polled. A run
    // of false with zeros means not begun yet and does not end the loop; false with other numbers
    // does. After 30 s the comparison below fails and shows the last answer.
    while (std::chrono::steady_clock::now() < end) {
        last = post("/upgrade/downinfo").body;
        if (last.starts_with(R"({"run":false)") && last != R"({"run":false,"len":0,"size":0})") break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(last, R"({"run":false,"len":200000,"size":200000})");

    // Taken before the request, on the same clock as the delivery times, so the measured span
    // covers the request as well as the delay.
    const auto before = fakehost::Clock::now();
    auto exec = post("/upgrade/execute");
    EXPECT_EQ(exec.status, 200);
    EXPECT_EQ(exec.body, "ok");
    ASSERT_TRUE(wait_closes(1));
    EXPECT_GE(closes()[0].at - before, 1000ms);
    // The record of calls has its own mutex, which must be held while it is read.
    std::lock_guard lk(calls_->mu);
    ASSERT_EQ(calls_->shells.size(), 1u);
    // The launched file is named by the value put_package returned plus .exe, not by the offered
    // name up.exe.
    EXPECT_EQ(calls_->shells[0].file, (data_ / "temps" / (sha + ".exe")).string());
}

}  // namespace
