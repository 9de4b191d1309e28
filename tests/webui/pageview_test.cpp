// The built-in page in a real web view (WebKitGTK under Xvfb): its files come
// from the built-in pack through the core's router, its API calls reach
// canned route handlers through the same router, and its messages to the
// host go through a small window.chrome.webview bridge.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "buildcfg.hpp"
#include "qentutil/src/asyncs/runtime.hpp"
#include "tests/fakehost/fakehost.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/xvfb.hpp"
#include "vasklib/src/cpacks/clang_services.hpp"
#include "vasklib/src/mgr/webstore.hpp"
#include "vasklib/src/route.hpp"
#include "vaskc.h"


// The web engine's libraries keep caches for the life of the process; leaks
// are looked for in our code only.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this function up by its unmangled name, hence the C linkage. It splits
    // the text at newlines and drops a leak when one of the patterns matches a function, file or
    // module in its stack. The adjacent literals join into one string, so an entry without its own
    // \n would merge with the next.
    return "leak:libfontconfig\nleak:libjavascriptcoregtk\nleak:libwebkit2gtk\nleak:libgtk-3\nleak:libgdk-3\n"
           "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libpango\nleak:libcairo\n"
           "leak:libharfbuzz\nleak:libdbus-1\nleak:libatk\nleak:libEGL\nleak:libGL\nleak:libgbm\nleak:libepoxy\n";
}

