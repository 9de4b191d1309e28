// The splash frame when the web engine cannot serve: missing, or its
// environment failing later; and the user closing the frame first.
#include <gtest/gtest.h>

#include "host/app.hpp"
#include "host/mainframe.hpp"
#include "host/plat/headless.hpp"
#include "tests/host/hosttest.hpp"
#include "vaskc.h"

namespace {

namespace plat = host::plat;

class Splash : public ::testing::Test {
protected:
    void SetUp() override {
        plat::headless::reset();
        host::gui_env() = {};
        host::frame_env() = {};
        host::gui_env().open_start_frame = host::open_main_frame;
        host::frame_env().open_main_web = [this] { ++web_opened; };
    }
    void TearDown() override {
        host::gui_env() = {};
        host::frame_env() = {};
        EXPECT_EQ(QentApplication::instance(), nullptr);
    }
    int web_opened = 0;
};

TEST_F(Splash, MissingEngineSaysSoAndEndsTheProgram) {
    int asked = 0;
    host::frame_env().engine_version = [&](std::string& v) {
        ++asked;
        v.clear();
        return -1;
    };
    host::frame_env().create_web_env = [](CQentMainFramWnd&, const std::string&) { return -1; };
    MainArgs args{};
    EXPECT_EQ(qentcpp_main(&args), 0);
    EXPECT_EQ(asked, 1);
    const auto boxes = plat::headless::message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, host::texts::kInitFailedText);
    EXPECT_EQ(boxes[0].second, host::texts::kInitFailedCaption);
    EXPECT_EQ(web_opened, 0);
}

// The environment fails after it started: the frame says so and stays; the
// user then closes it (as Alt+F4 does), which ends the program. Driven from
// the test's own loop.
TEST_F(Splash, FailedEnvironmentLeavesTheFrameUntilTheUserClosesIt) {
    CQentMainFramWnd* frame = nullptr;
    std::string folder;
    host::frame_env().create_web_env = [&](CQentMainFramWnd& f, const std::string& data_folder) {
        frame = &f;
        folder = data_folder;
        return 0;
    };
    ASSERT_TRUE(plat::init(nullptr));
    ASSERT_EQ(app_init(nullptr), 0);
    ASSERT_TRUE(host::open_main_frame());
    ASSERT_NE(frame, nullptr);
    VaskBytes data{};
    ASSERT_EQ(vaskc_app_strs(1, &data), VASKC_OK);
    EXPECT_EQ(folder, std::string(reinterpret_cast<const char*>(data.ptr), data.len));
    const plat::HWND hwnd = frame->GetHWND();

    EXPECT_EQ(frame->Web2InvokeEnv(-5, nullptr), -5);
    ASSERT_TRUE(hosttest::pump());
    const auto boxes = plat::headless::message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, host::texts::kEnvFailedText);
    EXPECT_EQ(boxes[0].second, host::texts::kEnvFailedCaption);
    EXPECT_TRUE(plat::is_visible(hwnd));
    EXPECT_EQ(QentApplication::instance()->get_web_global_env(), nullptr);

    plat::send_message(hwnd, plat::WM_SYSCOMMAND, plat::SC_CLOSE, 0);
    ASSERT_TRUE(hosttest::pump());
    plat::Msg m;
    EXPECT_EQ(plat::get_message(m), 0);  // WM_QUIT: the loop ends
    EXPECT_FALSE(plat::is_window(hwnd));
    EXPECT_EQ(web_opened, 0);
    plat::shutdown();
    app_release();
}

}  // namespace
