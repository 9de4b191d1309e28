// The web windows in the real web engine (WebKitGTK under an Xvfb of the
// test's own) with the core's router: requests of the page round trip through
// the web scheme, page messages go both ways, a page of another origin gets
// no answer of the local API, and the page cannot leave the local UI.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "buildcfg.hpp"
#include "host/app.hpp"
#include "host/webwnd.hpp"
#include "tests/host/hosttest.hpp"
#include "tests/support/logcap.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/xvfb.hpp"
#include "vasklib/src/cpacks/clang_services.hpp"
#include "vasklib/src/route.hpp"

// The web engine's libraries keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\nleak:libjavascriptcoregtk\nleak:libwebkit2gtk\nleak:libgtk-3\nleak:libgdk-3\n"
           "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libpango\nleak:libcairo\n"
           "leak:libharfbuzz\nleak:libdbus-1\nleak:libatk\nleak:libEGL\nleak:libGL\nleak:libgbm\nleak:libepoxy\n";
}

namespace {

namespace plat = host::plat;
namespace rt = vasklib::route;
using namespace plat::wintypes;
using qentutil::io::Result;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The test's page: it listens to the host and says it has loaded.
constexpr const char* kPage = R"(<!doctype html><html><body><p id="p">test page</p><script>
window.got = [];
window.chrome.webview.addEventListener("message", e => window.got.push(e.data));
window.chrome.webview.postMessage("vue:onload");
</script></body></html>)";

int g_echoes = 0;

Result<void> h_page(rt::Web2Context c) {
    c.set_reshead("Content-Type", "text/html; charset=utf-8");
    c.res_string(200, kPage);
    return {};
}

Result<void> h_echo(rt::Web2Context c) {
    ++g_echoes;
    auto body = c.reqbodys();
    auto origin = c.reqhead("Origin");
    c.res_string(200, c.method() + " " + (body ? std::string(body->begin(), body->end()) : std::string("-")) +
                          " origin=" + (origin ? *origin : std::string("none")));
    return {};
}

struct Seen {
    std::string method, url;
    int status;
};

class GtkWeb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string err;
        xvfb_ = new vask::testsupport::Xvfb();
        if (!xvfb_->start(&err)) return;
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        if (!plat::init(&err)) return;
        data_ = new vask::testsupport::TempDir();
        const int rc = plat::create_web_env(data_->path().string(), [](int r, void* e) {
            env_done_ = true;
            if (r >= 0) env_ = e;
        });
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (rc >= 0 && !env_done_ && Clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    }

public:
    // After the last test: GTK keeps its display for the process's life.
    // The engine's own processes write into its data folder until they end,
    // so they end before the folder goes.
    static void end_display() {
        for (pid_t pid : engine_processes()) vask::testsupport::end_process(pid);
        delete data_;
        data_ = nullptr;
        delete xvfb_;
        xvfb_ = nullptr;
    }

    // Children of this process that the web engine started.
    static std::vector<pid_t> engine_processes() {
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(e.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // pid (comm) state ppid ...
            const auto open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            pid_t ppid = 0;
            rest >> state >> ppid;
            if (ppid == ::getpid() && stat.compare(open + 1, 6, "WebKit") == 0) out.push_back(std::stoi(stat));
        }
        return out;
    }