namespace {

namespace rt = vasklib::route;
namespace ws = vasklib::mgr::webstore;
using qentutil::io::Result;
using Clock = std::chrono::steady_clock;

constexpr const char* kScheme = "tovaro";

using vask::testsupport::Xvfb;

// ---- canned answers of the local API ----------------------------------------

nlohmann::json down_row(const char* tid, const char* name, int status, std::uint64_t done) {
    // The size is fixed at 1000, so done reads as tenths of a percent: 250 shows as 25%. Only
    // status 5 marks the file as existing.
    return {{"tid", tid}, {"name", name}, {"path", std::string("/home/u/") + name}, {"flext", ".bin"},
            {"flsz", 1000}, {"flexsit", status == 5}, {"status", status}, {"result", nullptr},
            {"downsz", done}, {"speedln", 512}};
}

Result<void> h_login_get(rt::Web2Context c) {
    c.res_string(511, "token err");
    return {};
}
Result<void> h_dev_info(rt::Web2Context c) {
    c.res_json(200, nlohmann::json{{"id", "dev-1"}, {"times", "1"}, {"token", "x"}, {"versions", "0.4.15"}});
    return {};
}
Result<void> h_down_path(rt::Web2Context c) {
    // The inner braces around a single string make a JSON array of one element, not a plain
    // string.
    c.res_json(200, nlohmann::json{{"defpth", "桌面"}, {"list", {"桌面"}}});
    return {};
}
Result<void> h_down_task(rt::Web2Context c) {
    // The order matters: the main test reads the progress bar of the first row, t1. The markup in
    // the second name is there to prove that the page shows it as text.
    c.res_json(200, nlohmann::json::array({down_row("t1", "a.bin", 1, 250), down_row("t2", "<b>x</b>.bin", 5, 1000)}));
    return {};
}
Result<void> h_down_stop(rt::Web2Context c) {
    // The main test looks for this exact text in an error toast after it clicks stop.
    c.res_string(511, "下载配置失败:未找到下载任务实例");
    return {};
}
// Returns an error instead of writing an answer, so the reply comes from the router's own error
// path. The upload test expects this text at the end of the message shown.
Result<void> h_up_task(rt::Web2Context) { return qentutil::io::IoError::other("no token"); }
Result<void> h_ok(rt::Web2Context c) {
    c.res_string(200, "ok");
    return {};
}
Result<void> h_downinfo(rt::Web2Context c) {
    // Not running and 10 of 10 bytes done: the dialog sees a finished download, so the bar reaches
    // 100% and the install button appears.
    c.res_json(200, nlohmann::json{{"run", false}, {"len", 10}, {"size", 10}});
    return {};
}

// ---- the view ---------------------------------------------------------------

struct Page {
    // Borrowed from the running fixture; SetUp points it at that test's env_ before a view exists.
    rt::RouterEnv* env = nullptr;
    std::vector<std::string> posts;       // what the page posted to the host
    std::vector<std::string> requests;    // "METHOD path" of every request
};

std::string read_stream(GInputStream* in) {
    std::string out;
    if (in == nullptr) return out;
    char buf[4096];
    for (;;) {
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        // Zero is the end of the stream and a negative value an error; both end the loop and
        // return what was read so far.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Every request of the page: tovaro://HOST/... reaches the router as http://HOST/...
void on_scheme(WebKitURISchemeRequest* req, gpointer data) {
    auto* page = static_cast<Page*>(data);
    std::string url = webkit_uri_scheme_request_get_uri(req);
    url = "http" + url.substr(std::string(kScheme).size());
    const char* m = webkit_uri_scheme_request_get_http_method(req);
    std::string method = m != nullptr ? m : "GET";
    fakehost::Request freq;
    std::string body = read_stream(webkit_uri_scheme_request_get_http_body(req));
    if (!body.empty()) freq.body = body;
    page->requests.push_back(method + " " + url.substr(url.find('/', 7)));

    RouteCatchOut out{};
    auto rc = vasklib::cpacks::clang::route_catch(*page->env, fakehost::host().main_web(), &freq, method.c_str(),
                                                   url.c_str(), &out);
    // A box only lends its bytes, so they are copied into a string before the boxes are freed
    // below. A null box or a failed read gives an empty string.
    auto text = [](bytebox box) {
        VaskBytes v{};
        if (box == nullptr || vaskc_get_bytebox(box, &v) != 0) return std::string();
        return std::string(reinterpret_cast<const char*>(v.ptr), v.len);
    };
    const std::string headers = text(out.headers);
    const std::string bytes = text(out.body);
    const std::string reason = text(out.reason);
    // Runs before the result is tested, so boxes are given back on the declined path as well.
    for (auto* b : {out.reason, out.headers, out.body}) {
        if (b != nullptr) vaskc_free_bytebox(b);
    }
    // Both 0 (declined) and -1 (failure) end the request with an error, so the page sees a failed
    // load and not an empty answer.
    if (rc != 1) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "declined");
        webkit_uri_scheme_request_finish_error(req, err);
        g_error_free(err);
        return;
    }
    // The stream gets its own heap copy, released with g_free, because WebKit may read it after
    // this function has returned and bytes is gone.
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(bytes.data(), bytes.size()),
                                                               static_cast<gssize>(bytes.size()), g_free);
    WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes.size()));
    webkit_uri_scheme_response_set_status(res, static_cast<guint>(out.status), reason.empty() ? nullptr : reason.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::size_t pos = 0;
    // Takes one header per round. For "Content-Type: text/css\r\n" the colon is at 12 and the
    // value starts at 14. A line without ": " is skipped, and a tail without \r\n ends the loop.
    while (pos < headers.size()) {
        auto end = headers.find("\r\n", pos);
        if (end == std::string::npos) break;
        auto line = headers.substr(pos, end - pos);
        auto colon = line.find(": ");
        if (colon != std::string::npos) {
            auto name = line.substr(0, colon);
            auto value = line.substr(colon + 2);
            // The response keeps its content type apart from the header list, so this one header
            // is set in both places. The name is compared with exact case.
            if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(res, value.c_str());
            soup_message_headers_append(h, name.c_str(), value.c_str());
        }
        pos = end + 2;
    }
    // The response takes ownership of h, so it must not be freed here.
    webkit_uri_scheme_response_set_http_headers(res, h);
    webkit_uri_scheme_request_finish_with_response(req, res);
    // Drops only the references created here; WebKit holds its own for as long as it still needs
    // the response and its stream.
    g_object_unref(res);
    g_object_unref(stream);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
    // The value belongs to the result and is not released here, while the string made from it is
    // ours to free.
    JSCValue* v = webkit_javascript_result_get_js_value(r);
    char* s = jsc_value_to_string(v);
    static_cast<Page*>(data)->posts.emplace_back(s != nullptr ? s : "");
    g_free(s);
}

