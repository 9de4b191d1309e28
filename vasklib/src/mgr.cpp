#include "vasklib/src/mgr.hpp"

#include <exception>
#include <optional>
#include <thread>

#include "qentutil/src/asyncs/tkos.hpp"
#include "vasklib/src/logs.hpp"

namespace vasklib::mgr {

namespace rt = qentutil::asyncs::runtime;

struct Manager::Inner {
    qentutil::Context ctx;
    std::shared_ptr<rt::Runtime> runtime;
    ManagerTuning tuning;
    upgrader::Upgrader upgrader;
    std::mutex task_mu;
    std::optional<rt::JoinHandle<void>> task;

    Inner(qentutil::Context c, std::shared_ptr<rt::Runtime> r, ManagerTuning t)
        : ctx(std::move(c)), runtime(std::move(r)), tuning(t) {}
};

namespace {

// The main loop: one step per period until the manager's context ends.
boost::asio::awaitable<void> manager_task(qentutil::Context ctx, std::chrono::milliseconds step) {
    while (!ctx.done()) co_await qentutil::asyncs::tkos::sleep(step);
}

}  // namespace

Manager::Manager(const qentutil::Context& app_ctx, std::shared_ptr<rt::Runtime> runtime, ManagerTuning tuning)
    : inner_(std::make_shared<Inner>(qentutil::Context::background(app_ctx), std::move(runtime), tuning)) {}

void Manager::start() const {
    std::lock_guard lk(inner_->task_mu);
    if (inner_->task.has_value()) {
        logs::target(LOG_TARGET)->debug(texts::START_ALREADY);
        return;
    }
    inner_->task = inner_->runtime->spawn(manager_task(inner_->ctx, inner_->tuning.step));
}

void Manager::stop_and_wait() const {
    auto log = logs::target(LOG_TARGET);
    log->info(texts::STOP_REQUESTED);
    inner_->ctx.stop();
    std::optional<rt::JoinHandle<void>> task;
    {
        std::lock_guard lk(inner_->task_mu);
        task.swap(inner_->task);
    }
    if (!task.has_value()) {
        log->info(texts::NO_HANDLE);
        return;
    }
    try {
        const auto deadline = std::chrono::steady_clock::now() + inner_->tuning.stop_wait;
        while (!task->is_finished() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!task->is_finished()) {
            log->error(texts::STOP_TIMED_OUT);
            return;
        }
        task->join();  // rethrows the task's failure
        log->info(texts::STOP_COMPLETE);
    } catch (const std::exception& e) {
        log->error(fmt::runtime(texts::JOIN_FAILED), e.what());
    }
}

bool Manager::running() const {
    std::lock_guard lk(inner_->task_mu);
    return inner_->task.has_value();
}

upgrader::Upgrader& Manager::upgrader() const { return inner_->upgrader; }
const qentutil::Context& Manager::ctx() const { return inner_->ctx; }

}  // namespace vasklib::mgr
