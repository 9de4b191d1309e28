// The web windows: every screen of the product is a page in a web view
// inside a frameless window. CQentWebBaseWnd makes the web view, hands the
// page's requests to the core, keeps navigating until the page reports it
// has loaded, carries the page's messages both ways and the core's local
// services. CQentMainWebWnd is the main window (its end ends the program),
// CQentWebWnd the dialog windows a page opens.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/callbacks.hpp"
#include "host/drop.hpp"
#include "host/plat/plat.hpp"
#include "host/vaskwrap.hpp"
#include "host/wnd.hpp"
#include "vaskc.h"

class CQentWebBaseWnd;
class CQentMainFramWnd;

namespace host {

namespace texts {
inline constexpr const char* kWebTitle = "Tovaro";
inline constexpr const char* kMainWebClass = "web2-main";
inline constexpr const char* kMainWebTitle = "web-main-window";
inline constexpr const char* kDialogClass = "web2-window";
inline constexpr const char* kDialogTitle = "web-ui-window";
inline constexpr const char* kNoWebEnvText = "can't get webview env";
inline constexpr const char* kNoWebEnvCaption = "webview2 error";
inline constexpr const char* kCtrlInitText = "ctrl init failed";
inline constexpr const char* kCtrlInitCaption = "webview2 init";
inline constexpr const char* kCtrlFailedText = "create env failed";
inline constexpr const char* kCtrlFailedCaption = "webview2 env";
inline constexpr const char* kNoViewText = "get_CoreWebView2 failed";
inline constexpr const char* kNoViewCaption = "webview2 ctrl";
inline constexpr const char* kUnknownReason = "Unkown";
inline constexpr const char* kDefaultHeaders = "Content-Type: text/plain; charset=utf-8";
inline constexpr const char* kDefaultContentType = "text/plain; charset=utf-8";
inline constexpr const char* kSendWeb2Msg = "send web2msg";
inline constexpr const char* kEnvelopeFmt = "{\"code\":%d,\"msg\":\"%s\",\"data\":%.*s}";
inline constexpr const char* kWndPrefix = "wnd:";
inline constexpr const char* kVuePrefix = "vue:";
inline constexpr const char* kVueOnload = "onload";
inline constexpr const char* kStateMaximised = "2";
inline constexpr const char* kStateRestored = "1";
inline constexpr const char* kDeclinedRequest = "declined by the local router";

inline constexpr const char* kLogCtrlStart1 = "CQentWebBaseWnd CreateCoreWebView2Controller start1!!";
inline constexpr const char* kLogCtrlStart2 = "CQentWebBaseWnd CreateCoreWebView2Controller start2!!";
inline constexpr const char* kLogInvokeCtrl = "CQentWebBaseWnd::Web2InvokeCtrl:result=%d!!";
inline constexpr const char* kLogSettings = "web2 get_Settings rst=%ld, isdebug=%d!!";
inline constexpr const char* kLogAddNewWnd = "web2 add_NewWindowRequested rst=%ld!!";
inline constexpr const char* kLogAddMsgRecv = "web2 add_WebMessageReceived rst=%ld, isdebug=%d!!";
inline constexpr const char* kLogAddRequest = "web2 add_WebResourceRequested rst=%ld!!";
inline constexpr const char* kLogAddContLoading = "web2 add_ContentLoading rst=%ld!!";
inline constexpr const char* kLogAddNaviComplete = "web2 add_NavigationCompleted rst=%ld!!";
inline constexpr const wchar_t* kLogRenavigate =
    L"CQentWebBaseWnd::WMQENT_WEB_VUE_LOAD_TMOUT: timeout will reNavigate=%S!!";
inline constexpr const char* kLogMainGetCtrl = "on CQentMainWebWnd::OnWeb2GetCtrl!!!";
inline constexpr const char* kLogNewWnd = "CQentWebBaseWnd::Web2InvokeNewWnd!!";
inline constexpr const char* kLogContLoading = "CQentWebBaseWnd::Web2InvokeContLoading!!";
inline constexpr const char* kLogNaviComplete = "CQentWebBaseWnd::Web2InvokeNaviComplite!!";
inline constexpr const char* kLogWebErrStatus = "-------::Web2InvokeNaviComplite: webErrStatus=%d!!";
inline constexpr const char* kLogNaviRefused = "CQentWebBaseWnd: navigation away from the local UI refused: %s";
inline constexpr const char* kLogReload = "webview2 reload start!!!";
inline constexpr const char* kLogMsgRecv = "CQentWebBaseWnd::Web2InvokeMsgRecv!!";
inline constexpr const wchar_t* kLogWebMsg = L"get web msg strs: %S";
inline constexpr const char* kLogOpenWnd =
    "CQentWebBaseWnd::HandleLocalServ get QENT_LSV_OPEN_WND msg:param=%lld,w=%d,h=%d,nosize=%d";
inline constexpr const char* kLogMainFinal = "on CQentMainWebWnd::OnFinalMessage:will quit messages!!!";
}  // namespace texts

// Periods and sizes of the web windows; tests shrink them.
struct WebTuning {
    std::chrono::milliseconds first_navigation{500};
    std::chrono::milliseconds renavigate_period{2000};
    std::chrono::milliseconds check_step{100};
    // From the re-navigation after this many on, the message says it is late.
    int late_after = 10;
    int dialog_width = 800;
    int dialog_height = 600;
};

inline constexpr int kMainWebWidth = 1200;
inline constexpr int kMainWebHeight = 700;
inline constexpr std::uint32_t kWebGrey = 0xBBBBBB;
inline constexpr int kLoadingPicture = 1;
inline constexpr int kDropPicture = 2;

// What the web windows call; wired once by the process entry (or a test).
struct WebWndEnv {
    // The shared web view environment; default the application's.
    std::function<void*()> web_env;
    // The core's router; default vaskc_route_catch.
    std::function<std::int8_t(void* window, void* request, const char* method, const char* url, RouteCatchOut* out)>
        route_catch;
    // The main page has loaded; default vaskc_webmain_onvueload.
    std::function<void()> main_loaded;
    WebTuning tuning;
};
WebWndEnv& web_env();

// The web view's bounds inside a client rectangle.
plat::Rect web_bounds(const plat::Rect& client);

// The page's answer from what the router gave (frees the boxes); nullopt
// when the router declined the request.
std::optional<plat::WebResponse> route_answer(std::int8_t rc, RouteCatchOut& out);

// The envelope of a page message; data NULL or empty gives null, len < 1
// takes data up to its NUL.
std::optional<std::string> web_envelope(int code, const char* data, int len, const char* msg);

// What the page-load check thread shares with its window.
struct WebShared {
    explicit WebShared(plat::HWND h, const WebTuning& t)
        : hwnd(h),
          tuning(t),
          vueTimer(static_cast<std::uint64_t>(t.renavigate_period.count())) {}
    const plat::HWND hwnd;
    const WebTuning tuning;
    std::atomic<bool> has_ctrl{false};
    std::atomic<bool> vue_loaded{false};
    VaskTimer vueTimer;
};

// The page-load check thread's loop, with the post it makes; the thread
// calls it with plat::post_message to the window.
using PostFn = std::function<bool(plat::UINT msg, plat::WPARAM wparam, plat::LPARAM lparam)>;
void vue_loaded_check_loop(WebShared& s, const PostFn& post);

// The splash frame's two steps (FrameEnv): the shared web view environment
// over the data folder, completed on the frame; the main web window
// (hidden, centred).
int make_web_env(CQentMainFramWnd& frame, const std::string& data_folder);
void open_main_web();

}  // namespace host