// The bridge the host injects: postMessage to the host, messages from it.
constexpr const char* kBridge = R"JS(
window.chrome = window.chrome || {};
window.chrome.webview = {
  _l: [],
  postMessage(s) { window.webkit.messageHandlers.host.postMessage(String(s)); },
  addEventListener(type, fn) { if (type === "message") this._l.push(fn); },
  _deliver(obj) { for (const fn of this._l) fn({ data: obj }); },
};
)JS";

class PageViewTest : public ::testing::Test {
protected:
    // One X server and one GTK for the whole process (GTK cannot move to
    // another display); the environment below ends the server.
    static void SetUpTestSuite() {
        // The derived suite runs this function again; the guard makes it reuse the first server
        // and GTK state. A failed start is not retried either, so the later tests skip as well.
        if (xvfb_ != nullptr) return;
        xvfb_ = new Xvfb();
        std::string err;
        if (xvfb_->start(&err)) {
            // GTK reads DISPLAY while it initialises, so the variable must be set first.
            setenv("DISPLAY", xvfb_->display().c_str(), 1);
            gtk_ok_ = gtk_init_check(nullptr, nullptr);
        }
        if (gtk_ok_) {
            WebKitWebContext* ctx = webkit_web_context_get_default();
            // The handler is registered once for the default context and keeps this address for
            // the whole process. That is why page_ is static and SetUp replaces its contents
            // instead of making a new object.
            webkit_web_context_register_uri_scheme(ctx, kScheme, on_scheme, &page_, nullptr);
            WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
            // Lets the page count as a secure origin and make cross-origin checked requests under
            // the custom scheme, which WebKit would otherwise treat as unknown.
            webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
            webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
        }
    }

public:
    static void end_display() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

protected:
    void SetUp() override {
        // The skip leaves SetUp at once and the test body does not run, but TearDown still does,
        // with window_ still null.
        if (!gtk_ok_) GTEST_SKIP() << "no X display for the web view";
        fakehost::host().reset();
        env_.routes = std::make_shared<const rt::RouteMap>(rt::RouteMap{
            {"GET-/login", h_login_get},         {"/dev/info", h_dev_info},
            {"GET-/down/path", h_down_path},     {"GET-/down/task", h_down_task},
            {"POST-/down/task/stop", h_down_stop}, {"GET-/upload/task", h_up_task},
            {"POST-/upgrade/startdown", h_ok},   {"POST-/upgrade/downinfo", h_downinfo},
            {"POST-/upgrade/cancel", h_ok},
        });
        env_.runtime = &runtime_;
        env_.webui = &store_;
        // Blocks until the store is ready, so that the first page request already finds its files.
        runtime_.block_on(store_.init_webui_files());
        // Clears what an earlier test recorded; the tests wait for exactly one "vue:onload", and
        // an old one would satisfy them too early.
        page_ = Page{};
        page_.env = &env_;

        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        // The signal is connected before the handler is registered so that no early message is
        // lost. The name "host" must be the same here, in the registration and in the bridge
        // script.
        g_signal_connect(ucm, "script-message-received::host", G_CALLBACK(on_message), &page_);
        webkit_user_content_manager_register_script_message_handler(ucm, "host");
        // inject_at() is virtual and is called from SetUp, not from a constructor, so the override
        // of a derived fixture takes effect.
        WebKitUserScript* script = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          inject_at(), nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_), TRUE);
        window_ = gtk_offscreen_window_new();
        gtk_window_set_default_size(GTK_WINDOW(window_), 1200, 700);
        // The container takes over the view's floating reference, so destroying the window in
        // TearDown releases the view too.
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show_all(window_);
    }

    virtual WebKitUserScriptInjectionTime inject_at() const { return WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START; }

    void TearDown() override {
        if (window_ != nullptr) gtk_widget_destroy(window_);
        window_ = nullptr;
        view_ = nullptr;
        // Handles the events still pending, without blocking, while env_, store_ and runtime_ are
        // alive; the request handler reaches them through page_.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }

    void load(const std::string& path) {
        const std::string uri = std::string(kScheme) + "://" + buildcfg::LOCAL_UI_HOST + path;
        webkit_web_view_load_uri(view_, uri.c_str());
    }

    // Runs the main loop until the condition holds or the deadline passes.
    bool wait_for(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            if (cond()) return true;
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(2000);
        }
        // One last look, since the final iteration or sleep may have made the condition true.
        return cond();
    }

    // The script's value as text.
    std::string js(const std::string& code) {
        struct Out {
            bool done = false;
            std::string text;
        } out;
        // -1 marks the code as NUL-terminated. The null world is the page's own, so the script
        // sees the same window.chrome as the page does.
        webkit_web_view_evaluate_javascript(
            view_, code.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer p) {
                auto* o = static_cast<Out*>(p);
                GError* err = nullptr;
                JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
                if (v != nullptr) {
                    char* s = jsc_value_to_string(v);
                    o->text = s != nullptr ? s : "";
                    g_free(s);
                    g_object_unref(v);
                } else {
                    // A script failure comes back as text too, so a failed comparison prints the
                    // reason.
                    o->text = std::string("error:") + (err != nullptr ? err->message : "?");
                    if (err != nullptr) g_error_free(err);
                }
                o->done = true;
            },
            &out);
        wait_for([&] { return out.done; }, std::chrono::seconds(10));
        return out.text;
    }

    bool js_until(const std::string& code, const std::string& want) {
        // The code runs again on every round, so it should only read the page; a click here would
        // be repeated.
        return wait_for([&] { return js(code) == want; });
    }

    std::size_t posted(const std::string& s) const {
        return static_cast<std::size_t>(std::count(page_.posts.begin(), page_.posts.end(), s));
    }

    inline static Xvfb* xvfb_ = nullptr;
    inline static bool gtk_ok_ = false;
    inline static Page page_;
    // The order of these members counts: store_ is built from the folder of dir_, and env_ points
    // to runtime_ and store_. Destruction runs in reverse, so each outlives its users.
    vask::testsupport::TempDir dir_;
    qentutil::asyncs::runtime::Runtime runtime_{qentutil::asyncs::runtime::RuntimeOptions{.worker_threads = 2}};
    ws::WebStore store_{ws::app_env(dir_.path(), qentutil::Context::background())};
    rt::RouterEnv env_{nullptr, qentutil::Context::background(), nullptr, nullptr};
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

