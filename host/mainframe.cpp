/*
 * Runs the start-up frame, which covers the time until the main web window can open. OnInit
 * registers the frame and asks for the web environment; Web2InvokeEnv receives the outcome, stores
 * the environment and starts the core's main initialisation. A later message opens the main web
 * window. Two further messages close the frame, and quitOnFinal decides whether the message loop
 * ends with it.
 */
#include "host/mainframe.hpp"

#include "host/app.hpp"
#include "host/log.hpp"
#include "vaskc.h"

namespace plat = host::plat;
using namespace plat::wintypes;

namespace host {

FrameEnv& frame_env() {
    static FrameEnv env;
    return env;
}

bool open_main_frame() {
    auto* frame = new CQentMainFramWnd();
    if (frame->Create(0, texts::kFrameTitle, plat::WS_POPUPWINDOW, 0, 0, 0, kFrameWidth, kFrameHeight) == 0) {
        delete frame;
        return false;
    }
    frame->CenterWindow();
    frame->ShowWindow(true, true);
    // No pointer is kept here: once created, the frame deletes itself in OnFinalMessage.
    return true;
}

}  // namespace host

CQentMainFramWnd::~CQentMainFramWnd() {
    // Clears the registration only if it still names this frame, so another frame registered since
    // then is left in place.
    if (QentApplication* app = QentApplication::instance(); app != nullptr && app->main_frame() == this) {
        app->set_main_frame(nullptr);
    }
}

void CQentMainFramWnd::OnInit() {
    if (QentApplication* app = QentApplication::instance()) app->set_main_frame(this);
    SetTitle(host::texts::kFrameLoadingTitle);
    if (const auto& version = host::frame_env().engine_version) {
        std::string v;
        const int rc = version(v);
        Log::info(host::texts::kLogEngineVersion, rc, v.c_str());
    }
    const auto& make = host::frame_env().create_web_env;
    // With no maker wired, the frame simply stays open under its loading title; this is not
    // treated as a failure.
    if (!make) {
        Log::info("%s", host::texts::kLogNoWebEnv);
        return;
    }
    std::string folder;
    VaskBytes v{};
    if (vaskc_app_strs(1, &v) == VASKC_OK && v.len > 0) folder.assign(reinterpret_cast<const char*>(v.ptr), v.len);
    if (make(*this, folder) < 0) {
        plat::message_box(m_hWnd, host::texts::kInitFailedText, host::texts::kInitFailedCaption, plat::MB_OK);
        Close(1);
        plat::post_quit_message(0);
    }
}

int CQentMainFramWnd::Web2InvokeEnv(int result, void* env) {
    Log::debug(host::texts::kLogInvokeEnv, result);
    if (result < 0) {
        plat::message_box(m_hWnd, host::texts::kEnvFailedText, host::texts::kEnvFailedCaption, plat::MB_OK);
        return result;
    }
    // The environment is stored before the core's initialisation starts, so anything that start
    // leads to can already find it.
    if (QentApplication* app = QentApplication::instance()) app->set_web_global_env(env);
    vaskc_run_maininit();
    return 0;
}

LRESULT CQentMainFramWnd::HandleMessage(UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case QENT_WM_MAIN_VASKC_INIT:
            Log::debug("%s", host::texts::kLogGetMsg);
            if (const auto& open = host::frame_env().open_main_web) open();
            break;
        case QENT_WM_APP_QUIT:
            quitOnFinal = true;
            Close(1);
            break;
        case QENT_WM_FRAME_CLOSE:
            // Closes the frame but leaves the application running, unlike the quit message above.
            quitOnFinal = false;
            Close(1);
            break;
        default: break;
    }
    return CQentBaseWindow::HandleMessage(msg, wparam, lparam);
}

LRESULT CQentMainFramWnd::OnPaint(UINT, WPARAM, LPARAM, bool&) {
    const plat::Rect rc = plat::get_client_rect(m_hWnd);
    // The grey goes down first and remains as the background when the core supplies no image.
    plat::paint_fill(m_hWnd, rc, host::kFrameGrey);
    VaskBytes img{};
    if (vaskc_img_bytes(1, &img) == VASKC_OK) plat::paint_image(m_hWnd, rc, img.ptr, img.len);
    return 0;
}

void CQentMainFramWnd::OnFinalMessage(HWND) {
    Log::debug("%s", host::texts::kLogFinal);
    if (quitOnFinal) {
        Log::debug("%s", host::texts::kLogWillQuit);
        plat::post_quit_message(0);
    }
    // Must stay the last step, since no member may be used after it.
    delete this;
}
