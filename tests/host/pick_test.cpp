// The pickers on the headless screen: they return at once, report the chosen
// paths later in the picker's order, and end unanswered with their window.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "host/pickers.hpp"
#include "host/plat/headless.hpp"
#include "host/wnd.hpp"
#include "tests/host/hosttest.hpp"
#include "tests/support/peers.hpp"

namespace {

namespace plat = host::plat;
namespace pickers = host::pickers;
namespace fs = std::filesystem;
using namespace plat::wintypes;

// Drives the file and folder pickers against the headless screen, where a test plays the user by
// answering a pending pick itself. Each test opens a picker on the fixture's window, inspects the
// request that is waiting, then answers it or destroys the window. The recorder turns each
// reported path into parsed file information, so the tests compare what arrived and in which
// order.
class PickWnd : public CQentBaseWindow {
public:
    PickWnd() : CQentBaseWindow("pick-test", 1) {}
};

class Pick : public ::testing::Test {
protected:
    void SetUp() override {
        plat::headless::reset();
        ASSERT_TRUE(plat::init(nullptr));
        ASSERT_NE(w.Create(0, "t", plat::WS_POPUP, 0, 0, 0, 800, 600), 0u);
    }
    void TearDown() override {
        if (plat::is_window(w.GetHWND())) plat::destroy_window(w.GetHWND());
        // The count covers the whole process, so a box left over from any step of the test shows
        // here.
        EXPECT_EQ(hosttest::live_boxes(), 0u);
    }
    pickers::PushFn recorder() {
        return [this](const std::string& path) {
            auto j = host::drop::file_info(path);
            // A failed assertion leaves only this lambda, not the test; the path is then missing
            // from infos and the size checks notice it.
            ASSERT_TRUE(j.has_value()) << path;
            infos.push_back(nlohmann::json::parse(*j));
        };
    }
    PickWnd w;
    vask::testsupport::TempDir dir;
    std::vector<nlohmann::json> infos;
};

TEST_F(Pick, FolderPickerReportsTheFolderOnceChosen) {
    ASSERT_TRUE(pickers::select_files(w, true, recorder()));
    // Taken before the answer, because an answered pick no longer appears in the list.
    const auto open = plat::headless::picks();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].owner, w.GetHWND());
    EXPECT_TRUE(open[0].req.folder);
    EXPECT_FALSE(open[0].req.multiple);
    EXPECT_EQ(open[0].req.title, pickers::texts::kFolderTitle);
    // Returned at once: nothing reported before the user chose.
    EXPECT_TRUE(infos.empty());
    // The results are checked without running the loop, so the answer has to call the recorder
    // before it returns.
    ASSERT_TRUE(plat::headless::answer_pick(w, {dir.path().string()}));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0]["code"], 2);
    EXPECT_EQ(infos[0]["path"], dir.path().string());
    EXPECT_TRUE(plat::headless::picks().empty());
}

TEST_F(Pick, FilePickerReportsEveryFileInOrderAndACancelNothing) {
    std::vector<std::string> files;
    // The names are deliberately out of alphabetical order, so a picker that sorted them would
    // fail the comparison below.
    for (const char* n : {"b.bin", "Makefile", "a.txt"}) {
        files.push_back((dir.path() / n).string());
        std::ofstream(files.back()) << n;
    }
    ASSERT_TRUE(pickers::select_files(w, false, recorder()));
    const auto req = plat::headless::picks().at(0).req;
    EXPECT_FALSE(req.folder);
    EXPECT_TRUE(req.multiple);
    EXPECT_EQ(req.filter_name, pickers::texts::kAllFiles);
    // Names without a dot are files too.
    EXPECT_EQ(req.filter_pattern, "*");
    ASSERT_TRUE(plat::headless::answer_pick(w, files));
    ASSERT_EQ(infos.size(), 3u);
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(infos[i]["path"], files[i]);
        EXPECT_EQ(infos[i]["code"], 1);
    }

    ASSERT_TRUE(pickers::select_files(w, false, recorder()));
    // An empty list is the user's cancel: the pick counts as answered, yet infos stays at the
    // three entries from before.
    ASSERT_TRUE(plat::headless::answer_pick(w, {}));
    EXPECT_EQ(infos.size(), 3u);
}

TEST_F(Pick, APickerEndsUnansweredWithItsWindow) {
    bool called = false;
    ASSERT_TRUE(pickers::select_files(w, false, [&](const std::string&) { called = true; }));
    ASSERT_EQ(plat::headless::picks().size(), 1u);
    // The handle is copied first, since the calls after the destruction need the old value.
    const HWND id = w;
    plat::destroy_window(id);
    EXPECT_TRUE(plat::headless::picks().empty());
    EXPECT_FALSE(plat::headless::answer_pick(id, {dir.path().string()}));
    EXPECT_FALSE(called);
    // No window, no picker.
    EXPECT_FALSE(pickers::select_files(id, true, [&](const std::string&) { called = true; }));
}

}  // namespace