TEST_F(PageViewTest, TheMainPageLoadsListsAndReactsToTheHost) {
    load("/download");
    ASSERT_TRUE(wait_for([&] { return posted("vue:onload") == 1; }))
        << "the page never reported onload; requests: " << ::testing::PrintToString(page_.requests);
    // These checks do not wait, so they also require the page to have filled its lists and labels
    // before it posts "vue:onload".
    EXPECT_EQ(js("document.querySelectorAll('#down-list .task').length"), "2");
    EXPECT_EQ(js("document.querySelector('#down-list .task .t-fill').style.width"), "25%");
    EXPECT_EQ(js("document.querySelectorAll('#down-list b').length"), "0") << "row texts are escaped";
    EXPECT_EQ(js("document.getElementById('login-state').textContent.startsWith('未登录')"), "true");
    EXPECT_EQ(js("document.getElementById('devinfo').textContent.includes('0.4.15')"), "true");
    EXPECT_EQ(js("document.getElementById('view-up').hidden"), "true");

    // Running count from the host, then a failed action shown as a message.
    js("window.chrome.webview._deliver({code:101,msg:'send web2msg',data:{len:2}})");
    // Both facts are read in one expression: "false:2" means the badge is visible and shows the
    // len of the message.
    EXPECT_TRUE(js_until("document.getElementById('badge-down').hidden + ':' + "
                         "document.getElementById('badge-down').textContent",
                         "false:2"));
    js("document.querySelector('#down-list [data-act=stop]').click()");
    EXPECT_TRUE(js_until("[...document.querySelectorAll('.toast.error')].some(e => "
                         "e.textContent.includes('下载配置失败:未找到下载任务实例'))",
                         "true"));

    // A task added on the upload side: the page shows the upload list and its error.
    js("window.chrome.webview._deliver({code:100,msg:'send web2msg',data:{path:'/upload'}})");
    // The path changes within the same document; the single "vue:onload" checked at the end of the
    // test shows that no reload took place.
    EXPECT_TRUE(js_until("location.pathname + ':' + document.getElementById('view-up').hidden", "/upload:false"));
    EXPECT_TRUE(js_until("document.getElementById('up-error').textContent", "上传列表: 服务错误:no token"));

    js("document.querySelector('[data-wnd=min]').click()");
    EXPECT_TRUE(wait_for([&] { return posted("wnd:min") == 1; }));
    js("document.getElementById('dragzone').dispatchEvent(new MouseEvent('mousedown', {bubbles: true, button: 0}))");
    EXPECT_TRUE(wait_for([&] { return posted("wnd:drag") == 1; }));
    EXPECT_EQ(posted("vue:onload"), 1u);
    EXPECT_GT(std::count(page_.requests.begin(), page_.requests.end(), "GET /js/main.js"), 0);
}

