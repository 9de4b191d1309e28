/*
 * Checks how task records are stored on disk and read back, in one data folder per test. Items are
 * pushed or saved as one JSON file each under downinfos or uploadinfos, sometimes edited or
 * replaced by hand, and then loaded again; the tests compare the items that come back with the
 * files that remain. A load changes the folder as well as reading it: it deletes records it
 * rejects, older duplicates and temporary files. So the order of push, edit, load and look at the
 * folder matters in each test.
 */
#include "vasklib/src/mgr/taskfiles.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "buildcfg.hpp"
#include "qentutil/src/utils.hpp"
#include "tests/mgr/taskfix.hpp"
#include "tests/support/logcap.hpp"
#include "vasklib/src/entity/jsonrec.hpp"

namespace {

using namespace taskfix;
namespace tf = vasklib::mgr::taskfiles;
using qentutil::io::Result;

// Runs the coroutines to their end on the fixture's runtime, so that when push or save returns,
// the test can look at the folder at once.
class TaskFiles : public DataDir {
protected:
    Result<void> push(const DownloadTaskIt& it) { return rt_.block_on(tf::push_write(data_, it)); }
    Result<void> push(const UploadTaskIt& it) { return rt_.block_on(tf::push_write(data_, it)); }
    template <class It>
    void save(const It& it) {
        rt_.block_on(tf::save(data_, it));
    }
};

// The exact text of a download record: compact, in key order, nulls written.
TEST_F(TaskFiles, WritesTheRecordInKeyOrderAndLoadsItBack) {
    // Dropping the uid shows that an absent value is written as null and its key is kept.
    auto it = down_item("t1");
    it.uid.reset();
    ASSERT_TRUE(push(it));
    const std::string expect =
        R"({"uid":null,"fltms":")" + it.fltms + R"(","sign":")" + it.sign +
        R"(","tns":{"tid":"t1","tms":"1700000000","sign":"ticket-t1","downhost":"http://127.0.0.1:1",)"
        R"("flname":"f.bin","flext":"bin","flsz":1000},"loc":{"name":"f-t1.bin","downpath":"/tmp/dl"},)"
        R"("status":0,"result":null,"databts":"{}"})";
    EXPECT_EQ(slurp(down_file(it)), expect);
    // The sign is the MD5 of tid, ticket sign, tms and the local salt joined without separators:
    // "t1", "ticket-t1" and "1700000000" give the text here. Changing the order or adding a
    // separator would make the loader reject files already stored.
    EXPECT_EQ(it.sign, qentutil::utils::md5str("t1ticket-t11700000000" + std::string(buildcfg::LOCAL_SIGN_SALT)));

    auto up = up_item("u1");
    rt_.block_on(up.set_slv_name("s9"));
    ASSERT_TRUE(push(up));
    auto j = nlohmann::ordered_json::parse(slurp(up_file(up)));
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"fltms", "sign", "info", "status", "result", "databts", "slv_name"}));
    EXPECT_EQ(j["slv_name"], "s9");
    // The name is stored twice: as its own key and inside databts, which is a string holding JSON,
    // not a nested object.
    EXPECT_EQ(j["databts"], R"({"slv_name":"s9"})");

    auto downs = load_downs();
    ASSERT_EQ(downs.size(), 1u);
    // The tns must come back equal field by field, since the sign is computed from parts of it.
    EXPECT_EQ(rt_.block_on(downs[0].json_info()).tns, it.tns);
    EXPECT_EQ(downs[0].status.status(), 6);  // waiting comes back stopped
    auto ups = load_ups();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(rt_.block_on(ups[0].slv_name()), "s9");
}

