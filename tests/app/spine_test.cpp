// Process-level tests of the spine: each case runs this test program again as
// child processes that call the real vaskc_run_sig under the fake host, with
// APPDATA in a temporary folder and a mailbox name of the test's own.
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "buildcfg.hpp"
#include "qentutil/src/plat/namedshm.hpp"
#include "qentutil/src/utils.hpp"
#include "tests/fakehost/fakehost.hpp"
#include "vaskc.h"
#include "vasklib/src/app/db.hpp"
#include "vasklib/src/lib.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The parent passes a case's settings to its child through these variables; the first also marks
// the process as a child.
constexpr const char* kChildEnv = "VASK_SPINE_CHILD";
constexpr const char* kShmEnv = "VASK_SPINE_SHM";
constexpr const char* kOutEnv = "VASK_SPINE_OUT";
// Differs from the 0 of a forwarded or uninstall launch and from the 255 of a failed one, so this
// exit code shows that the host's main ran to its end.
constexpr int kMainResult = 7;

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Writes to a neighbouring name and then renames. The rename is atomic within the folder, so a
// process polling for the file sees either nothing or the full text. The temporary stream is
// closed before the rename.
void put_file(const fs::path& p, const std::string& s) {
    const fs::path tmp = p.string() + ".tmp";
    std::ofstream(tmp, std::ios::binary) << s;
    fs::rename(tmp, p);
}

// Measures with the steady clock, so changes to the system time do not matter, and tries once more
// after the limit.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return f();
}

struct Child {
    pid_t pid = -1;
    // Exit code, or -1000 - signal.
    std::optional<int> wait(std::chrono::milliseconds limit = 60s) {
        // Stays empty when the limit passes, so a comparison with an expected code fails instead
        // of hanging. The child is not killed then. A finished child can be collected only once,
        // so call wait a single time per child.
        std::optional<int> out;
        eventually(
            [&] {
                int st = 0;
                pid_t r = ::waitpid(pid, &st, WNOHANG);
                if (r == pid) {
                    out = WIFEXITED(st) ? WEXITSTATUS(st) : -1000 - WTERMSIG(st);
                    return true;
                }
                return false;
            },
            limit);
        return out;
    }
};

