// vaskc_route_catch and vaskc_app_strs over the real Application: its
// published route table, its context, its runtime and the upgrader's files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "buildcfg.hpp"
#include "tests/fakehost/fixture.hpp"
#include "tests/support/appdata.hpp"
#include "tests/support/zipfix.hpp"
#include "vasklib/src/app.hpp"
#include "qentutil/src/asyncs/runtime.hpp"
#include "vasklib/src/mgr.hpp"
#include "vasklib/src/mgr/webzip.hpp"
#include "vasklib/src/route.hpp"

namespace {

namespace fs = std::filesystem;
namespace rt = vasklib::route;
namespace app = vasklib::app;

// The singleton reads APPDATA when it is built.
const fs::path& appdata() {
    static const fs::path p = testsupport::process_appdata("route-app");
    return p;
}
// Initialised with the other globals of this file, before any test body runs, so the folder is set
// before a test can build the singleton.
const bool kAppdataSet = !appdata().empty();

const std::string H = buildcfg::LOCAL_UI_HOST;
using qentutil::io::IoError;

// Blocks the UI thread on the application's runtime, as handlers do, found
// through the services the router hands over.
qentutil::io::Result<void> h_wait(rt::Web2Context c) {
    auto* rt = c.services().runtime;
    // A missing service comes back as an error, which the router answers with 500, so the test
    // sees a wrong status instead of a null dereference.
    if (rt == nullptr || c.services().manager == nullptr || !c.services().store) return IoError::other("no services");
    // The 20 ms timer makes the coroutine really suspend, so block_on has to wait for the runtime
    // to finish it. The 42 in the body shows that the value came back.
    int v = rt->block_on([]() -> boost::asio::awaitable<int> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(boost::asio::use_awaitable);
        co_return 42;
    }());
    c.res_string(200, std::to_string(v));
    return {};
}

struct Out {
    std::int8_t rc = 0;
    std::int32_t status = 0;
    std::string reason, body;
};

// The bytes are copied before the box is freed, since the view points into it. A null box gives
// the marker text, which keeps it apart from a box with no bytes.
std::string take(bytebox b) {
    if (b == nullptr) return "<null>";
    VaskBytes v{};
    vaskc_get_bytebox(b, &v);
    std::string s(reinterpret_cast<const char*>(v.ptr), v.len);
    vaskc_free_bytebox(b);
    return s;
}

class RouteAppTest : public fakehost::HostTest {
protected:
    void TearDown() override {
        // The singleton outlives each test, so its table is emptied before the host is torn down.
        app::instance().route_publish({});
        HostTest::TearDown();
    }
    Out send(const char* method, const std::string& url) {
        RouteCatchOut out{};
        Out o;
        fh().ui_run([&] { o.rc = vaskc_route_catch(fh().main_web(), nullptr, method, url.c_str(), &out); });
        o.status = out.status;
        o.reason = take(out.reason);
        // The headers are taken only so that their box is freed; these tests do not look at them.
        take(out.headers);
        o.body = take(out.body);
        return o;
    }
};

TEST_F(RouteAppTest, PublishedRoutesAnswerThroughTheExport) {
    app::instance().route_publish({{"GET-/wait", h_wait}});
    Out a = send("GET", "http://" + H + "/wait");
    EXPECT_EQ(a.rc, 1);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.reason, "OK");
    EXPECT_EQ(a.body, "42");

    // Same path, other host: the request is declined with 0 although a handler for /wait is
    // published, and the record stays empty.
    Out d = send("GET", "https://elsewhere.example/wait");
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.body, "<null>");
}

TEST_F(RouteAppTest, EmptyTableFallsToTheFilesThen404) {
    app::instance().route_publish({});
    // No package is open yet: the file step fails and the answer is 404.
    for (const char* m : {"GET", "POST"}) {
        // A GET gets as far as the file step and a POST does not, yet with no package both end in
        // the same 404.
        Out a = send(m, "http://" + H + (std::string(m) == "GET" ? "/login" : "/open/url"));
        EXPECT_EQ(a.rc, 1);
        EXPECT_EQ(a.status, 404) << m;
        EXPECT_EQ(a.reason, "Not Found");
        EXPECT_EQ(a.body, "Not found Path");
    }
    // OPTIONS is answered before routes and files are consulted, so it gives 204 where GET gives
    // 404.
    Out o = send("OPTIONS", "http://" + H + "/login");
    EXPECT_EQ(o.status, 204);
    EXPECT_EQ(o.body, "<null>");
}

TEST_F(RouteAppTest, PageFilesOfTheInstalledPackage) {
    namespace wz = vasklib::mgr::webzip;
    auto ar = wz::MemZipArchive::open(qentutil::bytes::Bytes(
        testsupport::make_zip({{"dist/index.html", "<html>app</html>"}, {"dist/app.js", "js"}})));
    ASSERT_TRUE(ar.ok());
    auto& up = app::instance().manager().upgrader();
    // The package is put in by hand on the singleton's own upgrader, the place the router reads
    // page files from.
    up.set_webui(std::make_shared<wz::ZipWebuiFiles>(std::move(ar).value()), "test-package");
    app::instance().route_publish({});
    EXPECT_EQ(send("GET", "http://" + H + "/app.js").body, "js");
    // The archive has no dist/login, so the answer is index.html, which lets the page handle its
    // own paths.
    Out a = send("GET", "http://" + H + "/login");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "<html>app</html>");
    EXPECT_EQ(send("POST", "http://" + H + "/open/url").status, 404);
    // Takes the package out again; left in the singleton, it would answer the GET that
    // EmptyTableFallsToTheFilesThen404 expects to end in 404.
    up.set_webui(nullptr, "");
}

TEST_F(RouteAppTest, DataFolderView) {
    VaskBytes v{};
    ASSERT_EQ(vaskc_app_strs(1, &v), VASKC_OK);
    const std::string got(reinterpret_cast<const char*>(v.ptr), v.len);
    EXPECT_EQ(got, app::instance().datapath());
    EXPECT_EQ(got, (appdata() / "vorlixData").string());
    VaskBytes again{};
    ASSERT_EQ(vaskc_app_strs(1, &again), VASKC_OK);
    // Two calls give the same pointer: the caller gets a view of a string the application holds
    // and frees nothing.
    EXPECT_EQ(again.ptr, v.ptr);

    for (std::uint32_t kind : {0u, 2u, 99u}) {
        // The length of 5 is a marker: if an unknown kind wrote to the record, it would change.
        VaskBytes untouched{nullptr, 5};
        EXPECT_EQ(vaskc_app_strs(kind, &untouched), VASKC_ERR_NULL);
        EXPECT_EQ(untouched.len, 5u);
    }
}

}  // namespace