// Each stored file is changed one way; the loader keeps, deletes or leaves it.
TEST_F(TaskFiles, LoaderJudgesEachFile) {
    // Left means neither loaded nor removed: the file stays in the folder but no item comes from
    // it.
    enum Outcome { Loaded, Deleted, Left };
    struct Case {
        std::string tid;
        std::function<void(nlohmann::ordered_json&)> edit;
        Outcome out;
    };
    // Fields outside the sign (loc, status, result) may change and the record still loads. A
    // changed tid, tms or either sign no longer matches and the file is deleted, as it is for a
    // missing key or a wrong type. A record that is signed correctly but points to a bad place is
    // only left alone.
    const std::vector<Case> cases = {
        {"keep", [](auto&) {}, Loaded},
        {"loc", [](auto& j) { j["loc"]["downpath"] = "/tmp/other"; }, Loaded},
        {"stat", [](auto& j) { j["status"] = 7; j["result"] = "x"; }, Loaded},
        {"tid", [](auto& j) { j["tns"]["tid"] = "tid2"; }, Deleted},
        {"tms", [](auto& j) { j["tns"]["tms"] = "1"; }, Deleted},
        {"tsign", [](auto& j) { j["tns"]["sign"] = "forged"; }, Deleted},
        {"sign", [](auto& j) { j["sign"] = std::string(32, 'a'); }, Deleted},
        {"missing", [](auto& j) { j.erase("loc"); }, Deleted},
        {"type", [](auto& j) { j["status"] = "1"; }, Deleted},
        {"unsafe", [](auto& j) { j["loc"]["name"] = "../../x"; }, Left},
        {"relpath", [](auto& j) { j["loc"]["downpath"] = "dl"; }, Left},
    };
    const fs::path dir = data_ / "downinfos";
    fs::create_directories(dir);
    std::map<std::string, std::string> files;
    for (const auto& c : cases) {
        auto it = down_item(c.tid);
        // The record is first written by the real push, so the single edit is the only thing wrong
        // with it.
        ASSERT_TRUE(push(it));
        auto j = nlohmann::ordered_json::parse(slurp(down_file(it)));
        c.edit(j);
        // The file keeps the name made from the original tid even where the edit changes the tid
        // inside.
        put(down_file(it), j.dump());
        files[c.tid] = down_file(it).filename().string();
    }
    put(dir / "20260101-000000-badjson", "{\"uid\":");
    // Spaces alone are no JSON either, yet this file must stay while badjson goes, so the size has
    // to be judged before the content.
    put(dir / "20260101-000000-huge", std::string(20000, ' '));
    put(dir / ".20260101-000000-x.tmp", "{");
    fs::create_directories(dir / "20260101-000000-sub");

    // The tap has to be in place before the load, or the lines logged by it are missed.
    testsupport::LogTap tap("vasklib::mgr::downs");
    auto got = load_downs();
    std::set<std::string> loaded;
    for (const auto& it : got) loaded.insert(it.tid());
    for (const auto& c : cases) {
        EXPECT_EQ(loaded.contains(c.tid), c.out == Loaded) << c.tid;
        // Both Loaded and Left files must still exist; only Deleted ones may be gone.
        EXPECT_EQ(fs::exists(dir / files[c.tid]), c.out != Deleted) << c.tid;
    }
    EXPECT_FALSE(fs::exists(dir / "20260101-000000-badjson"));
    EXPECT_TRUE(fs::exists(dir / "20260101-000000-huge"));
    EXPECT_FALSE(fs::exists(dir / ".20260101-000000-x.tmp"));
    EXPECT_TRUE(fs::is_directory(dir / "20260101-000000-sub"));
    EXPECT_TRUE(tap.contains(std::string(tf::texts::DOWN_JSON_ERR)));
    // The sign line names the tid, never the sign it computed.
    for (const auto& l : tap.lines()) EXPECT_EQ(l.find(vasklib::mgr::downit::down_sign(tns("tid2"))), std::string::npos);
    for (const auto& it : got)
        if (it.tid() == "stat") EXPECT_EQ(it.status.result(), "x");
}

// The loader reads the folder in runs of files; every file keeps its own
// verdict across the runs, whichever place the folder lists it in.
TEST_F(TaskFiles, ManyFilesAreJudgedOneByOne) {
    constexpr int kFiles = 700;
    const fs::path dir = data_ / "downinfos";
    fs::create_directories(dir);
    std::set<std::string> good, kept;
    for (int i = 0; i < kFiles; ++i) {
        auto it = down_item("m" + std::to_string(i));
        // The record is serialized and put directly, so the unparsable and the huge variants can
        // take the place of a valid text under a regular file name.
        std::string text = vasklib::entity::jsonrec::serialize(rt_.block_on(it.json_info()));
        // Remainder 50 hits i = 50, 147 up to 632 and remainder 60 hits 60, 157 up to 642, seven
        // files each. That leaves 686 good files to load and 693 in the folder afterwards, the
        // huge ones among them.
        const bool unparsable = i % 97 == 50, huge = i % 97 == 60;
        if (unparsable) text = "{\"uid\":";
        if (huge) text = std::string(20000, ' ');
        if (!unparsable && !huge) good.insert(it.tid());
        if (!unparsable) kept.insert(down_file(it).filename().string());
        put(down_file(it), text);
    }
    auto got = load_downs();
    std::set<std::string> loaded;
    for (const auto& it : got) loaded.insert(it.tid());
    EXPECT_EQ(loaded, good);
    // Of the bad ones only the unparsable are gone, and no good file with them.
    const auto left = names(dir);
    // Compared as whole sets, so a verdict given to the wrong neighbour shows up even when the
    // counts agree.
    EXPECT_EQ(std::set<std::string>(left.begin(), left.end()), kept);
}

