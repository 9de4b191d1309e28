/*
 * Hosts the web view in native windows: a shared base, the main window and dialogs. OnInit asks
 * for a view, Web2InvokeCtrl receives it and starts a helper thread, and that thread posts
 * messages that make the UI thread navigate until the page reports that it has loaded. Page
 * requests go through a queue to the router, page messages become window commands, and core
 * messages arrive in HandleMessage. Callbacks hold a window id and look the object up again,
 * because windows delete themselves. WebShared is the state common to window and helper thread.
 */
#include "host/webwnd.hpp"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <deque>
#include <thread>
#include <utility>

#include "host/app.hpp"
#include "host/log.hpp"
#include "host/mainframe.hpp"
#include "host/pickers.hpp"
#include "host/utils.hpp"

namespace plat = host::plat;
using namespace plat::wintypes;

namespace host {

// One instance for the whole process. Its route_catch, web_env and main_loaded hooks replace the
// core or application call when set; an empty hook falls back to it.
WebWndEnv& web_env() {
    static WebWndEnv env;
    return env;
}

namespace {

void* default_web_env() {
    QentApplication* app = QentApplication::instance();
    return app != nullptr ? app->get_web_global_env() : nullptr;
}

// Copies the bytes and leaves the box with the caller, who still has to free it. A null or
// unreadable box gives an empty string.
std::string box_text(bytebox box) {
    VaskBytes v{};
    if (box == nullptr || vaskc_get_bytebox(box, &v) != VASKC_OK || v.ptr == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(v.ptr), v.len);
}

void free_box(bytebox box) {
    if (box != nullptr) vaskc_free_bytebox(box);
}

bytebox box_of(LPARAM lparam) { return reinterpret_cast<bytebox>(static_cast<std::uintptr_t>(lparam)); }

void sleep_for(std::chrono::milliseconds d) { vaskc_thread_sleep_ms(static_cast<std::uint64_t>(d.count())); }

// Starts a helper thread of the window with a share of its state.
void start_helper(const std::shared_ptr<WebShared>& s, void (*loop)(WebShared&, const PostFn&)) {
    // The shared pointer keeps the state alive for as long as the thread runs, even after the
    // window has dropped its own share.
    struct Arg {
        std::shared_ptr<WebShared> s;
        void (*loop)(WebShared&, const PostFn&);
    };
    vaskc_thread_start(
        [](void* p) {
            // The thread takes ownership of the heap argument, so it is freed when the loop
            // returns.
            std::unique_ptr<Arg> a(static_cast<Arg*>(p));
            const plat::HWND hwnd = a->s->hwnd;
            a->loop(*a->s, [hwnd](UINT msg, WPARAM wp, LPARAM lp) { return plat::post_message(hwnd, msg, wp, lp); });
        },
        new Arg{s, loop});
}

}  // namespace

// Leaves a strip of the window uncovered by the view: one pixel at the left, top and right, three
// at the bottom. A client area of 800 by 600 gives a view from (1, 1) to (799, 597).
plat::Rect web_bounds(const plat::Rect& c) { return {c.left + 1, c.top + 1, c.right - 1, c.bottom - 3}; }

// Turns the router's output into a response and takes over its three boxes. They are copied and
// freed before the result is judged, so a declined request releases them as well. No value means
// that the caller has to fail the request.
std::optional<plat::WebResponse> route_answer(std::int8_t rc, RouteCatchOut& out) {
    const std::string reason = box_text(out.reason);
    const std::string headers = box_text(out.headers);
    std::string body = box_text(out.body);
    // Noted before the boxes are freed and nulled: a missing reason or header block gets a
    // default, while one that is present but empty is kept as it is.
    const bool had_reason = out.reason != nullptr;
    const bool had_headers = out.headers != nullptr;
    for (bytebox* b : {&out.reason, &out.headers, &out.body}) {
        free_box(*b);
        *b = nullptr;
    }
    if (rc < 1 || out.status < 1) return std::nullopt;
    plat::WebResponse r;
    r.status = out.status;
    r.reason = had_reason ? reason : texts::kUnknownReason;
    const std::string block = had_headers ? headers : std::string(texts::kDefaultHeaders) + "\r\n";
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t end = block.find("\r\n", pos);
        if (end == std::string::npos) end = block.size();
        const std::string line = block.substr(pos, end - pos);
        // Steps over the CRLF. After a last line without one, pos lies past the end and the loop
        // stops.
        pos = end + 2;
        const std::size_t colon = line.find(':');
        // A line without a colon or without a name is dropped. "X-A: 1" has its colon at 3 and
        // gives the name "X-A" and, less one leading blank, the value "1".
        if (colon == std::string::npos || colon == 0) continue;
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.erase(0, 1);
        std::string name = line.substr(0, colon);
        if (strcasecmp(name.c_str(), "Content-Type") == 0) r.content_type = value;
        r.headers.emplace_back(std::move(name), std::move(value));
    }
    // Fills only the content_type field; no header is added to the list for it.
    if (r.content_type.empty()) r.content_type = texts::kDefaultContentType;
    r.body = std::move(body);
    return r;
}

