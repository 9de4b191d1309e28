// A process running the manager is killed (SIGKILL) at random moments while
// it downloads from the cloud stand-in, and started again on the same data
// folder, many times over. Every restart re-runs the unfinished tasks, which
// resume from their partial files; in the end every file is byte-identical,
// no task was lost, and a task deleted in between never comes back.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>

#include "tests/mgr/downfix.hpp"
#include "tests/mgr/pool_script.hpp"
#include "tests/support/logcap.hpp"
#include "vasklib/src/mgr.hpp"
#include "vasklib/src/mgr/taskfiles.hpp"
#include "vasklib/src/utils/boxptr.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ts = vask::testsupport;
namespace pool = vasklib::mgr::pool;
using namespace std::chrono_literals;

constexpr const char* kDirEnv = "VASK_DOWNKILL_DIR";

// What the parent and its children share, below one folder:
//   tasks.json    [{"ticket": ..., "name": ...}]  what to download
//   delete        a task id the next child deletes
//   ready         the child has (re)queued its tasks
//   pushed-TID    the task was added once
//   deleted       the child saw the deleted task's file go
//   lost-TID      a task added once was missing after a restart
//   back-TID      the deleted task was listed again
//   done          every task finished
struct Shared {
    fs::path dir;
    fs::path data() const { return dir / "data"; }
    fs::path dl() const { return dir / "dl"; }
    fs::path mark(const std::string& name) const { return dir / name; }
    // The temporary stream closes at the end of the statement, so the text has left the process
    // before put returns and a later SIGKILL cannot lose it.
    void put(const std::string& name, const std::string& text = "1") const { std::ofstream(mark(name)) << text; }
    bool has(const std::string& name) const { return fs::exists(mark(name)); }
};