class CQentWebBaseWnd : public CQentBaseWindow, public host::callbacks::LocalServ {
public:
    CQentWebBaseWnd(const char* className, int frameless);
    ~CQentWebBaseWnd() override;

    void SetIsloading(int flag);
    void ShowWeb2(bool visible);
    void ReloadWeb2();
    int GetWeb2Visble() const { return webVisible; }
    void GotoUrl(const std::string& address);
    void ResizeBrowser();
    // A page message: the envelope with code, msg and data (raw JSON).
    void SendWebMsg(int code, const char* data, int len, const char* msg);
    // Page code 102 with the file information of the path.
    void push_file_msg(const std::string& path);
    void select_files(bool folder);

    std::int32_t HandleLocalServ(std::uint32_t code, std::int64_t wparam, const void* param) override;

    bool has_web_view() const { return webView != nullptr; }
    // Creates the window; false when it is not there afterwards, and then
    // the object is gone too (a window destroyed while being created has
    // already deleted itself).
    static bool CreateOwned(CQentWebBaseWnd* w, HWND parent, const char* title, UINT style, UINT exStyle, int cx,
                            int cy);
    bool vue_loaded() const { return vueLoaded; }
    const std::string& url() const { return url_; }

protected:
    virtual void* GetWebEnv();
    virtual void OnWeb2GetCtrl();
    virtual void OnWeb2OpenNewWnd() {}
    virtual void OnWeb2ContLoading() {}
    virtual void OnWeb2NaviComplite(int /*webErrStatus*/) {}
    virtual void onVueLoad();

    LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
    void OnInit() override;
    LRESULT OnPaint(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) override;
    LRESULT OnSize(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) override;
    LRESULT OnSysCommand(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) override;

    // The completion of the web view's creation; UI thread.
    int Web2InvokeCtrl(int result, std::unique_ptr<host::plat::WebView> view);
    void Web2InvokeRequest(std::shared_ptr<host::plat::WebResource> res);
    int Web2InvokeMsgRecv(const std::optional<std::string>& text);
    void Web2InvokeNaviComplite(int webErrStatus);

    // The page's message after its prefix.
    void OnWndCommand(const std::string& cmd);
    // Hands each path to this window's page, while the window exists.
    host::drop::PushFn PushToPage() const;
    void OnWindowPut(bytebox box);
    void ReportZoom();

    std::unique_ptr<host::plat::WebView> webView;
    bool vueLoaded = false;
    int isLoading = 0;
    int webVisible = 0;
    std::string url_;
    std::shared_ptr<host::WebShared> shared_;
    std::unique_ptr<host::drop::Reshow> reshow_;
    bool zoomed_ = false;
    bool* deleted_ = nullptr;

private:
    friend struct WebRequests;
    void answer(host::plat::WebResource& res);
};

class CQentMainWebWnd : public CQentWebBaseWnd {
public:
    CQentMainWebWnd();
    ~CQentMainWebWnd() override;

protected:
    LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
    void OnFinalMessage(HWND hwnd) override;
    void OnInit() override;
    void OnWeb2GetCtrl() override;
    void OnWeb2NaviComplite(int webErrStatus) override;
    void onVueLoad() override;

private:
    void CloseFrame();
};

class CQentWebWnd : public CQentWebBaseWnd {
public:
    explicit CQentWebWnd(const std::string& address) : CQentWebWnd(0, address) {}
    CQentWebWnd(HWND owner, const std::string& address);

    HWND disabled_owner() const { return disabledOwner; }

protected:
    void OnFinalMessage(HWND hwnd) override;
    void OnInit() override;
    int OnSysClose() override { return 0; }
    LRESULT OnClose(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) override;
    LRESULT OnDestroy(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) override;
    void OnWeb2GetCtrl() override;
    void OnWeb2NaviComplite(int webErrStatus) override;

private:
    void EnableOwner();
    std::string address_;
    HWND disabledOwner = 0;
};
