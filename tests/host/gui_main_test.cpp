// The GUI main on the headless screen: its refusals, and a whole run with
// the splash frame from start to the quit that a core thread asks for.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "host/app.hpp"
#include "host/callbacks.hpp"
#include "host/mainframe.hpp"
#include "host/plat/headless.hpp"
#include "tests/host/hosttest.hpp"
#include "vaskc.h"

namespace {

namespace plat = host::plat;

class GuiMain : public ::testing::Test {
protected:
    void SetUp() override {
        plat::headless::reset();
        host::gui_env() = {};
        host::frame_env() = {};
    }
    void TearDown() override {
        host::gui_env() = {};
        host::frame_env() = {};
        EXPECT_EQ(QentApplication::instance(), nullptr);
        EXPECT_EQ(hosttest::live_boxes(), 0u);
    }
};

TEST_F(GuiMain, NullArgumentsShowTheParameterErrorAndReturnMinusOne) {
    EXPECT_EQ(qentcpp_main(nullptr), -1);
    const auto boxes = plat::headless::message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, host::texts::kMainParamErr);
    EXPECT_EQ(boxes[0].second, host::texts::kMainParamErrCaption);
}

TEST_F(GuiMain, NoDisplayIsAClearErrorAndNoWindow) {
    plat::headless::Screen screen;
    screen.display = false;
    plat::headless::reset(screen);
    bool opened = false;
    host::gui_env().open_start_frame = [&] { return opened = true; };
    MainArgs args{};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(qentcpp_main(&args), host::kExitNoDisplay);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot open the display"), std::string::npos);
    EXPECT_FALSE(opened);
}

// A core thread reports the start-up step; the frame's answer would open the
// main web window; another core thread then asks the frame to quit.
void init_thread(void*) { qentcpp_sendwndmsg(nullptr, 1, QENT_WM_MAIN_VASKC_INIT, 0, 0); }

void quit_thread(void* frame) { qentcpp_sendwndmsg(frame, 1, QENT_WM_APP_QUIT, 0, 0); }

TEST_F(GuiMain, SplashFrameFromShowToQuit) {
    host::gui_env().open_start_frame = [] {
        if (!host::open_main_frame()) return false;
        vaskc_thread_start(init_thread, nullptr);
        return true;
    };
    int web_opened = 0;
    plat::HWND frame = 0;
    host::frame_env().open_main_web = [&] {
        ++web_opened;
        frame = QentApplication::main_hwnd(QENT_WM_MAIN_VASKC_INIT);
        EXPECT_TRUE(plat::is_ui_thread());
        EXPECT_EQ(plat::get_window_rect(frame), (plat::Rect{560, 270, 1360, 770}));
        EXPECT_TRUE(plat::is_visible(frame));
        EXPECT_EQ(plat::get_window_text(frame), host::texts::kFrameLoadingTitle);
        plat::headless::expose(frame);
        vaskc_thread_start(quit_thread, host::callbacks::window_token(frame));
    };
    MainArgs args{};
    EXPECT_EQ(qentcpp_main(&args), 0);
    EXPECT_EQ(web_opened, 1);
    // Painted: the grey ground, then the splash picture over the client area.
    std::vector<std::string> paint;
    for (auto& c : plat::headless::calls(frame)) {
        if (c.what == "fill" || c.what == "image") paint.push_back(c.what + " " + std::to_string(c.rect.width()));
    }
    EXPECT_EQ(paint, (std::vector<std::string>{"fill 800", "image 800"}));
    // Everything is gone: no target for the core any more.
    EXPECT_FALSE(plat::is_window(frame));
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_MAIN_VASKC_INIT, 0, 0), -1);
}

TEST_F(GuiMain, FrameCloseLeavesTheLoopRunning) {
    static std::atomic<bool> shown{false};
    shown = false;
    host::gui_env().open_start_frame = [] {
        if (!host::open_main_frame()) return false;
        plat::post_message(QentApplication::main_hwnd(QENT_WM_MAIN_VASKC_INIT), QENT_WM_FRAME_CLOSE, 0, 0);
        shown = true;
        return true;
    };
    // Once the frame has gone the loop still runs: only this quit ends it.
    std::thread quitter([] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!shown || QentApplication::main_hwnd(QENT_WM_MAIN_VASKC_INIT) != 0) {
            if (std::chrono::steady_clock::now() > until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        plat::post_quit_message(7);
    });
    MainArgs args{};
    EXPECT_EQ(qentcpp_main(&args), 7);
    quitter.join();
    EXPECT_TRUE(shown);
}

}  // namespace
