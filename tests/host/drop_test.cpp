// Files dropped on a window reach the page as file information, in the drop's
// order; the drop picture comes back off the screen by itself.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "host/drop.hpp"
#include "host/plat/headless.hpp"
#include "host/wnd.hpp"
#include "tests/host/hosttest.hpp"
#include "tests/support/peers.hpp"

namespace {

namespace plat = host::plat;
namespace drop = host::drop;
namespace fs = std::filesystem;
using namespace plat::wintypes;
using hosttest::pump_until;

// Drops files on a headless window and checks the file information made from each path, then
// checks the threads that bring the window back after a drag. DropWnd parses the information into
// infos and counts the reshow messages. The reshow threads run beside the test, so results are
// awaited with pump_until, and reshow_threads() must fall to zero again. The timing is shared
// state that the fixture saves and restores.
class DropWnd : public CQentBaseWindow {
public:
    DropWnd() : CQentBaseWindow("drop-test", 1) {}
    std::vector<nlohmann::json> infos;
    int reshows = 0;

protected:
    LRESULT HandleMessage(UINT msg, WPARAM w, LPARAM l) override {
        if (msg == plat::WM_DROPFILES) {
            drop::on_drop_files(w, [this](const std::string& path) {
                // A path without information would add no entry, so the size of infos also shows
                // that no path was lost. The message still goes on to the base class below.
                if (auto j = drop::file_info(path)) infos.push_back(nlohmann::json::parse(*j));
            });
        }
        if (msg == QENT_WM_WEB2_RESHOW) ++reshows;
        return CQentBaseWindow::HandleMessage(msg, w, l);
    }
};

class Drop : public ::testing::Test {
protected:
    void SetUp() override {
        plat::headless::reset();
        ASSERT_TRUE(plat::init(nullptr));
        saved_ = drop::tuning();
    }
    void TearDown() override {
        if (plat::is_window(w.GetHWND())) plat::destroy_window(w.GetHWND());
        drop::tuning() = saved_;
        EXPECT_EQ(hosttest::live_boxes(), 0u);
    }
    HWND make(UINT ex_style) { return w.Create(0, "t", plat::WS_POPUP, ex_style, 0, 0, 800, 600); }

    DropWnd w;
    vask::testsupport::TempDir dir;
    drop::Tuning saved_;
};

TEST_F(Drop, EveryDroppedPathIsReportedInTheDropOrder) {
    ASSERT_NE(make(plat::WS_EX_ACCEPTFILES), 0u);
    const fs::path file = dir.path() / "报告 2026";  // no extension, a blank, not ASCII
    // The temporary stream is closed at the end of this statement, so the five bytes are in the
    // file before the drop asks for its size.
    std::ofstream(file) << "12345";
    const fs::path folder = dir.path() / "sub";
    fs::create_directory(folder);
    const fs::path missing = dir.path() / "gone.txt";
    // A long path is reported whole.
    fs::path deep = dir.path();
    while (deep.string().size() < 300) deep /= "a-rather-long-folder-name";
    fs::create_directories(deep);

    ASSERT_TRUE(plat::headless::drop_files(w, {file.string(), folder.string(), missing.string(), deep.string()}));
    ASSERT_EQ(w.infos.size(), 4u);
    // Code 1 marks a file and code 2 a directory.
    EXPECT_EQ(w.infos[0]["code"], 1);
    EXPECT_EQ(w.infos[0]["path"], file.string());
    EXPECT_EQ(w.infos[0]["name"], "报告 2026");
    EXPECT_EQ(w.infos[0]["size"], 5);
    EXPECT_EQ(w.infos[1]["code"], 2);
    EXPECT_EQ(w.infos[1]["path"], folder.string());
    // A path that does not exist is still reported in its place, with a code that is neither of
    // the two.
    EXPECT_NE(w.infos[2]["code"], 1);
    EXPECT_NE(w.infos[2]["code"], 2);
    EXPECT_EQ(w.infos[3]["code"], 2);
    EXPECT_EQ(w.infos[3]["path"], deep.string());
}

TEST_F(Drop, OnlyWindowsThatTakeDropsGetThem) {
    ASSERT_NE(make(0), 0u);
    const std::string f = (dir.path() / "a.txt").string();
    std::ofstream(f) << "x";
    EXPECT_FALSE(plat::headless::drop_files(w, {f}));
    ASSERT_TRUE(plat::drag_accept_files(w, true));
    EXPECT_TRUE(plat::headless::drop_files(w, {f}));
    ASSERT_TRUE(plat::drag_accept_files(w, false));
    EXPECT_FALSE(plat::headless::drop_files(w, {f}));
    // Of the three drops only the one made while the window accepted them has arrived.
    EXPECT_EQ(w.infos.size(), 1u);
}

TEST_F(Drop, DropPictureWithoutADropGoesAfterItsTime) {
    drop::tuning() = {150, 5};
    ASSERT_NE(make(plat::WS_EX_ACCEPTFILES), 0u);
    drop::Reshow reshow(w);
    reshow.set_alive(true);
    // Taken before dropover(), so the measured time cannot come out shorter than the wait of 150
    // ms.
    const auto start = std::chrono::steady_clock::now();
    reshow.dropover();
    ASSERT_TRUE(pump_until([&] { return w.reshows > 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
    EXPECT_TRUE(pump_until([] { return drop::reshow_threads() == 0; }));
}

TEST_F(Drop, ThreadsEndWithoutAPostOnceTheWebViewShowsOrTheWindowGoes) {
    // A wait of a minute outlasts the 'until' checks here, so threads that end sooner ended for
    // another reason than their time running out.
    drop::tuning() = {60'000, 5};
    ASSERT_NE(make(plat::WS_EX_ACCEPTFILES), 0u);
    drop::Reshow reshow(w);
    reshow.set_alive(true);
    reshow.dropover();
    reshow.dropover();  // each dropover starts one more
    EXPECT_EQ(drop::reshow_threads(), 2);
    reshow.set_visible(true);  // a drop or a mouse movement showed the web view
    ASSERT_TRUE(pump_until([] { return drop::reshow_threads() == 0; }));

    // On the heap so that it can be destroyed in the middle of the test while its thread is still
    // waiting.
    auto gone = std::make_unique<drop::Reshow>(w);
    gone->set_alive(true);
    gone->dropover();
    EXPECT_EQ(drop::reshow_threads(), 1);
    gone.reset();  // the window's state goes; its thread stops reading it
    ASSERT_TRUE(pump_until([] { return drop::reshow_threads() == 0; }));
    // Delivers anything still queued first, so the zero below also rules out a reshow that was
    // posted but not yet handled.
    ASSERT_TRUE(hosttest::pump());
    EXPECT_EQ(w.reshows, 0);
}

}  // namespace
