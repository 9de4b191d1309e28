/*
 * Brings the GUI up, runs its message loop and takes it down again. qentcpp_main checks its
 * arguments and enters qentMain, which opens the display, creates the application object, shows
 * the start-up frame through the wired callback and dispatches messages until the loop ends. The
 * main windows are kept twice: as pointers in the application object for the UI thread, and as
 * atomic ids that other threads read through main_hwnd.
 */
#include "host/app.hpp"

#include <cstdio>
#include <string>

#include "host/callbacks.hpp"
#include "host/log.hpp"
#include "host/wnd.hpp"

namespace plat = host::plat;

namespace {

// Written on the UI thread, read by core threads: ids, never objects.
std::atomic<plat::HWND> g_frame_hwnd{0};
std::atomic<plat::HWND> g_web_hwnd{0};

}  // namespace

namespace host {

GuiEnv& gui_env() {
    static GuiEnv env;
    return env;
}

}  // namespace host

std::atomic<QentApplication*> QentApplication::instance_{nullptr};

void QentApplication::set_main_frame(CQentBaseWindow* w) {
    main_frame_ = w;
    g_frame_hwnd.store(w != nullptr ? w->GetHWND() : 0);
}

void QentApplication::set_main_web(CQentBaseWindow* w) {
    main_web_ = w;
    g_web_hwnd.store(w != nullptr ? w->GetHWND() : 0);
}

plat::HWND QentApplication::main_hwnd(std::uint32_t msg) noexcept {
    // app_release clears the instance before the ids, so this test already answers 0 while the old
    // ids are still stored.
    if (instance_.load() == nullptr) return 0;
    return msg == QENT_WM_MAIN_VASKC_INIT ? g_frame_hwnd.load() : g_web_hwnd.load();
}

int app_init(void* instance) {
    Log::info("%s", host::texts::kOnAppInit);
    auto* app = new QentApplication(instance);
    QentApplication::instance_.store(app);
    return 0;
}

void app_release() {
    Log::info("%s", host::texts::kOnAppRelease);
    // The exchange lets one caller at most receive the pointer, so a repeated release returns
    // early and deletes nothing twice.
    QentApplication* app = QentApplication::instance_.exchange(nullptr);
    if (app == nullptr) return;
    g_frame_hwnd.store(0);
    g_web_hwnd.store(0);
    // The web view environment is owned by the web windows' layer and is
    // gone with them; only the object remains.
    delete app;
}

int qentMain(void* instance, void*, const char*, int) {
    std::fputs(host::texts::kMainStart, stdout);
    std::fflush(stdout);
    std::string err;
    if (!plat::init(&err)) {
        std::fprintf(stderr, host::texts::kNoDisplay, err.c_str());
        return host::kExitNoDisplay;
    }
    if (app_init(instance) != 0) {
        plat::message_box(0, host::texts::kAppInitFailed, host::texts::kAppInitCaption, plat::MB_OK);
        return 1;
    }
    plat::set_drop_hook(host::callbacks::drop_posted);
    const int coinit = 0;  // no apartment to enter here
    const auto& open = host::gui_env().open_start_frame;
    if (!open || !open()) {
        Log::error("%s", host::texts::kNoFrame);
        // The loop below still runs in this case; it ends on this quit message, and the 1 becomes
        // the exit code through wparam.
        plat::post_quit_message(1);
    } else {
        Log::debug("%s", host::texts::kFrameShown);
    }
    Log::debugw(host::texts::kLoopStart, coinit);
    plat::Msg msg;
    while (plat::get_message(msg) != 0) plat::dispatch_message(msg);
    plat::shutdown();
    app_release();
    return static_cast<int>(msg.wparam);
}

extern "C" int32_t qentcpp_main(const MainArgs* args) noexcept {
    // The function is noexcept, so an exception leaving it would end the process; it becomes -1
    // instead.
    try {
        if (args == nullptr) {
            plat::message_box(0, host::texts::kMainParamErr, host::texts::kMainParamErrCaption, plat::MB_OK);
            return -1;
        }
        return qentMain(args->instance, args->prev, args->cmdline, args->show);
    } catch (...) {
        return -1;
    }
}