// Wraps data for the page. A length below 1 means text up to its NUL, and missing or empty data is
// sent as the four characters null, so the envelope still has a value in that place.
std::optional<std::string> web_envelope(int code, const char* data, int len, const char* msg) {
    if (data != nullptr && len < 1) len = static_cast<int>(std::strlen(data));
    if (data == nullptr || len < 1) {
        data = "null";
        len = 4;
    }
    const char* m = msg != nullptr ? msg : "";
    // The first snprintf only measures. The buffer gets one more character for the NUL, which the
    // resize below drops again.
    const int n = std::snprintf(nullptr, 0, texts::kEnvelopeFmt, code, m, len, data);
    if (n < 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), texts::kEnvelopeFmt, code, m, len, data);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Runs on the helper thread and touches no window directly: it only posts. The first message, with
// wparam 0, starts the first navigation; later ones, with wparam 1, ask for another try until the
// page has loaded or the view is gone.
void vue_loaded_check_loop(WebShared& s, const PostFn& post) {
    sleep_for(s.tuning.first_navigation);
    post(WMQENT_WEB_VUE_LOAD_TMOUT, 0, 0);
    s.vueTimer.reset();
    int n = 0;
    while (s.has_ctrl.load() && !s.vue_loaded.load()) {
        if (s.vueTimer.tick()) {
            // The late flag compares the tries already posted: with late_after at 3, the first
            // four carry 0 and the fifth is the first to carry 1.
            post(WMQENT_WEB_VUE_LOAD_TMOUT, 1, n > s.tuning.late_after ? 1 : 0);
            ++n;
        }
        sleep_for(s.tuning.check_step);
    }
}

int make_web_env(CQentMainFramWnd& frame, const std::string& data_folder) {
    const HWND hwnd = frame.GetHWND();
    // The result can arrive after the frame is gone, so the frame is looked up by id and its type
    // checked before use.
    return plat::create_web_env(data_folder, [hwnd](int result, void* env) {
        auto* w = static_cast<cliCore::CWindowWnd*>(plat::get_user_data(hwnd));
        if (auto* f = w != nullptr ? dynamic_cast<CQentMainFramWnd*>(w) : nullptr) f->Web2InvokeEnv(result, env);
    });
}

void open_main_web() {
    auto* w = new CQentMainWebWnd();
    // On failure CreateOwned has already disposed of w, so it must not be touched or deleted here.
    // On success the window owns itself until OnFinalMessage.
    if (!CQentWebBaseWnd::CreateOwned(w, 0, texts::kMainWebTitle,
                                      plat::WS_POPUP | plat::WS_BORDER | plat::WS_MINIMIZEBOX | plat::WS_MAXIMIZEBOX,
                                      plat::WS_EX_APPWINDOW, kMainWebWidth, kMainWebHeight)) {
        return;
    }
    w->SetTitle(texts::kWebTitle);
    w->CenterWindow();
}

}  // namespace host

// ---- the page's requests ----------------------------------------------------

// Route handlers run one at a time on the UI thread: a request that comes
// while one runs (a handler's nested loop: a dialog, a clipboard read) waits
// in this queue and is answered after it, never inside it.
struct WebRequests {
    struct Item {
        HWND hwnd;
        std::shared_ptr<plat::WebResource> res;
    };
    static WebRequests& get() {
        static WebRequests q;
        return q;
    }
    // If B arrives while A's handler runs a nested loop, the inner call only queues B and returns;
    // the outer loop answers B once A is done. UI thread only: busy and items have no lock.
    void push(HWND hwnd, std::shared_ptr<plat::WebResource> res) {
        items.push_back({hwnd, std::move(res)});
        if (busy) return;
        busy = true;
        while (!items.empty()) {
            // Taken out of the queue before it is answered, because a nested push may change the
            // queue meanwhile. The local item also keeps the resource alive during the answer.
            Item it = std::move(items.front());
            items.pop_front();
            // Looked up only now, since the window may have been destroyed while the request
            // waited. Such a request is failed so that it does not stay open.
            auto* w = static_cast<cliCore::CWindowWnd*>(plat::get_user_data(it.hwnd));
            auto* web = w != nullptr ? dynamic_cast<CQentWebBaseWnd*>(w) : nullptr;
            if (web == nullptr) {
                it.res->fail(host::texts::kDeclinedRequest);
                continue;
            }
            web->answer(*it.res);
        }
        busy = false;
    }
    std::deque<Item> items;
    bool busy = false;
};

