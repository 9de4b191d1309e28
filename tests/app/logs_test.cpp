/*
 * Checks how the log level is chosen from the environment and how the log file is created, rolled
 * and limited in number. The file tests set up the console first, then the file below a temporary
 * data folder, and then write through a named target. Reading the result is done by polling, so no
 * test depends on when the writer gets its text to disk.
 */
#include "vasklib/src/logs.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "logs-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Tries up to 500 times, 10 ms apart, so about five seconds, then once more for the final answer.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 500; ++i) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

}  // namespace

TEST(Logs, LevelFollowsDebugSwitch) {
    struct Case {
        const char* value;
        spdlog::level::level_enum want;
    };
    // A null value stands for an unset variable. Unset and empty both give info, while non-empty
    // text gives debug, even "no".
    for (const Case& c : {Case{nullptr, spdlog::level::info}, Case{"", spdlog::level::info},
                          Case{"1", spdlog::level::debug}, Case{"no", spdlog::level::debug}}) {
        if (c.value == nullptr) {
            ::unsetenv(vasklib::logs::DEBUG_ENV);
        } else {
            ::setenv(vasklib::logs::DEBUG_ENV, c.value, 1);
        }
        EXPECT_EQ(vasklib::logs::level_from_env(), c.want) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv(vasklib::logs::DEBUG_ENV);
}

TEST(Logs, DefaultRollSettings) {
    vasklib::logs::LogSettings s;
    EXPECT_EQ(s.max_size, 10u * 1048576u);
    EXPECT_EQ(s.max_files, 5u);
    EXPECT_EQ(s.queue, 100000u);
}

TEST(Logs, FileRollsAtItsSizeKeepingFive) {
    TempDir d;
    const fs::path data = d.path / "vorlixData";
    vasklib::logs::init_console(spdlog::level::info);
    vasklib::logs::LogSettings s;
    // 400 lines of over 200 characters come to more than 80000 bytes, about twenty files of 4096,
    // so older files must be dropped.
    s.max_size = 4096;
    ASSERT_TRUE(vasklib::logs::init_file(data.string(), s).ok());
    EXPECT_TRUE(fs::is_directory(data / "logs"));
    EXPECT_EQ(vasklib::logs::log_file_path(data.string()), (data / "logs" / "rs.log").string());

    auto log = vasklib::logs::target("vasklib::test");
    const std::string line(200, 'x');
    for (int i = 0; i < 400; ++i) log->info("{} {}", i, line);
    log->info("last line");
    vasklib::logs::flush();

    const fs::path logs = data / "logs";
    // Once the last line is visible, the earlier lines from this thread have been written too, so
    // the files can be counted.
    ASSERT_TRUE(eventually([&] {
        std::ifstream f(logs / "rs.log");
        std::string all((std::istreambuf_iterator<char>(f)), {});
        return all.find("last line") != std::string::npos;
    }));
    for (int k = 1; k <= 5; ++k) {
        const fs::path rolled = logs / ("rs." + std::to_string(k) + ".log");
        ASSERT_TRUE(fs::exists(rolled)) << rolled;
        EXPECT_LE(fs::file_size(rolled), s.max_size);
    }
    EXPECT_FALSE(fs::exists(logs / "rs.6.log"));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(logs)) ++files;
    // Six is the current rs.log plus rs.1.log to rs.5.log.
    EXPECT_EQ(files, 6u);
    EXPECT_LE(fs::file_size(logs / "rs.log"), s.max_size);
}

TEST(Logs, UnwritableFolderIsAnError) {
    TempDir d;
    const fs::path blocker = d.path / "file";
    // A regular file stands where the data folder should be, so no logs folder can be created
    // below it. The temporary stream closes at the end of the statement.
    std::ofstream(blocker) << "x";
    vasklib::logs::init_console(spdlog::level::info);
    auto r = vasklib::logs::init_file(blocker.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, qentutil::io::ErrorKind::Other);
}
