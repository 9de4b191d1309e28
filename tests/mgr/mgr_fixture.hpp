// A manager on a fresh data folder, with its own runtime, the fake host for
// the running count and scripted download workers.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "tests/fakehost/fixture.hpp"
#include "tests/mgr/pool_script.hpp"
#include "tests/support/logcap.hpp"
#include "vasklib/src/mgr.hpp"
#include "vasklib/src/mgr/taskfiles.hpp"
#include "vasklib/src/utilc.hpp"

namespace mgrtest {

// SetUp() only fills in paths and timings, so a test can still change tuning, put files under data
// or set up scripts before build(). build() copies all of that into the manager's environment, and
// a later change to tuning no longer reaches it.
class ManagerTest : public fakehost::FastHostTest {
protected:
    void SetUp() override {
        FastHostTest::SetUp();
        // The process id and the test name keep test processes that run side by side out of each
        // other's folders. Whatever an earlier run left under the same name is removed first, and
        // data is not created yet, so a test decides what is in it.
        base = std::filesystem::temp_directory_path() /
               ("mgr-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(base);
        data = base / "vorlixData";
        tuning.transfer_gate = std::chrono::milliseconds(100);
        tuning.upgrade_gate = std::chrono::milliseconds(200);
        tuning.pools.run_period = std::chrono::milliseconds(100);
        tuning.pools.save_period = std::chrono::milliseconds(100);
    }
    void TearDown() override {
        // mgr is empty when a test never called build(). The scripts are finished after the stop
        // because a hanging worker ignores its context, and without a set end running() would
        // never get down to 0.
        if (mgr) mgr->stop_and_wait();
        for (const auto& w : workers.made()) w.script->finish(qentutil::io::ok());
        EXPECT_TRUE(pooltest::eventually([&] { return workers.running() == 0; }));
        // The pool's own ends (save, unregister) finish before the runtime goes.
        if (mgr) EXPECT_TRUE(pooltest::eventually([&] { return rt->block_on(mgr->downer().active_count()) == 0; }));
        // The manager was given a copy of rt through env(), so it has to go before the count of
        // owners can fall to the fixture's own one.
        mgr.reset();
        // The pools' detached tasks (queueing, deletions) hold the runtime until they end.
        EXPECT_TRUE(pooltest::eventually([&] { return rt.use_count() == 1; }));
        rt->shutdown();
        std::filesystem::remove_all(base);
        FastHostTest::TearDown();
    }

    // The callbacks reach back into the fixture (downlen, checks, workers), so the fixture has to
    // outlive every manager built from this environment.
    vasklib::mgr::ManagerEnv env() {
        vasklib::mgr::ManagerEnv e;
        e.runtime = rt;
        e.datapath = data.string();
        e.downlen = [this] { return downlen.load(); };
        e.post = [](std::uint64_t code, bytebox box) { return vasklib::utilc::post_web2msg_async(code, box); };
        e.make_download = [this](const qentutil::Context& c, const vasklib::mgr::downs::DownloadTaskIt& it) {
            // Saves write the real task file, as the download worker's do.
            auto save = [dir = data, it]() { return vasklib::mgr::taskfiles::save(dir, it); };
            return workers.make(c, it.tns.tid, it.status, save);
        };
        // The updater is tested on its own; here it only counts the checks.
        e.upgrade.init_webui_files = []() -> boost::asio::awaitable<void> { co_return; };
        e.upgrade.check_app_version = [this]() -> boost::asio::awaitable<void> {
            checks.fetch_add(1);
            co_return;
        };
        e.upgrade.is_downloading = []() -> boost::asio::awaitable<bool> { co_return false; };
        e.upgrader.datapath = data;
        e.tuning = tuning;
        return e;
    }
    // Makes the data folder and constructs the manager; nothing is started until the test calls
    // mgr->start().
    void build() {
        std::filesystem::create_directories(data);
        mgr.emplace(app_ctx, env());
    }
    void stop() { mgr->stop_and_wait(); }

    // Everything that differs between items comes from the id: "t1" gets the sign "s-t1" and the
    // file name "t1.bin", while time and size stay the same.
    static vasklib::mgr::downs::DownloadTaskIt item(const std::string& tid, const std::string& downpath = "/tmp") {
        vasklib::route::bean::DowntaskTns tns;
        tns.tid = tid;
        tns.tms = "1700000000";
        tns.sign = "s-" + tid;
        tns.flname = tid + ".bin";
        tns.flext = "bin";
        tns.flsz = 10;
        vasklib::route::bean::DowntaskLoc loc;
        loc.name = tid + ".bin";
        loc.downpath = downpath;
        return vasklib::mgr::downs::DownloadTaskIt::create(std::nullopt, std::move(tns), std::move(loc));
    }
    // Blocks the test thread until the downloader has answered. It also works before start(),
    // which is how tests have a task waiting when the loop begins.
    qentutil::io::Result<void> push(const std::string& tid) { return rt->block_on(mgr->downer().push(item(tid))); }

    // Polls, since the lines come from runtime threads, and accepts a match from either log tap.
    // It gives up after the default limit of eventually(), 10 seconds.
    bool logged(std::string_view part) {
        return pooltest::eventually([&] { return tap.contains(std::string(part)) || dtap.contains(std::string(part)); });
    }

    std::shared_ptr<qentutil::asyncs::runtime::Runtime> rt =
        std::make_shared<qentutil::asyncs::runtime::Runtime>(qentutil::asyncs::runtime::RuntimeOptions{4, 8});
    qentutil::Context app_ctx = qentutil::Context::background();
    std::filesystem::path base, data;
    vasklib::mgr::ManagerTuning tuning;
    std::atomic<std::int32_t> downlen{0};
    std::atomic<int> checks{0};
    pooltest::Workers workers;
    testsupport::LogTap tap{"vasklib::mgr"};
    testsupport::LogTap dtap{"vasklib::mgr::downs"};
    // Declared last, so it is destroyed before the members its callbacks use, even if TearDown()
    // did not get to reset it.
    std::optional<vasklib::mgr::Manager> mgr;
};

}  // namespace mgrtest
