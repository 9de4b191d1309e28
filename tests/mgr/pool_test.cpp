/*
 * Drives a pool by hand through the life of a task: pushing, starting under a limit, ending,
 * stopping, running again and deleting. A test adds items, steps the pool until scripted workers
 * appear, then ends or stops them and reads the outcome from the shared status, the recorded disk
 * calls and the posts. Starts happen only in a step, whereas worker ends and deletions go on by
 * themselves on the runtime, so the tests step for the first and just poll for the second. A
 * script has to be prepared before the step that creates its worker.
 */
#include <gtest/gtest.h>

#include "tests/mgr/pool_fixture.hpp"

namespace pooltest {
namespace {

namespace pool = vasklib::mgr::pool;

TEST_F(PoolTest, PushRefusesEmptyAndKnownIdsAndAFailedWrite) {
    auto r = rt->block_on(pool->push(Item{"", {}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, "bad task");

    add("a");
    // A new item with a status of its own: the id alone makes it a known task.
    r = rt->block_on(pool->push(Item{"a", {}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, "known task");
    EXPECT_EQ(disk.written, std::vector<std::string>{"a"});  // the second push wrote nothing

    // A push that cannot write its file must leave no trace in memory. The list still shows only
    // "a", and a rerun of "b" finds nothing to run.
    disk.fail_write = true;
    r = rt->block_on(pool->push(Item{"b", {}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, "disk full");
    EXPECT_EQ(list(), std::vector<std::string>{"a"});
    EXPECT_FALSE(rt->block_on(pool->push_rerun("b")).ok());
}

// after_write runs between the file write and the registration of the push, which is just where
// the start-up load could slip in. The push then finds "a" registered by someone else and has to
// queue that task instead of adding a second one.
TEST_F(PoolTest, APushWhoseFileTheStartUpLoadRegisteredFirstQueuesThatTask) {
    Item loaded{"a", {}};
    // pool:: means the namespace alias and pool-> the fixture's member; name lookup in front of ::
    // passes over the member, so the two can stand side by side.
    loaded.status.set_status(pool::kStopped);
    disk.after_write = [&](const Item&) -> boost::asio::awaitable<void> { co_await pool->push_tasks(loaded); };
    add("a");
    EXPECT_EQ(list(), std::vector<std::string>{"a"});
    ASSERT_TRUE(step_until([&] { return workers.count("a") == 1; }));
    // The loaded item has a status separate from the pushed one, so kRunning here proves which of
    // the two was started.
    EXPECT_EQ(loaded.status.status(), pool::kRunning);  // the registered task is the one that runs
}

TEST_F(PoolTest, LimitDecidesHowManyStartAndTheCountIsPostedAnyway) {
    struct Case {
        std::int32_t limit;
        int waiting;
        std::size_t started;
    };
    int round = 0;
    // Limits of 0 and below let everything start: 4 of 4 and 3 of 3. With 5 the two waiting tasks
    // both fit, and with 2 only two of the four get a worker.
    for (const Case c : {Case{0, 4, 4}, Case{-3, 3, 3}, Case{5, 2, 2}, Case{2, 4, 2}}) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit);
        // A fresh pool for each case; the last one's workers end with its context.
        ctx.stop();
        ASSERT_TRUE(eventually([&] { return workers.running() == 0; }));
        // The old context is done for good, and workers made from it would end right away.
        ctx = qentutil::Context::background();
        make_pool(c.limit);
        // workers keeps the workers of all rounds, so each round counts only ids with its own
        // prefix, such as "r1-0".
        const std::string prefix = "r" + std::to_string(++round) + "-";
        auto made = [&] {
            std::size_t n = 0;
            for (const auto& w : workers.made()) n += w.tid.starts_with(prefix);
            return n;
        };
        for (int i = 0; i < c.waiting; ++i) add(prefix + std::to_string(i));
        ASSERT_TRUE(step_until([&] { return made() >= c.started; }));
        // Reaching the number is not enough: the extra steps would expose a worker started beyond
        // the limit.
        for (int i = 0; i < 5; ++i) step();
        EXPECT_EQ(made(), c.started);
        EXPECT_EQ(rt->block_on(pool->active_count()), c.started);
    }
    // Full (2 of 2): still posted, and the page sees the count.
    ASSERT_TRUE(step_until([&] { return !posted().empty() && posted().back().second == R"({"len":2})"; }));
    EXPECT_EQ(posted().back().first, 101u);
}

TEST_F(PoolTest, TheEndOfAWorkerIsRecordedSavedAndUnregistered) {
    auto ok = add("ok");
    auto bad = add("bad");
    ASSERT_TRUE(step_until([&] { return workers.made().size() == 2; }));
    EXPECT_EQ(ok.status.status(), pool::kRunning);
    for (const auto& w : workers.made()) {
        // made() returns copies, but each copy points to the same script as the running worker, so
        // finishing it here ends the real run.
        if (w.tid == "ok") w.script->finish(qentutil::io::ok());
        else w.script->finish(IoError::other("下载失败"));
    }
    // A worker is counted as active until its end has been recorded and saved. Once the count is
    // 0, the checks below need no polling.
    ASSERT_TRUE(eventually([&] { return rt->block_on(pool->active_count()) == 0; }));
    EXPECT_EQ(ok.status.status(), pool::kFinished);
    // 7 is the code errstat() sets for an error on a task that was not stopped.
    EXPECT_EQ(bad.status.status(), 7);
    EXPECT_EQ(bad.status.result(), "下载失败");
    for (const auto& w : workers.made()) EXPECT_GE(w.script->saves.load(), 1) << w.tid;
}

TEST_F(PoolTest, StopOfAWaitingTaskNeverStartsIt) {
    auto it = add("w");
    ASSERT_TRUE(rt->block_on(pool->stop_run("w")).ok());
    EXPECT_EQ(it.status.status(), pool::kStopped);
    // With no limit the first step would start any waiting task, so five steps without a worker
    // show that the stop took it out of the running.
    for (int i = 0; i < 5; ++i) step();
    EXPECT_EQ(workers.count("w"), 0u);

    auto r = rt->block_on(pool->stop_run("nobody"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, pool::texts::NOT_FOUND_INST);
}

TEST_F(PoolTest, RerunLeavesARunningTaskAndStartsAFinishedOneAgain) {
    auto it = add("r");
    ASSERT_TRUE(step_until([&] { return workers.count("r") == 1; }));
    // A rerun of a running task succeeds without doing anything; the steps after it would show a
    // second worker if it had been queued.
    ASSERT_TRUE(rt->block_on(pool->push_rerun("r")).ok());
    for (int i = 0; i < 5; ++i) step();
    EXPECT_EQ(workers.count("r"), 1u);
    EXPECT_EQ(it.status.status(), pool::kRunning);

    workers.made()[0].script->finish(qentutil::io::ok());
    ASSERT_TRUE(eventually([&] { return it.status.status() == pool::kFinished; }));
    ASSERT_TRUE(rt->block_on(pool->push_rerun("r")).ok());
    // The rerun clears the result itself, before any new worker exists, so an old text does not
    // show on a waiting task.
    EXPECT_EQ(it.status.result(), std::nullopt);
    ASSERT_TRUE(step_until([&] { return workers.count("r") == 2; }));
    EXPECT_EQ(it.status.status(), pool::kRunning);
}

TEST_F(PoolTest, RerunWhileTheStoppedWorkerEndsWaitsForThatEnd) {
    auto it = add("s");
    // Set after the push but before the first step, when the worker is created. Only that worker
    // gets it: creating it uses the script up, and the second run starts with a fresh one that
    // does not linger.
    workers.script("s")->linger = std::chrono::milliseconds(300);
    ASSERT_TRUE(step_until([&] { return workers.count("s") == 1; }));
    ASSERT_TRUE(rt->block_on(pool->stop_run("s")).ok());
    ASSERT_TRUE(rt->block_on(pool->push_rerun("s")).ok());
    // The old worker still ends: no second worker beside it.
    ASSERT_TRUE(step_until([&] { return workers.count("s") == 2; }));
    // The second worker has only just been seen, so an ended first one means that they did not
    // overlap. The first run returned "ctx end" late, and that error must not reach the status the
    // new run now shares.
    EXPECT_TRUE(workers.made()[0].ended->load());
    EXPECT_EQ(it.status.status(), pool::kRunning);  // not marked failed by the old run
    EXPECT_EQ(it.status.result(), std::nullopt);
}

TEST_F(PoolTest, DeleteOfARunningTaskRemovesItsFilesOnlyAfterItsWorkerEnded) {
    add("d");
    workers.script("d")->linger = std::chrono::milliseconds(200);
    ASSERT_TRUE(step_until([&] { return workers.count("d") == 1; }));
    ASSERT_TRUE(rt->block_on(pool->del_task_one("d", true)).ok());
    // The task leaves the list at once, while its worker still needs 200 ms to end; the files
    // follow in the background.
    EXPECT_EQ(list(), std::vector<std::string>{});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(disk.m);
        return !disk.removed.empty();
    }));
    // Held to the end of the test, through the last delete too. That one has to fail on the
    // unknown id before it reaches the traits, because forget() and remove_data() lock the same
    // mutex.
    std::lock_guard lk(disk.m);
    EXPECT_EQ(disk.forgotten, std::vector<std::string>{"d"});
    EXPECT_EQ(disk.removed[0], (std::pair<std::string, bool>{"d+file", false}));

    auto r = rt->block_on(pool->del_task_one("d", false));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, pool::texts::NOT_FOUND_TASK);
}

// Between its end and its unregistering a worker only saves: a delete then
// finds a finished task, and "remove the file too" removes it.
TEST_F(PoolTest, DeleteWhileAFinishedWorkerStillSavesKeepsItFinished) {
    auto it = add("f");
    ASSERT_TRUE(step_until([&] { return workers.count("f") == 1; }));
    auto w = workers.made()[0];
    // Has to be set before finish(), or the last save could slip through before the test holds it.
    w.script->hold_final_save = true;
    w.script->finish(qentutil::io::ok());
    ASSERT_TRUE(eventually([&] { return it.status.status() == pool::kFinished && w.script->saves.load() > 0; }));
    // The run is over and its status final, yet the task still counts as running until the held
    // save returns. That is the gap the delete has to hit.
    ASSERT_TRUE(rt->block_on(pool->exists_run_task("f")));
    ASSERT_TRUE(rt->block_on(pool->del_task_one("f", true)).ok());
    w.script->hold_final_save = false;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(disk.m);
        return !disk.removed.empty();
    }));
    // stop() on the worker would have set kStopped over kFinished, so the delete may only wait for
    // it, not stop it.
    EXPECT_FALSE(w.stopped->load());
    EXPECT_EQ(it.status.status(), pool::kFinished);
    std::lock_guard lk(disk.m);
    EXPECT_EQ(disk.removed[0], (std::pair<std::string, bool>{"f+file", false}));
}