protected:
    void SetUp() override {
        if (env_ == nullptr) GTEST_SKIP() << "no X display or web engine";
        plat::init(nullptr);
        app_init(nullptr);
        router_.routes = std::make_shared<const rt::RouteMap>(rt::RouteMap{
            {"GET-/", h_page}, {"PUT-/echo", h_echo}, {"POST-/echo", h_echo}, {"GET-/echo", h_echo}});
        auto& env = host::web_env();
        env = host::WebWndEnv{};
        env.tuning.first_navigation = milliseconds(10);
        env.web_env = [] { return env_; };
        env.main_loaded = [] {};
        env.route_catch = [this](void* window, void* request, const char* method, const char* url, RouteCatchOut* out) {
            const std::int8_t rc = vasklib::cpacks::clang::route_catch(router_, window, request, method, url, out);
            seen_.push_back({method, url, rc == 1 ? out->status : 0});
            return rc;
        };
        g_echoes = 0;
        host::open_main_web();
        hwnd_ = QentApplication::instance()->main_web()->GetHWND();
        ASSERT_TRUE(until([&] { return web() != nullptr && web()->vue_loaded(); }))
            << "the page never said it had loaded";
        view_ = find_view();
        ASSERT_NE(view_, nullptr);
    }
    void TearDown() override {
        if (plat::is_window(hwnd_)) plat::destroy_window(hwnd_);
        until([] { return true; });
        if (QentApplication::instance() != nullptr) app_release();
        host::web_env() = host::WebWndEnv{};
    }

    CQentWebBaseWnd* web() {
        auto* w = static_cast<cliCore::CWindowWnd*>(plat::get_user_data(hwnd_));
        return w != nullptr ? dynamic_cast<CQentWebBaseWnd*>(w) : nullptr;
    }

    // Runs the window layer's queue and the engine's loop until cond holds.
    bool until(const std::function<bool()>& cond, milliseconds limit = milliseconds(20000)) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            if (!hosttest::pump()) return cond();
            if (cond()) return true;
            std::this_thread::sleep_for(milliseconds(2));
        }
        return cond();
    }

    static WebKitWebView* in(GtkWidget* w) {
        if (WEBKIT_IS_WEB_VIEW(w)) return WEBKIT_WEB_VIEW(w);
        if (!GTK_IS_CONTAINER(w)) return nullptr;
        WebKitWebView* found = nullptr;
        GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
        for (GList* k = kids; k != nullptr && found == nullptr; k = k->next) found = in(GTK_WIDGET(k->data));
        g_list_free(kids);
        return found;
    }
    static WebKitWebView* find_view() {
        WebKitWebView* found = nullptr;
        GList* tops = gtk_window_list_toplevels();
        for (GList* t = tops; t != nullptr && found == nullptr; t = t->next) found = in(GTK_WIDGET(t->data));
        g_list_free(tops);
        return found;
    }

    // The value of a function body in the page (awaited when it is a promise), as text.
    std::string js(const std::string& body) {
        struct Out {
            bool done = false;
            std::string text;
        } out;
        webkit_web_view_call_async_javascript_function(
            view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* src, GAsyncResult* res, gpointer p) {
                auto* o = static_cast<Out*>(p);
                GError* err = nullptr;
                JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
                if (v != nullptr) {
                    char* s = jsc_value_to_string(v);
                    o->text = s != nullptr ? s : "";
                    g_free(s);
                    g_object_unref(v);
                } else {
                    o->text = std::string("error:") + (err != nullptr ? err->message : "?");
                }
                if (err != nullptr) g_error_free(err);
                o->done = true;
            },
            &out);
        until([&] { return out.done; });
        return out.text;
    }

    static std::string view_base() { return std::string(buildcfg::WEB_SCHEME) + "://" + buildcfg::LOCAL_UI_HOST; }

    inline static vask::testsupport::Xvfb* xvfb_ = nullptr;
    inline static vask::testsupport::TempDir* data_ = nullptr;
    inline static void* env_ = nullptr;
    inline static bool env_done_ = false;
    rt::RouterEnv router_{nullptr, qentutil::Context::background(), nullptr, nullptr, nullptr};
    std::vector<Seen> seen_;
    HWND hwnd_ = 0;
    WebKitWebView* view_ = nullptr;
};

TEST_F(GtkWeb, RequestsRoundTripThroughTheRouter) {
    EXPECT_TRUE(plat::is_visible(hwnd_)) << "shown after its first navigation";
    const std::string local = "http://" + std::string(buildcfg::LOCAL_UI_HOST);
    EXPECT_EQ(js("const r = await fetch('/echo'); return r.status + ' ' + r.statusText + ' ' + "
                 "r.headers.get('content-type') + ' | ' + await r.text();"),
              "200 OK text/plain; charset=utf-8 | GET - origin=none");
    const std::string put = js("const r = await fetch('/echo', {method: 'PUT', body: 'a body of ' + 'x'.repeat(6000)});"
                               "return r.status + ' ' + await r.text();");
    // The body arrives whole; the page's own origin, when the engine sends
    // one, reaches the core as the local UI's.
    const std::string want = "200 PUT a body of " + std::string(6000, 'x') + " origin=";
    EXPECT_TRUE(put == want + "none" || put == want + local) << put.substr(0, 40) << "..." << put.substr(put.size() - 40);
    // No route: the router's 404 with its text reaches the page as such.
    EXPECT_EQ(js("const r = await fetch('/nothing/here'); return r.status + ' ' + await r.text();"),
              "404 Not found Path");
    ASSERT_GE(seen_.size(), 3u);
    EXPECT_EQ(seen_.front().url, local + "/");
}

