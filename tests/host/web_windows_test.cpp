// The web windows on the headless screen: the page's texts and envelopes,
// the router's answers as the page gets them, the page-load check and its
// retries, local services, dialog defaults and the window commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "buildcfg.hpp"
#include "host/app.hpp"
#include "host/mainframe.hpp"
#include "host/plat/headless.hpp"
#include "host/webwnd.hpp"
#include "tests/host/hosttest.hpp"
#include "tests/support/peers.hpp"
#include "vasklib/src/utils/boxptr.hpp"

namespace {

namespace plat = host::plat;
namespace hl = host::plat::headless;
using namespace plat::wintypes;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Exercises the web windows from the page's side and from the core's, with a fake web view
// standing for the browser. First come the pure pieces, then the page-load loop on a thread of its
// own, then whole windows through a fixture that replaces the router and the environment by hooks.
// A test speaks as the page through the view's handlers, or as the core through window messages,
// then runs the loop and the view's completions until the effect shows. Byte boxes change owner
// along these paths, so the fixture compares their live count before and after each test.
bytebox box_of(const std::string& s) {
    return vaskc_make_byteboxs(reinterpret_cast<const std::uint8_t*>(s.data()), static_cast<std::uint32_t>(s.size()));
}
// Carries the box through a window message as an integer. Posting it hands it over, so the test
// must not free it afterwards; the handling window or the drop hook does.
LPARAM lp(bytebox b) { return static_cast<LPARAM>(reinterpret_cast<std::uintptr_t>(b)); }

TEST(WebPieces, BoundsEnvelopesAndAddresses) {
    // The view is inset by 1 at the left, top and right and by 3 at the bottom. A 1200 by 700
    // window therefore gives {1, 1, 1199, 697} in a later test.
    EXPECT_EQ(host::web_bounds({0, 0, 800, 600}), (plat::Rect{1, 1, 799, 597}));

    // A length of 0 means that the text runs to its terminator, as in the first row. A positive
    // length cuts it: 5 turns "[1,2]xyz" into "[1,2]". Null or empty data becomes JSON null, while
    // a null message becomes an empty string.
    struct Env {
        int code;
        const char* data;
        int len;
        const char* msg;
        const char* want;
    } envs[] = {
        {101, "{\"len\":3}", 0, "send web2msg", R"({"code":101,"msg":"send web2msg","data":{"len":3}})"},
        {104, "[1,2]xyz", 5, nullptr, R"({"code":104,"msg":"","data":[1,2]})"},
        {1, nullptr, 0, "2", R"({"code":1,"msg":"2","data":null})"},
        {102, "", 0, nullptr, R"({"code":102,"msg":"","data":null})"},
    };
    for (const auto& e : envs) EXPECT_EQ(host::web_envelope(e.code, e.data, e.len, e.msg), e.want) << e.want;

    const std::string host = buildcfg::LOCAL_UI_HOST;
    const std::string scheme = buildcfg::WEB_SCHEME;
    EXPECT_EQ(plat::local_ui_base(), "http://" + host + "/");
    // Each function converts only addresses of its own scheme and gives nullopt for everything
    // else. The host must end at a slash or at the end of the text, so a longer name that merely
    // starts with it is refused, and a host found in the query does not count. The view address
    // gains a closing slash, but an Origin value stays without one.
    struct Map {
        std::string in;
        std::optional<std::string> view;  // to_view_url
        std::optional<std::string> core;  // to_core_url
    } maps[] = {
        {"http://" + host + "/dlg/up?a=1", scheme + "://" + host + "/dlg/up?a=1", std::nullopt},
        {"http://" + host, scheme + "://" + host + "/", std::nullopt},
        {scheme + "://" + host + "/down/task", std::nullopt, "http://" + host + "/down/task"},
        {scheme + "://" + host, std::nullopt, "http://" + host},  // an Origin value
        {"http://" + host + ".evil.example/", std::nullopt, std::nullopt},
        {scheme + "://" + host + "x/", std::nullopt, std::nullopt},
        {"https://example.invalid/", std::nullopt, std::nullopt},
        {"http://example.invalid/?h=" + host, std::nullopt, std::nullopt},
    };
    for (const auto& m : maps) {
        EXPECT_EQ(plat::to_view_url(m.in), m.view) << m.in;
        EXPECT_EQ(plat::to_core_url(m.in), m.core) << m.in;
    }
}

TEST(WebPieces, RouterAnswersAsThePageGetsThem) {
    // The count belongs to the whole process, so the test compares with its starting value instead
    // of with zero.
    const std::size_t boxes = hosttest::live_boxes();
    // Nothing but a status: the default reason and content type.
    RouteCatchOut bare{200, nullptr, nullptr, nullptr};
    auto a = host::route_answer(1, bare);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->reason, "Unkown");
    EXPECT_EQ(a->content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(a->headers, (std::vector<std::pair<std::string, std::string>>{
                              {"Content-Type", "text/plain; charset=utf-8"}}));
    EXPECT_EQ(a->body, "");

    RouteCatchOut full{511, box_of("token err"),
                       box_of("Access-Control-Allow-Origin: http://h\r\ncontent-type: application/json; charset=utf-8\r\n"),
                       box_of("{\"a\":1}")};
    a = host::route_answer(1, full);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 511);
    EXPECT_EQ(a->reason, "token err");
    EXPECT_EQ(a->content_type, "application/json; charset=utf-8");
    // The given content type takes the place of the default, whatever the case of its header name;
    // had the default been added as well there would be three headers.
    EXPECT_EQ(a->headers.size(), 2u);
    EXPECT_EQ(a->body, "{\"a\":1}");
    // The box is freed and its pointer cleared, so the caller is not left with a pointer to freed
    // memory.
    EXPECT_EQ(full.body, nullptr);