// Asks the router and sends its answer. A handler may run a nested loop in which this window
// closes, so after the router returns only locals and res are used, no member.
void CQentWebBaseWnd::answer(plat::WebResource& res) {
    auto& route = host::web_env().route_catch;
    RouteCatchOut out{};
    std::int8_t rc = 0;
    try {
        // The router reads headers and body through the request's base.
        plat::WebRequest* req = &res;
        rc = route ? route(host::callbacks::window_token(m_hWnd), req, res.method().c_str(), res.url().c_str(), &out)
                   : vaskc_route_catch(host::callbacks::window_token(m_hWnd), req, res.method().c_str(),
                                       res.url().c_str(), &out);
    } catch (...) {
        // A negative code makes route_answer decline, and it still frees the boxes that were
        // filled before the exception.
        rc = -1;
    }
    auto answer = host::route_answer(rc, out);
    if (!answer) {
        res.fail(host::texts::kDeclinedRequest);
        return;
    }
    res.respond(*answer);
}

void CQentWebBaseWnd::Web2InvokeRequest(std::shared_ptr<plat::WebResource> res) {
    if (res == nullptr) return;
    WebRequests::get().push(m_hWnd, std::move(res));
}

// ---- CQentWebBaseWnd ---------------------------------------------------------

CQentWebBaseWnd::CQentWebBaseWnd(const char* className, int frameless) : CQentBaseWindow(className, frameless) {}

CQentWebBaseWnd::~CQentWebBaseWnd() {
    // Tells a CreateOwned call still on the stack that its object is gone.
    if (deleted_ != nullptr) *deleted_ = true;
    // Lets the helper loop end at its next check; the thread is not joined.
    if (shared_) shared_->has_ctrl.store(false);
    webView.reset();
}

// Creates the window and settles who deletes w. Creation can already close the window and so
// delete the object, for example when OnInit finds no web environment. On false w is gone in
// either case; on true it lives until its final message.
bool CQentWebBaseWnd::CreateOwned(CQentWebBaseWnd* w, HWND parent, const char* title, UINT style, UINT exStyle,
                                  int cx, int cy) {
    bool deleted = false;
    w->deleted_ = &deleted;
    const HWND h = w->Create(parent, title, style, exStyle, 0, 0, cx, cy);
    // Nothing of w may be read here: the destructor has set the flag, and the memory is released.
    if (deleted) return false;
    // The flag is a local of this call, so the pointer to it must not outlive the call.
    w->deleted_ = nullptr;
    // No window was made and the object is still there, so no final message will delete it.
    if (h == 0) {
        delete w;
        return false;
    }
    return true;
}

void* CQentWebBaseWnd::GetWebEnv() {
    const auto& f = host::web_env().web_env;
    return f ? f() : host::default_web_env();
}

// The derived constructors call this before a view exists. ShowWeb2 then only records the state,
// which OnInit and Web2InvokeCtrl apply later.
void CQentWebBaseWnd::SetIsloading(int flag) {
    isLoading = flag;
    ShowWeb2(flag == 0);
}

// Keeps the view, webVisible and the reshow helper in step; changing one alone would make OnPaint
// draw a picture at the wrong time. The refresh repaints what the view uncovers.
void CQentWebBaseWnd::ShowWeb2(bool visible) {
    if (webView) webView->set_visible(visible);
    webVisible = visible ? 1 : 0;
    if (reshow_) reshow_->set_visible(visible);
    RefreshUI();
}

void CQentWebBaseWnd::ReloadWeb2() {
    Log::debug("%s", host::texts::kLogReload);
    if (webView) webView->reload();
}

void CQentWebBaseWnd::GotoUrl(const std::string& address) {
    // Kept even without a view, because the helper's later tries navigate to url_ again.
    url_ = address;
    if (webView) webView->navigate(address);
}

void CQentWebBaseWnd::ResizeBrowser() {
    if (webView) webView->set_bounds(host::web_bounds(plat::get_client_rect(m_hWnd)));
}

void CQentWebBaseWnd::SendWebMsg(int code, const char* data, int len, const char* msg) {
    if (!webView) return;
    auto env = host::web_envelope(code, data, len, msg);
    if (env) webView->post_json(*env);
}