// One case: a data root, a mailbox name and a folder for what children report.
struct Case {
    fs::path root;
    std::string shm;
    Case() {
        // The process id separates test programs running at the same time, and the counter
        // separates cases within one program.
        static std::atomic<int> n{0};
        std::string tmpl = (fs::temp_directory_path() / "spine-test-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
        shm = "vasktest-spine-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    }
    // Whatever the children left (a killed one leaves its mailbox), also when
    // the test failed half-way.
    ~Case() {
        ::shm_unlink(qentutil::plat::namedshm::object_name(shm).c_str());
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // These only build paths. The constructor creates nothing but the root, so a test can see
    // whether the child made the data folder itself.
    fs::path appdata() const { return root / "appdata"; }
    fs::path data() const { return appdata() / "vorlixData"; }
    fs::path out(int i) const { return root / ("out" + std::to_string(i)); }
    fs::path log() const { return data() / "logs" / "rs.log"; }

    // Runs this program as child i with `extra` as its first arguments.
    Child spawn(int i, const std::vector<std::string>& extra = {}, std::optional<fs::path> appdata_override = {},
                bool null_args = false) {
        // Must exist before the child starts, because the child writes its reports there without
        // creating the folder.
        fs::create_directories(out(i));
        std::vector<std::string> args{"/proc/self/exe"};
        char exe[4096];
        // Resolved in the parent to the real path of this program. readlink adds no terminating
        // zero, so the length is passed explicitly.
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n > 0) args[0].assign(exe, static_cast<std::size_t>(n));
        for (const auto& e : extra) args.push_back(e);
        args.push_back("--gtest_filter=SpineChild.Run");
        // A map lets the settings below replace inherited variables, so no name appears twice in
        // the child's environment.
        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string kv(*e);
            // Splits at the first equals sign only, so A=b=c gives the name A and the value b=c.
            auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        env[kChildEnv] = "1";
        env[kShmEnv] = shm;
        env[kOutEnv] = out(i).string();
        env["APPDATA"] = appdata_override ? appdata_override->string() : appdata().string();
        env["QENT_VORLIX_APP_DEBUG"] = "1";
        if (null_args) env["VASK_SPINE_NULL_ARGS"] = "1";
        std::vector<std::string> envs;
        for (auto& [k, v] : env) envs.push_back(k + "=" + v);
        // The pointers refer into args and envs, so both vectors must be complete before this
        // point; growing them later could move the strings. Both pointer lists end with a null, as
        // posix_spawn requires.
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        Child c;
        EXPECT_EQ(::posix_spawn(&c.pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
        return c;
    }

    // The start-up step's lparam once the child's host got QENT_WM_MAIN_VASKC_INIT.
    std::optional<long long> init_result(int i) {
        std::optional<long long> v;
        // Waits for the report file, whose presence means its number is complete. Without a report
        // in time the result is empty, which equals neither 0 nor -1.
        eventually([&] {
            if (!fs::exists(out(i) / "init")) return false;
            v = std::stoll(slurp(out(i) / "init"));
            return true;
        });
        return v;
    }
    void stop(int i) { put_file(out(i) / "stop", "1"); }
};

}  // namespace

// The child: a host whose GUI main runs the start-up step, reports what it
// sees and returns when told to stop or asked to quit.
TEST(SpineChild, Run) {
    const char* child = std::getenv(kChildEnv);
    if (child == nullptr) GTEST_SKIP() << "runs only as a child of the spine tests";
    const fs::path out = std::getenv(kOutEnv);
    auto& fh = fakehost::host();
    // The mailbox must be reachable from the other child processes, so the host is given the name
    // shared by the whole case.
    fh.use_system_shm(std::getenv(kShmEnv));

    // Taken by reference, and changed before vaskc_run_sig starts the code that uses these times.
    auto& t = vasklib::spine_tuning();
    // The listener polls faster than the spine sleeps before it returns, so
    // the mailbox is closed (and removed) by its owner, as in the product.
    t.exit_sleep = 300ms;
    t.share.listen_step = 20ms;
    t.uninstall_sleep = 300ms;
    t.webui_wait = 300ms;
    t.maininit_end_sleep = 50ms;
    t.keeper_period = 100ms;

    fh.set_main([&](const MainArgs*) -> std::int32_t {
        put_file(out / "main", "1");
        // The outcome is not read here: it arrives later as a message to the host, and the loop
        // below picks it up.
        vaskc_run_maininit();
        std::size_t seen_args = 0;
        std::string args_text;
        // The limit ends a child whose parent died or never wrote a stop file.
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < end) {
            // The report file doubles as a flag, so the first result is written once and not
            // replaced.
            if (!fs::exists(out / "init")) {
                auto init = fh.delivered(QENT_WM_MAIN_VASKC_INIT);
                if (!init.empty()) {
                    put_file(out / "init", std::to_string(static_cast<long long>(init[0].lparam)));
                }
            }
            // delivered returns all messages so far, not just new ones, so seen_args marks where
            // the new ones begin. The file is rewritten with the full text each time, one line per
            // message: wparam, a space, then the text.
            auto msgs = fh.delivered(QENT_WM_SEND_WEB2MSG);
            if (msgs.size() > seen_args) {
                for (std::size_t k = seen_args; k < msgs.size(); ++k) {
                    args_text += std::to_string(msgs[k].wparam) + " " + msgs[k].box_text.value_or("null") + "\n";
                }
                seen_args = msgs.size();
                put_file(out / "args", args_text);
            }
            if (!fh.delivered(QENT_WM_SHOW_FRONT).empty() && !fs::exists(out / "front")) put_file(out / "front", "1");
            // A quit request and a stop file both end the loop with the same result; a test tells
            // them apart by whether it wrote the stop file.
            if (!fh.delivered(QENT_WM_APP_QUIT).empty()) break;
            if (fs::exists(out / "stop")) break;
            std::this_thread::sleep_for(20ms);
        }
        return kMainResult;
    });
    MainArgs args{};
    int rc = vaskc_run_sig(std::getenv("VASK_SPINE_NULL_ARGS") ? nullptr : &args);
    // Written in full because the exit status keeps only the low eight bits.
    put_file(out / "rc", std::to_string(rc));
    if (!fh.message_boxes().empty()) put_file(out / "msgbox", fh.message_boxes()[0].first);
    // _Exit runs no destructors and flushes no streams, so buffered output is flushed first. The
    // mask turns -1 into 255.
    std::fflush(nullptr);
    std::_Exit(rc & 0xff);
}

TEST(Spine, FirstStartCreatesFolderLogAndRecordAndSecondStartVerifiesIt) {
    Case c;
    Child a = c.spawn(0);
    ASSERT_EQ(c.init_result(0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(c.data().c_str(), &st), 0);
    // The mask drops the file type bits, leaving access for the owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::exists(c.log()));
    EXPECT_TRUE(fs::is_directory(c.data() / "kvdata"));
    c.stop(0);
    ASSERT_EQ(a.wait(), kMainResult);

    std::string first_log = slurp(c.log());
    EXPECT_NE(first_log.find("isnewc=true"), std::string::npos) << first_log;
    EXPECT_NE(first_log.find("hello world! app start in version=0.4.15"), std::string::npos);
    EXPECT_NE(first_log.find("app will exit:qentcpp_main=7!!!"), std::string::npos);

    std::string id, sign;
    {
        // The first child has exited, so its lock on the store is gone. The block closes this
        // handle again before the second child needs the store.
        auto db = vasklib::app::db::KvDB::open(c.data().string());
        ASSERT_TRUE(db.ok());
        auto raw = db->gets(vasklib::app::db::keys::APP_INFOS);
        ASSERT_TRUE(raw.has_value());
        auto j = nlohmann::json::parse(*raw);
        id = j.at("id");
        sign = j.at("sign");
        EXPECT_EQ(id.size(), 20u);
        // The signature is the MD5 of id, random, times and the salt joined in that order,
        // recomputed here from the stored fields.
        EXPECT_EQ(sign, qentutil::utils::md5str(id + j.at("random").get<std::string>() +
                                                j.at("times").get<std::string>() + buildcfg::LOCAL_SIGN_SALT));
    }

    Child b = c.spawn(1);
    ASSERT_EQ(c.init_result(1), 0);
    c.stop(1);
    ASSERT_EQ(b.wait(), kMainResult);
    std::string log = slurp(c.log());
    // The id read from the store must show up with isnewc=false, so the second start loaded the
    // record instead of making a new one.
    EXPECT_NE(log.find("id=" + id + ",isnewc=false"), std::string::npos) << log;
    // Neither the record's signature nor a salt ever reaches the log.
    EXPECT_EQ(log.find(sign), std::string::npos);
    EXPECT_EQ(log.find(buildcfg::LOCAL_SIGN_SALT), std::string::npos);
    EXPECT_EQ(log.find(buildcfg::TOKEN_SIGN_SALT), std::string::npos);
}

TEST(Spine, TamperedRecordStartsWithoutManager) {
    Case c;
    Child a = c.spawn(0);
    ASSERT_EQ(c.init_result(0), 0);
    c.stop(0);
    ASSERT_EQ(a.wait(), kMainResult);
    {
        auto db = vasklib::app::db::KvDB::open(c.data().string());
        ASSERT_TRUE(db.ok());
        // The ordered type keeps the fields in their stored order when dumped, so the changed time
        // is the only difference. The old signature stays and no longer matches.
        auto j = nlohmann::ordered_json::parse(*db->gets(vasklib::app::db::keys::APP_INFOS));
        j["times"] = j["times"].get<std::string>() + "x";
        ASSERT_TRUE(db->put(vasklib::app::db::keys::APP_INFOS, j.dump()).ok());
    }
    Child b = c.spawn(1);
    // Start-up reports the failure, yet the host's main keeps running and still returns its normal
    // result below.
    ASSERT_EQ(c.init_result(1), -1);
    c.stop(1);
    ASSERT_EQ(b.wait(), kMainResult);
    std::string log = slurp(c.log());
    EXPECT_NE(log.find("run_maininit err:appinfo sign check err"), std::string::npos) << log;
    // The release found no manager task to stop.
    EXPECT_NE(log.find("manager stop: no task handle"), std::string::npos) << log;
}

TEST(Spine, SecondLaunchForwardsItsArgumentsAndEndsWithZero) {
    Case c;
    Child a = c.spawn(0);
    ASSERT_EQ(c.init_result(0), 0);

    Child b = c.spawn(1, {"second-launch-arg"});
    // No stop file is written for this child; it ends by itself once its arguments are handed
    // over.
    ASSERT_EQ(b.wait(), 0);
    EXPECT_FALSE(fs::exists(c.out(1) / "main"));  // the host was never called

    ASSERT_TRUE(eventually([&] { return fs::exists(c.out(0) / "args"); }));
    std::string args = slurp(c.out(0) / "args");
    // The child reports wparam before the text, so this looks for a message with wparam 105.
    EXPECT_NE(args.find("105 "), std::string::npos) << args;
    EXPECT_NE(args.find("second-launch-arg"), std::string::npos) << args;
    EXPECT_TRUE(fs::exists(c.out(0) / "front"));

    c.stop(0);
    ASSERT_EQ(a.wait(), kMainResult);
}

TEST(Spine, UninstallModeEndsTheRunningInstanceAndRemovesTheFolder) {
    Case c;
    Child a = c.spawn(0);
    ASSERT_EQ(c.init_result(0), 0);
    ASSERT_TRUE(fs::exists(c.data()));

    Child u = c.spawn(1, {"onUninstallNeedExist"});
    // wait gives up after 60 seconds, before the child's own limit of 120, so this result can come
    // only from the quit request.
    ASSERT_EQ(a.wait(), kMainResult);  // asked to quit, not told to stop
    ASSERT_EQ(u.wait(), 0);
    EXPECT_FALSE(fs::exists(c.out(1) / "main"));
    EXPECT_FALSE(fs::exists(c.data()));
}

TEST(Spine, UninstallWithoutRunningInstanceRemovesTheFolder) {
    Case c;
    // The nested folder makes sure that removal is recursive.
    fs::create_directories(c.data() / "downinfos");
    Child u = c.spawn(0, {"onUninstallNeedExist"});
    ASSERT_EQ(u.wait(), 0);
    EXPECT_FALSE(fs::exists(c.data()));
}

TEST(Spine, KilledFirstInstanceDoesNotBlockTheNextStart) {
    Case c;
    Child a = c.spawn(0);
    ASSERT_EQ(c.init_result(0), 0);
    ::kill(a.pid, SIGKILL);
    // SIGKILL is signal 9, so the result is -1009. The kill leaves no chance to clean up, so the
    // mailbox name survives; waiting here makes sure the process is gone before the next start.
    ASSERT_EQ(a.wait(), -1000 - SIGKILL);

    // If the leftover mailbox were taken for a running instance, this launch would forward its
    // argument and end without ever reporting a start-up result.
    Child b = c.spawn(1, {"after-crash"});
    ASSERT_EQ(c.init_result(1), 0);  // b became the first instance
    c.stop(1);
    ASSERT_EQ(b.wait(), kMainResult);
}

TEST(Spine, UnusableDataFolderFailsLoggingWithMinusTwo) {
    Case c;
    // The data folder would have to lie below a regular file, so it cannot be created, and neither
    // can the log.
    const fs::path blocker = c.root / "not-a-folder";
    std::ofstream(blocker) << "x";
    Child a = c.spawn(0, {}, blocker);
    // Masked because an exit status carries only the low eight bits of a negative result.
    ASSERT_EQ(a.wait(), vasklib::RESULT_LOG_ERR & 0xff);
    EXPECT_FALSE(fs::exists(c.out(0) / "main"));
}

TEST(Spine, NullMainArgsRunsAndReleasesWithoutTheHost) {
    Case c;
    Child a = c.spawn(0, {}, {}, true);
    ASSERT_EQ(a.wait(), 255);  // -1
    EXPECT_FALSE(fs::exists(c.out(0) / "main"));
    // The host's main is skipped, but the release steps still run and the log is still written.
    std::string log = slurp(c.log());
    EXPECT_NE(log.find("application stop complete"), std::string::npos) << log;
    EXPECT_NE(log.find("app will exit:qentcpp_main=-1!!!"), std::string::npos) << log;
}

TEST(Spine, StoreThatCannotOpenShowsTheHostError) {
    Case c;
    fs::create_directories(c.data());
    // A regular file occupies the name the store needs for its folder, so opening fails while
    // logging beside it can still start.
    std::ofstream(c.data() / "kvdata") << "not a store";
    Child a = c.spawn(0);
    ASSERT_EQ(a.wait(), 255);  // the host's -1
    EXPECT_FALSE(fs::exists(c.out(0) / "main"));
    // The child writes this file only after vaskc_run_sig has returned, so it is complete once
    // wait has collected the exit code.
    EXPECT_EQ(slurp(c.out(0) / "msgbox"), fakehost::kMainParamErrText);
}
