// The transfer task pool, generic over its task item: every known task in
// registration order, the tasks waiting for a worker, the running workers.
// It starts waiting tasks within the user's limit, posts the running count to
// the page, lets running workers save, and carries out add, re-run, stop and
// delete. The download and upload pools are this pool with their traits.
//
// Traits supply:
//   using Item;                          copies share one status
//   static std::string tid(const Item&);
//   static Status status(const Item&);   a handle on the shared status, with
//       status, set_status, compare_set_status(from, to), clean_result,
//       errstat, willsave
//   static const PoolTexts& texts();
//   static awaitable<Result<void>> write_new(const PoolEnv<Item>&, const Item&);
//   static awaitable<void> forget(const PoolEnv<Item>&, const Item&);
//       the task file goes, and no later save of the item writes it again
//   static awaitable<void> remove_data(const PoolEnv<Item>&, const Item&, bool rmfl);
//       what else the task left on disk, once its worker has ended
//   static std::string failure_text(const std::string& tid, const IoError&);
//       the result text of a failed run (the pool's own log line is written)
//   static void after_end(const Pool<Traits>&, const std::string& tid, const Result<void>&);
// and may supply:
//   static void succeeded(const std::string& tid);   a run ended well (before status 5)
//   using Extra;                          state of the pool's own, in every copy
//
// Locks: `waits` before `runls`, `tids` before `tasks`; no lock of one pair is
// held while waiting for the other pair. All four are fair.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "qentutil/src/asyncs/locks.hpp"
#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkos.hpp"
#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"
#include "qentutil/src/timer.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/utils/boxptr.hpp"
#include "vaskc.h"

namespace vasklib::mgr::pool {

using qentutil::io::IoError;
using qentutil::io::Result;

// Status codes of a task.
inline constexpr std::int32_t kWaiting = 0;
inline constexpr std::int32_t kRunning = 1;
inline constexpr std::int32_t kFinished = 5;
inline constexpr std::int32_t kStopped = 6;
inline constexpr std::int32_t kFailed = 7;

// Limit used when the setting cannot be read.
inline constexpr std::int32_t kDefaultLimit = 5;

// The texts that differ between the pools.
struct PoolTexts {
    const char* log_target;
    std::uint64_t page_code;         // wParam of the running count
    std::string_view push_log;       // "{}" task id
    std::string_view push_bad;       // empty task id
    std::string_view push_known;     // the id is already known
    std::string_view run_log;        // "{}" limit, free slots, waiting
    std::string_view post_err_log;   // "{}" error
    std::string_view worker_run_log;  // "{}" task id
    std::string_view worker_end_log;  // "{}" task id
};

// Texts both pools share.
namespace texts {
inline constexpr std::string_view NOT_FOUND_INST = "未找到下载任务实例";
inline constexpr std::string_view NOT_FOUND_TASK = "未找到任务";
inline constexpr std::string_view WAITS_ITEM = "for waits item: status={}";
inline constexpr std::string_view START_RUN = "start_run_task run:{}";
}  // namespace texts

// One running transfer, as the pool sees it.
class Worker {
public:
    virtual ~Worker();
    // The transfer; its error text is what the user sees.
    virtual boost::asio::awaitable<Result<void>> run() = 0;
    // Stops the transfer (status 6); returns at once.
    virtual void stop() = 0;
    // Writes the task file when needed; never fails.
    virtual boost::asio::awaitable<void> savefun() = 0;
};
using WorkerPtr = std::shared_ptr<Worker>;

struct PoolTuning {
    std::chrono::milliseconds run_period{30000};   // scheduling step without a change
    std::chrono::milliseconds save_period{5000};   // saves of the running workers
    std::chrono::milliseconds delete_wait{10000};  // longest wait for a deleted task's worker
    std::chrono::milliseconds delete_step{20};
};

// The services a pool calls, wired once by the application.
template <class Item>
struct PoolEnv {
    std::shared_ptr<qentutil::asyncs::runtime::Runtime> runtime;
    std::string datapath;
    // The user's limit of running tasks; 0 or below: no limit.
    std::function<std::int32_t()> limit;
    // Posts a page message with a box of JSON; on failure the box is freed there.
    std::function<boost::asio::awaitable<Result<void>>(std::uint64_t, bytebox)> post;
    // A worker for the item under the pool's context; without one nothing starts.
    std::function<WorkerPtr(const qentutil::Context&, const Item&)> make_worker;
    // Opens a file, folder or address with the desktop; a negative result is a failure.
    std::function<std::int32_t(const std::string& verb, const std::string& target)> exec_shell;
    PoolTuning tuning;
};

// A pool's own state beyond the generic one, when its traits name one.
template <class Traits>
struct ExtraOf {
    struct None {};
    using type = None;
};
template <class Traits>
    requires requires { typename Traits::Extra; }
struct ExtraOf<Traits> {
    using type = typename Traits::Extra;
};

// Moves a status from one code to another only if it still holds the first.
template <class Status>
bool move_status(const Status& st, std::int32_t from, std::int32_t to) {
    return st.compare_set_status(from, to);
}

template <class Traits>
class Pool {
public:
    using Item = typename Traits::Item;
    using Env = PoolEnv<Item>;

