// The splash frame: the first window of the process. It shows the loading
// picture, has the web view environment made, starts the core's start-up
// step and opens the main web window when the core reports back.
#pragma once

#include <functional>
#include <string>

#include "host/wnd.hpp"

class CQentMainFramWnd;

namespace host {

namespace texts {
inline constexpr const char* kFrameClass = "main";
inline constexpr const char* kFrameTitle = "main-window";
inline constexpr const char* kFrameLoadingTitle = "Tovaro加载中...";
inline constexpr const char* kEnvFailedText = "create env failed";
inline constexpr const char* kEnvFailedCaption = "webview2 env";
inline constexpr const char* kInitFailedCaption = "init failed";
// No installer to start here: the message says what is missing.
inline constexpr const char* kInitFailedText = "初始化失败，未找到网页引擎 WebKitGTK！\n请安装 libwebkit2gtk-4.1-0 后重新启动";
inline constexpr const char* kLogEngineVersion = "WebView2BrowserVersionString: result=%d,versions=%s!";
inline constexpr const char* kLogInvokeEnv = "CQentMainFramWnd::Web2InvokeEnv:result=%d!!";
inline constexpr const char* kLogGetMsg = "CQentMainFramWnd.HandleMessage get msg=QENT_WM_MAIN_VASKC_INIT";
inline constexpr const char* kLogFinal = "on CQentMainFramWnd::OnFinalMessage";
inline constexpr const char* kLogWillQuit = "CQentMainFramWnd::OnFinalMessage:will quit messages";
inline constexpr const char* kLogNoWebEnv = "CQentMainFramWnd: this build has no web view";
}  // namespace texts

inline constexpr int kFrameWidth = 800;
inline constexpr int kFrameHeight = 500;
inline constexpr std::uint32_t kFrameGrey = 0xCCCCCC;

// The web windows' layer, wired by the process entry.
struct FrameEnv {
    // The installed web engine's version; the result is negative when there is none.
    std::function<int(std::string& version)> engine_version;
    // Starts making the web view environment over the data folder; the
    // completion calls frame.Web2InvokeEnv. Negative when it cannot start.
    std::function<int(CQentMainFramWnd& frame, const std::string& data_folder)> create_web_env;
    // Creates the main web window (hidden, centred).
    std::function<void()> open_main_web;
};
FrameEnv& frame_env();

// Creates, centres and shows the splash frame; the start-up frame of GuiEnv.
bool open_main_frame();

}  // namespace host

class CQentMainFramWnd : public CQentBaseWindow {
public:
    CQentMainFramWnd() : CQentBaseWindow(host::texts::kFrameClass, 1) {}
    ~CQentMainFramWnd() override;

    // The environment is ready (or failed: result negative); UI thread.
    int Web2InvokeEnv(int result, void* env);

    bool quit_on_final() const { return quitOnFinal; }

protected:
    LRESULT HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) override;
    void OnFinalMessage(HWND hwnd) override;
    void OnInit() override;
    LRESULT OnPaint(UINT msg, WPARAM wparam, LPARAM lparam, bool& handled) override;

private:
    bool quitOnFinal = true;
};
