// Races of the pool's walk with the task operations: stop, re-run and delete
// arriving while a step claims the task.
#include <thread>

#include <gtest/gtest.h>

#include "tests/mgr/pool_fixture.hpp"

namespace pooltest {
namespace {

namespace pool = vasklib::mgr::pool;

// Never two live workers for one task, at any moment the test looks.
void expect_one_worker_per_task(const Workers& workers) {
    std::map<std::string, int> live;
    for (const auto& w : workers.made()) {
        if (!w.ended->load() && ++live[w.tid] > 1) ADD_FAILURE() << "two workers for " << w.tid;
    }
}

TEST_F(PoolTest, AStopInTheClaimWindowIsNeverLost) {
    for (int i = 0; i < 150; ++i) {
        const std::string id = "c" + std::to_string(i);
        auto it = add(id);
        std::thread stepper([&] {
            for (int k = 0; k < 3; ++k) step();
        });
        std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 20)));
        ASSERT_TRUE(rt->block_on(pool->stop_run(id)).ok());
        stepper.join();
        // Whatever the order, the task ends stopped and nothing runs it.
        ASSERT_TRUE(eventually([&] { return workers.running() == 0; })) << id;
        EXPECT_EQ(it.status.status(), pool::kStopped) << id;
        for (int k = 0; k < 2; ++k) step();
        EXPECT_EQ(workers.running(), 0u) << id;
    }
}

TEST_F(PoolTest, RerunsAndStopsAgainstStepsNeverGiveATaskTwoWorkers) {
    constexpr int kTasks = 4;
    for (int i = 0; i < kTasks; ++i) add("t" + std::to_string(i));
    std::atomic<bool> done{false};
    std::thread stepper([&] {
        while (!done) {
            step();
            expect_one_worker_per_task(workers);
        }
    });
    for (int round = 0; round < 200; ++round) {
        const std::string id = "t" + std::to_string(round % kTasks);
        if (round % 3 == 0) (void)rt->block_on(pool->stop_run(id));
        else (void)rt->block_on(pool->push_rerun(id));
        expect_one_worker_per_task(workers);
    }
    for (int i = 0; i < kTasks; ++i) (void)rt->block_on(pool->stop_run("t" + std::to_string(i)));
    done = true;
    stepper.join();
}

}  // namespace
}  // namespace pooltest
