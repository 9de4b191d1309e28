// The host's process-wide application object and its GUI main.
#pragma once

#include <atomic>
#include <functional>

#include "host/plat/plat.hpp"
#include "vaskc.h"

class CQentBaseWindow;

namespace host {

// The texts the GUI main shows.
namespace texts {
inline constexpr const char* kMainParamErr = "qentcpp_main param err!!!";
inline constexpr const char* kMainParamErrCaption = "qentcpp_main";
inline constexpr const char* kAppInitFailed = "app_init failed";
inline constexpr const char* kAppInitCaption = "app";
inline constexpr const char* kMainStart = "qentMain start!!!\n";
inline constexpr const char* kOnAppInit = "on app_init!!!!";
inline constexpr const char* kOnAppRelease = "on app_release!!!!";
inline constexpr const char* kNoDisplay = "tovaro: cannot open the display (%s); the desktop client needs a graphical session\n";
inline constexpr const char* kFrameShown = "qentMain: main frame shown";
inline constexpr const wchar_t* kLoopStart = L"qentMain: message loop starts, CoInitialize=%d";
inline constexpr const char* kNoFrame = "qentMain: no start-up frame could be created";
}  // namespace texts

inline constexpr int kExitNoDisplay = 2;

// What the GUI main builds on; wired once by the process entry (or a test).
struct GuiEnv {
    // Creates, centres and shows the start-up frame; false when it could not.
    std::function<bool()> open_start_frame;
};
GuiEnv& gui_env();

}  // namespace host

class QentApplication {
public:
    explicit QentApplication(void* instance) : hInstance(instance) {}

    static QentApplication* instance() noexcept { return instance_.load(); }
    void* get_hInstance() const { return hInstance; }
    void* get_web_global_env() const { return web_global_env; }
    // Takes over the web view environment (the window layer's handle).
    void set_web_global_env(void* env) { web_global_env = env; }

    // The main windows, set by their OnInit and cleared by their destructors
    // (UI thread). Other threads see only the window ids, through main_hwnd.
    CQentBaseWindow* main_frame() const { return main_frame_; }
    CQentBaseWindow* main_web() const { return main_web_; }
    void set_main_frame(CQentBaseWindow* w);
    void set_main_web(CQentBaseWindow* w);

    // Any thread: the id of the target of a message with no window given
    // (the frame for QENT_WM_MAIN_VASKC_INIT, the main web window otherwise);
    // 0 when the application or that window does not exist.
    static host::plat::HWND main_hwnd(std::uint32_t msg) noexcept;

private:
    friend int app_init(void* instance);
    friend void app_release();

    void* hInstance = nullptr;
    void* web_global_env = nullptr;
    CQentBaseWindow* main_frame_ = nullptr;
    CQentBaseWindow* main_web_ = nullptr;

    static std::atomic<QentApplication*> instance_;
};

int app_init(void* instance);
void app_release();
int qentMain(void* instance, void* prev, const char* cmdline, int show);