TEST_F(GtkWeb, MessagesGoBothWaysAsData) {
    // Host to page: the core's message, with text that must never run.
    const std::string data = R"({"len":3,"t":"</script><script>window.ran=1</script>\"');window.ran=1;//"})";
    ASSERT_TRUE(plat::post_message(hwnd_, QENT_WM_SEND_WEB2MSG, 101,
                                   static_cast<LPARAM>(reinterpret_cast<std::uintptr_t>(vaskc_make_byteboxs(
                                       reinterpret_cast<const std::uint8_t*>(data.data()),
                                       static_cast<std::uint32_t>(data.size()))))));
    ASSERT_TRUE(until([&] { return js("return window.got.length;") == "1"; }));
    EXPECT_EQ(js("return JSON.stringify(window.got[0]);"),
              R"({"code":101,"msg":"send web2msg","data":{"len":3,"t":"</script><script>window.ran=1</script>\"');window.ran=1;//"}})");
    EXPECT_EQ(js("return typeof window.ran;"), "undefined");

    // Page to host: a window command (the drop picture in place of the web
    // view); an object instead of a string does nothing.
    js("window.chrome.webview.postMessage({cmd: 'wnd:close'}); window.chrome.webview.postMessage('wnd:dropover');"
       "return 1;");
    ASSERT_TRUE(until([&] { return !gtk_widget_get_visible(GTK_WIDGET(view_)); }));
    EXPECT_TRUE(plat::is_window(hwnd_));
    plat::send_message(hwnd_, plat::WM_MOUSEMOVE, 0, 0);
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(view_)));
}

TEST_F(GtkWeb, AnotherOriginGetsNoAnswerAndThePageStaysOnTheLocalUi) {
    testsupport::LogCapture log({"vasklib::cpacks::clang"});
    // A sandboxed frame has an origin of its own: its request is refused.
    const std::string echo = view_base() + "/echo";
    js("window.addEventListener('message', e => { window.foreign = String(e.data); });"
       "const f = document.createElement('iframe'); f.sandbox = 'allow-scripts';"
       "f.srcdoc = \"<script>fetch('" + echo + "', {method: 'POST', body: 'x'})"
       ".then(r => parent.postMessage('status ' + r.status, '*'), e => parent.postMessage('failed', '*'))"
       "</scr\" + \"ipt>\"; document.body.appendChild(f); return 1;");
    ASSERT_TRUE(until([&] { return js("return String(window.foreign);") != "undefined"; }));
    bool refused = false;
    for (const auto& s : seen_) refused |= s.method == "POST" && s.status == 403;
    EXPECT_TRUE(refused) << "the router answered the other origin with 403";
    EXPECT_EQ(g_echoes, 0) << "no handler ran for it";

    // Away from the local UI: refused, the page stays.
    js("location.href = 'https://example.invalid/'; return 1;");
    ASSERT_TRUE(until([&] { return log.count("navigation away from the local UI refused: https://example.invalid/") > 0; }));
    js("window.open('" + view_base() + "/', '_blank'); return 1;");
    ASSERT_TRUE(until([&] { return log.count("CQentWebBaseWnd::Web2InvokeNewWnd!!") > 0; }));
    EXPECT_EQ(js("return document.getElementById('p').textContent;"), "test page");
    GList* tops = gtk_window_list_toplevels();
    int with_view = 0;
    for (GList* t = tops; t != nullptr; t = t->next) with_view += in(GTK_WIDGET(t->data)) != nullptr ? 1 : 0;
    g_list_free(tops);
    EXPECT_EQ(with_view, 1) << "no new window";
}

struct DisplayEnd : ::testing::Environment {
    void TearDown() override { GtkWeb::end_display(); }
};
const auto* const kDisplayEnd = ::testing::AddGlobalTestEnvironment(new DisplayEnd);

}  // namespace
