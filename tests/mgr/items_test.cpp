/*
 * Checks the status object that download and upload items carry, and the conversion of items to
 * and from their stored records. The status holds a code, a result text, a map of texts and a
 * needsave flag, and copies of an item share it. Records made by json_info are altered by hand and
 * loaded again, to show which codes, results and map entries survive and when loading itself calls
 * for a save.
 */
#include <gtest/gtest.h>

#include <regex>

#include "qentutil/src/utf8.hpp"
#include "tests/mgr/taskfix.hpp"

namespace {

using namespace taskfix;
using vasklib::mgr::up_down::UpDownItStatus;
namespace up_down = vasklib::mgr::up_down;

class Items : public DataDir {};

TEST_F(Items, ErrstatKeepsAStopAndFailsARun) {
    UpDownItStatus stopped;
    stopped.set_status(up_down::kStopped);
    // A task already stopped keeps its own text: the message passed in afterwards is dropped.
    stopped.errstat("ctx end");
    EXPECT_EQ(stopped.status(), up_down::kStopped);
    EXPECT_EQ(stopped.result(), std::string(up_down::texts::STOPPED));

    UpDownItStatus running;
    running.set_status(up_down::kRunning);
    running.errstat("下载请求失败:x");
    EXPECT_EQ(running.status(), up_down::kFailed);
    EXPECT_EQ(running.result(), "下载请求失败:x");

    // A long text from outside is cut on a character boundary.
    std::string long_text;
    // The character takes 3 bytes in UTF-8, so this makes 1800 bytes. Cutting at a character
    // boundary gives up at most 2 bytes below the cap, hence the lower bound of kResultCap - 3.
    for (int i = 0; i < 600; ++i) long_text += "错";
    running.errstat(long_text);
    ASSERT_TRUE(running.result());
    EXPECT_LE(running.result()->size(), up_down::kResultCap);
    EXPECT_GT(running.result()->size(), up_down::kResultCap - 3);
    EXPECT_TRUE(qentutil::utf8::is_valid(*running.result()));

    // errstat left the status at kFailed, so a swap that expects kRunning is refused and changes
    // nothing.
    EXPECT_FALSE(running.compare_set_status(up_down::kRunning, up_down::kFinished));
    EXPECT_TRUE(running.compare_set_status(up_down::kFailed, up_down::kWaiting));
    EXPECT_EQ(running.status(), up_down::kWaiting);
}

TEST_F(Items, NeedsaveIsSetByChangesOnly) {
    struct Case {
        const char* what;
        std::function<void(const UpDownItStatus&)> change;
        bool sets;
    };
    const std::vector<Case> cases = {
        {"set_status", [](auto& s) { s.set_status(1); }, true},
        {"set_result", [](auto& s) { s.set_result("x"); }, true},
        {"willsave", [](auto& s) { s.willsave(); }, true},
        {"clean_result with one", [](auto& s) { s.clean_result(); }, true},
        {"set_data", [this](auto& s) { rt_.block_on(s.set_data("k", "v")); }, true},
        {"set_size", [](auto& s) { s.set_size(5); }, false},
        {"set_speedln", [](auto& s) { s.set_speedln(5); }, false},
        {"get_data", [this](auto& s) { (void)rt_.block_on(s.get_data("k")); }, false},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh status with a result, so clean_result has something to clear and
        // no flag carries over.
        auto s = UpDownItStatus::new_stat(6, std::string("r"), std::nullopt);
        EXPECT_FALSE(s.needsave()) << c.what;
        c.change(s);
        EXPECT_EQ(s.needsave(), c.sets) << c.what;
    }
    auto none = UpDownItStatus::new_stat(6, std::nullopt, std::nullopt);
    none.clean_result();
    EXPECT_FALSE(none.needsave());
    // A default-made status needs a first save, unlike one built by new_stat from given values.
    EXPECT_TRUE(UpDownItStatus().needsave());
}

TEST_F(Items, DatabtsParsesOnlyAnObjectOfTexts) {
    // One value that is not a text voids the whole object: {"a":"x","n":1} yields 0 entries, not
    // 1.
    const std::vector<std::pair<std::optional<std::string>, std::size_t>> cases = {
        {R"({"slv_name":"a1"})", 1}, {R"(["a"])", 0}, {"not json", 0}, {R"({"a":"x","n":1})", 0}, {std::nullopt, 0},
    };
    for (const auto& [text, n] : cases) {
        auto s = UpDownItStatus::new_stat(5, std::nullopt, text);
        auto j = nlohmann::json::parse(*rt_.block_on(s.databts()));
        EXPECT_EQ(j.size(), n) << text.value_or("absent");
    }
    EXPECT_EQ(*rt_.block_on(UpDownItStatus().databts()), "{}");
    auto one = UpDownItStatus::new_stat(5, std::nullopt, R"({"slv_name":"a1"})");
    EXPECT_EQ(rt_.block_on(one.get_data("slv_name")), "a1");
}

TEST_F(Items, ClonesShareOneStatus) {
    auto it = down_item("t1");
    auto copy = it;
    copy.status.set_size(42);
    copy.status.set_status(up_down::kRunning);
    EXPECT_EQ(it.status.size(), 42u);
    EXPECT_EQ(it.status.status(), up_down::kRunning);
    EXPECT_TRUE(std::regex_match(it.fltms, std::regex(R"(\d{8}-\d{6})")));
}

TEST_F(Items, RestoreStopsUnfinishedTasksAndKeepsResults) {
    // Codes of unfinished tasks load as 6, since no run survives a restart; 5, 6, 7 and 9 stay as
    // stored.
    const std::vector<std::pair<std::int32_t, std::int32_t>> codes = {{0, 6}, {1, 6}, {4, 6}, {-3, 6},
                                                                      {5, 5}, {6, 6}, {7, 7}, {9, 9}};
    for (auto [stored, loaded] : codes) {
        auto rec = rt_.block_on(down_item("t").json_info());
        rec.status = stored;
        rec.result = "网络断开，正在等待重试";
        auto it = DownloadTaskIt::from(rec);
        EXPECT_EQ(it.status.status(), loaded) << stored;
        EXPECT_EQ(it.status.result(), rec.result);
        EXPECT_FALSE(it.status.needsave());

        auto urec = rt_.block_on(up_item("u").json_info());
        urec.status = stored;
        EXPECT_EQ(rt_.block_on(UploadTaskIt::from_files(urec)).status.status(), loaded) << stored;
    }
}

TEST_F(Items, StoredSlvNameReplacesTheMapEntryAndNeedsASave) {
    auto rec = rt_.block_on(up_item("u").json_info());
    // The record's own field and its map disagree on slv_name; the field wins, and the merged map
    // then differs from the stored one, hence the save.
    rec.databts = R"({"slv_name":"old","upload_id":"9"})";
    rec.slv_name = "new";
    auto it = rt_.block_on(UploadTaskIt::from_files(rec));
    EXPECT_EQ(rt_.block_on(it.slv_name()), "new");
    EXPECT_EQ(rt_.block_on(it.status.get_data("upload_id")), "9");
    EXPECT_TRUE(it.status.needsave());

    // With neither present, loading has nothing to merge, and slv_name is reported as absent, not
    // as an empty text.
    rec.slv_name.reset();
    rec.databts.reset();
    auto plain = rt_.block_on(UploadTaskIt::from_files(rec));
    EXPECT_FALSE(plain.status.needsave());
    EXPECT_EQ(rt_.block_on(plain.json_info()).slv_name, std::nullopt);
}

}  // namespace