    // Declined, bad input or no status: no answer, and the boxes are freed all the same.
    for (std::int8_t rc : {0, -1}) {
        // Fresh boxes in each round, because route_answer frees them even when it gives no answer.
        RouteCatchOut out{200, box_of("OK"), nullptr, box_of("x")};
        EXPECT_FALSE(host::route_answer(rc, out)) << int(rc);
    }
    RouteCatchOut none{0, nullptr, nullptr, box_of("x")};
    // The router accepted the request here, but a status of 0 still counts as no answer.
    EXPECT_FALSE(host::route_answer(1, none));
    EXPECT_EQ(hosttest::live_boxes(), boxes);
}

// Brings the waits of the load check down to a few milliseconds, so the tests see many navigations
// in a short time. The remaining settings keep their defaults.
host::WebTuning fast_tuning() {
    host::WebTuning t;
    t.first_navigation = milliseconds(1);
    t.renavigate_period = milliseconds(4);
    t.check_step = milliseconds(1);
    return t;
}

TEST(WebLoadCheck, RenavigatesUntilLoadedAndSaysWhenItIsLate) {
    host::WebShared s(0, fast_tuning());
    // The loop goes on only while this is set; the second half of the test ends a loop by clearing
    // it.
    s.has_ctrl = true;
    std::vector<std::pair<WPARAM, LPARAM>> posts;
    std::thread t([&] {
        host::vue_loaded_check_loop(s, [&](UINT msg, WPARAM w, LPARAM l) {
            EXPECT_EQ(msg, static_cast<UINT>(WMQENT_WEB_VUE_LOAD_TMOUT));
            posts.emplace_back(w, l);
            // Fourteen posts are the first navigation and 13 re-navigations, so the run passes the
            // point where the late flag turns on. Index 11 still carries 0, while 12 and 13 carry
            // 1.
            if (posts.size() == 14) s.vue_loaded = true;  // the page has loaded
            return true;
        });
    });
    t.join();
    // The callback fills posts on the other thread; reading it without a lock is right only after
    // the join.
    ASSERT_EQ(posts.size(), 14u);
    EXPECT_EQ(posts[0], (std::pair<WPARAM, LPARAM>{0, 0})) << "the first navigation";
    for (std::size_t i = 1; i < posts.size(); ++i) {
        // The twelfth re-navigation and those after it are late.
        EXPECT_EQ(posts[i], (std::pair<WPARAM, LPARAM>{1, i >= 12 ? 1 : 0})) << i;
    }

    // The window's end ends the loop too.
    host::WebShared gone(0, fast_tuning());
    gone.has_ctrl = true;
    std::size_t n = 0;
    std::thread t2([&] {
        host::vue_loaded_check_loop(gone, [&](UINT, WPARAM, LPARAM) {
            // Cleared during the third post, and n stays at 3, so the loop looks at the flag again
            // before it posts once more.
            if (++n == 3) gone.has_ctrl = false;
            return true;
        });
    });
    t2.join();
    EXPECT_EQ(n, 3u);
}

