// The upload pool over real task files, driven by scripted workers: the list
// and its filter, opening a file or its web page, deletion that never touches
// the local file, and the bounded automatic re-run after InvalidData.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "tests/mgr/pool_script.hpp"
#include "tests/support/logcap.hpp"
#include "vasklib/src/mgr/taskfiles.hpp"
#include "vasklib/src/mgr/uploads.hpp"
#include "vasklib/src/utils/shell.hpp"

namespace {

namespace fs = std::filesystem;
namespace up = vasklib::mgr::uploads;
namespace pool = vasklib::mgr::pool;
using pooltest::eventually;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using vasklib::mgr::uploadit::UploadTaskIt;

// Runs a real Uploader over a fresh directory, with scripted workers in place of uploads and a
// recorder in place of the shell. Nothing in the fixture drives the pool by itself: a pushed task
// waits until a test calls run(), mostly through step_until.
class UploadPool : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // The process id and a random number keep test processes that run side by side, and
        // successive tests in one process, out of each other's directory.
        data_ = fs::temp_directory_path() / ("uppool_" + std::to_string(::getpid()) + "_" + std::to_string(rd()));
        fs::create_directories(data_);
        up::UploaderEnv env;
        env.pool.runtime = rt;
        env.pool.datapath = data_.string();
        // A limit of 0 does not hold tasks back: the deletion test has two workers running at once
        // under it.
        env.pool.limit = [] { return 0; };
        // Workers are made under the task's tid, which is how the tests later find them through
        // count, script and finish.
        env.pool.make_worker = [this](const qentutil::Context& c, const UploadTaskIt& it) {
            return workers.make(c, it.info.tid, it.status);
        };
        // The pool may call this from a runtime thread while the test thread reads, so the list is
        // written under m and the return code is atomic.
        env.pool.exec_shell = [this](const std::string& verb, const std::string& target) {
            std::lock_guard lk(m);
            shells.push_back(verb + " " + target);
            return shell_rc.load();
        };
        // The periods are short because the tests wait for their effects by polling.
        env.pool.tuning.run_period = std::chrono::milliseconds(20);
        env.pool.tuning.save_period = std::chrono::milliseconds(20);
        env.site_base = "https://site.test";
        env.tuning.auto_rerun_wait = std::chrono::milliseconds(20);
        // env is moved away here, so every override has to be set above this line.
        pool_ = std::make_unique<up::Uploader>(ctx, up::complete_env(std::move(env), {}));
    }
    // The order matters. The context stops first so that workers end, and active_count still needs
    // a live pool and runtime. The directory goes last, when no task is left that could write into
    // it.
    void TearDown() override {
        ctx.stop();
        EXPECT_TRUE(eventually([&] { return workers.running() == 0; }));
        EXPECT_TRUE(eventually([&] { return rt->block_on(pool_->active_count()) == 0; }));
        // The pool's environment holds a copy of rt, so the use count can fall to the fixture's
        // own 1 only after this reset.
        pool_.reset();
        // The pool's detached tasks (deletions, re-runs) hold the runtime until they end.
        EXPECT_TRUE(eventually([&] { return rt.use_count() == 1; }));
        rt->shutdown();
        fs::remove_all(data_);
    }

    // Pushes a waiting task and returns its item. The item shares its status with the one in the
    // pool, so tests can watch the task through the returned value.
    UploadTaskIt add(const std::string& tid, const std::string& uid = "u1", const std::string& path = "") {
        vasklib::route::bean::UpcheckReqInfo i;
        i.uid = uid;
        i.tid = tid;
        i.name = "up.bin";
        // The default path names a file under data_ that this helper does not create; a test that
        // needs a real file writes it and passes its path.
        i.path = path.empty() ? (data_ / ("local-" + tid + ".bin")).string() : path;
        i.size = 10;
        i.uphosts = "http://127.0.0.1:1";
        i.times = "1700000000";
        i.sign = "req-" + tid;
        auto it = UploadTaskIt::create(std::move(i));
        auto r = rt->block_on(pool_->push(it));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().msg);
        return it;
    }
    // Makes one pass of the pool before each look at pred. Use it when a task has to start; plain
    // eventually only waits and starts nothing.
    bool step_until(const std::function<bool()>& pred) {
        return eventually([&] {
            rt->block_on(pool_->run());
            return pred();
        });
    }
    // Ends the running worker of tid with r.
    void finish(const std::string& tid, qentutil::io::Result<void> r) {
        // A tid has several workers after a re-run, so those that have ended are skipped and the
        // live one gets the result.
        for (const auto& w : workers.made())
            if (w.tid == tid && !w.ended->load()) w.script->finish(r);
    }
    std::vector<std::string> shell_calls() {
        std::lock_guard lk(m);
        return shells;
    }

    std::shared_ptr<qentutil::asyncs::runtime::Runtime> rt =
        std::make_shared<qentutil::asyncs::runtime::Runtime>(qentutil::asyncs::runtime::RuntimeOptions{3, 8});
    qentutil::Context ctx = qentutil::Context::background();
    fs::path data_;
    pooltest::Workers workers;
    std::mutex m;
    std::vector<std::string> shells;
    std::atomic<std::int32_t> shell_rc{0};
    // Declared last, so that it is destroyed before the runtime, the workers and the recorder that
    // its callbacks use.
    std::unique_ptr<up::Uploader> pool_;
};

