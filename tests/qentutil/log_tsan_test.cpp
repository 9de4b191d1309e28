#include "qentutil/src/log.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

using qentutil::Context;
using qentutil::filesplit::FileSpliter;
using qentutil::filesplit::Settings;
using qentutil::log::Logger;
namespace fs = std::filesystem;

namespace {

fs::path make_tmpdir() {
    std::string tmpl = (fs::path(testing::TempDir()) / "logger-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    return tmpl;
}

std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

// Many threads log while the file rolls at its size limit; stopping right
// after the last push loses no line, and each writer's lines keep their order.
TEST(Logger, ManyWritersRollAndLoseNothingAtStop) {
    const fs::path dir = make_tmpdir();
    const std::string path = (dir / "rs.log").string();
    constexpr int writers = 8;
    constexpr int per_writer = 400;
    constexpr std::size_t max_kb = 4;
    // Room for every line in memory and on disk: this test is about loss at
    // the stop and about races, not about the queue bound.
    Logger logger(FileSpliter(Context::background(std::nullopt),
                              Settings{path, writers * per_writer, max_kb, 64}));
    logger.start();

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&logger, w] {
            for (int i = 0; i < per_writer; ++i) {
                logger.spliter().push(fmt::format("w{:02} {:06} {}\n", w, i, std::string(i % 17, '.')));
            }
        });
    }
    for (auto& t : threads) t.join();
    logger.stop();

    // Oldest copy first, the live file last.
    std::vector<fs::path> files;
    for (int k = 63; k >= 1; --k) {
        fs::path p = path + "." + std::to_string(k);
        if (fs::exists(p)) files.push_back(p);
    }
    files.push_back(path);
    ASSERT_GE(files.size(), 3u) << "the file should have rolled";

    const std::uint64_t limit = max_kb * 1024;
    std::map<int, int> next;  // writer -> next expected index
    std::size_t total = 0;
    for (std::size_t f = 0; f < files.size(); ++f) {
        std::uint64_t size = fs::file_size(files[f]);
        constexpr std::uint64_t longest_line = 28;
        EXPECT_LE(size, limit + longest_line) << files[f];
        if (f + 1 < files.size()) {
            EXPECT_GT(size, limit) << files[f];
        }
        for (const auto& l : lines_of(files[f])) {
            int w = -1, i = -1;
            ASSERT_EQ(std::sscanf(l.c_str(), "w%d %d", &w, &i), 2) << l;
            ASSERT_EQ(l, fmt::format("w{:02} {:06} {}", w, i, std::string(i % 17, '.')));
            EXPECT_EQ(i, next[w]) << "writer " << w;
            next[w] = i + 1;
            ++total;
        }
    }
    EXPECT_EQ(total, std::size_t(writers * per_writer));
    for (int w = 0; w < writers; ++w) EXPECT_EQ(next[w], per_writer);
    fs::remove_all(dir);
}

// Small queue, many writers: the newest lines win, nothing tears.
TEST(Logger, BoundedQueueUnderLoadKeepsWholeLines) {
    const fs::path dir = make_tmpdir();
    const std::string path = (dir / "rs.log").string();
    Logger logger(FileSpliter(Context::background(std::nullopt), Settings{path, 5, 0, 0}));
    logger.start();
    std::vector<std::thread> threads;
    for (int w = 0; w < 6; ++w) {
        threads.emplace_back([&logger, w] {
            for (int i = 0; i < 300; ++i) logger.spliter().push(fmt::format("w{} {}\n", w, i));
        });
    }
    for (auto& t : threads) t.join();
    logger.stop();
    auto lines = lines_of(path);
    EXPECT_FALSE(lines.empty());
    for (const auto& l : lines) {
        int w = -1, i = -1;
        ASSERT_EQ(std::sscanf(l.c_str(), "w%d %d", &w, &i), 2) << l;
        EXPECT_EQ(l, fmt::format("w{} {}", w, i));
    }
    fs::remove_all(dir);
}

TEST(Logger, RunErrorIsReportedOnStandardOutput) {
    const fs::path dir = make_tmpdir();
    testing::internal::CaptureStdout();
    {
        Logger logger(FileSpliter(Context::background(std::nullopt), Settings{dir.string()}));
        logger.start();
    }  // the thread has ended when the logger is gone
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              fmt::format(fmt::runtime(qentutil::log::texts::run_err), qentutil::filesplit::texts::path_err));
    fs::remove_all(dir);
}
