// Shell execution: an argument vector to the opener or to the updater,
// never a command line; missing targets fail; children are reaped.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/shell.hpp"

namespace {

namespace fs = std::filesystem;
using host::shell::ShellEnv;

// Checks how files, addresses and programs are started, using small shell scripts as the opener
// and the updater. Each script writes what it received to a file beside itself, and the test polls
// that file, because the started process runs on its own. The fixture builds a private folder tree
// per test, with a temps folder whose executables may be run directly. Output files are removed
// between launches, or the next wait would return the previous result.
class Shell : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test's name keep runs that happen side by side apart; leftovers under
        // the same name are cleared first.
        root = fs::temp_directory_path() / ("tovaro-shell-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "temps");
        // A stand-in opener that writes each argument on a line of its own.
        write_script(root / "opener", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.out\"\n");
        env.opener = (root / "opener").string();
        env.temps_dir = root / "temps";
    }
    void TearDown() override { fs::remove_all(root); }

    static void write_script(const fs::path& p, const std::string& text) {
        std::ofstream(p) << text;
        // Gives the owner the execute bit, without which the script could not be started.
        fs::permissions(p, fs::perms::owner_all);
    }
    // Waits for the file a child writes (bounded).
    static std::string wait_output(const fs::path& p) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            std::ifstream in(p);
            std::stringstream ss;
            ss << in.rdbuf();
            const std::string s = ss.str();
            if (!s.empty() && s.back() == '\n') return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {};
    }
    fs::path root;
    ShellEnv env;
};

TEST_F(Shell, WebAddressesAndLocalFilesGoToTheOpenerAsOneArgument) {
    // The blank, semicolons, ampersand and $(x) would be split or run by a shell. One output line
    // equal to the address shows that it arrived whole, as a single argument.
    const std::string url = "https://example.invalid/a b?c=1;rm -rf /&d=$(x)";
    ASSERT_EQ(host::shell::exec_shell_file(env, "open", url.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(wait_output(root / "opener.out"), url + "\n");

    fs::remove(root / "opener.out");
    const fs::path doc = root / "my doc; $(touch pwned).txt";
    std::ofstream(doc) << "x";
    ASSERT_EQ(host::shell::exec_shell_file(env, nullptr, doc.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(wait_output(root / "opener.out"), doc.string() + "\n");
    EXPECT_FALSE(fs::exists(root / "pwned"));

    // A relative name is taken in the folder given, and handed on absolute.
    fs::remove(root / "opener.out");
    fs::create_directories(root / "d");
    // Handed on as it stands, this name would look like an option to the opener; as an absolute
    // path it begins with a slash.
    std::ofstream(root / "d" / "-n") << "x";
    ASSERT_EQ(host::shell::exec_shell_file(env, "open", "-n", nullptr, (root / "d").c_str()), 0);
    EXPECT_EQ(wait_output(root / "opener.out"), (root / "d" / "-n").string() + "\n");
}

TEST_F(Shell, FailuresAreMinusOne) {
    EXPECT_EQ(host::shell::exec_shell_file(env, "open", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(host::shell::exec_shell_file(env, "open", "", nullptr, nullptr), -1);
    EXPECT_EQ(host::shell::exec_shell_file(env, "open", (root / "missing.txt").c_str(), nullptr, nullptr), -1);
    // The address alone would be accepted, as the test above shows, so it is the verb that fails
    // here.
    EXPECT_EQ(host::shell::exec_shell_file(env, "runas", "https://example.invalid/", nullptr, nullptr), -1);
    // A changed copy, so the fixture's own opener stays as it was.
    ShellEnv none = env;
    none.opener = (root / "no-such-opener").string();
    EXPECT_EQ(host::shell::exec_shell_file(none, "open", "https://example.invalid/", nullptr, nullptr), -1);
}

TEST_F(Shell, OnlyAnOwnerExecutableFileUnderTempsRunsDirectly) {
    const fs::path updater = root / "temps" / "updater";
    // Each argument is followed by a bar and the working directory comes last. Only pwd writes a
    // newline, so wait_output cannot return before both parts are there.
    write_script(updater, "#!/bin/sh\nprintf '%s|' \"$@\" > \"$0.out\"; pwd >> \"$0.out\"\n");
    // The running program's path, blanks and all, arrives as one argument.
    const std::string program = (root / "my programs" / "tovaro --uninstall").string();
    ASSERT_EQ(host::shell::exec_shell_file(env, "open", updater.c_str(), program.c_str(), nullptr), 0);
    // No folder was given, so the program runs in the folder that holds it.
    EXPECT_EQ(wait_output(root / "temps" / "updater.out"), program + "|" + (root / "temps").string() + "\n");
    fs::remove(root / "temps" / "updater.out");
    ASSERT_EQ(host::shell::exec_shell_file(env, "open", updater.c_str(), nullptr, nullptr), 0);
    // Without arguments printf still applies its format once, which gives the lone bar.
    EXPECT_EQ(wait_output(root / "temps" / "updater.out"), "|" + (root / "temps").string() + "\n");

    // Not executable: opened, not run. Executable but outside temps: the same.
    const fs::path plain = root / "temps" / "notes.sh";
    std::ofstream(plain) << "#!/bin/sh\ntouch \"$0.ran\"\n";
    const fs::path outside = root / "tool";
    write_script(outside, "#!/bin/sh\ntouch \"$0.ran\"\n");
    // The third path begins with the temps folder as text but resolves to the tool outside it, so
    // the path has to be normalised before the folder is compared.
    for (const fs::path& p : {plain, outside, root / "temps" / ".." / "tool"}) {
        fs::remove(root / "opener.out");
        ASSERT_EQ(host::shell::exec_shell_file(env, "open", p.c_str(), nullptr, nullptr), 0) << p;
        EXPECT_EQ(wait_output(root / "opener.out"), p.lexically_normal().string() + "\n");
    }
    // Either script would have left this marker had it been run. The check comes after the
    // opener's output has been seen for each path.
    EXPECT_FALSE(fs::exists(root / "temps" / "notes.sh.ran"));
    EXPECT_FALSE(fs::exists(root / "tool.ran"));
}

TEST_F(Shell, ChildrenAreReaped) {
    auto pid = host::shell::spawn_detached("true", {"true"}, {});
    ASSERT_TRUE(pid.has_value());
    // A reaped child leaves no zombie behind: its pid stops existing.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < until) {
        // Signal 0 delivers nothing and only tests whether the pid exists. A zombie still exists
        // for this call, so ESRCH means the child has been waited for. errno is read only after
        // kill has failed.
        gone = ::kill(*pid, 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(gone);
}

}  // namespace
