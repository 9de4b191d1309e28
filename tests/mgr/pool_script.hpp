// A scripted worker for pool tests: it runs until the test ends it, or until
// its context is done (then it fails "ctx end" as a real worker would), and
// counts what the pool asked of it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qentutil/src/asyncs/tkos.hpp"
#include "qentutil/src/context.hpp"
#include "vasklib/src/mgr/pool.hpp"

namespace pooltest {

using qentutil::io::IoError;
using qentutil::io::Result;

// What one run of a task does, set by the test before or while it runs.
struct Script {
    std::mutex m;
    std::optional<Result<void>> end;   // set: run returns it
    bool hang = false;                 // ignores its context (a stuck request)
    std::chrono::milliseconds linger{0};  // how long it takes to end after a stop
    std::atomic<int> saves{0};
    std::atomic<bool> hold_final_save{false};  // the save after the run waits while set

    void finish(Result<void> r) {
        std::lock_guard lk(m);
        end = std::move(r);
    }
};

// Every worker the pool created, in creation order, per task id.
class Workers {
public:
    struct Made {
        std::string tid;
        qentutil::Context ctx;
        std::shared_ptr<Script> script;
        std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
    };

    // The script the next worker of tid follows (a fresh one if none was set).
    std::shared_ptr<Script> script(const std::string& tid) {
        std::lock_guard lk(m_);
        auto& s = next_[tid];
        if (!s) s = std::make_shared<Script>();
        return s;
    }
    std::vector<Made> made() const {
        std::lock_guard lk(m_);
        return made_;
    }
    std::size_t count(const std::string& tid) const {
        std::lock_guard lk(m_);
        std::size_t n = 0;
        for (const auto& w : made_) n += w.tid == tid;
        return n;
    }
    std::size_t running() const {
        std::lock_guard lk(m_);
        std::size_t n = 0;
        for (const auto& w : made_) n += !w.ended->load();
        return n;
    }

    // save: what the worker's save writes (nothing when empty).
    using Save = std::function<boost::asio::awaitable<void>()>;
    template <class Status>
    vasklib::mgr::pool::WorkerPtr make(const qentutil::Context& parent, const std::string& tid, Status status,
                                       Save save = {});

private:
    mutable std::mutex m_;
    std::map<std::string, std::shared_ptr<Script>> next_;
    std::vector<Made> made_;
};

template <class Status>
class ScriptWorker final : public vasklib::mgr::pool::Worker {
public:
    ScriptWorker(Workers::Made made, Status status, Workers::Save save)
        : made_(std::move(made)), status_(std::move(status)), save_(std::move(save)) {}

    boost::asio::awaitable<Result<void>> run() override {
        auto& s = *made_.script;
        for (;;) {
            {
                std::lock_guard lk(s.m);
                if (s.end) {
                    made_.ended->store(true);
                    co_return *s.end;
                }
                if (!s.hang && made_.ctx.done()) break;
            }
            co_await qentutil::asyncs::tkos::sleep(std::chrono::milliseconds(2));
        }
        if (s.linger.count() > 0) co_await qentutil::asyncs::tkos::sleep(s.linger);
        made_.ended->store(true);
        co_return IoError(qentutil::io::ErrorKind::Interrupted, std::string(qentutil::kCtxEnd));
    }
    void stop() override {
        made_.stopped->store(true);
        made_.ctx.stop();
        status_.set_status(vasklib::mgr::pool::kStopped);
    }
    boost::asio::awaitable<void> savefun() override {
        made_.script->saves.fetch_add(1);
        while (made_.ended->load() && made_.script->hold_final_save.load()) {
            co_await qentutil::asyncs::tkos::sleep(std::chrono::milliseconds(2));
        }
        if (save_) co_await save_();
    }

private:
    Workers::Made made_;
    Status status_;
    Workers::Save save_;
};

template <class Status>
vasklib::mgr::pool::WorkerPtr Workers::make(const qentutil::Context& parent, const std::string& tid, Status status,
                                            Save save) {
    Made m{tid, qentutil::Context::background(parent), nullptr};
    {
        std::lock_guard lk(m_);
        auto& s = next_[tid];
        m.script = s ? std::move(s) : std::make_shared<Script>();
        s.reset();
        made_.push_back(m);
    }
    return std::make_shared<ScriptWorker<Status>>(m, std::move(status), std::move(save));
}

// Polls the predicate until it holds or the deadline passes.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace pooltest