TEST(UploadFileExt, TextAfterTheLastDotOfTheName) {
    // A dot counts only inside the last path part and not as its first character, so "/d.dir/file"
    // and "/d/.bashrc" give the fallback word. "a." has a dot with nothing after it and gives an
    // empty text. Letter case is kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/d/a.tar.gz", "gz"}, {"/d/noext", "unkwon"}, {"/d/.bashrc", "unkwon"},
        {"/d.dir/file", "unkwon"}, {"C:\\x\\a.TXT", "TXT"}, {"a.", ""},
    };
    for (const auto& [path, ext] : cases) EXPECT_EQ(up::file_ext(path), ext) << path;
}

TEST_F(UploadPool, ListIsNewestFirstAndKeepsOnlyTheAskedUser) {
    add("a", "u1", "/gone/a.tar.gz");
    add("b", "u2");
    add("c", "");
    add("d", "u1", "/gone/plain");
    // Keeps the order of the rows, so the comparisons below check sorting as well as filtering.
    auto ids = [](const std::vector<vasklib::entity::UpnTaskResInfo>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.tid);
        return out;
    };
    // An empty user asks for the whole list, which includes b of another user and c with none.
    EXPECT_EQ(ids(rt->block_on(pool_->task_infos(""))), (std::vector<std::string>{"d", "c", "b", "a"}));
    // Unlike downloads, a task without a user is not everyone's.
    auto rows = rt->block_on(pool_->task_infos("u1"));
    // An assertion that ends the test, because the lines below index both rows.
    ASSERT_EQ(ids(rows), (std::vector<std::string>{"d", "a"}));
    EXPECT_EQ(rows[1].flext, "gz");
    EXPECT_EQ(rows[0].flext, "unkwon");
    EXPECT_TRUE(rows[1].flexsit);  // no file check
    EXPECT_EQ(rows[1].path, "/gone/a.tar.gz");
    EXPECT_EQ(rows[1].flsz, 10u);
    // No pass of the pool was made in this test, so the task has not left its first state.
    EXPECT_EQ(rows[1].status, pool::kWaiting);
}

TEST_F(UploadPool, OpenFileOrItsWebPage) {
    auto it = add("o", "u1", "/home/me/o.bin");
    // Folds success and failure into one text, so that each step below is a single comparison.
    auto err = [&](bool isfile) {
        auto r = rt->block_on(pool_->openfile("o", isfile));
        return r.ok() ? std::string("ok") : r.error().msg;
    };
    // A fresh task has no upload id, so there is no page to open yet.
    EXPECT_EQ(err(true), up::texts::NO_ID);
    // An id that is not a number never becomes part of an address.
    rt->block_on(it.status.set_data(vasklib::mgr::uploadit::UPLOAD_ID, "../x?y"));
    EXPECT_EQ(err(true), up::texts::NO_ID);
    rt->block_on(it.status.set_data(vasklib::mgr::uploadit::UPLOAD_ID, "12345"));
    EXPECT_EQ(err(true), "ok");
    EXPECT_EQ(err(false), "ok");
    // Two commands for four calls: the two refused ones never reached the shell. The page address
    // is site_base, "/view/" and the id.
    EXPECT_EQ(shell_calls(), (std::vector<std::string>{"open https://site.test/view/12345", "open /home/me/o.bin"}));
    shell_rc = -1;
    // A negative return code from the shell becomes an error of openfile.
    EXPECT_EQ(err(false), vasklib::utils::shell::texts::EXEC_FAILED);
    auto missing = rt->block_on(pool_->openfile("nope", false));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().msg, pool::texts::NOT_FOUND_INST);
}

