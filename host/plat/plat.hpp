// The host's window layer in the shape of the Windows calls its windows are
// written against: window ids in place of HWND, 64-bit WPARAM/LPARAM, a
// thread's message queue with post, send and timers, and the few screen,
// message-box and clipboard services the host needs. The backend (GTK or
// headless) is chosen at link time; nothing above this header sees it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host::plat {

using HWND = std::uint64_t;  // 0: no window; ids are never reused
using UINT = std::uint32_t;
using WPARAM = std::uint64_t;
using LPARAM = std::int64_t;
using LRESULT = std::int64_t;

// The Windows-shaped value types, for code that names them unqualified.
namespace wintypes {
using plat::HWND;
using plat::LPARAM;
using plat::LRESULT;
using plat::UINT;
using plat::WPARAM;
}  // namespace wintypes

struct Point {
    long x = 0;
    long y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    long left = 0;
    long top = 0;
    long right = 0;
    long bottom = 0;
    long width() const { return right - left; }
    long height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

// ---- message numbers, styles and codes (the Windows values) ----

inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_SHOWWINDOW = 0x0018;
inline constexpr UINT WM_GETMINMAXINFO = 0x0024;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_NCCALCSIZE = 0x0083;
inline constexpr UINT WM_NCHITTEST = 0x0084;
inline constexpr UINT WM_NCPAINT = 0x0085;
inline constexpr UINT WM_NCACTIVATE = 0x0086;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_DROPFILES = 0x0233;
inline constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
inline constexpr UINT WM_NCLBUTTONUP = 0x00A2;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr UINT WS_POPUP = 0x80000000u;
inline constexpr UINT WS_CHILD = 0x40000000u;
inline constexpr UINT WS_VISIBLE = 0x10000000u;
inline constexpr UINT WS_BORDER = 0x00800000u;
inline constexpr UINT WS_MINIMIZEBOX = 0x00020000u;
inline constexpr UINT WS_MAXIMIZEBOX = 0x00010000u;
inline constexpr UINT WS_EX_APPWINDOW = 0x00040000u;
inline constexpr UINT WS_SYSMENU = 0x00080000u;
inline constexpr UINT WS_POPUPWINDOW = WS_POPUP | WS_BORDER | WS_SYSMENU;

inline constexpr UINT WS_EX_ACCEPTFILES = 0x00000010;

inline constexpr UINT CS_VREDRAW = 0x0001;
inline constexpr UINT CS_HREDRAW = 0x0002;
inline constexpr UINT CS_DBLCLKS = 0x0008;
inline constexpr UINT CS_DROPSHADOW = 0x00020000;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_MAXIMIZE = 3;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_RESTORE = 9;

inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr WPARAM SIZE_MINIMIZED = 1;
inline constexpr WPARAM SIZE_MAXIMIZED = 2;

inline constexpr WPARAM SC_MINIMIZE = 0xF020;
inline constexpr WPARAM SC_MAXIMIZE = 0xF030;
inline constexpr WPARAM SC_CLOSE = 0xF060;
inline constexpr WPARAM SC_RESTORE = 0xF120;

inline constexpr LRESULT HTCLIENT = 1;
inline constexpr LRESULT HTCAPTION = 2;
inline constexpr LRESULT HTLEFT = 10;
inline constexpr LRESULT HTRIGHT = 11;
inline constexpr LRESULT HTTOP = 12;
inline constexpr LRESULT HTTOPLEFT = 13;
inline constexpr LRESULT HTTOPRIGHT = 14;
inline constexpr LRESULT HTBOTTOM = 15;
inline constexpr LRESULT HTBOTTOMLEFT = 16;
inline constexpr LRESULT HTBOTTOMRIGHT = 17;

inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_FRAMECHANGED = 0x0020;

inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;
inline constexpr int SM_CYCAPTION = 4;
inline constexpr int SM_CYDLGFRAME = 8;
inline constexpr int SM_CYMENU = 15;
inline constexpr int SM_CYFULLSCREEN = 17;

inline constexpr UINT MB_OK = 0;
inline constexpr int IDOK = 1;

// lParam of WM_NCCREATE and WM_CREATE.
struct CreateStruct {
    void* create_params = nullptr;
    HWND parent = 0;
    Rect rect;
    UINT style = 0;
    UINT ex_style = 0;
    std::string title;
    std::string class_name;
};

// lParam of WM_GETMINMAXINFO.
struct MinMaxInfo {
    Point max_size;
    Point max_position;
    Point min_track;
    Point max_track;
};

using WndProc = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct WndClass {
    UINT style = 0;
    WndProc proc = nullptr;
    std::string name;
};

enum class RegResult { Registered, Exists, Failed };

struct Msg {
    HWND hwnd = 0;
    UINT message = 0;
    WPARAM wparam = 0;
    LPARAM lparam = 0;
};

// ---- start-up (the UI thread is the thread that calls init) ----

// Opens the display. false with a reason when there is none.
bool init(std::string* err);
bool is_ui_thread() noexcept;

// ---- classes and windows (UI thread) ----

RegResult register_class(const WndClass& cls);
UINT get_class_style(HWND hwnd);
void set_class_style(HWND hwnd, UINT style);

// Sends WM_GETMINMAXINFO, WM_NCCREATE, WM_NCCALCSIZE and WM_CREATE. 0 when
// the class is unknown or WM_NCCREATE / WM_CREATE refuses.
HWND create_window(UINT ex_style, std::string_view class_name, std::string_view title, UINT style, int x, int y,
                   int width, int height, HWND parent, void* param);
// Sends WM_DESTROY and WM_NCDESTROY; posted messages still queued for the
// window go to the drop hook.
bool destroy_window(HWND hwnd);
bool is_window(HWND hwnd) noexcept;  // any thread
LRESULT def_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

void set_user_data(HWND hwnd, void* data);
void* get_user_data(HWND hwnd);

bool show_window(HWND hwnd, int cmd);
bool is_visible(HWND hwnd);
bool is_zoomed(HWND hwnd);
bool is_iconic(HWND hwnd);
Rect get_window_rect(HWND hwnd);  // screen coordinates
Rect get_client_rect(HWND hwnd);  // origin 0,0
Point screen_to_client(HWND hwnd, Point p);
bool set_window_pos(HWND hwnd, int x, int y, int cx, int cy, UINT flags);
// Asks the window for its limits again (WM_GETMINMAXINFO), hands them to the
// screen and brings the window's size inside them.
bool update_limits(HWND hwnd);
HWND get_owner(HWND hwnd);
bool set_window_text(HWND hwnd, std::string_view text);
std::string get_window_text(HWND hwnd);
bool invalidate(HWND hwnd, bool erase);
bool set_icon(HWND hwnd, int resource_id);
bool set_foreground(HWND hwnd);
// Disabled windows take no input (a modal dialog's owner).
bool enable_window(HWND hwnd, bool enable);
bool is_enabled(HWND hwnd);
// Keeps the window above the others (HWND_TOPMOST) or not.
bool set_topmost(HWND hwnd, bool topmost);
// Lets the screen move the window with the pointer, from the pointer's
// current place (WM_NCLBUTTONDOWN with HTCAPTION).
bool begin_move_drag(HWND hwnd);

// Work area of the monitor nearest to the window.
Rect monitor_work_area(HWND hwnd);
int get_system_metrics(int index);

// ---- messages ----

// Any thread. false when the window is gone or its loop has ended; the
// message was then not taken.
bool post_message(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Any thread: on the UI thread the procedure runs at once, otherwise the
// caller waits until the UI thread has handled it. nullopt when the window
// is gone before that (the message was then not taken).
std::optional<LRESULT> send_message(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
void post_quit_message(int code);
// 0 at WM_QUIT (msg.wparam holds the code), 1 otherwise.
int get_message(Msg& msg);
LRESULT dispatch_message(const Msg& msg);
// Periodic WM_TIMER to the window (wparam = id). 0 on failure.
std::uint64_t set_timer(HWND hwnd, std::uint64_t id, UINT ms);
bool kill_timer(HWND hwnd, std::uint64_t id);

// Sees every posted message that is dropped undelivered (its window was
// destroyed, or the loop ended with it queued), once; set before windows exist.
using DropHook = void (*)(const Msg& msg);
void set_drop_hook(DropHook hook);
// Ends the thread's queue: later posts fail, waiting senders are released,
// queued messages are dropped. Called after the loop has ended.
void shutdown();

// ---- services (UI thread) ----

// Without a display the text goes to standard error.
int message_box(HWND owner, std::string_view text, std::string_view caption, UINT type);
// The clipboard's text; nullopt when it holds none.
std::optional<std::string> clipboard_text();

// ---- painting: only inside WM_PAINT ----

void paint_fill(HWND hwnd, Rect r, std::uint32_t rgb);
// Draws an encoded picture (JPEG, PNG) scaled into r; false when it cannot be decoded.
bool paint_image(HWND hwnd, Rect r, const std::uint8_t* data, std::size_t len);

// ---- dropped files ----

// wParam of WM_DROPFILES: the dropped files, valid while the message is
// handled (the backend delivers it synchronously on the UI thread).
using HDROP = WPARAM;
// Windows created with WS_EX_ACCEPTFILES take file drops from the start.
bool drag_accept_files(HWND hwnd, bool accept);
unsigned drag_query_count(HDROP drop);
// The i-th local path (any length); false past the end.
bool drag_query_file(HDROP drop, unsigned i, std::string& out);
void drag_finish(HDROP drop);

// What a backend hands to WM_DROPFILES (its address is the HDROP).
struct DropList {
    std::vector<std::string> paths;
};

// ---- pickers ----

struct PickRequest {
    bool folder = false;   // one folder; else files
    bool multiple = false;
    std::string title;
    std::string filter_name;     // empty: no filter
    std::string filter_pattern;
};
// The chosen local paths in the picker's order; empty when cancelled.
using PickDone = std::function<void(std::vector<std::string> paths)>;
// Opens a file or folder picker over the window (modal to it) and returns at
// once: no nested loop runs. done runs later on the UI thread, never when the
// window has gone first. false when no picker could be opened.
bool pick_paths(HWND owner, const PickRequest& req, PickDone done);

// ---- the web view's resource request ----

// One request of a page as the web view hands it to the host; its address
// is the request pointer that travels through the core.
class WebRequest {
public:
    virtual ~WebRequest() = default;
    // false when the header collection cannot be had.
    virtual bool headers(std::vector<std::pair<std::string, std::string>>& out) = 0;
    enum class Content { None, Stream, Failed };
    // Opens the body: None for a request without one.
    virtual Content open_content() = 0;
    // Bytes read into dst (0 at the end), -1 on a failed read.
    virtual long read_content(std::uint8_t* dst, std::size_t cap) = 0;
};

// ---- web views (UI thread) ----

// The page's address space: the local UI lives under http://HOST/ for the
// core, and under the web scheme (scheme://HOST/) for the web engine.
std::string local_ui_base();  // "http://HOST/"
// http://HOST/... -> scheme://HOST/...; nullopt for any other address.
std::optional<std::string> to_view_url(std::string_view http_url);
// scheme://HOST... -> http://HOST...; nullopt for any other address. Also
// maps an Origin value ("scheme://HOST").
std::optional<std::string> to_core_url(std::string_view view_url);

// The answer to one request of a page. content_type is always sent.
struct WebResponse {
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content_type;
    std::string body;
};

// One request of a page with its address as the core sees it
// (http://HOST/...). It is finished exactly once: by respond, by fail, or
// with an error when it is dropped unanswered.
class WebResource : public WebRequest {
public:
    virtual const std::string& method() const = 0;
    virtual const std::string& url() const = 0;
    virtual void respond(const WebResponse& r) = 0;
    virtual void fail(std::string_view why) = 0;
};

// What a web view reports to its window (UI thread).
struct WebViewHandlers {
    std::function<void(std::shared_ptr<WebResource>)> request;
    // A message the page posted; nullopt when it was not a string.
    std::function<void(const std::optional<std::string>&)> message;
    std::function<void()> content_loading;
    // web_error 0: the navigation succeeded.
    std::function<void(int web_error)> navigation_completed;
    // The page asked for a new window; none was opened.
    std::function<void()> new_window;
    // The page tried to leave the local UI; it stayed.
    std::function<void(const std::string& url)> navigation_refused;
};

class WebView {
public:
    virtual ~WebView() = default;
    // In client coordinates of its window.
    virtual void set_bounds(const Rect& r) = 0;
    virtual void set_visible(bool visible) = 0;
    // An address on the local UI base; false (nothing loads) for any other.
    virtual bool navigate(const std::string& http_url) = 0;
    virtual void reload() = 0;
    // Hands the page one JSON text; the page's listeners get it parsed.
    virtual bool post_json(const std::string& json) = 0;
    virtual void set_devtools(bool enabled) = 0;
    virtual void set_context_menus(bool enabled) = 0;
};

// Starts making the environment the web views share, with its data under
// data_folder; done runs later on the UI thread (result negative: failed).
// Negative at once when there is no web engine.
using WebEnvDone = std::function<void(int result, void* env)>;
// The web engine's version text; negative when there is no engine.
int web_engine_version(std::string& out);
int create_web_env(const std::string& data_folder, WebEnvDone done);
// Starts making a web view in the window; done runs later on the UI thread,
// also when the window is gone by then. Negative at once when it cannot start.
using WebViewDone = std::function<void(int result, std::unique_ptr<WebView> view)>;
int create_web_view(void* env, HWND hwnd, WebViewHandlers handlers, WebViewDone done);

}  // namespace host::plat