TEST_F(TaskFiles, TheNewerOfTwoFilesWithOneTidStays) {
    auto older = down_item("dup");
    // The file name starts with fltms, so two items with one tid can lie side by side. A fixed
    // fltms decides which is newer without waiting for the clock.
    older.fltms = "20250101-000000";
    auto newer = down_item("dup");
    newer.fltms = "20260101-000000";
    newer.status.set_result("newer");
    ASSERT_TRUE(push(older));
    ASSERT_TRUE(push(newer));
    auto got = load_downs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status.result(), "newer");
    // The loser is removed from disk too, or it would compete again at the next load.
    EXPECT_EQ(names(data_ / "downinfos"), std::vector<std::string>{"20260101-000000-dup"});
}

TEST_F(TaskFiles, MissingFolderOrAPlainFileInItsPlace) {
    // With no folder the load reports NotFound and does not create it. With a plain file in its
    // place the load succeeds, empty, and a folder stands there afterwards.
    Result<void> r;
    EXPECT_TRUE(load_downs(&r).empty());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, qentutil::io::ErrorKind::NotFound);
    EXPECT_FALSE(fs::exists(data_ / "downinfos"));

    put(data_ / "downinfos", "x");
    EXPECT_TRUE(load_downs(&r).empty());
    EXPECT_TRUE(r);
    EXPECT_TRUE(fs::is_directory(data_ / "downinfos"));

    // The push write replaces a plain file as well.
    put(data_ / "uploadinfos", "x");
    ASSERT_TRUE(push(up_item("u1")));
    EXPECT_EQ(load_ups().size(), 1u);
}

TEST_F(TaskFiles, PushRefusesValuesThatWouldLeaveTheFolder) {
    const std::string bad(tf::texts::DOWN_BAD);
    // A slash, a parent step, a relative download folder and an overlong tid. With a 15-character
    // fltms and the dash, 240 more characters make a file name of 256, one over the 255 bytes
    // common Linux file systems accept.
    std::vector<DownloadTaskIt> refused = {down_item("a/b"), down_item(".."), down_item("t", "relative/dir"),
                                           down_item(std::string(240, 'x'))};
    refused.push_back(down_item("t"));
    refused.back().loc.name = "..";
    refused.push_back(down_item("t"));
    refused.back().loc.name = std::string(250, 'n');
    // A record the loader could not read back.
    refused.push_back(down_item("t"));
    refused.back().tns.downhost = std::string(11000, 'h');
    for (const auto& it : refused) {
        auto r = push(it);
        ASSERT_FALSE(r) << it.tid();
        EXPECT_EQ(r.error().msg, bad);
    }
    auto ur = push(up_item("../u"));
    ASSERT_FALSE(ur);
    EXPECT_EQ(ur.error().msg, tf::texts::UP_BAD);
    EXPECT_TRUE(names(data_).size() <= 2);  // the folders, no file outside them
    // A refused push must leave nothing behind, not even a temporary file.
    EXPECT_TRUE(names(data_ / "downinfos").empty());
}

TEST_F(TaskFiles, SaveWritesChangedTasksAndNothingAfterADelete) {
    auto it = down_item("s1");
    ASSERT_TRUE(push(it));
    auto restored = load_downs();
    ASSERT_EQ(restored.size(), 1u);
    const std::string before = slurp(down_file(it));
    // A restored task that nothing changed is not rewritten.
    fs::remove(down_file(it));
    save(restored[0]);
    EXPECT_FALSE(fs::exists(down_file(it)));

    // Now the status differs from what was loaded, so the same save writes the whole record and
    // the file exists again.
    restored[0].status.set_status(1);
    save(restored[0]);
    EXPECT_EQ(nlohmann::json::parse(slurp(down_file(it)))["status"], 1);
    restored[0].status.set_result("r2");
    save(restored[0]);
    EXPECT_EQ(nlohmann::json::parse(slurp(down_file(it)))["result"], "r2");

    auto unsigned_it = down_item("s2");
    // An item without a sign could not pass the loader's check, and save writes no file for it.
    unsigned_it.sign.clear();
    save(unsigned_it);
    EXPECT_FALSE(fs::exists(down_file(unsigned_it)));

    ASSERT_TRUE(rt_.block_on(tf::forget(data_, restored[0])));
    EXPECT_FALSE(fs::exists(down_file(it)));
    // The change would normally trigger a write. After forget it must not, or a late save would
    // bring a deleted task back at the next start.
    restored[0].status.set_status(5);
    save(restored[0]);
    EXPECT_FALSE(fs::exists(down_file(it)));
    EXPECT_TRUE(names(data_ / "downinfos").empty());
    EXPECT_TRUE(rt_.block_on(tf::forget(data_, restored[0])));  // twice is fine
}

}  // namespace