void CQentWebBaseWnd::push_file_msg(const std::string& path) {
    if (auto json = host::drop::file_info(path)) {
        SendWebMsg(QENT_WEB2MSG_FILE_INFO, json->data(), static_cast<int>(json->size()), nullptr);
    }
}

// Gives a callback that may outlive the window: it holds the id, and a path reported too late is
// dropped.
host::drop::PushFn CQentWebBaseWnd::PushToPage() const {
    const HWND hwnd = m_hWnd;
    return [hwnd](const std::string& path) {
        auto* w = static_cast<cliCore::CWindowWnd*>(plat::get_user_data(hwnd));
        if (auto* web = w != nullptr ? dynamic_cast<CQentWebBaseWnd*>(w) : nullptr) web->push_file_msg(path);
    };
}

void CQentWebBaseWnd::select_files(bool folder) { host::pickers::select_files(m_hWnd, folder, PushToPage()); }

void CQentWebBaseWnd::OnInit() {
    SetTitle(host::texts::kWebTitle);
    // Both objects must exist before the view is requested: Web2InvokeCtrl uses them without a
    // null check.
    shared_ = std::make_shared<host::WebShared>(m_hWnd, host::web_env().tuning);
    reshow_ = std::make_unique<host::drop::Reshow>(m_hWnd);
    // Carries over the visibility that a constructor set before this helper existed.
    reshow_->set_visible(webVisible != 0);
    void* env = GetWebEnv();
    if (env == nullptr) {
        plat::message_box(0, host::texts::kNoWebEnvText, host::texts::kNoWebEnvCaption, plat::MB_OK);
        // Closing can delete this object, so the method returns without touching it again.
        SendMessageW(plat::WM_CLOSE, 0, 0);
        return;
    }
    Log::debug("%s", host::texts::kLogCtrlStart1);
    plat::WebViewHandlers h;
    const HWND hwnd = m_hWnd;
    // Every handler finds its window by id: a late event of a window that
    // is gone reaches nothing.
    auto self = [hwnd]() -> CQentWebBaseWnd* {
        auto* w = static_cast<cliCore::CWindowWnd*>(plat::get_user_data(hwnd));
        return w != nullptr ? dynamic_cast<CQentWebBaseWnd*>(w) : nullptr;
    };
    h.request = [self](std::shared_ptr<plat::WebResource> res) {
        if (auto* w = self()) {
            w->Web2InvokeRequest(std::move(res));
        } else if (res) {
            // With no window left to route it, the request still gets an answer.
            res->fail(host::texts::kDeclinedRequest);
        }
    };
    h.message = [self](const std::optional<std::string>& text) {
        if (auto* w = self()) w->Web2InvokeMsgRecv(text);
    };
    h.content_loading = [self] {
        Log::debug("%s", host::texts::kLogContLoading);
        if (auto* w = self()) w->OnWeb2ContLoading();
    };
    h.navigation_completed = [self](int err) {
        if (auto* w = self()) w->Web2InvokeNaviComplite(err);
    };
    h.new_window = [self] {
        Log::debug("%s", host::texts::kLogNewWnd);
        if (auto* w = self()) w->OnWeb2OpenNewWnd();
    };
    h.navigation_refused = [](const std::string& url) { Log::info(host::texts::kLogNaviRefused, url.c_str()); };
    // The view itself comes through the callback, which again goes by id, as the window may close
    // while the view is being made.
    const int rc = plat::create_web_view(env, hwnd, std::move(h),
                                         [self](int result, std::unique_ptr<plat::WebView> view) {
                                             if (auto* w = self()) w->Web2InvokeCtrl(result, std::move(view));
                                         });
    Log::debug("%s", host::texts::kLogCtrlStart2);
    if (rc < 0) plat::message_box(0, host::texts::kCtrlInitText, host::texts::kCtrlInitCaption, plat::MB_OK);
}