    // ctx is the manager's context itself; the workers' contexts are children of it.
    Pool(qentutil::Context ctx, Env env) : st_(std::make_shared<State>(std::move(ctx), std::move(env))) {}

    const qentutil::Context& ctx() const { return st_->ctx; }
    const Env& env() const { return st_->env; }
    typename ExtraOf<Traits>::type& extra() const { return st_->extra; }

    // ---- task operations (the routes) ----

    boost::asio::awaitable<Result<void>> push(Item item) const {
        auto st = st_;
        const std::string id = Traits::tid(item);
        log()->debug(fmt::runtime(txt().push_log), id);
        if (id.empty()) co_return IoError::other(std::string(txt().push_bad));
        {
            auto g = co_await st->tasks.read();
            if (g->contains(id)) co_return IoError::other(std::string(txt().push_known));
        }
        auto w = co_await Traits::write_new(st->env, item);
        if (!w) co_return w;
        // The start-up load may have found the new file and registered it
        // first; that one is the task then.
        if (!co_await push_tasks(item)) co_return co_await push_rerun(id);
        if (Traits::status(item).status() < kFinished) push_waits(item);
        co_return qentutil::io::ok();
    }

    // Registers the task without queueing it; false when the id is empty or known.
    boost::asio::awaitable<bool> push_tasks(Item item) const {
        auto st = st_;
        const std::string id = Traits::tid(item);
        if (id.empty()) co_return false;
        auto gi = co_await st->tids.write();
        auto gt = co_await st->tasks.write();
        if (gt->contains(id)) co_return false;
        gi->push_back(id);
        st->order.push_back(&gt->emplace(id, std::move(item)).first->second);
        co_return true;
    }

    // Marks the task waiting and queues it (in a task of its own).
    void push_waits(const Item& item) const {
        auto s = Traits::status(item);
        s.set_status(kWaiting);
        s.clean_result();
        spawn(insert_wait(st_, item));
    }

    boost::asio::awaitable<Result<void>> push_rerun(std::string tid) const {
        auto st = st_;
        auto g = co_await st->tasks.read();
        auto it = g->find(tid);
        if (it == g->end()) co_return IoError::other(std::string(texts::NOT_FOUND_INST));
        if (Traits::status(it->second).status() == kRunning) co_return qentutil::io::ok();
        push_waits(it->second);
        co_return qentutil::io::ok();
    }

    // Queues a failed task again; false when it no longer is failed (stopped,
    // re-run or deleted meanwhile). An unknown id is an error.
    boost::asio::awaitable<Result<bool>> requeue_failed(std::string tid) const {
        auto st = st_;
        auto g = co_await st->tasks.read();
        auto it = g->find(tid);
        if (it == g->end()) co_return IoError::other(std::string(texts::NOT_FOUND_INST));
        auto s = Traits::status(it->second);
        if (!move_status(s, kFailed, kWaiting)) co_return false;
        s.clean_result();
        spawn(insert_wait(st, it->second));
        co_return true;
    }

