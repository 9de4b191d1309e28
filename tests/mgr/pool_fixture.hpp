// A pool over a small test item, driven by scripted workers, on a real runtime.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "tests/mgr/pool_script.hpp"
#include "vasklib/src/mgr/pool.hpp"

namespace pooltest {

// The shared status of a test item: the codes and the rules the pool relies on.
class TestStatus {
public:
    std::int32_t status() const { return s_->code.load(); }
    void set_status(std::int32_t c) const { s_->code.store(c); }
    // Writes to only if the code is still from. On false nothing has changed, and from is a copy,
    // so the caller has to read status() to learn the present code.
    bool compare_set_status(std::int32_t from, std::int32_t to) const {
        return s_->code.compare_exchange_strong(from, to);
    }
    void clean_result() const { set_result(std::nullopt); }
    // An error that arrives after a stop must not turn the stop into a failure. With kStopped set,
    // a late "ctx end" leaves the code alone and records the fixed stop text; in any other state
    // the code becomes 7 and the result is the given text.
    void errstat(const std::string& text) const {
        if (status() == vasklib::mgr::pool::kStopped) {
            set_result("已被停止");
        } else {
            set_status(7);
            set_result(text);
        }
    }
    void willsave() const {}
    // Hands out a copy made under the lock, so the caller can keep it while a worker's end writes
    // a new one.
    std::optional<std::string> result() const {
        std::lock_guard lk(s_->m);
        return s_->result;
    }
    void set_result(std::optional<std::string> r) const {
        std::lock_guard lk(s_->m);
        s_->result = std::move(r);
    }

private:
    // The code is atomic and the text has its own mutex, so each is consistent by itself but they
    // do not change as a pair. Tests therefore wait for the end of the whole run before they
    // compare a result.
    struct S {
        std::atomic<std::int32_t> code{0};
        std::mutex m;
        std::optional<std::string> result;
    };
    // Copies share one state, which is why the setters can be const. The Item a test keeps, the
    // pool's copy and the worker's status all show the same code: a test reads kFinished from the
    // very item it pushed.
    std::shared_ptr<S> s_ = std::make_shared<S>();
};

// Item{"a", {}} gets a fresh status with code 0, while copying an item shares the status of the
// first.
struct Item {
    std::string tid;
    TestStatus status;
};

// What the traits did to the disk, as the test sees it.
struct Disk {
    // Guards the lists and fail_write, since the traits run on runtime threads while the test
    // reads.
    std::mutex m;
    std::vector<std::string> written, forgotten;
    std::vector<std::pair<std::string, bool>> removed;  // tid, its worker still running
    bool fail_write = false;
    // Runs once the file is written (the start-up load reading it, say).
    std::function<boost::asio::awaitable<void>(const Item&)> after_write;
};

// The traits are static functions without an instance, so they find the test's disk and workers
// through the two static pointers. SetUp() aims them at the current fixture, which means only one
// PoolTest can be alive at a time.
struct Traits {
    using Item = pooltest::Item;
    static inline Disk* disk = nullptr;
    static inline Workers* workers = nullptr;

