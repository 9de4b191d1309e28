/*
 * Runs the transfers and upgrade checks as one long-lived coroutine on the runtime. start spawns
 * it; it prepares the work folders, starts the downloader and uploader, and then repeats short
 * rounds in which two gate timers decide what is due. stop_and_wait stops the context, which ends
 * the rounds, and waits a limited time while the coroutine lets active workers finish. All state
 * is in Inner, and the coroutine shares ownership of it, so it stays valid even if the Manager
 * goes first.
 */
#include "vasklib/src/mgr.hpp"

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "qentutil/src/asyncs/tkos.hpp"
#include "qentutil/src/asyncs/utils.hpp"
#include "qentutil/src/timer.hpp"
#include "vasklib/src/logs.hpp"

namespace vasklib::mgr {

namespace rt = qentutil::asyncs::runtime;
namespace fs = std::filesystem;
using qentutil::io::IoError;
using qentutil::io::Result;

namespace {

// A factory supplied in the environment takes the place of the standard workers.
auto download_workers(const ManagerEnv& env) {
    if (env.make_download) return env.make_download;
    return downs::worker_factory({.datapath = env.datapath, .tuning = env.tuning.download, .files = {}});
}

}  // namespace

// Members are initialised in the order declared here: ctx and env have to stay ahead of downer,
// upner and upgrader, whose constructor arguments read them.
struct Manager::Inner {
    qentutil::Context ctx;
    ManagerEnv env;
    downs::Downloader downer;
    uploads::Uploader upner;
    upgrader::Upgrader upgrader;
    qentutil::timer::Timer transfer_gate_timer;
    qentutil::timer::Timer upgrade_gate_timer;
    // Guards task_handle only.
    std::mutex task_mu;
    std::optional<rt::JoinHandle<void>> task_handle;

