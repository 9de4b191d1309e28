// The manager's start-up, gates and stop, on a real data folder, with the fake
// host receiving the running count and scripted download workers.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/fakehost/fixture.hpp"
#include "tests/mgr/mgr_fixture.hpp"

namespace mgrtest {
namespace {

namespace fs = std::filesystem;
namespace texts = vasklib::mgr::texts;
using Clock = std::chrono::steady_clock;

// build() makes only the data folder, so there is no temps folder to remove yet. The two error
// lines belong to such a first start, and the test holds that start-up goes on past them to
// completion.
TEST_F(ManagerTest, FirstStartOnAFreshFolderMakesTheFoldersAndRuns) {
    build();
    mgr->start();
    ASSERT_TRUE(logged(texts::STARTUP_COMPLETE));
    EXPECT_TRUE(tap.contains("debug tmpths rm dir err:No such file or directory"));
    EXPECT_TRUE(tap.contains("error downer start: err="));
    EXPECT_TRUE(fs::is_directory(data / "temps"));
    EXPECT_TRUE(fs::is_directory(data / "mgr"));
    stop();
    // These lines are looked up without polling: by the time stop_and_wait() returns, the task
    // must have ended and logged them.
    EXPECT_TRUE(tap.has("info manager task stopping: context done"));
    EXPECT_TRUE(tap.has("info manager workers stopped"));
    EXPECT_TRUE(tap.has("info manager task end"));
    EXPECT_TRUE(tap.has("info manager stop complete"));
}

// The old file sits one level down, so the clean-up has to be recursive to pass. The temps folder
// itself must be there again afterwards, but empty.
TEST_F(ManagerTest, LeftoverTempFilesAreGone) {
    fs::create_directories(data / "temps" / "sub");
    std::ofstream(data / "temps" / "sub" / "old.bin") << "x";
    build();
    mgr->start();
    ASSERT_TRUE(logged(texts::STARTUP_COMPLETE));
    EXPECT_FALSE(tap.contains("tmpths rm dir err"));
    EXPECT_TRUE(fs::is_directory(data / "temps"));
    EXPECT_TRUE(fs::is_empty(data / "temps"));
}

// The plain file takes the name of a folder that start-up needs. The task pushed beforehand is the
// bait: a loop that ran in spite of the failure would give it a worker and post a count, and the
// last two checks would notice.
TEST_F(ManagerTest, APlainFileNamedMgrFailsStartUpAndNothingEverRuns) {
    fs::create_directories(data);
    std::ofstream(data / "mgr") << "not a folder";
    build();
    ASSERT_TRUE(push("t1").ok());
    mgr->start();
    ASSERT_TRUE(logged("manager startup failed:"));
    EXPECT_FALSE(tap.contains(std::string(texts::STARTUP_COMPLETE)));
    // The bound shows that the stop finds the task already ended and does not sit out a waiting
    // time.
    const auto t0 = Clock::now();
    stop();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
    // The task had already ended, without a loop: nothing ran and nothing can.
    EXPECT_TRUE(tap.has("info manager stop complete"));
    EXPECT_FALSE(tap.contains("manager task end"));
    EXPECT_EQ(workers.made().size(), 0u);
    EXPECT_EQ(fh().delivered(QENT_WM_SEND_WEB2MSG).size(), 0u);
}

// The gates are set well apart, 400 and 800 ms, so that the two waits can be told from each other.
// The task is pushed before the start, so only the gate holds it back.
TEST_F(ManagerTest, NoTransferBeforeItsGateAndNoVersionCheckBeforeItsOwn) {
    tuning.transfer_gate = std::chrono::milliseconds(400);
    tuning.upgrade_gate = std::chrono::milliseconds(800);
    build();
    ASSERT_TRUE(push("t1").ok());
    mgr->start();
    ASSERT_TRUE(logged(texts::STARTUP_COMPLETE));
    const auto ready = Clock::now();
    ASSERT_TRUE(pooltest::eventually([&] { return workers.made().size() == 1; }));
    const auto started = Clock::now();
    ASSERT_TRUE(pooltest::eventually([&] { return checks.load() > 0; }));
    const auto checked = Clock::now();
    // ready is taken after the polling has seen the log line, a little later than the real moment,
    // hence the 50 ms allowance: the worker may show up from 350 ms on, the version check from 750
    // ms on.
    EXPECT_GE(started - ready, tuning.transfer_gate - std::chrono::milliseconds(50));
    EXPECT_GE(checked - ready, tuning.upgrade_gate - std::chrono::milliseconds(50));
    // The count reached the page only after the gate, as {"len":N}.
    auto posts = fh().delivered(QENT_WM_SEND_WEB2MSG);
    ASSERT_FALSE(posts.empty());
    EXPECT_GE(posts.front().at - ready, tuning.transfer_gate - std::chrono::milliseconds(50));
    EXPECT_EQ(posts.front().wparam, static_cast<std::uint64_t>(QENT_WEB2MSG_DOWN_RUNNING));
    // The first post may be counted before or after t1 has its worker, so both 0 and 1 are right.
    EXPECT_TRUE(posts.front().box_text == R"({"len":0})" || posts.front().box_text == R"({"len":1})");
}

// A stop request made before any start is remembered: the later start still goes through start-up
// and then ends by itself. The second start() must find the first one's task and spawn nothing.
TEST_F(ManagerTest, StartTwiceSpawnsOneTaskAndStopWithoutStartOnlyStops) {
    build();
    mgr->stop_and_wait();
    EXPECT_TRUE(tap.has("info manager stop requested"));
    EXPECT_TRUE(tap.has("info manager stop: no task handle"));
    // A start after that completes start-up and stops at once.
    mgr->start();
    mgr->start();
    EXPECT_EQ(tap.count("debug manager start: already running"), 1u);
    // Waiting for the end of the task first makes the count of start lines below final.
    ASSERT_TRUE(logged("manager task end"));
    EXPECT_EQ(tap.count("info manager task start"), 1u);
    EXPECT_TRUE(tap.has("info manager startup complete"));
    stop();
    mgr->stop_and_wait();
    // One line comes from the stop before any start, the other from the last call: stop() had
    // already used up the handle, so the call after it finds none.
    EXPECT_EQ(tap.count("info manager stop: no task handle"), 2u);
}

// The two waits are nested. The stopping thread gives up after 300 ms, while the manager's task
// goes on waiting for the worker until its own 600 ms are over, so both time-outs are seen in one
// run.
TEST_F(ManagerTest, AWorkerThatHangsAtStopIsWaitedForBoundedTwice) {
    tuning.workers_wait = std::chrono::milliseconds(600);
    tuning.stop_wait = std::chrono::milliseconds(300);
    build();
    // Set before the push, because a worker takes over the script stored for its id at the moment
    // it is created.
    workers.script("h")->hang = true;
    ASSERT_TRUE(push("h").ok());
    mgr->start();
    ASSERT_TRUE(pooltest::eventually([&] { return workers.made().size() == 1; }));
    const auto t0 = Clock::now();
    mgr->stop_and_wait();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(tap.has("error manager stop timed out after 8s"));
    // This one has to be polled for: stop_and_wait() has returned early and the task ends later,
    // on a runtime thread.
    ASSERT_TRUE(logged("manager task end"));
    EXPECT_TRUE(tap.has("warning manager worker wait timed out: downloads=1,uploads=0,upgrading=false"))
        << testing::PrintToString(tap.lines());
    EXPECT_TRUE(tap.contains("debug manager waiting workers: downloads=1,uploads=0,upgrading=false"));
    // A hanging worker still obeys a set end, because run() looks at that before it looks at the
    // context.
    workers.made()[0].script->finish(qentutil::io::ok());
}

// Adds nothing to the fixture; it only gives the test below a suite name of its own.
class ManagerPostTest : public ManagerTest {};

TEST_F(ManagerPostTest, RefusedPostsOfTheCountFreeTheirBoxes) {
    // Set before the manager exists, so that even the first post of the count is refused. It is
    // lifted only after the stop, when the manager has no more counts to send.
    fh().fail_always(fakehost::Cb::SendWndMsg);
    build();
    mgr->start();
    ASSERT_TRUE(logged("downs send QENT_WM_SEND_WEB2MSG err:"));
    EXPECT_TRUE(dtap.contains("debug downs send QENT_WM_SEND_WEB2MSG err:sendmsg time out, will boxptr_free"));
    stop();
    fh().clear_failures();
    // The fixture checks that no byte box is left alive.
}

}  // namespace
}  // namespace mgrtest