    boost::asio::awaitable<Result<void>> stop_run(std::string tid) const {
        auto st = st_;
        // A task claimed between two looks is in runls at the next one.
        for (int look = 0; look < 3; ++look) {
            bool queued = false;
            {
                auto gw = co_await st->waits.read();
                auto gr = co_await st->runls.read();
                if (auto r = gr->find(tid); r != gr->end()) {
                    r->second->stop();
                    co_return qentutil::io::ok();
                }
                if (auto w = gw->find(tid); w != gw->end()) {
                    // A walk claims under the runls lock held here: a task not
                    // in runls is not being started, so this stop holds.
                    (void)move_status(Traits::status(w->second), kWaiting, kStopped);
                    queued = true;
                }
            }
            if (queued) {
                remove_waits({tid});
                co_return qentutil::io::ok();
            }
            // Queued but not yet in `waits` (its insertion is a task of its own).
            auto gt = co_await st->tasks.read();
            auto it = gt->find(tid);
            if (it == gt->end()) break;
            auto s = Traits::status(it->second);
            if (move_status(s, kWaiting, kStopped)) co_return qentutil::io::ok();
            if (s.status() != kRunning) break;
        }
        co_return IoError::other(std::string(texts::NOT_FOUND_INST));
    }

    // Stops the task, forgets it and deletes its files.
    boost::asio::awaitable<Result<void>> del_task_one(std::string tid, bool rmfl) const {
        // A finished task's worker may still be saving before it unregisters:
        // stopping it then would mark the task stopped and keep its file.
        const bool finished = co_await has_status(tid, kFinished);
        if (!finished) (void)co_await stop_run(tid);
        co_return co_await remove_tasks(tid, rmfl);
    }

    boost::asio::awaitable<bool> has_status(std::string tid, std::int32_t code) const {
        auto g = co_await st_->tasks.read();
        auto it = g->find(tid);
        co_return it != g->end() && Traits::status(it->second).status() == code;
    }

    boost::asio::awaitable<Result<void>> remove_tasks(std::string tid, bool rmfl) const {
        auto st = st_;
        std::optional<Item> gone;
        {
            auto gi = co_await st->tids.write();
            auto gt = co_await st->tasks.write();
            auto pos = std::find(gi->begin(), gi->end(), tid);
            if (pos == gi->end()) co_return IoError::other(std::string(texts::NOT_FOUND_TASK));
            st->order.erase(st->order.begin() + (pos - gi->begin()));
            gi->erase(pos);
            if (auto it = gt->find(tid); it != gt->end()) {
                gone.emplace(std::move(it->second));
                gt->erase(it);
            }
        }
        if (gone) spawn(delete_files(st, tid, std::move(*gone), rmfl));
        co_return qentutil::io::ok();
    }

    // Deletes every finished task (and tasks already gone from the map).
    boost::asio::awaitable<Result<void>> del_succ_tasks(bool rmfl) const {
        auto st = st_;
        std::vector<std::string> ids;
        {
            auto gi = co_await st->tids.read();
            auto gt = co_await st->tasks.read();
            for (const auto& id : *gi) {
                auto it = gt->find(id);
                if (it == gt->end() || Traits::status(it->second).status() == kFinished) ids.push_back(id);
            }
        }
        for (const auto& id : ids) {
            auto r = co_await del_task_one(id, rmfl);
            if (!r) co_return r;
        }
        co_return qentutil::io::ok();
    }

    // The known tasks, newest registration first, that pass the filter.
    template <class Keep>
    boost::asio::awaitable<std::vector<Item>> newest_first(Keep keep) const {
        std::vector<Item> out;
        co_await visit_newest([&](std::size_t n) { out.reserve(n); },
                              [&](const Item& it) {
                                  if (keep(it)) out.push_back(it);
                              });
        co_return out;
    }

    // Calls begin with the number of known tasks, then f on each of them,
    // newest registration first, under the read locks: a list is built from
    // the items without copying or looking them up.
    template <class Begin, class F>
    boost::asio::awaitable<void> visit_newest(Begin begin, F f) const {
        auto st = st_;
        auto gi = co_await st->tids.read();
        auto gt = co_await st->tasks.read();
        begin(st->order.size());
        for (auto it = st->order.rbegin(); it != st->order.rend(); ++it) f(**it);
    }