    static std::string tid(const Item& it) { return it.tid; }
    static TestStatus status(const Item& it) { return it.status; }
    static const vasklib::mgr::pool::PoolTexts& texts() {
        static const vasklib::mgr::pool::PoolTexts t{
            "test::pool", 101, "push:{}", "bad task", "known task", "run: ln={},chaln={},waitsln={}",
            "post err:{}", "run:{}", "end:{}"};
        return t;
    }
    // The inner block releases the mutex before the co_await: the coroutine may resume on another
    // thread, and a std::mutex has to be unlocked by the thread that locked it. A failed write
    // returns before the id is recorded.
    static boost::asio::awaitable<Result<void>> write_new(const vasklib::mgr::pool::PoolEnv<Item>&, const Item& it) {
        {
            std::lock_guard lk(disk->m);
            if (disk->fail_write) co_return IoError::other("disk full");
            disk->written.push_back(it.tid);
        }
        if (disk->after_write) co_await disk->after_write(it);
        co_return qentutil::io::ok();
    }
    static boost::asio::awaitable<void> forget(const vasklib::mgr::pool::PoolEnv<Item>&, const Item& it) {
        std::lock_guard lk(disk->m);
        disk->forgotten.push_back(it.tid);
        co_return;
    }
    // Notes at the moment of removal whether some worker of this id had not ended yet. Deleting
    // "d" with its file after the worker's end is recorded as {"d+file", false}; true in second
    // place would mean files were removed under a running worker.
    static boost::asio::awaitable<void> remove_data(const vasklib::mgr::pool::PoolEnv<Item>&, const Item& it,
                                                    bool rmfl) {
        bool still = false;
        for (const auto& w : workers->made()) still = still || (w.tid == it.tid && !w.ended->load());
        std::lock_guard lk(disk->m);
        disk->removed.emplace_back(it.tid + (rmfl ? "+file" : ""), still);
        co_return;
    }
    static std::string failure_text(const std::string&, const IoError& e) { return e.msg; }
    static void after_end(const vasklib::mgr::pool::Pool<Traits>&, const std::string&, const Result<void>&) {}
};

using TestPool = vasklib::mgr::pool::Pool<Traits>;

// There is no manager loop here: the pool moves on only when a test calls step() or step_until().
// SetUp() makes a pool with limit 0, which the tests use as "no limit".
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        Traits::disk = &disk;
        Traits::workers = &workers;
        make_pool(0);
    }
    void TearDown() override {
        ctx.stop();
        // Every worker sees its context end; wait for them before the runtime goes.
        EXPECT_TRUE(eventually([&] { return workers.running() == 0 || hung(); }));
        // A worker that hangs stays counted as active for good, so this wait would only run into
        // its limit.
        if (!hung()) EXPECT_TRUE(eventually([&] { return rt->block_on(pool->active_count()) == 0; }));
        pool.reset();
        // Tasks hold the runtime through the pool's environment: end them here.
        rt->shutdown();
    }
    // Takes the script's mutex because run() reads hang under the same one.
    bool hung() {
        for (const auto& w : workers.made()) {
            std::lock_guard lk(w.script->m);
            if (w.script->hang && !w.ended->load()) return true;
        }
        return false;
    }

    // Replaces the present pool and binds the new one to the ctx of this moment. After a
    // ctx.stop() a test has to assign a fresh context first, or the new workers would end at once.
    void make_pool(std::int32_t limit_value) {
        limit = limit_value;
        vasklib::mgr::pool::PoolEnv<Item> env;
        env.runtime = rt;
        env.datapath = "/nonexistent";
        env.limit = [this] { return limit.load(); };
        // Stands in for the page: takes the box over, keeps its bytes as text beside the code and
        // reports success.
        env.post = [this](std::uint64_t code, bytebox box) -> boost::asio::awaitable<Result<void>> {
            auto owner = vasklib::utils::boxptr_owner(box);
            auto bytes = (*owner)->bytes;
            std::lock_guard lk(posts_m);
            posts.emplace_back(code, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            co_return qentutil::io::ok();
        };
        env.make_worker = [this](const qentutil::Context& c, const Item& it) {
            return workers.make(c, it.tid, it.status);
        };
        // Short periods let a few steps reach the next post or save. delete_wait has to stay well
        // above the longest linger of a deleted task, 200 ms, or the removal would no longer wait
        // for the worker's end.
        env.tuning.run_period = std::chrono::milliseconds(40);
        env.tuning.save_period = std::chrono::milliseconds(40);
        env.tuning.delete_wait = std::chrono::milliseconds(3000);
        env.tuning.delete_step = std::chrono::milliseconds(5);
        pool = std::make_unique<TestPool>(ctx, std::move(env));
    }

    // The returned item shares its status with the pool's copy, so tests follow and even set the
    // task's state through it.
    Item add(const std::string& tid) {
        Item it{tid, {}};
        auto r = rt->block_on(pool->push(it));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().msg);
        return it;
    }
    // One manager step.
    void step() { rt->block_on(pool->run()); }
    // Steps until the predicate holds.
    bool step_until(const std::function<bool()>& pred) {
        return eventually([&] {
            step();
            return pred();
        });
    }
    // Ids in the pool's own order, the latest registration first: adding "a" and then "b" gives
    // "b", "a".
    std::vector<std::string> list() {
        auto items = rt->block_on(pool->newest_first([](const Item&) { return true; }));
        std::vector<std::string> ids;
        for (const auto& i : items) ids.push_back(i.tid);
        return ids;
    }
    // A copy under the lock, as posts can still arrive while the test looks at it.
    std::vector<std::pair<std::uint64_t, std::string>> posted() {
        std::lock_guard lk(posts_m);
        return posts;
    }

    std::shared_ptr<qentutil::asyncs::runtime::Runtime> rt =
        std::make_shared<qentutil::asyncs::runtime::Runtime>(qentutil::asyncs::runtime::RuntimeOptions{4, 8});
    qentutil::Context ctx = qentutil::Context::background();
    Disk disk;
    Workers workers;
    std::atomic<std::int32_t> limit{0};
    std::mutex posts_m;
    std::vector<std::pair<std::uint64_t, std::string>> posts;
    // Declared after the members its callbacks use, so it is destroyed before them.
    std::unique_ptr<TestPool> pool;
};

}  // namespace pooltest