// Ends the process itself instead of returning: 0 once the tasks are finished, 3 when startup
// takes over 30 s, 4 when the 90 s run out or the parent is gone.
void child_main(const Shared& sh) {
    // The parent's id changes when the parent dies, which ends the wait loop below, so a child
    // does not linger after an aborted test.
    const pid_t parent = ::getppid();
    auto rtp = std::make_shared<qentutil::asyncs::runtime::Runtime>(qentutil::asyncs::runtime::RuntimeOptions{4, 8});
    auto& rt = *rtp;
    downfix::CloudClient client(rt);
    testsupport::LogTap tap("vasklib::mgr");

    vasklib::mgr::ManagerEnv env;
    env.runtime = rtp;
    env.datapath = sh.data().string();
    env.downlen = [] { return 0; };
    env.post = [](std::uint64_t, bytebox box) -> boost::asio::awaitable<qentutil::io::Result<void>> {
        vasklib::utils::boxptr_free(box);
        co_return qentutil::io::ok();
    };
    env.upgrade.init_webui_files = []() -> boost::asio::awaitable<void> { co_return; };
    env.upgrade.check_app_version = []() -> boost::asio::awaitable<void> { co_return; };
    env.upgrade.is_downloading = []() -> boost::asio::awaitable<bool> { co_return false; };
    env.upgrader.datapath = sh.data();
    // Short periods let transfers and saves happen within the 0 to 399 ms that the parent leaves
    // between ready and the kill.
    env.tuning.transfer_gate = 0ms;
    env.tuning.startup_pause = 5ms;
    env.tuning.pools.run_period = 100ms;
    env.tuning.pools.save_period = 50ms;
    env.tuning.download.slice = 100ms;
    env.tuning.download.reconnect_wait = 100ms;
    env.tuning.download.verify_pause = 5ms;
    env.tuning.download.speed_period = 50ms;
    const auto app_ctx = qentutil::Context::background();
    vasklib::mgr::Manager mgr(app_ctx, env);
    auto& downer = mgr.downer();
    mgr.start();
    // Looking tasks up before the stored ones are loaded could make a kept task seem lost, so the
    // lookups wait for this log line.
    if (!pooltest::eventually([&] { return tap.contains("manager startup complete"); }, 30s)) std::_Exit(3);

    std::string gone;
    if (sh.has("delete")) gone = downfix::slurp(sh.mark("delete"));
    std::vector<std::string> tids;
    for (const auto& t : nlohmann::json::parse(downfix::slurp(sh.dir / "tasks.json"))) {
        auto it = downfix::task(t["ticket"], t["name"], sh.dl());
        const std::string tid = it.tid();
        auto known = rt.block_on(downer.find(tid));
        // The deleted task never enters tids, so the finish check does not wait for it. Unknown
        // means it is gone; known although deleted is marked means it came back; otherwise this
        // child deletes it.
        if (tid == gone) {
            if (!known) continue;
            if (sh.has("deleted")) {
                sh.put("back-" + tid);
                continue;
            }
            (void)rt.block_on(downer.del_task_one(tid, true));
            const auto file = sh.data() / "downinfos" / vasklib::mgr::taskfiles::file_name(known->fltms, tid);
            // The mark is written once the task file has gone and before ready, and the parent
            // kills after ready, so no kill falls between the deletion and its mark.
            if (pooltest::eventually([&] { return !fs::exists(file); }, 20s)) sh.put("deleted");
            continue;
        }
        tids.push_back(tid);
        if (!known) {
            // pushed- is written after a successful push, so a later child that finds the mark but
            // not the task knows that an accepted task was lost. It then adds the task again and
            // goes on.
            if (sh.has("pushed-" + tid)) sh.put("lost-" + tid);
            if (rt.block_on(downer.push(it))) sh.put("pushed-" + tid);
        } else if (known->status.status() != pool::kFinished) {
            (void)rt.block_on(downer.push_rerun(tid));
        }
    }
    sh.put("ready");
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < until && ::getppid() == parent) {
        std::size_t finished = 0;
        for (const auto& tid : tids) {
            auto it = rt.block_on(downer.find(tid));
            finished += it && it->status.status() == pool::kFinished;
        }
        if (finished == tids.size()) {
            // std::_Exit runs no destructors, so the manager is stopped by hand, and before done
            // is written: the parent reads the task files after that.
            mgr.stop_and_wait();
            sh.put("done");
            std::_Exit(0);
        }
        std::this_thread::sleep_for(10ms);
    }
    std::_Exit(4);
}

pid_t spawn_child(const Shared& sh) {
    char exe[4096];
    // readlink adds no terminator, hence the byte kept free for it.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return -1;
    exe[n] = '\0';
    std::string filter = "--gtest_filter=DownKillChild.Run";
    std::vector<char*> argv{exe, filter.data(), nullptr};
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
    envs.push_back(std::string(kDirEnv) + "=" + sh.dir.string());
    std::vector<char*> envp;
    // Pointers are taken after envs is complete, because growth could move its strings and leave
    // earlier pointers dangling.
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The children's output goes to a file of the shared folder.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (sh.dir / "children.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in order: stderr copies stdout after that points to the log.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, exe, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Exit code, -1000 - signal, or nothing when it did not end in time.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> out;
    pooltest::eventually(
        [&] {
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) != pid) return false;
            // A SIGKILL (9) gives -1009, which cannot be mistaken for an exit code of 0 to 255.
            out = WIFEXITED(st) ? WEXITSTATUS(st) : -1000 - WTERMSIG(st);
            return true;
        },
        limit);
    return out;
}

}  // namespace

TEST(DownKillChild, Run) {
    const char* dir = std::getenv(kDirEnv);
    if (dir == nullptr) GTEST_SKIP() << "runs only as a child of the kill test";
    child_main(Shared{dir});
}