TEST_F(PageViewTest, TheUpgradeDialogDownloadsAndOffersTheInstall) {
    load("/dlg/upgrader?mustup=true&sha1s=ab&extion=zip&uninsex=false");
    ASSERT_TRUE(wait_for([&] { return posted("vue:onload") == 1; }));
    EXPECT_EQ(js("document.getElementById('app-main').hidden"), "true");
    EXPECT_EQ(js("document.getElementById('upg-later').hidden"), "true") << "a mandatory update cannot wait";
    EXPECT_EQ(js("document.getElementById('upg-cancel').textContent"), "退出程序");
    EXPECT_EQ(js("document.querySelector('[data-wnd=max]').hidden"), "true") << "a fixed-size dialog";
    js("document.getElementById('upg-download').click()");
    // The click starts the download through one canned route, and the next answer already reports
    // it as complete.
    EXPECT_TRUE(js_until("document.getElementById('upg-install').hidden", "false"));
    EXPECT_EQ(js("document.getElementById('upg-fill').style.width"), "100%");
}

struct DisplayEnd : ::testing::Environment {
    void TearDown() override { PageViewTest::end_display(); }
};
// Runs during static initialisation, before the tests start. GoogleTest owns the object and calls
// its TearDown after the last suite, so the server outlives both fixtures.
const auto* const kDisplayEnd = ::testing::AddGlobalTestEnvironment(new DisplayEnd);

// A host whose bridge comes after the page's scripts have run.
class LateBridgeTest : public PageViewTest {
protected:
    // At document end the page's ordinary scripts have already run without window.chrome.webview,
    // so the page has to wait for it.
    WebKitUserScriptInjectionTime inject_at() const override { return WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END; }
};

TEST_F(LateBridgeTest, TheOnloadMessageWaitsForTheBridge) {
    load("/download");
    ASSERT_TRUE(wait_for([&] { return posted("vue:onload") == 1; }));
    // Posting alone would not prove enough: this shows that the page also attached its listener to
    // the late bridge.
    js("window.chrome.webview._deliver({code:101,msg:'send web2msg',data:{len:4}})");
    EXPECT_TRUE(js_until("document.getElementById('badge-down').textContent", "4"));
}

}  // namespace
