// The download pool on real task files and a real download folder: the list,
// deletes, opening files and a restart through the task files.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/mgr/mgr_fixture.hpp"

namespace mgrtest {
namespace {

namespace fs = std::filesystem;
namespace downs = vasklib::mgr::downs;
namespace pool = vasklib::mgr::pool;

class DownsTest : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        build();
        dl = base / "Downloads";
        fs::create_directories(dl);
    }
    downs::DownloadTaskIt add(const std::string& tid, std::optional<std::string> uid = std::nullopt) {
        auto it = item(tid, dl.string());
        it.uid = std::move(uid);
        auto r = rt->block_on(mgr->downer().push(it));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().msg);
        return it;
    }
    std::vector<vasklib::entity::DownTaskResInfo> rows(std::optional<std::string> uid = std::nullopt) {
        return rt->block_on(mgr->downer().task_infos(std::move(uid)));
    }
    static void touch(const fs::path& p) { std::ofstream(p) << "data"; }
    std::size_t task_files() {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(data / "downinfos")) n += e.path().filename().string()[0] != '.';
        return n;
    }
    fs::path dl;
};

TEST_F(DownsTest, ListIsNewestFirstFilteredByUserAndShowsDeletedFiles) {
    add("a", "u1");
    add("b", std::nullopt);
    add("c", "");
    add("d", "u2");
    auto ids = [](const auto& rs) {
        std::vector<std::string> v;
        for (const auto& r : rs) v.push_back(r.tid);
        return v;
    };
    EXPECT_EQ(ids(rows()), (std::vector<std::string>{"d", "c", "b", "a"}));
    // Tasks without a user, or with an empty one, belong to everyone.
    EXPECT_EQ(ids(rows("u1")), (std::vector<std::string>{"c", "b", "a"}));

    auto found = rt->block_on(mgr->downer().find("a"));
    ASSERT_TRUE(found);
    found->status.set_status(pool::kFinished);
    auto kept = rt->block_on(mgr->downer().find("d"));
    kept->status.set_status(pool::kFinished);
    touch(dl / "d.bin");
    auto rs = rows();
    ASSERT_EQ(rs.size(), 4u);
    EXPECT_TRUE(rs[0].flexsit);  // d: its file is there
    EXPECT_EQ(rs[0].result, std::nullopt);
    EXPECT_FALSE(rs[3].flexsit);  // a: finished, file removed outside the program
    EXPECT_EQ(rs[3].result, std::string(downs::texts::FILE_GONE));
    EXPECT_EQ(rs[3].status, pool::kFinished);
    EXPECT_EQ(found->status.result(), std::nullopt);  // the task itself is unchanged
    EXPECT_TRUE(rs[1].flexsit);                        // c: not finished, not checked
}

TEST_F(DownsTest, DeleteRemovesTheTargetOnlyOfAFinishedTaskWhenAsked) {
    struct Case {
        const char* tid;
        std::int32_t status;
        bool rmfl;
        bool target_kept;
    };
    for (const Case c : {Case{"f1", pool::kFinished, true, false}, Case{"f2", pool::kFinished, false, true},
                         Case{"s1", pool::kStopped, true, true}}) {
        SCOPED_TRACE(c.tid);
        auto it = add(c.tid);
        ASSERT_TRUE(rt->block_on(mgr->downer().stop_run(c.tid)).ok());
        it.status.set_status(c.status);
        touch(downs::target_path(it));
        touch(downs::partial_path(it));
        const std::size_t files = task_files();
        ASSERT_TRUE(rt->block_on(mgr->downer().del_task_one(c.tid, c.rmfl)).ok());
        // The deletion runs on its own, the target last: a removal is waited
        // for, a kept target is looked at once the partial file is gone.
        ASSERT_TRUE(pooltest::eventually([&] {
            return !fs::exists(downs::partial_path(it)) && (c.target_kept || !fs::exists(downs::target_path(it)));
        }));
        EXPECT_EQ(fs::exists(downs::target_path(it)), c.target_kept);
        EXPECT_EQ(task_files(), files - 1);
    }
    EXPECT_TRUE(rows().empty());
}

TEST_F(DownsTest, OpenFileOpensTheFileOrItsFolder) {
    auto it = add("o");
    ASSERT_TRUE(rt->block_on(mgr->downer().openfile("o", true)).ok());
    ASSERT_TRUE(rt->block_on(mgr->downer().openfile("o", false)).ok());
    auto calls = fh().records(fakehost::Cb::ExecShell);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].texts[0], "open");
    EXPECT_EQ(calls[0].texts[1], downs::target_path(it).string());
    EXPECT_EQ(calls[1].texts[1], dl.string());

    fh().set_shell_result(-1);
    auto r = rt->block_on(mgr->downer().openfile("o", true));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, std::string(downs::texts::EXEC_FAILED));
    r = rt->block_on(mgr->downer().openfile("nobody", true));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, std::string(pool::texts::NOT_FOUND_INST));
}

TEST_F(DownsTest, ARestartBringsTheTasksBackFromTheirFiles) {
    tuning.transfer_gate = std::chrono::milliseconds(0);
    build();
    add("done");
    add("busy");
    downlen = 2;
    mgr->start();
    ASSERT_TRUE(pooltest::eventually([&] { return workers.made().size() == 2; }));
    add("queued");  // no free slot: it waits, and is stopped while waiting
    ASSERT_TRUE(rt->block_on(mgr->downer().stop_run("queued")).ok());
    for (const auto& w : workers.made()) {
        if (w.tid == "done") w.script->finish(qentutil::io::ok());
    }
    ASSERT_TRUE(pooltest::eventually([&] { return rt->block_on(mgr->downer().active_count()) == 1; }));
    mgr->stop_and_wait();  // "busy" is stopped by the shutdown

    // A second process on the same folder.
    build();
    mgr->start();
    ASSERT_TRUE(pooltest::eventually([&] { return tap.count("manager startup complete") == 2; }));
    auto rs = rows();
    ASSERT_EQ(rs.size(), 3u);
    std::map<std::string, vasklib::entity::DownTaskResInfo> by;
    for (const auto& r : rs) by[r.tid] = r;
    EXPECT_EQ(by["done"].status, pool::kFinished);
    EXPECT_EQ(by["busy"].status, pool::kStopped);
    EXPECT_EQ(by["busy"].result, std::string(vasklib::mgr::up_down::texts::STOPPED));  // not "ctx end"
    EXPECT_EQ(by["queued"].status, pool::kStopped);
}

}  // namespace
}  // namespace mgrtest