// ---- windows ------------------------------------------------------------

struct RouteCall {
    std::string method, url, body;
};

// Sets up the application, the headless screen and the replaced hooks for one window test. Tests
// act through the helpers main_web, open_dialog, say and fire, which stand for the program, a
// local service, the page's messages and its requests.
class WebWindows : public ::testing::Test {
protected:
    void SetUp() override {
        hl::reset();
        hl::set_web({});
        ASSERT_TRUE(plat::init(nullptr));
        // Frees the boxes of messages whose window goes before it handles them; without the hook
        // those boxes would stay in the count.
        plat::set_drop_hook(host::callbacks::drop_posted);
        app_init(nullptr);
        auto& env = host::web_env();
        env = host::WebWndEnv{};
        env.tuning = fast_tuning();
        // Only the address matters: a non-null pointer means that the environment exists, and a
        // later test returns null for the opposite case.
        env.web_env = [] { return static_cast<void*>(&env_token); };
        env.main_loaded = [this] { ++main_loaded; };
        env.route_catch = [this](void* window, void* request, const char* method, const char* url, RouteCatchOut* out) {
            return route(window, request, method, url, out);
        };
        // Saved because the drop settings are shared by the process and are put back in TearDown.
        drop_tuning = host::drop::tuning();
        host::drop::tuning().reshow_ms = 30;
        host::drop::tuning().poll_ms = 1;
        // Taken after the set-up, so boxes that live as long as the application are not held
        // against the test.
        boxes = hosttest::live_boxes();
    }
    void TearDown() override {
        // Windows go first, while the application and the hooks they may call still exist. Those
        // that a test has already closed are skipped. The box count comes last, once everything
        // that could hold a box has gone.
        for (HWND h : made) {
            if (plat::is_window(h)) plat::destroy_window(h);
        }
        hl::web_settle();
        app_release();
        host::web_env() = host::WebWndEnv{};
        host::drop::tuning() = drop_tuning;
        EXPECT_EQ(hosttest::live_boxes(), boxes) << "every byte box is freed";
    }

    // The router as the windows see it; the default answers 200 with the body echoed.
    virtual std::int8_t route(void*, void* request, const char* method, const char* url, RouteCatchOut* out) {
        RouteCall c{method, url, {}};
        auto* req = static_cast<plat::WebRequest*>(request);
        if (req->open_content() == plat::WebRequest::Content::Stream) {
            std::uint8_t buf[64];
            // Reads pieces of at most 64 bytes until nothing more comes, so the 12000-byte body
            // used below needs at least 188 reads.
            for (long n; (n = req->read_content(buf, sizeof buf)) > 0;) c.body.append(reinterpret_cast<char*>(buf), n);
        }
        calls.push_back(c);
        // Gets the local copy, not the entry in calls: the hook may fire another request, and
        // growing the vector would invalidate a reference into it.
        if (on_route) on_route(c);
        if (c.url.find("/declined") != std::string::npos) return 0;
        out->status = 200;
        out->body = box_of(method + std::string(" ") + c.body);
        return 1;
    }

