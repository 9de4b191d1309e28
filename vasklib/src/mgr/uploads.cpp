/*
 * Fits the generic task pool to uploads: it supplies the worker, the task-file writes, the texts
 * and the decision at the end of a run, and adds listing and opening of tasks. A failed run
 * reaches after_end, which may spawn auto_rerun; that waits and hands the task back to the pool.
 * The re-run counts sit in the pool's extra state under its mutex. An environment with gaps goes
 * through complete_env before an Uploader is built from it.
 */
#include "vasklib/src/mgr/uploads.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "buildcfg.hpp"
#include "qentutil/src/asyncs/utils.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/mgr/taskfiles.hpp"
#include "vasklib/src/utils/shell.hpp"

namespace vasklib::mgr::uploads {

using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;

namespace {

auto log() { return logs::target(LOG_TARGET); }

// The pool's view of an upload worker.
class UpWorker final : public pool::Worker {
public:
    // Owns the task and only forwards to it, so the pool needs to know nothing but the Worker
    // interface.
    explicit UpWorker(uploadit::UploadTask t) : t_(std::move(t)) {}
    boost::asio::awaitable<Result<void>> run() override { return t_.run(); }
    void stop() override { t_.stop(); }
    boost::asio::awaitable<void> savefun() override { return t_.savefun(); }

private:
    uploadit::UploadTask t_;
};

// The service's ids are numbers; anything else must not reach an address.
bool decimal_id(std::string_view s) {
    // Twenty digits are the length of the largest unsigned 64-bit number. "42" passes; an empty
    // text, "-1" and "4/2" do not. The value itself is not range-checked.
    return !s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Waits, then queues the task again unless the user or the shutdown came first.
boost::asio::awaitable<void> auto_rerun(pool::Pool<UpTraits> p, std::string tid) {
    // The pool handle p and tid are held by value, so they outlive the after_end call that started
    // this coroutine.
    co_await qentutil::asyncs::utils::waitctxs(p.ctx(), p.extra().tuning.auto_rerun_wait);
    qentutil::io::Result<bool> r(false);
    // The shutdown may have come during the wait, so the context is tested after it. In that case
    // r stays false and the skip is logged below.
    if (!p.ctx().done()) r = co_await p.requeue_failed(tid);
    if (!r) log()->error(fmt::runtime(texts::AUTO_RERUN_ERR), r.error().msg);
    else if (!*r) log()->debug(fmt::runtime(texts::AUTO_RERUN_SKIPPED), tid);
}

}  // namespace

const pool::PoolTexts& UpTraits::texts() {
    // Filled by position, so the order must match the members of PoolTexts. Built once, on the
    // first call.
    static const pool::PoolTexts t{LOG_TARGET,          QENT_WEB2MSG_UP_RUNNING, texts::PUSH_LOG,
                                   texts::PUSH_BAD,     texts::PUSH_KNOWN,       texts::RUN_LOG,
                                   texts::POST_ERR,     texts::WORKER_RUN,       texts::WORKER_END};
    return t;
}

boost::asio::awaitable<Result<void>> UpTraits::write_new(const Env& env, const Item& it) {
    co_return co_await taskfiles::push_write(env.datapath, it);
}

boost::asio::awaitable<void> UpTraits::forget(const Env& env, const Item& it) {
    (void)co_await taskfiles::forget(env.datapath, it);
}

void UpTraits::succeeded(const std::string& tid) { log()->error(fmt::runtime(texts::WORKER_OK), tid); }

std::string UpTraits::failure_text(const std::string& tid, const IoError& e) {
    // The log gets the id and the bare message; the returned text wraps the same message for
    // display.
    log()->error(fmt::runtime(texts::WORKER_ERR), tid, e.msg);
    return fmt::format(fmt::runtime(texts::FAILED), e.msg);
}

void UpTraits::after_end(const pool::Pool<UpTraits>& p, const std::string& tid, const Result<void>& r) {
    // Only a failure of kind InvalidData goes on, and not once the pool is shutting down.
    if (r || r.error().kind != ErrorKind::InvalidData || p.ctx().done()) return;
    auto& ex = p.extra();
    {
        // The test and the increment share one lock, so two ends of a run cannot both take the
        // last re-run. The block ends before the spawn, which therefore runs unlocked.
        std::lock_guard lk(ex.mu);
        // An unknown tid starts at 0. With a maximum of 3, the first three failures raise the
        // count to 1, 2 and 3 and each start a re-run; the fourth finds 3 and stops.
        int& n = ex.auto_reruns[tid];
        if (n >= ex.tuning.auto_rerun_max) {
            log()->debug(fmt::runtime(texts::AUTO_RERUN_SPENT), tid);
            return;
        }
        ++n;
    }
    // Spawned because this is a plain function that cannot await, and the re-run begins with a
    // wait.
    p.spawn(auto_rerun(p, tid));
}

// Only env.pool is moved into the base, so the other members of env are still intact in the body.
// They are stored here without the lock, before other copies of the pool exist.
Uploader::Uploader(qentutil::Context ctx, UploaderEnv env) : Pool(std::move(ctx), std::move(env.pool)) {
    extra().site_base = std::move(env.site_base);
    extra().tuning = env.tuning;
}

boost::asio::awaitable<Result<void>> Uploader::start() const {
    Uploader self = *this;
    // The lambda is a coroutine whose captures live in the closure, so push has to stay alive
    // until load_ups has finished. Awaiting it in this frame ensures that.
    taskfiles::UpPush push = [self](UploadTaskIt it) -> boost::asio::awaitable<void> {
        co_await self.push_tasks(std::move(it));
    };
    co_return co_await taskfiles::load_ups(ctx(), env().datapath, push);
}

boost::asio::awaitable<Result<void>> Uploader::push_rerun(std::string tid) const {
    {
        // The user's re-run gives the automatic ones a fresh count.
        std::lock_guard lk(extra().mu);
        // The lock is released before the await below: a suspended coroutine may resume on another
        // thread, which must not unlock this mutex.
        extra().auto_reruns.erase(tid);
    }
    co_return co_await Pool::push_rerun(std::move(tid));
}

// This and the next two fix the generic pool's flag at false. UpTraits::remove_data ignores its
// flag and removes nothing.
boost::asio::awaitable<Result<void>> Uploader::del_task_one(std::string tid) const {
    co_return co_await Pool::del_task_one(std::move(tid), false);
}

boost::asio::awaitable<Result<void>> Uploader::remove_tasks(std::string tid) const {
    co_return co_await Pool::remove_tasks(std::move(tid), false);
}

boost::asio::awaitable<Result<void>> Uploader::del_succ_tasks() const {
    co_return co_await Pool::del_succ_tasks(false);
}

// "a/b.tar.gz" gives "gz". "x.d/readme" gives NO_EXT, since a dot in a folder name does not count,
// and so does ".profile". A name ending in a dot gives an empty text.
std::string file_ext(std::string_view path) {
    // Both separators count on every platform.
    const auto slash = path.find_last_of("/\\");
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::string(texts::NO_EXT);
    return std::string(name.substr(dot + 1));
}

boost::asio::awaitable<std::vector<entity::UpnTaskResInfo>> Uploader::task_infos(std::string uid) const {
    // Captures uid by reference, which holds because uid stays in this coroutine's frame while
    // newest_first is awaited.
    auto keep = [&uid](const UploadTaskIt& it) { return uid.empty() || it.info.uid == uid; };
    auto items = co_await newest_first(keep);
    std::vector<entity::UpnTaskResInfo> rows;
    rows.reserve(items.size());
    for (const auto& it : items) {
        entity::UpnTaskResInfo row;
        row.tid = it.info.tid;
        row.name = it.info.name;
        row.path = it.info.path;
        row.flext = file_ext(it.info.path);
        row.flsz = it.info.size;
        row.flexsit = true;
        row.status = it.status.status();
        row.result = it.status.result();
        row.upnsz = it.status.size();
        row.speedln = it.status.speedln();
        rows.push_back(std::move(row));
    }
    co_return rows;
}

boost::asio::awaitable<Result<void>> Uploader::openfile(std::string tid, bool isfile) const {
    auto it = co_await find(tid);
    if (!it) co_return IoError::other(std::string(pool::texts::NOT_FOUND_INST));
    std::string target = it->info.path;
    if (isfile) {
        std::string key(uploadit::UPLOAD_ID);
        auto id = co_await it->status.get_data(std::move(key));
        // Checked before the id is joined to an address. A task whose status holds no id yet ends
        // here as well.
        if (!id || !decimal_id(*id)) co_return IoError::other(std::string(texts::NO_ID));
        // Id "42" gives the site base followed by "/view/42". VIEW_PATH brings the slash, so the
        // base must not end with one.
        target = extra().site_base + std::string(texts::VIEW_PATH) + *id;
    }
    // A call that takes C strings would stop at the NUL and open a shorter name than the one
    // stored.
    if (target.find('\0') != std::string::npos) co_return IoError::other(std::string(utils::shell::texts::NUL_IN_TEXT));
    // Copies the shell function and the target, because the call runs on another thread.
    auto call = [shell = env().exec_shell, target] { return shell(std::string(utils::shell::texts::VERB_OPEN), target); };
    // Opening can block, so it is kept off the threads that run the coroutines.
    const std::int32_t rc = co_await env().runtime->spawn_blocking(call);
    if (rc < 0) co_return IoError::other(std::string(utils::shell::texts::EXEC_FAILED));
    co_return qentutil::io::ok();
}

// Replaces only what is empty, so a caller can put in its own worker factory, shell call or site
// base and keep it.
UploaderEnv complete_env(UploaderEnv env, uploadit::UploadEnv workers) {
    auto& p = env.pool;
    if (!p.make_worker) {
        // Holds a copy of workers, so the factory can be called long after complete_env has
        // returned.
        p.make_worker = [workers](const qentutil::Context& ctx, const UploadTaskIt& it) -> pool::WorkerPtr {
            return std::make_shared<UpWorker>(uploadit::UploadTask(ctx, it, workers));
        };
    }
    if (!p.exec_shell) {
        p.exec_shell = [](const std::string& verb, const std::string& target) {
            // Maps the bool to the convention openfile tests: a negative number means failure.
            return utils::shell::exec_shell(verb, target) ? 0 : -1;
        };
    }
    if (env.site_base.empty()) env.site_base = buildcfg::PRODUCT_SITE_BASE;
    return env;
}

}  // namespace vasklib::mgr::uploads