// Receives the finished view, or closes the window when there is none. A result of 0 with a null
// view still returns -1, so a failure is negative in both cases.
int CQentWebBaseWnd::Web2InvokeCtrl(int result, std::unique_ptr<plat::WebView> view) {
    Log::debug(host::texts::kLogInvokeCtrl, result);
    if (result < 0 || view == nullptr) {
        plat::message_box(0, host::texts::kCtrlFailedText, host::texts::kCtrlFailedCaption, plat::MB_OK);
        Close(1);
        return result < 0 ? result : -1;
    }
    webView = std::move(view);
    // Needs webView to be set already; a size message that came earlier found no view to resize.
    ResizeBrowser();
    const bool debug = vaskc_app_debug();
    Log::debug(host::texts::kLogSettings, 0L, debug ? 1 : 0);
    webView->set_devtools(debug);
    webView->set_context_menus(false);
    Log::debug(host::texts::kLogAddNewWnd, 0L);
    Log::debug(host::texts::kLogAddMsgRecv, 0L, debug ? 1 : 0);
    Log::debug(host::texts::kLogAddRequest, 0L);
    Log::debug(host::texts::kLogAddContLoading, 0L);
    Log::debug(host::texts::kLogAddNaviComplete, 0L);
    // While loading, the view stays hidden behind the loading picture until the page reports in.
    ShowWeb2(isLoading == 0);
    // Must come before the helper starts: a loop that read false here would end after its first
    // message and never try again. No address is opened in this method; that first message does
    // it.
    shared_->has_ctrl.store(true);
    reshow_->set_alive(true);
    host::start_helper(shared_, host::vue_loaded_check_loop);
    return 0;
}

void CQentWebBaseWnd::OnWeb2GetCtrl() { GotoUrl(host::plat::local_ui_base()); }

void CQentWebBaseWnd::Web2InvokeNaviComplite(int webErrStatus) {
    Log::debug("%s", host::texts::kLogNaviComplete);
    Log::debug(host::texts::kLogWebErrStatus, webErrStatus);
    OnWeb2NaviComplite(webErrStatus);
}

void CQentWebBaseWnd::onVueLoad() {
    isLoading = 0;
    ShowWeb2(true);
}

// Handles a text sent by the page: a window command or the load report. Missing text returns -2,
// while unknown text is ignored and returns 0. A prefix with nothing after it does not count as a
// command.
int CQentWebBaseWnd::Web2InvokeMsgRecv(const std::optional<std::string>& text) {
    Log::debug("%s", host::texts::kLogMsgRecv);
    if (!text) return -2;
    Log::debugw(host::texts::kLogWebMsg, cliCore::Utils::utf82WChars(*text).c_str());
    const std::string_view t = *text;
    const std::string_view wnd = host::texts::kWndPrefix;
    const std::string_view vue = host::texts::kVuePrefix;
    if (t.size() > wnd.size() && t.starts_with(wnd)) {
        OnWndCommand(std::string(t.substr(wnd.size())));
    } else if (t.size() > vue.size() && t.starts_with(vue) && t.substr(vue.size()) == host::texts::kVueOnload &&
               !vueLoaded) {
        // Set once and never cleared here, so a repeated report, as after a reload, does not run
        // onVueLoad again.
        vueLoaded = true;
        // Stops the helper's further tries.
        if (shared_) shared_->vue_loaded.store(true);
        onVueLoad();
    }
    return 0;
}

// Maps a command word to a window message; an unknown word does nothing. A close may end the
// window, so the caller uses no member after this call.
void CQentWebBaseWnd::OnWndCommand(const std::string& cmd) {
    if (cmd == "drag") {
        // Acts as if the caption were pressed, so a window without a native title bar can be moved
        // from the page.
        SendMessageW(plat::WM_NCLBUTTONDOWN, static_cast<WPARAM>(plat::HTCAPTION), 0);
    } else if (cmd == "dragend") {
        SendMessageW(plat::WM_NCLBUTTONUP, static_cast<WPARAM>(plat::HTCAPTION), 0);
    } else if (cmd == "close") {
        Close(1);
    } else if (cmd == "min") {
        SendMessageW(plat::WM_SYSCOMMAND, plat::SC_MINIMIZE, 0);
    } else if (cmd == "max") {
        SendMessageW(plat::WM_SYSCOMMAND, plat::SC_MAXIMIZE, 0);
    } else if (cmd == "restore") {
        SendMessageW(plat::WM_SYSCOMMAND, plat::SC_RESTORE, 0);
    } else if (cmd == "dropover") {
        // Hiding the view uncovers the window's own surface, where OnPaint draws the drop picture.
        // QENT_WM_WEB2_RESHOW, a mouse move or the drop itself brings the view back.
        ShowWeb2(false);
        if (reshow_) reshow_->dropover();
    } else if (cmd == "selectfolder") {
        SendMessageW(QENT_WM_SELECT_FOLDER, 0, 0);
    } else if (cmd == "selectfile") {
        SendMessageW(QENT_WM_SELECT_FILES, 0, 0);
    }
}