    // Runs the loop and the web view completions until cond holds (bounded).
    bool until(const std::function<bool()>& cond, milliseconds limit = milliseconds(10000)) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            hl::web_settle();
            if (!hosttest::pump()) return cond();
            hl::web_settle();
            if (cond()) return true;
            std::this_thread::sleep_for(milliseconds(1));
        }
        return cond();
    }

    // Gives null when the handle has no object attached or when its window is not a web window,
    // which the dynamic_cast finds out.
    CQentWebBaseWnd* window_of(HWND h) {
        auto* w = static_cast<cliCore::CWindowWnd*>(plat::get_user_data(h));
        return w != nullptr ? dynamic_cast<CQentWebBaseWnd*>(w) : nullptr;
    }

    HWND main_web() {
        host::open_main_web();
        QentApplication* app = QentApplication::instance();
        // Yields 0 when opening left no main web window; the tests check for that through the
        // handle or its view.
        HWND h = app != nullptr && app->main_web() != nullptr ? app->main_web()->GetHWND() : 0;
        made.push_back(h);
        return h;
    }

    // A dialog opened through the local service of a window.
    HWND open_dialog(HWND from, OpenWndParam p, const std::string& uri) {
        p.uri = reinterpret_cast<const std::uint8_t*>(uri.data());
        p.uri_len = static_cast<std::uint32_t>(uri.size());
        const auto before = plat::headless::calls();
        EXPECT_EQ(window_of(from)->HandleLocalServ(QENT_LSV_OPEN_WND, 0, &p), 0);
        HWND made_now = 0;
        for (const auto& c : plat::headless::calls()) {
            if (c.what == "create" && c.text == host::texts::kDialogTitle) made_now = c.hwnd;
        }
        made.push_back(made_now);
        return made_now;
    }

    // The view is created asynchronously, so pending completions run first. The result can still
    // be null, which is why the tests check it before they use say or fire.
    hl::FakeWebView* view(HWND h) {
        hl::web_settle();
        return hl::web_view(h);
    }

    void say(HWND h, const std::optional<std::string>& text) { view(h)->handlers.message(text); }

    std::shared_ptr<hl::FakeResource> fire(HWND h, const std::string& method, const std::string& path,
                                           std::optional<std::string> body = std::nullopt) {
        // The base address already ends in a slash, so the path loses its own: "/down/task"
        // becomes the base followed by "down/task".
        auto r = std::make_shared<hl::FakeResource>(method, plat::local_ui_base() + path.substr(1));
        r->body = std::move(body);
        view(h)->handlers.request(r);
        return r;
    }

    inline static int env_token = 0;
    std::vector<HWND> made;
    std::vector<RouteCall> calls;
    // Runs inside the router call, so a test can act while a request is still being handled.
    std::function<void(const RouteCall&)> on_route;
    int main_loaded = 0;
    std::size_t boxes = 0;
    host::drop::Tuning drop_tuning;
};

TEST_F(WebWindows, MainWindowNavigatesShowsOnItsFirstNavigationAndClosesTheFrame) {
    ASSERT_TRUE(host::open_main_frame());
    QentApplication* app = QentApplication::instance();
    const HWND frame = app->main_frame()->GetHWND();
    made.push_back(frame);
    const HWND h = main_web();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(plat::get_window_text(h), "Tovaro");
    EXPECT_EQ(plat::get_window_rect(h).width(), 1200);
    EXPECT_FALSE(plat::is_visible(h)) << "hidden until its first navigation";

    hl::FakeWebView* v = view(h);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->bounds, (plat::Rect{1, 1, 1199, 697}));
    EXPECT_FALSE(v->visible) << "the loading picture while the page loads";
    EXPECT_FALSE(v->context_menus);
    EXPECT_EQ(v->devtools, vaskc_app_debug());

    // The navigation is asked for by the load check, so it comes only after the loop has run for a
    // while.
    ASSERT_TRUE(until([&] { return !v->navigations.empty(); }));
    EXPECT_EQ(v->navigations[0], plat::local_ui_base());

    // A failed navigation shows the window all the same, and the frame goes
    // without ending the program.
    v->handlers.navigation_completed(-1);
    ASSERT_TRUE(until([&] { return !plat::is_window(frame); }));
    EXPECT_TRUE(plat::is_visible(h));
    EXPECT_EQ(app->main_frame(), nullptr);

    // Re-navigations to the same address until the page reports loaded.
    ASSERT_TRUE(until([&] { return v->navigations.size() >= 3; }));
    for (const auto& n : v->navigations) EXPECT_EQ(n, plat::local_ui_base());
    say(h, "vue:onload");
    EXPECT_TRUE(v->visible);
    EXPECT_EQ(main_loaded, 1);
    say(h, "vue:onload");
    // The load check can navigate more than once, so the page may well report twice; the hook for
    // the loaded main window still runs a single time.
    EXPECT_EQ(main_loaded, 1) << "a second onload has no effect";
    EXPECT_TRUE(window_of(h)->vue_loaded());
}

