// The headless backend of the window layer: a fake screen, a fake clipboard
// and a record of what the windows asked the screen to do. Deterministic,
// needs no display; for the tests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/plat/plat.hpp"

namespace host::plat::headless {

struct Screen {
    bool display = true;                     // false: init fails as without a display
    Rect work_area{0, 0, 1920, 1040};
    int cy_fullscreen = 1017;
    int cy_caption = 23;
    int cy_dlgframe = 3;
    int cy_menu = 20;
    int cx_icon = 32;
    int cy_icon = 32;
};

// One native call of a window: "create", "show:<cmd>", "move", "title",
// "icon:<id>", "raise", "invalidate", "limits", "destroy", "fill", "image",
// "accept:<0|1>", "pick:folder", "pick:files".
struct Call {
    HWND hwnd = 0;
    std::string what;
    Rect rect;
    std::string text;
};

// Clears the record, the message boxes and the clipboard; sets the screen.
void reset(const Screen& screen = {});
std::vector<Call> calls();
std::vector<Call> calls(HWND hwnd);
std::vector<std::pair<std::string, std::string>> message_boxes();  // text, caption
// nullopt: the clipboard holds no text (nothing, or only a picture).
void set_clipboard(std::optional<std::string> text);
// Runs one paint of the window (WM_PAINT), as an exposure would.
void expose(HWND hwnd);

// Files dropped on the window: WM_DROPFILES when it takes drops; false when not.
bool drop_files(HWND hwnd, std::vector<std::string> paths);
// The pointer moves over the window (WM_MOUSEMOVE, client coordinates).
void mouse_move(HWND hwnd, Point p);

// The pickers that are open, oldest first.
struct Pick {
    HWND owner = 0;
    PickRequest req;
};
std::vector<Pick> picks();
// The user ends the oldest open picker of the window (empty: cancel); false
// when it has none. Runs its completion on the calling (UI) thread.
bool answer_pick(HWND owner, std::vector<std::string> paths);

// ---- web views ----

// What a test sees of a web view, and how it plays the page.
struct FakeWebView {
    HWND hwnd = 0;
    WebViewHandlers handlers;
    std::vector<std::string> navigations;  // addresses given to navigate, local or not
    std::vector<std::string> posted;       // JSON texts handed to the page
    Rect bounds;
    bool visible = true;
    bool devtools = false;
    bool context_menus = true;
    int reloads = 0;
};

// A request a test hands to a view's window.
class FakeResource : public WebResource {
public:
    FakeResource(std::string method, std::string url) : method_(std::move(method)), url_(std::move(url)) {}
    std::vector<std::pair<std::string, std::string>> head;
    std::optional<std::string> body;  // nullopt: no body
    bool content_fails = false;
    // Outcome: a response, or the failure text.
    std::optional<WebResponse> response;
    std::optional<std::string> failed;
    bool finished() const { return response.has_value() || failed.has_value(); }

    const std::string& method() const override { return method_; }
    const std::string& url() const override { return url_; }
    bool headers(std::vector<std::pair<std::string, std::string>>& out) override {
        out = head;
        return true;
    }
    Content open_content() override;
    long read_content(std::uint8_t* dst, std::size_t cap) override;
    void respond(const WebResponse& r) override;
    void fail(std::string_view why) override;

private:
    std::string method_;
    std::string url_;
    std::size_t read_ = 0;
};

struct WebScreen {
    bool engine = true;      // false: create_web_env fails at once
    int env_result = 0;      // the environment's completion result
    int view_result = 0;     // the views' completion result
};
void set_web(const WebScreen& w);
// Runs the completions of environments and views started so far.
void web_settle();
// The live web view of a window; nullptr when it has none.
FakeWebView* web_view(HWND hwnd);
// The web views made so far that are still alive.
std::size_t web_view_count();

}  // namespace host::plat::headless
