// File hashing and whole-file I/O across the runtime's workers and blocking pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "qentutil/src/asyncs/runtime.hpp"
#include "vasklib/src/utils/files.hpp"

namespace {

namespace rt = qentutil::asyncs::runtime;
namespace fs = qentutil::asyncs::fs;
using qentutil::Context;
using namespace vasklib::utils;

// Hashes one file in 16 concurrent tasks, cancels some midway, and checks that each task ends with
// either the right digest or the stop error. It then checks that writes made by successive tasks
// to one open file add up.
TEST(FilesTsan, ParallelHashesAndStops) {
    std::random_device rd;
    // The process id plus a random number keeps concurrent runs out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() /
               ("files_tsan_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    auto p = dir / "f";
    std::ofstream(p, std::ios::binary) << std::string(200000, 'a');

    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 4});
    std::vector<rt::JoinHandle<qentutil::io::Result<std::string>>> tasks;
    std::vector<Context> ctxs;
    for (int i = 0; i < 16; ++i) {
        ctxs.push_back(Context::background());
        // The file is many times larger than the 1024 block, which leaves room for a stop to land
        // midway.
        tasks.push_back(runtime.spawn(get_file_sha1_async(ctxs.back(), p, FileTuning{.sha1_async_block = 1024})));
    }
    // Stop half of them from another thread while they run.
    std::thread stopper([&] {
        // Stops indices 0, 2, up to 14. The vector no longer grows once this thread starts, so
        // both threads can use it without a lock.
        for (std::size_t i = 0; i < ctxs.size(); i += 2) ctxs[i].stop();
    });
    stopper.join();
    const std::string text(200000, 'a');
    SliceReader whole(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const std::string want = get_reader_sha1(Context::background(), whole).value();
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        auto r = tasks[i].join();
        if (r) {
            EXPECT_EQ(*r, want);
        } else {
            // A stopped task may still finish with the right digest if the stop came too late, but
            // an odd index must never fail.
            EXPECT_EQ(i % 2, 0u);
            EXPECT_EQ(r.error().msg, "ctx end");
        }
    }

    // Writes and reads of one file from successive tasks.
    auto out = fs::File::open_blocking(dir / "w", fs::OpenOptions::creating()).value();
    for (int i = 0; i < 8; ++i) {
        auto n = runtime.block_on(write_all_async(Context::background(), out,
                                                  qentutil::bytes::Bytes::copy_from(std::string(1000, 'x'))));
        ASSERT_TRUE(n);
    }
    auto in = fs::File::open_blocking(dir / "w", fs::OpenOptions::reading()).value();
    auto buf = runtime.block_on(read_allbuf_async(Context::background(), in, 100000));
    ASSERT_TRUE(buf);
    // Eight writes of 1000 bytes follow one another, well under the 100000 limit.
    EXPECT_EQ(buf->total(), 8000u);
    std::filesystem::remove_all(dir);
}

}  // namespace