TEST_F(WebWindows, PageMessagesThatAreNotCommandsDoNothing) {
    const HWND h = main_web();
    ASSERT_NE(view(h), nullptr);
    // Near misses of real commands: wrong case, a trailing blank, a bare prefix or extra text.
    // Commands therefore have to match exactly.
    for (const char* text : {"wnd:", "wnd:Close", "wnd:close ", "vue:", "vue:onload2", "close", "wnd:resize"}) {
        say(h, std::string(text));
    }
    say(h, std::nullopt);  // not a string
    // Runs one full round of the loop, so anything these texts had posted would be handled before
    // the checks.
    ASSERT_TRUE(until([] { return true; }));
    EXPECT_TRUE(plat::is_window(h));
    EXPECT_FALSE(window_of(h)->vue_loaded());
    EXPECT_EQ(main_loaded, 0);
    EXPECT_TRUE(view(h)->posted.empty());
}

TEST_F(WebWindows, CoreMessagesReachThePageAndTheirBoxesAreFreed) {
    const HWND h = main_web();
    hl::FakeWebView* v = view(h);
    ASSERT_NE(v, nullptr);
    // The first word of this message becomes the envelope's code, here 101. The child message
    // carries no code of its own and always appears as 104 below. A null box becomes null data.
    ASSERT_TRUE(plat::post_message(h, QENT_WM_SEND_WEB2MSG, 101, lp(box_of("{\"len\":3}"))));
    ASSERT_TRUE(plat::post_message(h, QENT_WM_SEND_WEB2MSG, 100, 0));
    ASSERT_TRUE(plat::post_message(h, QENT_WM_CHILD_WEB2MSG, 0, lp(box_of("{\"pick\":[1]}"))));
    ASSERT_TRUE(plat::post_message(h, QENT_WM_CHILD_WEB2MSG, 0, 0));
    ASSERT_TRUE(until([&] { return v->posted.size() == 4; }));
    EXPECT_EQ(v->posted, (std::vector<std::string>{
                             R"({"code":101,"msg":"send web2msg","data":{"len":3}})",
                             R"({"code":100,"msg":"send web2msg","data":null})",
                             R"({"code":104,"msg":"","data":{"pick":[1]}})",
                             R"({"code":104,"msg":"","data":null})",
                         }));
    // Posted to a window that goes before handling it: freed by the drop hook.
    ASSERT_TRUE(plat::post_message(h, QENT_WM_WINDOW_PUT, 0, lp(box_of("xxxxxxxxxxxxxxxx"))));
    // Nothing has run the loop since the post, so the message is still queued when its window
    // goes.
    plat::destroy_window(h);
}

TEST_F(WebWindows, RequestsGoToTheRouterOneAtATime) {
    const HWND h = main_web();
    ASSERT_NE(view(h), nullptr);
    auto get = fire(h, "GET", "/index.html");
    ASSERT_TRUE(get->response);
    EXPECT_EQ(get->response->status, 200);
    EXPECT_EQ(get->response->reason, "Unkown");
    EXPECT_EQ(get->response->content_type, "text/plain; charset=utf-8");
    auto put = fire(h, "PUT", "/down/task", std::string(12000, 'b'));
    ASSERT_TRUE(put->response);
    EXPECT_EQ(put->response->body, "PUT " + std::string(12000, 'b'));
    EXPECT_EQ(calls.back().url, plat::local_ui_base() + "down/task");

    // Declined: finished with an error, never left pending.
    auto no = fire(h, "GET", "/declined");
    EXPECT_FALSE(no->response);
    EXPECT_TRUE(no->failed);

    // A request that comes while a handler runs (its nested loop) waits for it.
    std::vector<std::string> order;
    std::shared_ptr<hl::FakeResource> inner;
    on_route = [&](const RouteCall& c) {
        order.push_back("start " + c.url.substr(c.url.rfind('/')));
        // Only the first call fires the nested request; without this test the second one would
        // fire a third, and so on.
        if (!inner) {
            inner = fire(h, "POST", "/second");
            order.push_back(inner->finished() ? "inner answered inside" : "inner waits");
        }
        order.push_back("end " + c.url.substr(c.url.rfind('/')));
    };
    auto outer = fire(h, "POST", "/first");
    // All five steps are complete when the outer fire returns: the waiting request is served as
    // soon as the first handler has ended, without another turn of the loop in the test.
    EXPECT_EQ(order, (std::vector<std::string>{"start /first", "inner waits", "end /first", "start /second",
                                               "end /second"}));
    EXPECT_TRUE(outer->response);
    EXPECT_TRUE(inner->response);
}

