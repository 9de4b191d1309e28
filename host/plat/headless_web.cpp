// The headless backend's web views: records of what the windows asked of
// them, and the page's side played by the tests.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "host/plat/headless.hpp"
#include "host/plat/native.hpp"

namespace host::plat {

namespace {

// Nothing here is locked, so views, completions and the test's calls must share one thread.
struct WebState {
    headless::WebScreen screen;
    std::deque<std::function<void()>> pending;
    // Points into the HView objects without owning them; a view removes its own entry when it
    // dies.
    std::map<HWND, headless::FakeWebView*> views;
    // Only its address matters: it is the non-null environment handle given to completions.
    int env_token = 0;
};

WebState& ws() {
    static WebState s;
    return s;
}

class HView final : public WebView {
public:
    HView(HWND hwnd, WebViewHandlers h) {
        f_.hwnd = hwnd;
        f_.handlers = std::move(h);
        // A second view of the same window takes over the entry.
        ws().views[hwnd] = &f_;
    }
    ~HView() override {
        auto& v = ws().views;
        // The pointer is compared because a replaced view may die after its successor was
        // registered, and must not remove the successor's entry.
        if (auto it = v.find(f_.hwnd); it != v.end() && it->second == &f_) v.erase(it);
    }
    void set_bounds(const Rect& r) override { f_.bounds = r; }
    void set_visible(bool visible) override { f_.visible = visible; }
    bool navigate(const std::string& http_url) override {
        // Recorded before the check, so refused addresses show up in the log too.
        f_.navigations.push_back(http_url);
        return to_view_url(http_url).has_value();
    }
    void reload() override { ++f_.reloads; }
    bool post_json(const std::string& json) override {
        f_.posted.push_back(json);
        return true;
    }
    void set_devtools(bool enabled) override { f_.devtools = enabled; }
    void set_context_menus(bool enabled) override { f_.context_menus = enabled; }

private:
    headless::FakeWebView f_;
};

}  // namespace

namespace headless {

WebResource::Content FakeResource::open_content() {
    if (content_fails) return Content::Failed;
    return body ? Content::Stream : Content::None;
}

long FakeResource::read_content(std::uint8_t* dst, std::size_t cap) {
    if (!body) return 0;
    // Hands out the body piece by piece: five bytes read with a cap of 2 give 2, 2, 1 and then 0.
    // The body must not shrink during reading, as the subtraction is unsigned.
    const std::size_t n = std::min(cap, body->size() - read_);
    std::memcpy(dst, body->data() + read_, n);
    read_ += n;
    return static_cast<long>(n);
}

void FakeResource::respond(const WebResponse& r) {
    // The first outcome stands; a later response or failure is ignored.
    if (!finished()) response = r;
}

void FakeResource::fail(std::string_view why) {
    if (!finished()) failed = std::string(why);
}

void set_web(const WebScreen& w) {
    ws().screen = w;
    // Completions not yet run are discarded, while existing views stay.
    ws().pending.clear();
}

void web_settle() {
    while (!ws().pending.empty()) {
        // Moved out and popped before it runs, because a completion may queue more work, such as a
        // view started once its environment is ready. The loop runs that too.
        auto f = std::move(ws().pending.front());
        ws().pending.pop_front();
        f();
    }
}

FakeWebView* web_view(HWND hwnd) {
    auto it = ws().views.find(hwnd);
    return it == ws().views.end() ? nullptr : it->second;
}

std::size_t web_view_count() { return ws().views.size(); }

}  // namespace headless

int web_engine_version(std::string& out) {
    if (!ws().screen.engine) return -1;
    out = "headless";
    return 0;
}

int create_web_env(const std::string&, WebEnvDone done) {
    if (!ws().screen.engine) return -1;
    ws().pending.push_back([done = std::move(done)] {
        // A negative result comes with a null environment.
        if (done) done(ws().screen.env_result, ws().screen.env_result < 0 ? nullptr : &ws().env_token);
    });
    // Zero means only that the work was started; the outcome comes with the completion.
    return 0;
}

int create_web_view(void* env, HWND hwnd, WebViewHandlers handlers, WebViewDone done) {
    if (env == nullptr || detail::native_of(hwnd) == nullptr) return -1;
    // Mutable, so that the handlers can be moved on into the view.
    ws().pending.push_back([hwnd, handlers = std::move(handlers), done = std::move(done)]() mutable {
        const int rc = ws().screen.view_result;
        // The window may have gone since the request. A negative view_result is passed on as it
        // is; a lost window alone gives -1.
        if (rc < 0 || detail::native_of(hwnd) == nullptr) {
            if (done) done(rc < 0 ? rc : -1, nullptr);
            return;
        }
        // Ownership goes to the completion. Without one, no view is made.
        if (done) done(0, std::make_unique<HView>(hwnd, std::move(handlers)));
    });
    return 0;
}

}  // namespace host::plat