// Runs a window request from the core and returns its status: -1 for missing parameters, a missing
// owner or an undelivered message, otherwise 0, also for an unknown code.
std::int32_t CQentWebBaseWnd::HandleLocalServ(std::uint32_t code, std::int64_t wparam, const void* param) {
    switch (code) {
        case QENT_LSV_OPEN_WND: {
            if (param == nullptr) return -1;
            const auto* p = static_cast<const OpenWndParam*>(param);
            Log::debug(host::texts::kLogOpenWnd, static_cast<long long>(wparam), p->width, p->height, p->nosize);
            // A modal or child dialog is owned by this window, but only a modal one disables it:
            // ismodal 0 with ischild 1 gives an owner and nothing to disable.
            const HWND owner = p->ismodal != 0 || p->ischild != 0 ? m_hWnd : 0;
            const HWND disabled = p->ismodal != 0 ? m_hWnd : 0;
            std::string address;
            // Copied by length, so the address needs no NUL and does not depend on p after this
            // call.
            if (p->uri != nullptr && p->uri_len > 0) address.assign(reinterpret_cast<const char*>(p->uri), p->uri_len);
            const host::WebTuning& t = host::web_env().tuning;
            const int w = p->width < 1 ? t.dialog_width : p->width;
            const int h = p->height < 1 ? t.dialog_height : p->height;
            auto* dlg = new CQentWebWnd(disabled, address);
            if (p->nosize != 0) {
                // Equal minimum and maximum fix the size: 400 by 300 allows nothing else.
                dlg->SetLimitSize(w, h, w, h);
            } else {
                dlg->SetLimitSize(w, h, 0, 0);
            }
            if (!CreateOwned(dlg, owner, host::texts::kDialogTitle, plat::WS_POPUP | plat::WS_BORDER,
                             plat::WS_EX_ACCEPTFILES, w, h)) {
                return 0;
            }
            dlg->CenterWindow();
            dlg->ShowWindow(true, true);
            return 0;
        }
        case QENT_LSV_CLOSE_WND: Close(1); return 0;
        case QENT_LSV_SEND_PARENT: {
            const HWND owner = plat::get_owner(m_hWnd);
            if (owner == 0) return -1;
            // Taken only when the owner got it: otherwise the core frees it.
            auto r = plat::send_message(owner, QENT_WM_CHILD_WEB2MSG, static_cast<std::uint32_t>(wparam),
                                        static_cast<LPARAM>(reinterpret_cast<std::uintptr_t>(param)));
            return r ? 0 : -1;
        }
        default: return 0;
    }
}

// Takes over the box and frees it whether or not the record is usable. A width or height of 0
// keeps the present one: in an 800 by 600 window, width 0 and height 500 ask for 800 by 500.
void CQentWebBaseWnd::OnWindowPut(bytebox box) {
    VaskBytes v{};
    WindowPutParam rec{};
    const bool ok = box != nullptr && vaskc_get_bytebox(box, &v) == VASKC_OK && v.len >= sizeof rec;
    // Copied rather than cast, as the bytes need not be aligned for the struct; the length was
    // checked first.
    if (ok) std::memcpy(&rec, v.ptr, sizeof rec);
    host::free_box(box);
    if (!ok) return;
    const plat::Rect rc = plat::get_window_rect(m_hWnd);
    const long w = rec.width > 0 ? static_cast<long>(rec.width) : rc.width();
    const long h = rec.height > 0 ? static_cast<long>(rec.height) : rc.height();
    if (rec.nosize != 0) {
        SetLimitSize(w, h, w, h);
    } else {
        // Resizable again, down to the window's own minimum.
        SetLimitSize(limits_.minWidth, limits_.minHeight, 0, 0);
    }
    ResizeClient(static_cast<int>(w), static_cast<int>(h));
}

// Called after commands and after size changes alike; comparing with zoomed_ means that the page
// hears of each change once.
void CQentWebBaseWnd::ReportZoom() {
    const bool now = plat::is_zoomed(m_hWnd);
    if (now == zoomed_) return;
    zoomed_ = now;
    SendWebMsg(QENT_WEB2MSG_WND_STATE, nullptr, 0, now ? host::texts::kStateMaximised : host::texts::kStateRestored);
}

LRESULT CQentWebBaseWnd::OnSysCommand(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) {
    // The system uses the low four bits of a WM_SYSCOMMAND value itself, so 0xF032 has to compare
    // as 0xF030.
    const WPARAM c = wparam & 0xFFF0;
    const LRESULT r = CQentBaseWindow::OnSysCommand(msg, wparam, lparam, handled);
    if (!handled && (c == plat::SC_MINIMIZE || c == plat::SC_MAXIMIZE || c == plat::SC_RESTORE)) {
        // Default processing first, so the state seen is the new one.
        handled = true;
        plat::def_window_proc(m_hWnd, msg, wparam, lparam);
        ReportZoom();
    }
    return r;
}