TEST_F(WebWindows, DialogDefaultsModalOwnerAndRelayToTheParent) {
    const HWND h = main_web();
    ASSERT_NE(view(h), nullptr);
    EXPECT_EQ(window_of(h)->HandleLocalServ(QENT_LSV_OPEN_WND, 0, nullptr), -1);
    // An unknown service number is no error and gives 0, unlike the missing parameters above.
    EXPECT_EQ(window_of(h)->HandleLocalServ(99, 0, nullptr), 0);

    const std::string uri = plat::local_ui_base() + "dlg/upgrader?mustup=true";
    // A width and height of 0 ask for the default size, 800 by 600.
    const HWND d = open_dialog(h, OpenWndParam{1, 0, 0, 0, 1, nullptr, 0}, uri);
    ASSERT_NE(d, 0u);
    EXPECT_EQ(plat::get_window_rect(d).width(), 800);
    EXPECT_EQ(plat::get_window_rect(d).height(), 600);
    EXPECT_EQ(plat::get_owner(d), h);
    EXPECT_FALSE(plat::is_enabled(h)) << "a modal dialog disables its owner";
    // nosize: a fixed size that minimise, maximise and restore leave alone.
    auto* dw = window_of(d);
    EXPECT_TRUE(frame::fixed_size(dw->limits()));
    plat::send_message(d, plat::WM_SYSCOMMAND, plat::SC_MAXIMIZE, 0);
    EXPECT_FALSE(plat::is_zoomed(d));

    hl::FakeWebView* dv = view(d);
    ASSERT_NE(dv, nullptr);
    ASSERT_TRUE(until([&] { return !dv->navigations.empty(); }));
    EXPECT_EQ(dv->navigations[0], uri);
    dv->handlers.navigation_completed(0);
    EXPECT_TRUE(plat::is_visible(d));

    // The dialog page's JSON reaches the owner's page; the box is the owner's to free.
    EXPECT_EQ(dw->HandleLocalServ(QENT_LSV_SEND_PARENT, 7, box_of("{\"ok\":true}")), 0);
    EXPECT_EQ(view(h)->posted.back(), R"({"code":104,"msg":"","data":{"ok":true}})");
    // Without an owner: refused, and the caller keeps its box.
    bytebox kept = box_of("{}");
    EXPECT_EQ(window_of(h)->HandleLocalServ(QENT_LSV_SEND_PARENT, 0, kept), -1);
    vaskc_free_bytebox(kept);

    EXPECT_EQ(dw->HandleLocalServ(QENT_LSV_CLOSE_WND, 0, nullptr), 0);
    // The window is not required to be gone when the service returns, so the test runs the loop
    // until it is.
    ASSERT_TRUE(until([&] { return !plat::is_window(d); }));
    EXPECT_TRUE(plat::is_enabled(h)) << "closing the dialog enables its owner again";
    EXPECT_TRUE(plat::is_window(h));

    // A resizable child of the requested size: that size is also its minimum.
    const HWND c = open_dialog(h, OpenWndParam{0, 1, 500, 400, 0, nullptr, 0}, uri);
    EXPECT_EQ(plat::get_window_rect(c).width(), 500);
    EXPECT_EQ(plat::get_owner(c), h);
    EXPECT_TRUE(plat::is_enabled(h));
    EXPECT_EQ(window_of(c)->limits().minWidth, 500);
    EXPECT_FALSE(frame::fixed_size(window_of(c)->limits()));
}

