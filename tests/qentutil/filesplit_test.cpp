/*
 * Runs a log writer against real files in a temporary folder. Lines are queued with push, and
 * run() appends them to the file, rolling it into numbered copies when it passes the size limit,
 * until its context ends. Some tests stop the writer first, so that run() just drains the queue
 * and returns on the test's own thread. Others run it on a second thread and poll file_size()
 * before stopping. The copy of the writer used there shares its state with the test's object.
 */
#include "qentutil/src/filesplit.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using qentutil::Context;
using qentutil::filesplit::FileSpliter;
using qentutil::filesplit::Settings;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
namespace fs = std::filesystem;
namespace texts = qentutil::filesplit::texts;

namespace {

class FileSpliterTest : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::path(testing::TempDir()) / "filesplit-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so `dir` may only be taken from the string
        // afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // The logs folder is not created here. Tests that do not call put() rely on the writer to
        // make it.
        path = (dir / "logs" / "a.log").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void put(const fs::path& p, const std::string& s) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << s;
    }
    // Starts the loop, waits until it has written `want` bytes, stops it.
    static void run_until(const FileSpliter& sp, std::uint64_t want) {
        auto f = std::async(std::launch::async, [sp] { return sp.run(); });
        // Polls for about 5 s at most (1000 times 5 ms), so a writer that never reaches the size
        // cannot block the test here.
        for (int i = 0; i < 1000 && sp.file_size() < want; ++i) std::this_thread::sleep_for(5ms);
        sp.stop();
        ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(f.get().ok());
    }
    // Whether this process still holds a descriptor on `p`.
    static bool held_open(const fs::path& p) {
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            // On Linux each entry is a link to the open file. The error code form is used because
            // a descriptor may be closed during the scan; such an entry gives an empty path and
            // does not match.
            if (fs::read_symlink(e.path(), ec) == p) return true;
        }
        return false;
    }

    fs::path dir;
    std::string path;
};

}  // namespace

TEST_F(FileSpliterTest, ZeroSettingsSelectDefaults) {
    FileSpliter sp(Context::background(std::nullopt), Settings{path, 0, 0, 0});
    EXPECT_EQ(sp.settings().max_lines, 20u);
    EXPECT_EQ(sp.settings().max_kb, 1024u);
    EXPECT_EQ(sp.settings().max_files, 1u);
}

TEST_F(FileSpliterTest, BadPathFailsAtOnce) {
    struct Case {
        std::string path;
        std::string_view want;
    };
    fs::create_directories(dir / "folder");
    // An empty path and a path that names a folder both make run() return by itself, without a
    // stop.
    const Case cases[] = {{"", texts::path_empty}, {(dir / "folder").string(), texts::path_err}};
    for (const auto& c : cases) {
        FileSpliter sp(Context::background(std::nullopt), Settings{c.path});
        auto r = sp.run();
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error(), (IoError{ErrorKind::Other, std::string(c.want)}));
    }
}

TEST_F(FileSpliterTest, QueueKeepsNewestLinesAndStopWritesThem) {
    FileSpliter sp(Context::background(std::nullopt), Settings{path});
    for (int i = 1; i <= 25; ++i) sp.push("line " + std::to_string(i) + "\n");
    EXPECT_EQ(sp.pending_len(), 20u);
    // Stopped before the loop ever ran: the pending lines still reach the file.
    sp.stop();
    ASSERT_TRUE(sp.run().ok());
    std::string want;
    for (int i = 6; i <= 25; ++i) want += "line " + std::to_string(i) + "\n";
    EXPECT_EQ(slurp(path), want);
    // The file has content, yet the size reads 0 after run() has returned, so a size can only be
    // polled while the loop runs.
    EXPECT_EQ(sp.file_size(), 0u);
}

