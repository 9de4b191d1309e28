// The window framework on the headless screen: hit testing, limits,
// centring, message order, close and maximise.
#include <gtest/gtest.h>

#include <vector>

#include "host/plat/headless.hpp"
#include "host/wnd.hpp"
#include "tests/host/hosttest.hpp"

namespace {

namespace plat = host::plat;
using namespace plat::wintypes;
using hosttest::pump;
using plat::Point;
using plat::Rect;

// Checks the window framework in two parts: first the plain geometry functions with fixed numbers,
// then real windows on the headless screen. The window tests go through RecWnd, which notes the
// messages it receives and passes them on to the base class, so the order of messages can be
// compared. A window exists only after make(). Messages sent are handled before the call returns,
// while anything queued needs pump(). Tests clear the records first when the creation messages
// would get in the way.
TEST(HitTest, BandsAndColumnsOfAnEightHundredByFiveHundredWindow) {
    const Rect c{0, 0, 800, 500};
    struct Case {
        Point p;
        plat::LRESULT want;
    } cases[] = {
        {{9, 5}, plat::HTTOPLEFT},      {{10, 5}, plat::HTTOP},         {{790, 9}, plat::HTTOP},
        {{791, 0}, plat::HTTOPRIGHT},   {{400, 10}, plat::HTCLIENT},    {{0, 250}, plat::HTLEFT},
        {{791, 250}, plat::HTRIGHT},    {{790, 250}, plat::HTCLIENT},   {{5, 491}, plat::HTBOTTOMLEFT},
        {{400, 495}, plat::HTBOTTOM},   {{799, 499}, plat::HTBOTTOMRIGHT}, {{400, 490}, plat::HTCLIENT},
        {{-3, -3}, plat::HTTOPLEFT},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(frame::hit_test(c, k.p, false), k.want) << k.p.x << "," << k.p.y;
        EXPECT_EQ(frame::hit_test(c, k.p, true), plat::HTCLIENT) << "maximised " << k.p.x << "," << k.p.y;
    }
}

TEST(Limits, MinMaxAndFixedSize) {
    plat::MinMaxInfo mi;
    mi.min_track = {1, 1};
    mi.max_track = {32767, 32767};
    // A maximum of 0 means no limit, so max_track keeps the 32767 it came with; the second call
    // has real maximums and replaces it.
    frame::fill_minmax(mi, {650, 450, 0, 0}, 1053);
    EXPECT_EQ(mi.max_size.y, 1053);
    EXPECT_EQ(mi.min_track, (Point{650, 450}));
    EXPECT_EQ(mi.max_track, (Point{32767, 32767}));
    frame::fill_minmax(mi, {450, 300, 450, 300}, 1053);
    EXPECT_EQ(mi.max_track, (Point{450, 300}));

    // A size counts as fixed only when both directions are: half has a fixed width but no maximum
    // height, so it still takes the commands.
    const frame::Limits fixed{450, 300, 450, 300}, free{650, 450, 0, 0}, half{450, 300, 450, 0};
    // The last value carries a low bit on top of SC_MAXIMIZE. Windows uses the low four bits of a
    // system command itself, so they must be ignored in the comparison.
    for (plat::WPARAM c : {plat::SC_MINIMIZE, plat::SC_MAXIMIZE, plat::SC_RESTORE, plat::SC_MAXIMIZE | 2}) {
        EXPECT_TRUE(frame::swallows(fixed, c)) << c;
        EXPECT_FALSE(frame::swallows(free, c)) << c;
        EXPECT_FALSE(frame::swallows(half, c)) << c;
    }
    EXPECT_FALSE(frame::swallows(fixed, plat::SC_CLOSE));
}

TEST(Centre, OnTheWorkAreaOrTheOwner) {
    const Rect area{0, 0, 1920, 1040};
    // (1920 - 800) / 2 = 560 and (1040 - 500) / 2 = 270. A window larger than the area would get a
    // negative position and is held at 0, which keeps its top-left corner on the screen.
    EXPECT_EQ(frame::center_pos({0, 0, 800, 500}, area, area), (Point{560, 270}));
    EXPECT_EQ(frame::center_pos({0, 0, 2000, 500}, area, area), (Point{0, 270}));
    EXPECT_EQ(frame::center_pos({0, 0, 800, 1200}, area, area), (Point{560, 0}));
    // Centred on an owner near the right edge: pushed back inside the area.
    EXPECT_EQ(frame::center_pos({0, 0, 600, 400}, {1700, 100, 1900, 300}, area), (Point{1320, 0}));
}

// Records what reaches the object, in order.
class RecWnd : public CQentBaseWindow {
public:
    explicit RecWnd(int frameless = 1) : CQentBaseWindow("rec-test", frameless) {}
    // Recorded before the base class runs, so messages that it causes on the way come later in the
    // list.
    LRESULT HandleMessage(UINT msg, WPARAM w, LPARAM l) override {
        seen.push_back({msg, w});
        return CQentBaseWindow::HandleMessage(msg, w, l);
    }
    void OnInit() override { init_saw_window = plat::is_window(GetHWND()); }
    void OnFinalMessage(HWND) override { ++finals; }
    // A value other than 0 keeps the window open on a system close.
    int OnSysClose() override { return refuse_close; }
    // Only notes the kind of size change and reports the message as unhandled, so that the normal
    // processing goes on.
    LRESULT OnSize(UINT, WPARAM w, LPARAM, bool& handled) override {
        sizes.push_back(w);
        return Unhandled(handled);
    }
    std::vector<UINT> order() const {
        std::vector<UINT> out;
        for (auto& [m, w] : seen) out.push_back(m);
        return out;
    }
    std::vector<std::pair<UINT, WPARAM>> seen;
    std::vector<WPARAM> sizes;
    bool init_saw_window = false;
    int finals = 0;
    int refuse_close = 0;
};

class FrameWindow : public ::testing::Test {
protected:
    void SetUp() override {
        plat::headless::reset();
        ASSERT_TRUE(plat::init(nullptr));
    }
    // The window must go before w does, because its messages are handled by that object. Tests
    // that closed it themselves leave nothing to destroy.
    void TearDown() override {
        if (plat::is_window(w.GetHWND())) plat::destroy_window(w.GetHWND());
    }
    HWND make(int cx = 800, int cy = 500) {
        return w.Create(0, "t", plat::WS_POPUPWINDOW, 0, 0, 0, cx, cy);
    }
    RecWnd w;
};

TEST_F(FrameWindow, CreationRunsInitRightAfterCreateWithTheWindowThere) {
    ASSERT_NE(make(), 0u);
    // The second WM_NCCALCSIZE falls between WM_CREATE and QENT_WM_ONINIT, so the frame is
    // calculated again before OnInit runs.
    EXPECT_EQ(w.order(), (std::vector<UINT>{plat::WM_NCCREATE, plat::WM_NCCALCSIZE, plat::WM_CREATE,
                                            plat::WM_NCCALCSIZE, QENT_WM_ONINIT}));
    EXPECT_TRUE(w.init_saw_window);
    // Frameless: drop shadow on the class, the icon set.
    EXPECT_NE(plat::get_class_style(w) & plat::CS_DROPSHADOW, 0u);
    EXPECT_NE(plat::get_class_style(w) & plat::CS_DBLCLKS, 0u);
    bool icon = false;
    for (auto& c : plat::headless::calls(w)) icon |= c.what == "icon:101";
    EXPECT_TRUE(icon);
}

TEST_F(FrameWindow, CentresOnTheWorkArea) {
    ASSERT_NE(make(), 0u);
    w.CenterWindow();
    // The default 800 by 500 window at (560, 270), so its right and bottom edges are 1360 and 770.
    EXPECT_EQ(plat::get_window_rect(w), (Rect{560, 270, 1360, 770}));
}

TEST_F(FrameWindow, CommFunCloseOnlyForElevenAndCloseGoesThroughDestroy) {
    ASSERT_NE(make(), 0u);
    // Saved because GetHWND() is 0 after the close, and the checks at the end need the old id.
    const HWND id = w;
    w.seen.clear();
    w.SendMessageW(QENT_WM_COMMFUN, 10, 0);
    ASSERT_TRUE(pump());
    EXPECT_TRUE(plat::is_window(id));
    // Any code other than QENT_COMMFUN_CLOSE must cause no further message.
    EXPECT_EQ(w.order(), (std::vector<UINT>{QENT_WM_COMMFUN}));

    w.seen.clear();
    w.SendMessageW(QENT_WM_COMMFUN, QENT_COMMFUN_CLOSE, 0);
    ASSERT_TRUE(pump());
    EXPECT_FALSE(plat::is_window(id));
    // WM_NCDESTROY ends in OnFinalMessage, past the object's HandleMessage.
    ASSERT_EQ(w.seen.size(), 3u);
    EXPECT_EQ(w.seen[1], (std::pair<UINT, WPARAM>{plat::WM_CLOSE, 1}));
    EXPECT_EQ(w.seen[2].first, plat::WM_DESTROY);
    EXPECT_EQ(w.finals, 1);
    EXPECT_EQ(w.GetHWND(), 0u);
    // Gone: posting and sending fail, a message for it reaches nobody.
    EXPECT_FALSE(plat::post_message(id, plat::WM_USER, 0, 0));
    EXPECT_FALSE(plat::send_message(id, plat::WM_USER, 0, 0));
}

TEST_F(FrameWindow, SystemCloseAsksOnSysClose) {
    ASSERT_NE(make(), 0u);
    // OnSysClose decides: with 1 the window stays, with 0 the same command destroys it before
    // SendMessageW returns.
    w.refuse_close = 1;
    w.SendMessageW(plat::WM_SYSCOMMAND, plat::SC_CLOSE, 0);
    EXPECT_TRUE(plat::is_window(w));
    w.refuse_close = 0;
    const HWND id = w;
    w.SendMessageW(plat::WM_SYSCOMMAND, plat::SC_CLOSE, 0);
    EXPECT_FALSE(plat::is_window(id));
    EXPECT_EQ(w.finals, 1);
}

TEST_F(FrameWindow, MaximiseRestoreAndMinimumSize) {
    ASSERT_NE(make(), 0u);
    // Negative maximums are stored as 0, which means no limit.
    w.SetLimitSize(650, 450, -1, -1);
    EXPECT_EQ(w.limits().maxWidth, 0);
    EXPECT_EQ(w.limits().maxHeight, 0);
    w.ResizeClient(100, 100);
    // The requested 100 by 100 is raised to the minimum size.
    EXPECT_EQ(plat::get_client_rect(w), (Rect{0, 0, 650, 450}));
    const Rect normal = plat::get_window_rect(w);

    w.sizes.clear();
    w.SendMessageW(plat::WM_SYSCOMMAND, plat::SC_MAXIMIZE, 0);
    EXPECT_TRUE(plat::is_zoomed(w));
    EXPECT_EQ(w.sizes, (std::vector<WPARAM>{plat::SIZE_MAXIMIZED}));
    // Maximised height from the metrics: 1017 + 23 + 3 + 20 - 10.
    EXPECT_EQ(plat::get_window_rect(w).height(), 1053);
    const plat::LPARAM corner = 0;  // the top-left pixel of the screen
    // The same corner would be a resize handle in the normal state; a maximised window has none.
    EXPECT_EQ(w.SendMessageW(plat::WM_NCHITTEST, 0, corner), plat::HTCLIENT);

    w.SendMessageW(plat::WM_SYSCOMMAND, plat::SC_RESTORE, 0);
    EXPECT_FALSE(plat::is_zoomed(w));
    EXPECT_EQ(plat::get_window_rect(w), normal);
    // Packs the point as the message expects it, y in the high 16 bits and x in the low ones, in
    // screen coordinates. Two pixels in from the corner lies within the band of ten.
    const plat::LPARAM at = ((normal.top + 2) << 16) | (normal.left + 2);
    EXPECT_EQ(w.SendMessageW(plat::WM_NCHITTEST, 0, at), plat::HTTOPLEFT);
}

TEST_F(FrameWindow, FixedSizeIgnoresMinimiseMaximiseRestore) {
    ASSERT_NE(make(), 0u);
    w.SetLimitSize(450, 300, 450, 300);
    // Setting the limits resizes the existing 800 by 500 window at once, without a call to
    // ResizeClient.
    EXPECT_EQ(plat::get_client_rect(w), (Rect{0, 0, 450, 300}));
    for (plat::WPARAM c : {plat::SC_MAXIMIZE, plat::SC_MINIMIZE, plat::SC_RESTORE}) {
        w.SendMessageW(plat::WM_SYSCOMMAND, c, 0);
        EXPECT_FALSE(plat::is_zoomed(w)) << c;
        EXPECT_FALSE(plat::is_iconic(w)) << c;
    }
    w.ResizeClient(900, 900);
    EXPECT_EQ(plat::get_client_rect(w), (Rect{0, 0, 450, 300}));
}

// make() is not called, so there is no window: neither call may reach the window layer or the
// object's HandleMessage.
TEST_F(FrameWindow, ShowAndCloseDoNothingWithoutAWindow) {
    w.ShowWindow(true, true);
    w.Close(1);
    EXPECT_TRUE(plat::headless::calls().empty());
    EXPECT_TRUE(w.seen.empty());
}

}  // namespace