TEST_F(WebWindows, WindowCommandsOfThePage) {
    const HWND h = main_web();
    hl::FakeWebView* v = view(h);
    ASSERT_NE(v, nullptr);
    // Makes the web view visible first; otherwise hiding it for the drop picture could not be
    // observed.
    say(h, "vue:onload");
    say(h, "wnd:max");
    EXPECT_TRUE(plat::is_zoomed(h));
    say(h, "wnd:restore");
    EXPECT_FALSE(plat::is_zoomed(h));
    // Both envelopes have code 1, and the message gives the new state: "2" after maximising, "1"
    // after restoring.
    EXPECT_EQ(v->posted, (std::vector<std::string>{R"({"code":1,"msg":"2","data":null})",
                                                   R"({"code":1,"msg":"1","data":null})"}));

    // Drop-over: the drop picture, then the web view again after its period.
    say(h, "wnd:dropover");
    EXPECT_FALSE(v->visible);
    EXPECT_EQ(window_of(h)->GetWeb2Visble(), 0);
    // The fixture sets the period to 30 ms, and the view returns only while the loop runs.
    ASSERT_TRUE(until([&] { return v->visible; }));
    // A mouse movement brings it back at once.
    say(h, "wnd:dropover");
    plat::send_message(h, plat::WM_MOUSEMOVE, 0, 0);
    // The test has not run the loop since the command, so the mouse movement and not the period
    // brought the view back.
    EXPECT_TRUE(v->visible);

    say(h, "wnd:drag");
    bool dragged = false;
    for (const auto& c : hl::calls(h)) dragged |= c.what == "movedrag";
    EXPECT_TRUE(dragged);

    // The core's resize record: the new size, fixed when asked; the box is freed.
    WindowPutParam rec{900, 640, 1};
    ASSERT_TRUE(plat::post_message(h, QENT_WM_WINDOW_PUT, 0, lp(vaskc_make_byteboxs(reinterpret_cast<std::uint8_t*>(&rec),
                                                                                    sizeof rec))));
    ASSERT_TRUE(until([&] { return plat::get_window_rect(h).width() == 900; }));
    EXPECT_EQ(plat::get_window_rect(h).height(), 640);
    // The view follows the new size with the usual inset: 900 - 1 = 899 and 640 - 3 = 637.
    EXPECT_EQ(v->bounds, (plat::Rect{1, 1, 899, 637}));
    EXPECT_TRUE(frame::fixed_size(window_of(h)->limits()));

    v->handlers.navigation_completed(0);
    plat::post_message(h, QENT_WM_WEB2_RELOAD, 0, 0);
    ASSERT_TRUE(until([&] { return v->reloads == 1; }));

    // The page's "close" ends the main window, and with it the loop.
    say(h, "wnd:close");
    // Closing the main window ends the loop, so until may leave through its WM_QUIT path, where
    // the condition is tested once more.
    EXPECT_TRUE(until([&] { return !plat::is_window(h); }));
}

