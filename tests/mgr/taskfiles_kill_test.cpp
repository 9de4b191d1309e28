// Processes killed in the middle of task-file writes leave only files the
// next start loads.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "tests/mgr/taskfix.hpp"
#include "vasklib/src/entity.hpp"

namespace {

using namespace taskfix;
namespace tf = vasklib::mgr::taskfiles;

// The writer: adds every task, then saves them all with fresh results until killed.
[[noreturn]] void writer(const fs::path& data, std::vector<DownloadTaskIt> downs, std::vector<UploadTaskIt> ups,
                         int pipe_w) {
    // The runtime is built inside the child, after the fork. A fork copies only the calling
    // thread, so worker threads started earlier would be missing here; the parent likewise makes
    // its own runtime only after the last round.
    qentutil::asyncs::runtime::Runtime rt(qentutil::asyncs::runtime::RuntimeOptions{.worker_threads = 2});
    for (auto& d : downs) (void)rt.block_on(tf::push_write(data, d));
    for (auto& u : ups) (void)rt.block_on(tf::push_write(data, u));
    // There is no way out of this loop but the parent's SIGKILL, so the kill can fall at any point
    // of a save. The growing n makes each pass write different values.
    for (long n = 0;; ++n) {
        for (auto& d : downs) {
            d.status.set_result("r" + std::to_string(n));
            rt.block_on(tf::save(data, d));
        }
        for (auto& u : ups) {
            rt.block_on(u.set_slv_name("s" + std::to_string(n)));
            rt.block_on(tf::save(data, u));
        }
        // One byte goes out after the first full pass. From then on each file holds an "r" result
        // or an "s" name, which the checks at the end of the test rely on; push_write above had
        // just put the null result back.
        if (n == 0) (void)::write(pipe_w, "x", 1);
    }
}

// Parses each file not starting with a dot as Rec; a half-written record would fail to parse and
// is reported with its name and round.
template <class Rec>
void expect_whole_files(const fs::path& dir, int round) {
    for (const auto& name : names(dir)) {
        if (name.starts_with(".")) continue;  // a temporary file the kill left
        EXPECT_TRUE(vasklib::entity::deserialize<Rec>(slurp(dir / name))) << name << " round " << round;
    }
}

TEST(TaskFilesKill, KilledWritersLeaveLoadableFiles) {
    std::random_device rd;
    const fs::path data = fs::temp_directory_path() / ("taskkill_" + std::to_string(::getpid()) + "_" +
                                                       std::to_string(rd()));
    fs::create_directories(data);
    std::vector<DownloadTaskIt> downs;
    // The items are made once, before any fork, so the children of all 25 rounds write the same
    // fltms and tid and hence the same five file names.
    for (int i = 0; i < 3; ++i) downs.push_back(down_item("d" + std::to_string(i)));
    std::vector<UploadTaskIt> ups;
    for (int i = 0; i < 2; ++i) ups.push_back(up_item("u" + std::to_string(i)));
    std::mt19937 rng(rd());
    for (int round = 0; round < 25; ++round) {
        int p[2];
        ASSERT_EQ(::pipe(p), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(p[0]);
            writer(data, downs, ups, p[1]);
        }
        ::close(p[1]);
        char c = 0;
        // The parent has closed its own write end, so a child that dies early makes this read
        // return 0 instead of blocking for good.
        ASSERT_EQ(::read(p[0], &c, 1), 1) << "writer never finished a pass";
        ::close(p[0]);
        // A random moment within the next passes.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
        ::kill(pid, SIGKILL);
        int st = 0;
        // Reaping the child first means no writer is alive while the files are read.
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        expect_whole_files<vasklib::entity::DownloadTaskItFile>(data / "downinfos", round);
        expect_whole_files<vasklib::entity::UploadTaskItFile>(data / "uploadinfos", round);
    }

    // Another process (this one) loads what the writers left.
    qentutil::asyncs::runtime::Runtime rt(qentutil::asyncs::runtime::RuntimeOptions{.worker_threads = 2});
    std::vector<DownloadTaskIt> got;
    tf::DownPush push = [&got](DownloadTaskIt it) -> boost::asio::awaitable<void> {
        got.push_back(std::move(it));
        co_return;
    };
    ASSERT_TRUE(rt.block_on(tf::load_downs(qentutil::Context::background(), data, push)));
    std::vector<UploadTaskIt> gotu;
    tf::UpPush pushu = [&gotu](UploadTaskIt it) -> boost::asio::awaitable<void> {
        gotu.push_back(std::move(it));
        co_return;
    };
    ASSERT_TRUE(rt.block_on(tf::load_ups(qentutil::Context::background(), data, pushu)));
    // Three and two again, not a multiple of the rounds, because each round overwrote the same
    // names.
    ASSERT_EQ(got.size(), downs.size());
    ASSERT_EQ(gotu.size(), ups.size());
    for (const auto& d : got) {
        EXPECT_TRUE(d.status.result().has_value() && d.status.result()->starts_with("r")) << d.tid();
        // The writer never sets a status, so the records were stored as waiting (0), and the
        // loader turns that into stopped (6).
        EXPECT_EQ(d.status.status(), 6);
    }
    for (const auto& u : gotu) {
        auto s = rt.block_on(u.slv_name());
        EXPECT_TRUE(s.has_value() && s->starts_with("s")) << u.tid();
    }
    // The loader cleared the temporary files.
    for (const auto& sub : {"downinfos", "uploadinfos"})
        for (const auto& n : names(data / sub)) EXPECT_FALSE(n.starts_with(".")) << n;
    fs::remove_all(data);
}

}  // namespace