TEST_F(PoolTest, DeleteFinishedDeletesOnlyThoseInListOrder) {
    auto a = add("a");
    add("b");
    auto c = add("c");
    // The status is set by hand through the shared state; no step is made, so no worker is
    // involved.
    a.status.set_status(pool::kFinished);
    c.status.set_status(pool::kFinished);
    ASSERT_TRUE(rt->block_on(pool->del_succ_tasks(false)).ok());
    EXPECT_EQ(list(), std::vector<std::string>{"b"});
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lk(disk.m);
        return disk.forgotten.size() == 2;
    }));
    // With nothing finished left, the call still succeeds and changes nothing.
    ASSERT_TRUE(rt->block_on(pool->del_succ_tasks(false)).ok());
    EXPECT_EQ(list(), std::vector<std::string>{"b"});
}

// The list walks the registrations, not the map: removals anywhere and a
// task registered again keep it in step with them.
TEST_F(PoolTest, ListFollowsRemovalsAndRegistrationsAgain) {
    // Listed newest first this is d, c, b, a. Taking out b and d, one from the middle and one from
    // the front, leaves c, a.
    for (const char* id : {"a", "b", "c", "d"}) add(id);
    ASSERT_TRUE(rt->block_on(pool->remove_tasks("b", false)).ok());
    ASSERT_TRUE(rt->block_on(pool->remove_tasks("d", false)).ok());
    EXPECT_EQ(list(), (std::vector<std::string>{"c", "a"}));
    // A task registered again counts as new and goes to the front, not back to its old place.
    // Removing "a" then takes one from the far end, and removing it twice fails.
    add("b");
    EXPECT_EQ(list(), (std::vector<std::string>{"b", "c", "a"}));
    ASSERT_TRUE(rt->block_on(pool->remove_tasks("a", false)).ok());
    EXPECT_EQ(list(), (std::vector<std::string>{"b", "c"}));
    EXPECT_FALSE(rt->block_on(pool->remove_tasks("a", false)).ok());
}

TEST_F(PoolTest, AShutdownIsRecordedAsAStop) {
    auto it = add("x");
    ASSERT_TRUE(step_until([&] { return workers.count("x") == 1; }));
    // Ends the context of the whole pool, not the task through stop_run(), so the worker just
    // returns the "ctx end" error.
    ctx.stop();
    ASSERT_TRUE(eventually([&] { return rt->block_on(pool->active_count()) == 0; }));
    EXPECT_EQ(it.status.status(), pool::kStopped);
    // This is the text errstat() writes when it finds kStopped already set. The pool therefore has
    // to mark the stop before it records the error; the other way round the task would end with
    // code 7 and "ctx end".
    EXPECT_EQ(it.status.result(), "已被停止");
}

}  // namespace
}  // namespace pooltest