TEST(DownKill, KilledManagersResumeToWholeFilesAndForgetNothing) {
    ts::TempDir work;
    Shared sh{work.path() / "shared"};
    fs::create_directories(sh.data());
    fs::create_directories(sh.dl());
    ts::Standin cloud(work.path() / "root", work.path());
    // Slow enough that the kills land inside the transfers.
    cloud.fault({{"kind", "throttle"}, {"rate", 500000}, {"count", -1}, {"path", "/app/down/download"}});
    // k0.bin takes about 5 s at that rate (2500000 / 500000), far longer than the pause of under
    // 400 ms before a kill, so its download is spread over many runs.
    const std::map<std::string, std::size_t> sizes = {
        {"k0.bin", 2500000}, {"k1.bin", 800000}, {"k2.bin", 200000}, {"gone.bin", 1500000}};
    nlohmann::json tasks = nlohmann::json::array();
    std::string gone_tid;
    for (const auto& [name, size] : sizes) {
        ts::write_pattern_file(cloud.files() / name, size);
        auto t = cloud.ticket(name, cloud.base());
        if (name == "gone.bin") gone_tid = t["tid"];
        tasks.push_back({{"ticket", t}, {"name", name}});
    }
    std::ofstream(sh.dir / "tasks.json") << tasks.dump();

    std::random_device rd;
    const unsigned seed = rd();
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    constexpr int kKills = 21;
    int killed = 0;
    // Rounds 0 to 21 can end in a kill, which makes up to 22; round 22 is left to finish by
    // itself.
    for (int round = 0; round <= kKills + 1; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 6) sh.put("delete", gone_tid);
        // A ready mark left from the previous round would let the kill land before the new child
        // has queued its tasks.
        fs::remove(sh.mark("ready"));
        const pid_t pid = spawn_child(sh);
        ASSERT_GT(pid, 0);
        const bool last = round > kKills;
        ASSERT_TRUE(pooltest::eventually([&] { return sh.has("ready") || sh.has("done"); }, 60s));
        if (last || sh.has("done")) {
            auto rc = reap(pid, 60s);
            if (!rc) {
                ::kill(pid, SIGKILL);
                (void)reap(pid, 10s);
            }
            ASSERT_EQ(rc, std::optional<int>(0));
            if (sh.has("done")) break;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
        ::kill(pid, SIGKILL);
        // Reaping before the next round keeps two managers from sharing the data folder.
        ASSERT_EQ(reap(pid, 10s), std::optional<int>(-1000 - SIGKILL));
        ++killed;
    }
    ASSERT_TRUE(sh.has("done"));
    EXPECT_GE(killed, 20);
    EXPECT_TRUE(sh.has("deleted"));

    // A killed child cannot report a failed check, so its findings are read from the marks it
    // left.
    for (const auto& e : fs::directory_iterator(sh.dir)) {
        const std::string n = e.path().filename().string();
        EXPECT_FALSE(n.starts_with("lost-") || n.starts_with("back-")) << n;
    }
    // Every file whole; only the deleted task's files may be missing.
    for (const auto& [name, size] : sizes) {
        if (name == "gone.bin") continue;
        // EXPECT_TRUE on the comparison keeps megabytes of content out of a failure message.
        EXPECT_TRUE(downfix::slurp(sh.dl() / name) == downfix::slurp(cloud.files() / name)) << name;
        EXPECT_EQ(fs::file_size(sh.dl() / name), size) << name;
    }
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(sh.data() / "downinfos")) {
        if (e.path().filename().string().starts_with(".")) continue;
        auto rec = nlohmann::json::parse(downfix::slurp(e.path()));
        EXPECT_NE(rec["tns"]["tid"], gone_tid);
        EXPECT_EQ(rec["status"], pool::kFinished) << e.path();
        ++files;
    }
    EXPECT_EQ(files, sizes.size() - 1);
    // The killed runs were resumed from their partial files.
    std::size_t resumed = 0;
    // An offset above 0 means the request continued a partial file; each such request adds 1.
    for (const auto& g : cloud.log_for("/app/down/download")) resumed += downfix::logged_offset(g) > 0;
    EXPECT_GT(resumed, 0u);
}