    Inner(qentutil::Context c, ManagerEnv e)
        : ctx(std::move(c)),
          env(std::move(e)),
          downer(ctx, downs::complete_env({.runtime = env.runtime,
                                            .datapath = env.datapath,
                                            .limit = env.downlen,
                                            .post = env.post,
                                            .make_worker = download_workers(env),
                                            .exec_shell = {},
                                            .tuning = env.tuning.pools})),
          upner(ctx, uploads::complete_env({.pool = {.runtime = env.runtime,
                                                     .datapath = env.datapath,
                                                     .limit = env.upnlen,
                                                     .post = env.post,
                                                     .make_worker = env.make_upload,
                                                     .exec_shell = {},
                                                     .tuning = env.tuning.pools},
                                            .site_base = {},
                                            .tuning = env.tuning.uploads},
                                           {.datapath = env.datapath, .tuning = env.tuning.upload, .files = {}})),
          upgrader(ctx, env.upgrader),
          transfer_gate_timer(env.tuning.transfer_gate),
          upgrade_gate_timer(env.tuning.upgrade_gate) {
        // Refers to the member, as the parameter e has been moved from. Only hooks left empty are
        // filled, and each lambda holds its own copy of upgrader, so it keeps no pointer back into
        // Inner.
        auto& up = env.upgrade;
        if (!up.init_webui_files) up.init_webui_files = [u = upgrader] { return u.init_webui_files(); };
        if (!up.check_app_version) up.check_app_version = [u = upgrader] { return u.check_app_version(); };
        if (!up.is_downloading) up.is_downloading = [u = upgrader] { return u.is_downloading(); };
    }
};

namespace {

// Looked up for each line because a new logging set-up replaces the loggers.
auto log() { return logs::target(LOG_TARGET); }

IoError fs_error(const std::error_code& ec) { return qentutil::io::from_errno(ec.value()); }

}  // namespace

Manager::Manager(const qentutil::Context& app_ctx, ManagerEnv env)
    : inner_(std::make_shared<Inner>(qentutil::Context::background(app_ctx), std::move(env))) {}

// A repeated call only logs while a handle is held, even if the task has already ended by itself.
// Spawning under the lock keeps two simultaneous calls from starting two tasks.
void Manager::start() const {
    std::lock_guard lk(inner_->task_mu);
    if (inner_->task_handle.has_value()) {
        log()->debug(texts::START_ALREADY);
        return;
    }
    inner_->task_handle = inner_->env.runtime->spawn(task(inner_));
}

// Takes the shared pointer by value so that the coroutine frame itself keeps Inner alive. If
// starts fails, the task ends without a single round and without waiting for workers.
boost::asio::awaitable<void> Manager::task(std::shared_ptr<Inner> in) {
    log()->info(texts::TASK_START);
    auto started = co_await starts(in);
    if (!started) {
        log()->error(fmt::runtime(texts::STARTUP_FAILED), started.error().msg);
        co_return;
    }
    while (!in->ctx.done()) {
        co_await run(in);
        co_await qentutil::asyncs::utils::waitctxs(in->ctx, in->env.tuning.step_pause);
    }
    log()->info(texts::TASK_STOPPING);
    co_await wait_workers(in);
    log()->info(texts::TASK_END);
}

// Only a failure to create the work folders is returned as an error. Trouble with clearing temps
// or with starting either transfer pool is logged, and start-up goes on.
boost::asio::awaitable<Result<void>> Manager::starts(std::shared_ptr<Inner> in) {
    const fs::path data(in->env.datapath);
    const fs::path temps = data / "temps";
    auto rm = [temps]() -> std::error_code {
        std::error_code ec;
        // remove_all does not count a missing folder as an error, so this check is what reports
        // it; the caller logs it at debug level only.
        if (!fs::exists(temps, ec) && !ec) return std::make_error_code(std::errc::no_such_file_or_directory);
        fs::remove_all(temps, ec);
        return ec;
    };
    // File system calls can block, so they go to spawn_blocking and leave the coroutine's thread
    // free for other work.
    if (auto ec = co_await in->env.runtime->spawn_blocking(rm)) {
        log()->debug(fmt::runtime(texts::TMP_RM_ERR), fs_error(ec).msg);
    }
    co_await qentutil::asyncs::utils::waitctxs(in->ctx, in->env.tuning.startup_pause);
    auto mk = [temps, mgr = data / "mgr"]() -> std::error_code {
        std::error_code ec;
        for (const auto& dir : {temps, mgr}) {
            fs::create_directories(dir, ec);
            // Catches a plain file that already has the folder's name. The second test of ec keeps
            // an error of is_directory itself from being overwritten.
            if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
            if (ec) return ec;
        }
        return ec;
    };
    if (auto ec = co_await in->env.runtime->spawn_blocking(mk)) co_return fs_error(ec);

    if (auto r = co_await in->downer.start(); !r) log()->error(fmt::runtime(texts::DOWNER_START_ERR), r.error().msg);
    if (auto r = co_await in->upner.start(); !r) log()->error(fmt::runtime(texts::UPNER_START_ERR), r.error().msg);
    co_await in->env.upgrade.init_webui_files();
    // Both gates count from the end of start-up, so time spent preparing does not shorten the
    // first interval.
    in->transfer_gate_timer.reset();
    in->upgrade_gate_timer.reset();
    log()->info(texts::STARTUP_COMPLETE);
    co_return qentutil::io::ok();
}

// The gates are independent, so a round may do both jobs, one or none; the pause in task sets the
// pace. Transfers and the upgrade check are awaited in turn, never side by side.
boost::asio::awaitable<void> Manager::run(std::shared_ptr<Inner> in) {
    if (in->transfer_gate_timer.tmout()) {
        co_await in->downer.run();
        co_await in->upner.run();
    }
    if (in->upgrade_gate_timer.tmout()) co_await in->env.upgrade.check_app_version();
}

// The workers are counted before the deadline is tested, so even a zero wait makes one full check.
// Running out of time only logs what is still active; nothing is cancelled here.
boost::asio::awaitable<void> Manager::wait_workers(std::shared_ptr<Inner> in) {
    const auto until = std::chrono::steady_clock::now() + in->env.tuning.workers_wait;
    for (;;) {
        const std::size_t downloads = co_await in->downer.active_count();
        const std::size_t uploads = co_await in->upner.active_count();
        const bool up = co_await in->env.upgrade.is_downloading();
        if (downloads == 0 && uploads == 0 && !up) {
            log()->info(texts::WORKERS_STOPPED);
            co_return;
        }
        if (std::chrono::steady_clock::now() >= until) {
            log()->warn(fmt::runtime(texts::WORKERS_TIMED_OUT), downloads, uploads, up);
            co_return;
        }
        log()->debug(fmt::runtime(texts::WAITING_WORKERS), downloads, uploads, up);
        // task comes here after its context has stopped, so the pause is a plain sleep not tied to
        // that context.
        co_await qentutil::asyncs::tkos::sleep(in->env.tuning.workers_step);
    }
}

// The context stops first so that the task is already winding down during the wait. stop_wait has
// to exceed workers_wait for a slow worker to be waited out; otherwise this call can give up while
// wait_workers is still counting.
void Manager::stop_and_wait() const {
    log()->info(texts::STOP_REQUESTED);
    inner_->ctx.stop();
    std::optional<rt::JoinHandle<void>> handle;
    {
        std::lock_guard lk(inner_->task_mu);
        // Moving the handle out lets the wait run without the mutex. If two threads stop at once,
        // one gets the handle and waits, while the other finds none and returns immediately.
        handle.swap(inner_->task_handle);
    }
    if (!handle.has_value()) {
        log()->info(texts::NO_HANDLE);
        return;
    }
    try {
        const auto deadline = std::chrono::steady_clock::now() + inner_->env.tuning.stop_wait;
        // Polling puts a limit on the wait; join is called only once the task has finished.
        while (!handle->is_finished() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!handle->is_finished()) {
            // Dropped, not cancelled: the task runs on until it ends.
            log()->error(texts::STOP_TIMED_OUT);
            return;
        }
        handle->join();  // rethrows the task's failure
        log()->info(texts::STOP_COMPLETE);
    } catch (const std::exception& e) {
        // A failed task ends up in the log and does not throw into the caller's shutdown.
        log()->error(fmt::runtime(texts::JOIN_FAILED), e.what());
    }
}

// True from start() until stop_and_wait() takes the handle; it does not ask whether the task is
// still active.
bool Manager::running() const {
    std::lock_guard lk(inner_->task_mu);
    return inner_->task_handle.has_value();
}

// These references point into Inner and are valid only while something still owns it.
downs::Downloader& Manager::downer() const { return inner_->downer; }
uploads::Uploader& Manager::upner() const { return inner_->upner; }
upgrader::Upgrader& Manager::upgrader() const { return inner_->upgrader; }
const qentutil::Context& Manager::ctx() const { return inner_->ctx; }

}  // namespace vasklib::mgr