    boost::asio::awaitable<std::optional<Item>> find(std::string tid) const {
        auto st = st_;
        auto g = co_await st->tasks.read();
        auto it = g->find(tid);
        if (it == g->end()) co_return std::nullopt;
        co_return it->second;
    }

    // ---- the manager's step ----

    boost::asio::awaitable<void> run() const {
        auto st = st_;
        if (st->run_timer.tick()) {
            std::int32_t limit = st->env.limit ? st->env.limit() : kDefaultLimit;
            std::int32_t chaln = -1;
            {
                auto g = co_await st->runls.read();
                if (limit > 0) chaln = limit - static_cast<std::int32_t>(g->size());
            }
            if (limit <= 0 || chaln > 0) {
                auto g = co_await st->waits.read();
                log()->debug(fmt::runtime(txt().run_log), limit, chaln, g->size());
                if (!g->empty() && st->env.make_worker) spawn(run_task(st, chaln));
            }
            co_await check_run_len_change();
        }
        if (st->save_timer.tick()) co_await run_runls();
    }

    // Posts the number of running workers to the page.
    boost::asio::awaitable<void> check_run_len_change() const {
        auto st = st_;
        std::size_t n = 0;
        {
            auto g = co_await st->runls.read();
            n = g->size();
        }
        auto box = utils::fmtjson2boxptr(nlohmann::json{{"len", n}});
        if (!box) co_return;
        if (!st->env.post) {
            utils::boxptr_free(*box);
            co_return;
        }
        auto r = co_await st->env.post(txt().page_code, *box);
        if (!r) log()->debug(fmt::runtime(txt().post_err_log), r.error().msg);
    }

    // Every running worker saves its task, one after another.
    boost::asio::awaitable<void> run_runls() const {
        auto st = st_;
        auto g = co_await st->runls.read();
        for (const auto& [id, w] : *g) co_await w->savefun();
    }

    boost::asio::awaitable<bool> exists_run_task(std::string tid) const {
        auto st = st_;
        auto g = co_await st->runls.read();
        co_return g->contains(tid);
    }

    boost::asio::awaitable<std::size_t> active_count() const {
        auto st = st_;
        auto g = co_await st->runls.read();
        co_return g->size();
    }

    // Runs a detached task on the pool's runtime.
    template <class T>
    void spawn(boost::asio::awaitable<T> aw) const {
        (void)st_->env.runtime->spawn(std::move(aw));
    }

    static std::shared_ptr<spdlog::logger> log() { return logs::target(txt().log_target); }
    static const PoolTexts& txt() { return Traits::texts(); }

private:
    struct State {
        State(qentutil::Context c, Env e)
            : ctx(std::move(c)),
              env(std::move(e)),
              run_timer(env.tuning.run_period),
              save_timer(env.tuning.save_period) {}
        qentutil::Context ctx;
        Env env;
        qentutil::timer::Timer run_timer;
        qentutil::timer::Timer save_timer;
        qentutil::asyncs::locks::RwLock<std::unordered_map<std::string, WorkerPtr>> runls;
        qentutil::asyncs::locks::RwLock<std::unordered_map<std::string, Item>> waits;
        qentutil::asyncs::locks::RwLock<std::vector<std::string>> tids;
        qentutil::asyncs::locks::RwLock<std::unordered_map<std::string, Item>> tasks;
        typename ExtraOf<Traits>::type extra;
        // The items of `tids`, one for one (nodes of `tasks` do not move);
        // changed with both write locks held, read with both read locks.
        std::vector<const Item*> order;
    };
    using StatePtr = std::shared_ptr<State>;

    explicit Pool(StatePtr st) : st_(std::move(st)) {}

    static boost::asio::awaitable<void> insert_wait(StatePtr st, Item item) {
        const std::string id = Traits::tid(item);
        auto g = co_await st->waits.write();
        if (g->contains(id)) co_return;
        g->emplace(id, std::move(item));
        st->run_timer.reinit();
    }