TEST_F(WebWindows, DropsAndPicksReachThePageInOrder) {
    vask::testsupport::TempDir dir;
    const auto a = dir.path() / "a.txt";
    const auto b = dir.path() / "b b.bin";
    std::ofstream(a) << "12345";
    std::ofstream(b) << "x";
    const HWND h = main_web();
    hl::FakeWebView* v = view(h);
    ASSERT_NE(v, nullptr);
    // Hides the web view beforehand, so the check after the drop shows that the drop itself
    // brought it back.
    say(h, "wnd:dropover");
    ASSERT_TRUE(hl::drop_files(h, {b.string(), a.string(), dir.path().string()})) << "the main window takes drops";
    EXPECT_TRUE(v->visible) << "a drop brings the web view back";
    ASSERT_EQ(v->posted.size(), 3u);
    std::vector<std::string> paths;
    for (const auto& m : v->posted) {
        auto j = nlohmann::json::parse(m);
        EXPECT_EQ(j["code"], 102);
        paths.push_back(j["data"]["path"]);
    }
    // b is dropped before a, so sorted paths would fail here. It also makes posted[1] the message
    // for a.txt, whose five characters give the size 5.
    EXPECT_EQ(paths, (std::vector<std::string>{b.string(), a.string(), dir.path().string()}));
    EXPECT_EQ(nlohmann::json::parse(v->posted[1])["data"]["size"], 5);

    v->posted.clear();
    say(h, "wnd:selectfolder");
    ASSERT_TRUE(hl::answer_pick(h, {dir.path().string()}));
    ASSERT_EQ(v->posted.size(), 1u);
    // The code inside data tells the kind of entry, 2 for a folder; the envelope around it has a
    // code of its own.
    EXPECT_EQ(nlohmann::json::parse(v->posted[0])["data"]["code"], 2);
}

TEST_F(WebWindows, CoreThreadsReachTheWindowOnTheUiThread) {
    const HWND h = main_web();
    ASSERT_NE(view(h), nullptr);
    // A local service sent from a core thread: run by the window on the UI
    // thread, its result read by the sender afterwards.
    LocalServCall call{QENT_LSV_SEND_PARENT, 0, nullptr, -123};
    std::optional<LRESULT> sent;
    std::thread core([&] { sent = plat::send_message(h, QENT_WM_CALL_LOCALSERV, 0, lp(reinterpret_cast<bytebox>(&call))); });
    // The loop has to run before the join, because the sender waits until the UI thread has
    // handled its message.
    ASSERT_TRUE(until([&] { return call.result != -123; }));
    core.join();
    EXPECT_TRUE(sent.has_value());
    EXPECT_EQ(call.result, -1) << "the main window has no owner to relay to";

    // Bring to front: restored, shown, raised above the others and back.
    plat::send_message(h, plat::WM_SYSCOMMAND, plat::SC_MINIMIZE, 0);
    std::thread front([&] { plat::send_message(h, QENT_WM_SHOW_FRONT, 0, 0); });
    ASSERT_TRUE(until([&] { return plat::is_visible(h) && !plat::is_iconic(h); }));
    front.join();
    std::vector<std::string> seen;
    for (const auto& c : hl::calls(h)) {
        if (c.what == "topmost" || c.what == "notopmost" || c.what == "raise") seen.push_back(c.what);
    }
    // Becoming topmost for a moment lifts the window above the others, and giving it up at once
    // keeps it from staying there.
    EXPECT_EQ(seen, (std::vector<std::string>{"topmost", "notopmost", "raise"}));
}

TEST_F(WebWindows, WithoutAnEnvironmentOrAViewTheWindowCloses) {
    host::web_env().web_env = [] { return static_cast<void*>(nullptr); };
    const HWND h = main_web();
    // A missing environment is noticed while the window is being opened, so the handle is already
    // dead without the loop having run.
    EXPECT_FALSE(plat::is_window(h));
    auto boxes_seen = hl::message_boxes();
    ASSERT_FALSE(boxes_seen.empty());
    EXPECT_EQ(boxes_seen.back(), (std::pair<std::string, std::string>{"can't get webview env", "webview2 error"}));

    plat::init(nullptr);
    host::web_env().web_env = [] { return static_cast<void*>(&env_token); };
    // Here the environment exists but creating the view fails. That result arrives as a
    // completion, so the window is still alive right after opening and closes only once the
    // completion has run.
    hl::set_web({.view_result = -1});
    const HWND h2 = main_web();
    ASSERT_TRUE(plat::is_window(h2));
    hl::web_settle();
    // The result is not used, because the next line checks the window itself; the shorter limit
    // only bounds the wait.
    until([&] { return !plat::is_window(h2); }, milliseconds(2000));
    EXPECT_FALSE(plat::is_window(h2));
    EXPECT_EQ(hl::message_boxes().back(), (std::pair<std::string, std::string>{"create env failed", "webview2 env"}));
}

}  // namespace