TEST_F(FileSpliterTest, AppendsToExistingFileAndCreatesFolders) {
    put(path, "old\n");
    FileSpliter sp(Context::background(std::nullopt), Settings{path});
    sp.push("new\n");
    // 8 bytes are the 4 already in the file plus the 4 new ones: the size includes existing
    // content.
    run_until(sp, 8);
    EXPECT_EQ(slurp(path), "old\nnew\n");
}

TEST_F(FileSpliterTest, RollsOverLimitIntoNumberedCopies) {
    // One byte over the limit of 1 KB set below, so the file must be rolled before the first line
    // is written.
    const std::string big(1025, 'x');
    put(path, big);
    put(path + ".1", "one");
    put(path + ".2", "two");
    FileSpliter sp(Context::background(std::nullopt), Settings{path, 0, 1, 3});
    sp.push("fresh\n");
    run_until(sp, 6);
    EXPECT_EQ(slurp(path), "fresh\n");
    // Each copy moves up by one: the live file becomes .1 and .1 becomes .2. A limit of 3 files
    // counts the live one, so the old .2 is dropped.
    EXPECT_EQ(slurp(path + ".1"), big);
    EXPECT_EQ(slurp(path + ".2"), "one");
    EXPECT_FALSE(fs::exists(path + ".3"));
}

TEST_F(FileSpliterTest, SingleFileStartsAfresh) {
    put(path, std::string(1025, 'x'));
    // With a limit of one file there is no room for a copy, so the oversized content is discarded.
    FileSpliter sp(Context::background(std::nullopt), Settings{path, 0, 1, 1});
    sp.push("fresh\n");
    run_until(sp, 6);
    EXPECT_EQ(slurp(path), "fresh\n");
    EXPECT_FALSE(fs::exists(path + ".1"));
}

// The size test comes before each write: a file passes the limit by at most
// one line, and the next line goes to a new file.
TEST_F(FileSpliterTest, LimitTestedBeforeEachLine) {
    // The queue limit of 100 keeps all five lines pending until run() writes them in one go.
    FileSpliter sp(Context::background(std::nullopt), Settings{path, 100, 1, 2});
    std::string first;
    // Each line has 300 bytes, so the sizes seen before the four writes are 0, 300, 600 and 900,
    // all within 1024. The line "e" then finds 1200 and starts the new file.
    for (char c : std::string("abcd")) {
        first += std::string(299, c) + "\n";
        sp.push(std::string(299, c) + "\n");
    }
    sp.push("e\n");
    sp.stop();
    ASSERT_TRUE(sp.run().ok());
    EXPECT_EQ(slurp(path + ".1"), first);  // 900 bytes <= 1024 before "d", 1200 after it
    EXPECT_EQ(slurp(path), "e\n");
}

TEST_F(FileSpliterTest, StopEndsRunPromptlyAndClosesFile) {
    FileSpliter sp(Context::background(std::nullopt), Settings{path});
    sp.push("x\n");
    auto f = std::async(std::launch::async, [sp] { return sp.run(); });
    // Once the 2 bytes are counted the file is known to be open, which the descriptor check below
    // needs.
    for (int i = 0; i < 1000 && sp.file_size() < 2; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(held_open(path));
    auto t0 = std::chrono::steady_clock::now();
    sp.stop();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // about one idle wait
    EXPECT_TRUE(f.get().ok());
    EXPECT_FALSE(held_open(path));
}

TEST_F(FileSpliterTest, EndedParentStopsRun) {
    Context parent = Context::background(std::nullopt);
    FileSpliter sp(parent, Settings{path});
    auto f = std::async(std::launch::async, [sp] { return sp.run(); });
    sp.push("y\n");
    for (int i = 0; i < 1000 && sp.file_size() < 2; ++i) std::this_thread::sleep_for(5ms);
    // The writer's own stop() is not called here: the end of the parent context alone must finish
    // the loop.
    parent.stop();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(f.get().ok());
    EXPECT_EQ(slurp(path), "y\n");
}