    // Drops entries from `waits`; an entry queued again meanwhile (waiting) stays.
    void remove_waits(std::vector<std::string> ids) const { spawn(erase_waits(st_, std::move(ids))); }

    static boost::asio::awaitable<void> erase_waits(StatePtr st, std::vector<std::string> ids) {
        auto g = co_await st->waits.write();
        for (const auto& id : ids) {
            auto it = g->find(id);
            if (it != g->end() && Traits::status(it->second).status() != kWaiting) g->erase(it);
        }
    }

    // The walk over `waits`. A task is claimed (waiting -> running) and its
    // worker registered under the runls lock, so a stop cannot slip between
    // the two and no second walk can start it again.
    static boost::asio::awaitable<void> run_task(StatePtr st, std::int32_t chaln) {
        Pool self(st);
        std::vector<std::string> drop;
        bool started = false;
        {
            auto gw = co_await st->waits.read();
            auto gr = co_await st->runls.write();
            for (const auto& [id, item] : *gw) {
                if (st->ctx.done() || chaln == 0) break;
                auto s = Traits::status(item);
                const std::int32_t code = s.status();
                log()->debug(fmt::runtime(texts::WAITS_ITEM), code);
                if (code > 4) {
                    drop.push_back(id);
                    continue;
                }
                if (gr->contains(id)) {
                    // Already running: nothing to start. Queued again while its
                    // stopped worker ends: it waits for that end, using no slot.
                    if (code == kRunning) drop.push_back(id);
                    continue;
                }
                if (!move_status(s, kWaiting, kRunning)) {
                    drop.push_back(id);
                    continue;
                }
                log()->debug(fmt::runtime(texts::START_RUN), id);
                WorkerPtr w = st->env.make_worker(st->ctx, item);
                gr->emplace(id, w);
                self.spawn(start_run_task(st, id, item, w));
                drop.push_back(id);
                started = true;
                if (chaln > 0) --chaln;
            }
        }
        if (started) st->run_timer.reinit();
        if (!drop.empty()) co_await erase_waits(st, std::move(drop));
    }

    // The life of one worker: run, record the end, save, unregister.
    static boost::asio::awaitable<void> start_run_task(StatePtr st, std::string id, Item item, WorkerPtr w) {
        Pool self(st);
        log()->debug(fmt::runtime(txt().worker_run_log), id);
        Result<void> r = IoError::other("worker did not run");
        try {
            r = co_await w->run();
        } catch (const std::exception& e) {
            r = IoError::other(e.what());
        }
        auto s = Traits::status(item);
        if (r) {
            if constexpr (requires { Traits::succeeded(id); }) Traits::succeeded(id);
            // A task queued again meanwhile keeps its new run.
            if (s.status() != kWaiting) s.set_status(kFinished);
        } else {
            const std::string text = Traits::failure_text(id, r.error());
            // Ended by the application's shutdown: a stop, not a failure.
            if (st->ctx.done()) (void)move_status(s, kRunning, kStopped);
            if (s.status() != kWaiting) s.errstat(text);
        }
        s.willsave();
        co_await w->savefun();
        {
            auto g = co_await st->runls.write();
            auto it = g->find(id);
            if (it != g->end() && it->second == w) g->erase(it);
        }
        st->run_timer.reinit();
        log()->debug(fmt::runtime(txt().worker_end_log), id);
        Traits::after_end(self, id, r);
    }

    // Forgets the task's file at once; the rest waits (bounded) for its worker.
    static boost::asio::awaitable<void> delete_files(StatePtr st, std::string id, Item item, bool rmfl) {
        Pool self(st);
        co_await Traits::forget(st->env, item);
        const auto until = std::chrono::steady_clock::now() + st->env.tuning.delete_wait;
        while (co_await self.exists_run_task(id) && std::chrono::steady_clock::now() < until) {
            co_await qentutil::asyncs::tkos::sleep(st->env.tuning.delete_step);
        }
        co_await Traits::remove_data(st->env, item, rmfl);
    }

    StatePtr st_;
};

}  // namespace vasklib::mgr::pool