// Both tasks name the same local file, one finished and one still running, so the two ways of
// deleting are both tried against it.
TEST_F(UploadPool, DeletionRemovesTheTaskFileButNeverTheLocalFile) {
    const fs::path local = data_ / "mine.bin";
    std::ofstream(local) << "0123456789";
    auto done = add("done", "u1", local.string());
    auto running = add("run", "u1", local.string());
    const fs::path dir = data_ / "uploadinfos";
    const fs::path done_file = dir / vasklib::mgr::taskfiles::file_name(done.fltms, "done");
    ASSERT_TRUE(fs::exists(done_file));
    // Both workers must exist before finish is called, since it reaches only workers already made.
    ASSERT_TRUE(step_until([&] { return workers.made().size() == 2; }));
    finish("done", qentutil::io::ok());
    // del_succ_tasks goes by the finished state, so the test waits for it before deleting.
    ASSERT_TRUE(eventually([&] { return done.status.status() == pool::kFinished; }));

    ASSERT_TRUE(rt->block_on(pool_->del_succ_tasks()).ok());
    // Succeeds because the call before left the unfinished task in the list. Deleting a running
    // task also stops it, as the shared status shows.
    ASSERT_TRUE(rt->block_on(pool_->del_task_one("run")).ok());
    EXPECT_EQ(running.status.status(), pool::kStopped);
    // The files are removed by detached tasks after the calls return, hence the polling. The empty
    // directory covers the file of "run" too.
    ASSERT_TRUE(eventually([&] { return !fs::exists(done_file) && fs::is_empty(dir); }));
    EXPECT_TRUE(fs::exists(local));
    EXPECT_TRUE(rt->block_on(pool_->task_infos("")).empty());
    auto again = rt->block_on(pool_->del_task_one("run"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().msg, pool::texts::NOT_FOUND_TASK);
}

TEST_F(UploadPool, OnlyInvalidDataIsReRunAndAStopThatCameFirstHolds) {
    testsupport::LogTap tap(up::LOG_TARGET);
    auto other = add("f");
    ASSERT_TRUE(step_until([&] { return workers.count("f") == 1; }));
    // An error of kind Other: the task fails with the fixed prefix and this message, and is not
    // started again.
    finish("f", IoError::other("网络原因尝试校验文件错误，稍后请重试"));
    ASSERT_TRUE(eventually([&] { return other.status.status() == pool::kFailed; }));
    EXPECT_EQ(other.status.result(), "上传失败：网络原因尝试校验文件错误，稍后请重试");

    // Stopped by the user while its run was ending with InvalidData.
    auto stopped = add("s");
    // Set before the worker starts, so that it is still running after stop_run and can be ended
    // with InvalidData afterwards.
    workers.script("s")->hang = true;
    ASSERT_TRUE(step_until([&] { return workers.count("s") == 1; }));
    ASSERT_TRUE(rt->block_on(pool_->stop_run("s")).ok());
    finish("s", IoError(ErrorKind::InvalidData, "bad data"));
    // The log line shows that the re-run was considered and dropped. Checking the status without
    // waiting for it could pass too early.
    ASSERT_TRUE(eventually([&] { return tap.has("debug task auto rerun skipped:s"); }));
    EXPECT_EQ(stopped.status.status(), pool::kStopped);

    // A later InvalidData task is re-run; the others stay as they were.
    add("g");
    ASSERT_TRUE(step_until([&] { return workers.count("g") == 1; }));
    finish("g", IoError(ErrorKind::InvalidData, "bad data"));
    // The automatic re-run puts the task back in the queue; a pass of the pool has to start the
    // second worker.
    ASSERT_TRUE(step_until([&] { return workers.count("g") == 2; }));
    // Checked after the passes that restarted g, which would have started f and s as well had they
    // been queued.
    EXPECT_EQ(workers.count("f"), 1u);
    EXPECT_EQ(workers.count("s"), 1u);
    EXPECT_EQ(other.status.status(), pool::kFailed);
}

TEST_F(UploadPool, InvalidDataReRunsABoundedNumberOfTimesUntilTheUserReRuns) {
    testsupport::LogTap tap(up::LOG_TARGET);
    auto it = add("bad");
    const IoError invalid(ErrorKind::InvalidData, "bad data");
    // The first run and three automatic ones.
    for (std::size_t n = 1; n <= 4; ++n) {
        // The count alone is not enough: finish needs the nth worker to be running, or the result
        // would reach nobody.
        ASSERT_TRUE(step_until([&] { return workers.count("bad") == n && workers.running() == 1; })) << n;
        finish("bad", invalid);
        ASSERT_TRUE(eventually([&] { return tap.count("UploadTask end:bad") == n; }));
    }
    ASSERT_TRUE(eventually([&] { return tap.count("task auto rerun spent:bad") == 1; }));
    EXPECT_EQ(it.status.status(), pool::kFailed);
    EXPECT_EQ(it.status.result(), "上传失败：bad data");
    // One start by the user and three automatic ones make 4; the fourth failure logs "spent" and
    // leaves the task failed.
    EXPECT_EQ(workers.count("bad"), 4u);
    EXPECT_EQ(tap.count("error UploadTask run ids=bad,err=bad data"), 4u);

    // The user's re-run starts it, and the count begins afresh.
    ASSERT_TRUE(rt->block_on(pool_->push_rerun("bad")).ok());
    // Worker and log counts run on over the whole test, so the second round goes from 5 to 8: one
    // start by the user and three automatic ones again.
    for (std::size_t n = 5; n <= 8; ++n) {
        ASSERT_TRUE(step_until([&] { return workers.count("bad") == n && workers.running() == 1; })) << n;
        finish("bad", invalid);
        ASSERT_TRUE(eventually([&] { return tap.count("UploadTask end:bad") == n; }));
    }
    ASSERT_TRUE(eventually([&] { return tap.count("task auto rerun spent:bad") == 2; }));
    EXPECT_EQ(workers.count("bad"), 8u);
}

}  // namespace
