// Downloads added through the manager run the real download worker against
// the cloud stand-in: the list rows a page reads while and after it runs, the
// running count, a stop and re-run that resumes from the partial file, and a
// shutdown that records the task as stopped.
#include <gtest/gtest.h>

#include "tests/mgr/downfix.hpp"
#include "tests/mgr/mgr_fixture.hpp"
#include "vasklib/src/mgr/up_down.hpp"

namespace mgrtest {
namespace {

namespace fs = std::filesystem;
namespace downs = vasklib::mgr::downs;
namespace pool = vasklib::mgr::pool;
namespace ts = vask::testsupport;
using namespace std::chrono_literals;

constexpr std::size_t kSize = 600000;

class DownMgr : public ManagerTest {
protected:
    void SetUp() override {
        ManagerTest::SetUp();
        ts::write_pattern_file(cloud.files() / "f.bin", kSize);
        ts::write_pattern_file(cloud.files() / "g.bin", kSize);
        content = downfix::slurp(cloud.files() / "f.bin");
        dl = base / "Downloads";
        fs::create_directories(dl);
        tuning.transfer_gate = 0ms;
        tuning.download.slice = 100ms;
        tuning.download.reconnect_wait = 100ms;
        tuning.download.verify_pause = 5ms;
        tuning.download.speed_period = 50ms;
        auto e = env();
        e.make_download = {};  // the download worker
        fs::create_directories(data);
        mgr.emplace(app_ctx, std::move(e));
    }
    void TearDown() override {
        if (mgr) mgr->stop_and_wait();
        client.reset();  // before the runtime goes
        ManagerTest::TearDown();
    }

    downs::DownloadTaskIt add(const std::string& name, const std::string& file = "f.bin") {
        auto it = downfix::task(cloud.ticket(file, cloud.base()), name, dl);
        auto r = rt->block_on(mgr->downer().push(it));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().msg);
        return it;
    }
    std::optional<vasklib::entity::DownTaskResInfo> row(const std::string& tid) {
        for (auto& r : rt->block_on(mgr->downer().task_infos(std::nullopt))) {
            if (r.tid == tid) return r;
        }
        return std::nullopt;
    }
    bool status_is(const std::string& tid, std::int32_t code, std::chrono::milliseconds limit = 30s) {
        return pooltest::eventually(
            [&] {
                auto r = row(tid);
                return r && r->status == code;
            },
            limit);
    }
    nlohmann::json task_file(const downs::DownloadTaskIt& it) {
        return nlohmann::json::parse(
            downfix::slurp(data / "downinfos" / vasklib::mgr::taskfiles::file_name(it.fltms, it.tid())));
    }
    std::vector<nlohmann::json> gets() { return cloud.log_for("/app/down/download"); }

    ts::TempDir work;
    ts::Standin cloud{work.path() / "root", work.path()};
    std::optional<downfix::CloudClient> client{std::in_place, *rt};
    std::string content;
    fs::path dl;
};

TEST_F(DownMgr, AddedDownloadsRunToCompletionAsThePageSeesThem) {
    // Half a second per download, so the page is sure to see them running
    // (the count goes out on the manager's steps, not on every change).
    cloud.fault({{"kind", "throttle"}, {"rate", 1200000}, {"path", "/app/down/download"}, {"count", -1}});
    mgr->start();
    auto a = add("a.bin");
    auto b = add("b.bin", "g.bin");
    // b finds a partial file of its own and goes on from it.
    { std::ofstream(downs::partial_path(b), std::ios::binary) << content.substr(0, 1000); }
    ASSERT_TRUE(status_is(a.tid(), pool::kFinished));
    ASSERT_TRUE(status_is(b.tid(), pool::kFinished));
    for (const auto* it : {&a, &b}) {
        auto r = row(it->tid());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->downsz, kSize);
        EXPECT_EQ(r->flsz, kSize);
        EXPECT_TRUE(r->flexsit);
        EXPECT_EQ(r->result, std::nullopt);
        EXPECT_EQ(r->speedln, 0u);
        EXPECT_TRUE(downfix::slurp(downs::target_path(*it)) == content);
        EXPECT_FALSE(fs::exists(downs::partial_path(*it)));
        EXPECT_EQ(task_file(*it)["status"], pool::kFinished);  // a restart shows it finished
    }
    std::vector<std::uint64_t> offsets;
    for (const auto& g : gets()) offsets.push_back(downfix::logged_offset(g));
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 1000}));

    // The count reached the page, ending at none running.
    ASSERT_TRUE(pooltest::eventually([&] {
        auto posts = fh().delivered(QENT_WM_SEND_WEB2MSG);
        return !posts.empty() && posts.back().wparam == QENT_WEB2MSG_DOWN_RUNNING &&
               posts.back().box_text == R"({"len":0})";
    }));
    bool saw_running = false;
    for (const auto& p : fh().delivered(QENT_WM_SEND_WEB2MSG)) saw_running |= p.box_text != R"({"len":0})";
    EXPECT_TRUE(saw_running);

    // A removed file shows as deleted in the list.
    fs::remove(downs::target_path(a));
    auto r = row(a.tid());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->flexsit);
    EXPECT_EQ(r->result, std::string(downs::texts::FILE_GONE));
}

TEST_F(DownMgr, StopKeepsThePartialFileAndARerunResumesFromIt) {
    cloud.fault({{"kind", "throttle"}, {"rate", 400000}, {"path", "/app/down/download"}});
    mgr->start();
    auto it = add("s.bin");
    ASSERT_TRUE(pooltest::eventually([&] { return it.status.size() >= 100000; }, 30s));
    ASSERT_TRUE(rt->block_on(mgr->downer().stop_run(it.tid())).ok());
    ASSERT_TRUE(status_is(it.tid(), pool::kStopped));
    ASSERT_TRUE(pooltest::eventually([&] { return rt->block_on(mgr->downer().active_count()) == 0; }));
    auto r = row(it.tid());
    EXPECT_EQ(r->result, std::string(vasklib::mgr::up_down::texts::STOPPED));
    const auto kept = fs::file_size(downs::partial_path(it));
    EXPECT_GE(kept, 100000u);
    EXPECT_LT(kept, kSize);
    EXPECT_EQ(task_file(it)["status"], pool::kStopped);

    ASSERT_TRUE(rt->block_on(mgr->downer().push_rerun(it.tid())).ok());
    ASSERT_TRUE(status_is(it.tid(), pool::kFinished));
    EXPECT_TRUE(downfix::slurp(downs::target_path(it)) == content);
    auto log = gets();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(downfix::logged_offset(log[1]), kept);
}

TEST_F(DownMgr, ShutdownMidDownloadIsRecordedAsStopped) {
    cloud.fault({{"kind", "throttle"}, {"rate", 400000}, {"path", "/app/down/download"}});
    mgr->start();
    auto it = add("x.bin");
    ASSERT_TRUE(pooltest::eventually([&] { return it.status.size() > 0; }, 30s));
    mgr->stop_and_wait();
    EXPECT_TRUE(tap.contains("manager workers stopped"));
    auto f = task_file(it);
    EXPECT_EQ(f["status"], pool::kStopped);
    EXPECT_EQ(f["result"], std::string(vasklib::mgr::up_down::texts::STOPPED));
    EXPECT_TRUE(fs::exists(downs::partial_path(it)));
}

}  // namespace
}  // namespace mgrtest
