/*
 * Drives saves, a delete, pushes and loads of task files against each other on several threads.
 * The first test lets six coroutines save one task while a thread keeps reading its file, then
 * races further saves with a delete. The second lets four coroutines push new tasks while a thread
 * loads the folder over and over. The folder is judged after the coroutines are joined: whole
 * records, no leftovers, nothing lost.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/mgr/taskfix.hpp"
#include "vasklib/src/entity.hpp"

namespace {

using namespace taskfix;
namespace tf = vasklib::mgr::taskfiles;

class TaskFilesRace : public DataDir {};

// The parameters are taken by value, so each coroutine frame holds its own path and item and does
// not depend on the caller's variables while it runs.
boost::asio::awaitable<void> saves(fs::path data, DownloadTaskIt it, int n, int who) {
    for (int i = 0; i < n; ++i) {
        it.status.set_result("w" + std::to_string(who) + "-" + std::to_string(i));
        co_await tf::save(data, it);
    }
}

TEST_F(TaskFilesRace, ConcurrentSavesLeaveOneWholeRecordAndADeleteEndsThem) {
    auto it = down_item("race");
    ASSERT_TRUE(rt_.block_on(tf::push_write(data_, it)));
    const fs::path file = down_file(it);

    // A reader checks the file all along: it always holds one whole record.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, broken{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto text = slurp(file);
            // A moment without the file counts as broken too, because slurp then returns empty
            // text, which is no JSON.
            if (!vasklib::entity::deserialize<vasklib::entity::DownloadTaskItFile>(text)) broken.fetch_add(1);
            reads.fetch_add(1);
        }
    });
    std::vector<qentutil::asyncs::runtime::JoinHandle<void>> hs;
    for (int w = 0; w < 6; ++w) hs.push_back(rt_.spawn(saves(data_, it, 40, w)));
    for (auto& h : hs) h.join();
    done = true;
    reader.join();
    EXPECT_EQ(broken.load(), 0) << reads.load() << " reads";
    EXPECT_EQ(names(data_ / "downinfos"), std::vector<std::string>{file.filename().string()});

    // Saves racing a delete: afterwards no file, no temporary file.
    hs.clear();
    for (int w = 0; w < 6; ++w) hs.push_back(rt_.spawn(saves(data_, it, 20, w)));
    // The delete may land before, between or after the saves. Those that come later must not write
    // the file again, though they work on other copies of the item.
    auto del = rt_.spawn(tf::forget(data_, it));
    for (auto& h : hs) h.join();
    EXPECT_TRUE(del.join());
    EXPECT_TRUE(names(data_ / "downinfos").empty());
}

// Failures are counted and handed back through join, so the test thread makes the check. Each tid
// carries who and i, so no file is dropped as a duplicate.
boost::asio::awaitable<int> pushes(fs::path data, int n, int who) {
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        auto r = co_await tf::push_write(data, down_item("p" + std::to_string(who) + "-" + std::to_string(i)));
        if (!r) ++failed;
    }
    co_return failed;
}

// Start-up loads sweep stale temporary files; a push writing its file at that
// moment must not lose it.
TEST_F(TaskFilesRace, PushesDuringLoadsAllLand) {
    // Creates the folder, so the loader has something to sweep from its first turn.
    ASSERT_TRUE(rt_.block_on(tf::push_write(data_, down_item("first"))));
    std::vector<qentutil::asyncs::runtime::JoinHandle<int>> hs;
    for (int w = 0; w < 4; ++w) hs.push_back(rt_.spawn(pushes(data_, 60, w)));
    std::atomic<bool> done{false};
    std::thread loader([&] {
        while (!done.load()) (void)load_downs();
    });
    int failed = 0;
    for (auto& h : hs) failed += h.join();
    done = true;
    loader.join();
    EXPECT_EQ(failed, 0);
    const auto left = names(data_ / "downinfos");
    // The first file plus 4 times 60 pushes, 241 in all; a lower number means a load took a push's
    // file away.
    EXPECT_EQ(left.size(), 1u + 4 * 60);
    for (const auto& n : left) EXPECT_FALSE(n.starts_with('.')) << n;
}

}  // namespace