LRESULT CQentWebBaseWnd::OnSize(UINT, WPARAM, LPARAM, bool& handled) {
    // Leaves the message open for further processing; this method only follows the new size.
    handled = false;
    ResizeBrowser();
    // The screen may report a state change later than the command.
    ReportZoom();
    return 0;
}

LRESULT CQentWebBaseWnd::OnPaint(UINT, WPARAM, LPARAM, bool&) {
    const plat::Rect rc = plat::get_client_rect(m_hWnd);
    plat::paint_fill(m_hWnd, rc, host::kWebGrey);
    // A visible view covers this area, so the picture is drawn only while it is hidden: the
    // loading picture first, the drop picture afterwards. If the core has no picture, the grey
    // fill remains.
    if (webVisible == 0) {
        VaskBytes img{};
        if (vaskc_img_bytes(isLoading != 0 ? host::kLoadingPicture : host::kDropPicture, &img) == VASKC_OK) {
            plat::paint_image(m_hWnd, rc, img.ptr, img.len);
        }
    }
    return 0;
}

LRESULT CQentWebBaseWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case plat::WM_MOUSEMOVE:
        case QENT_WM_WEB2_RESHOW:
            // Mouse moves come often; the check avoids a refresh for each one while the view is
            // already shown.
            if (webVisible == 0) ShowWeb2(true);
            break;
        case plat::WM_DROPFILES:
            ShowWeb2(true);
            host::drop::on_drop_files(static_cast<plat::HDROP>(wparam), PushToPage());
            break;
        case WMQENT_WEB_VUE_LOAD_TMOUT:
            // The first navigation goes through OnWeb2GetCtrl, so each window class picks its own
            // address; later tries repeat the stored one.
            if (wparam == 0) {
                OnWeb2GetCtrl();
            } else if (webView) {
                webView->navigate(url_);
                Log::debugw(host::texts::kLogRenavigate, cliCore::Utils::utf82WChars(url_).c_str());
            }
            break;
        case QENT_WM_CHILD_WEB2MSG: {
            bytebox box = host::box_of(lparam);
            VaskBytes v{};
            if (box != nullptr && vaskc_get_bytebox(box, &v) == VASKC_OK && v.ptr != nullptr) {
                SendWebMsg(QENT_WEB2MSG_CHILD_JSON, reinterpret_cast<const char*>(v.ptr), static_cast<int>(v.len),
                           nullptr);
            } else {
                SendWebMsg(QENT_WEB2MSG_CHILD_JSON, nullptr, 0, nullptr);
            }
            // Freed only after sending, because v points into the box. This handler owns it once
            // the message has been delivered.
            host::free_box(box);
            break;
        }
        case QENT_WM_SEND_WEB2MSG: {
            bytebox box = host::box_of(lparam);
            std::string data = host::box_text(box);
            // The text ends at its first NUL; what is left empty goes out as null. The length 0
            // below lets web_envelope measure it.
            if (auto nul = data.find('\0'); nul != std::string::npos) data.resize(nul);
            SendWebMsg(static_cast<int>(wparam), data.empty() ? "null" : data.c_str(), 0, host::texts::kSendWeb2Msg);
            host::free_box(box);
            break;
        }
        case QENT_WM_CALL_LOCALSERV:
            if (auto* call = reinterpret_cast<LocalServCall*>(static_cast<std::uintptr_t>(lparam))) {
                // The result is written into the sender's own struct, which must therefore live
                // until the message has been handled.
                call->result = HandleLocalServ(call->code, call->wparam, call->param);
            }
            break;
        case QENT_WM_WINDOW_PUT: OnWindowPut(host::box_of(lparam)); break;
        case QENT_WM_SELECT_FOLDER: select_files(true); break;
        case QENT_WM_SELECT_FILES: select_files(false); break;
        case QENT_WM_WEB2_RELOAD: ReloadWeb2(); break;
        case QENT_WM_SHOW_FRONT:
            SendMessageW(plat::WM_SYSCOMMAND, plat::SC_RESTORE, 0);
            plat::show_window(m_hWnd, plat::SW_SHOW);
            // Going topmost and back raises the window above the others without keeping it there.
            plat::set_topmost(m_hWnd, true);
            plat::set_topmost(m_hWnd, false);
            plat::set_foreground(m_hWnd);
            break;
        case plat::WM_DESTROY:
            // The web view goes before its window's native parts.
            if (shared_) shared_->has_ctrl.store(false);
            if (reshow_) reshow_->set_alive(false);
            webView.reset();
            break;
        default: break;
    }
    return CQentBaseWindow::HandleMessage(msg, wparam, lparam);
}

// ---- CQentMainWebWnd -----------------------------------------------------------

CQentMainWebWnd::CQentMainWebWnd() : CQentWebBaseWnd(host::texts::kMainWebClass, 1) {
    SetIsloading(1);
    SetLimitSize(650, 450, -1, -1);
}

CQentMainWebWnd::~CQentMainWebWnd() {
    // Clears the application's pointer only if it still names this window, so another registered
    // window is left alone.
    if (QentApplication* app = QentApplication::instance(); app != nullptr && app->main_web() == this) {
        app->set_main_web(nullptr);
    }
}

void CQentMainWebWnd::OnInit() {
    // Registered before the base runs, since the base may close the window at once; the destructor
    // takes the entry back.
    if (QentApplication* app = QentApplication::instance()) app->set_main_web(this);
    // Uploads are added here: files dropped on the main window are reported too.
    plat::drag_accept_files(m_hWnd, true);
    CQentWebBaseWnd::OnInit();
}

LRESULT CQentMainWebWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == QENT_WM_APP_QUIT) Close(1);
    return CQentWebBaseWnd::HandleMessage(msg, wparam, lparam);
}

void CQentMainWebWnd::OnFinalMessage(HWND) {
    Log::debug("%s", host::texts::kLogMainFinal);
    // The main window's end is the program's end: this makes the message loop stop. Deleting the
    // object comes last, as no member may be used after it.
    plat::post_quit_message(0);
    delete this;
}

void CQentMainWebWnd::OnWeb2GetCtrl() {
    Log::debug("%s", host::texts::kLogMainGetCtrl);
    GotoUrl(host::plat::local_ui_base());
}

// Does nothing without a frame, so both the finished navigation and the page's load report can
// call it, in whichever order they come.
void CQentMainWebWnd::CloseFrame() {
    QentApplication* app = QentApplication::instance();
    if (app == nullptr || app->main_frame() == nullptr) return;
    app->main_frame()->SendMessageW(QENT_WM_FRAME_CLOSE, 0, 0);
}

// Ignores the status: even a failed navigation replaces the frame with this window, which shows
// the loading picture while the helper tries again.
void CQentMainWebWnd::OnWeb2NaviComplite(int) {
    QentApplication* app = QentApplication::instance();
    if (app == nullptr || app->main_frame() == nullptr) return;
    CloseFrame();
    ShowWindow(true, false);
}

void CQentMainWebWnd::onVueLoad() {
    // The view is made visible before the window is shown, so the page and not the loading picture
    // appears.
    CQentWebBaseWnd::onVueLoad();
    const auto& loaded = host::web_env().main_loaded;
    if (loaded) {
        loaded();
    } else {
        vaskc_webmain_onvueload();
    }
    ShowWindow(true, false);
    CloseFrame();
}

// ---- CQentWebWnd -------------------------------------------------------------

CQentWebWnd::CQentWebWnd(HWND owner, const std::string& address)
    : CQentWebBaseWnd(host::texts::kDialogClass, 1), address_(address), disabledOwner(owner) {
    SetIsloading(1);
    SetLimitSize(100, 100, -1, -1);
}

// Called on close and again on destroy; enabling an enabled window changes nothing.
void CQentWebWnd::EnableOwner() {
    if (disabledOwner != 0) plat::enable_window(disabledOwner, true);
}

void CQentWebWnd::OnInit() {
    // Disabled before the base runs: if the base closes the dialog at once, the close and destroy
    // handlers come later and enable the owner again.
    if (disabledOwner != 0) plat::enable_window(disabledOwner, false);
    CQentWebBaseWnd::OnInit();
}

LRESULT CQentWebWnd::OnClose(UINT, WPARAM, LPARAM, bool& handled) {
    // Done while the dialog still exists: with its owner disabled at that moment, the system would
    // activate some other window instead.
    EnableOwner();
    return Unhandled(handled);
}

LRESULT CQentWebWnd::OnDestroy(UINT, WPARAM, LPARAM, bool& handled) {
    // Covers a dialog that is destroyed without a close message, which would otherwise leave its
    // owner disabled.
    EnableOwner();
    return Unhandled(handled);
}

void CQentWebWnd::OnWeb2GetCtrl() { GotoUrl(address_); }

void CQentWebWnd::OnWeb2NaviComplite(int) { ShowWindow(true, true); }

// Last call on the object, which CreateOwned's caller has left to itself.
void CQentWebWnd::OnFinalMessage(HWND) { delete this; }
