/*
 * Binds the generic pool to download items: the traits store and delete a task's files, and
 * Downloader adds loading, listing and opening on top of the pool's registry. The item's folder,
 * name and id alone determine its target and partial paths, so no path is stored separately.
 * Blocking calls such as stat, remove and the shell go to the runtime's blocking jobs, each owning
 * copies of what it needs. The worker factory wraps each transfer so that the pool can run, stop
 * and save it.
 */
#include "vasklib/src/mgr/downs.hpp"

#include <sys/stat.h>

#include <memory>
#include <system_error>

#include "vasklib/src/logs.hpp"
#include "vasklib/src/mgr/taskfiles.hpp"
#include "vasklib/src/utils/shell.hpp"

namespace vasklib::mgr::downs {

namespace fs = std::filesystem;
using qentutil::io::IoError;
using qentutil::io::Result;

// The initialiser is positional: its order must follow the fields of PoolTexts, where most
// neighbours share a type and a swap would compile.
const pool::PoolTexts& DownTraits::texts() {
    static const pool::PoolTexts t{LOG_TARGET,          QENT_WEB2MSG_DOWN_RUNNING, texts::PUSH_LOG,
                                   texts::PUSH_BAD,     texts::PUSH_KNOWN,         texts::RUN_LOG,
                                   texts::POST_ERR,     texts::WORKER_RUN,         texts::WORKER_END};
    return t;
}

boost::asio::awaitable<Result<void>> DownTraits::write_new(const Env& env, const Item& it) {
    co_return co_await taskfiles::push_write(env.datapath, it);
}

boost::asio::awaitable<void> DownTraits::forget(const Env& env, const Item& it) {
    (void)co_await taskfiles::forget(env.datapath, it);
}

boost::asio::awaitable<void> DownTraits::remove_data(const Env& env, const Item& it, bool rmfl) {
    // The target goes only when it is the finished download, never a file of
    // the user's that a stopped or failed task happened to be named after.
    const bool target = rmfl && it.status.status() == pool::kFinished;
    // Paths are computed here and captured by value, so the job does not depend on the item. The
    // error_code overloads keep a missing file, normal for the partial of a finished download,
    // from throwing.
    auto job = [partial = partial_path(it), file = target_path(it), target] {
        std::error_code ec;
        fs::remove(partial, ec);
        if (target) fs::remove(file, ec);
    };
    co_await env.runtime->spawn_blocking(job);
}

// The returned text becomes the task's result, which the list shows.
std::string DownTraits::failure_text(const std::string& tid, const IoError& e) {
    logs::target(LOG_TARGET)->debug(fmt::runtime(texts::WORKER_ERR), tid, e.msg);
    return e.msg;
}

fs::path target_path(const DownloadTaskIt& it) { return fs::path(it.loc.downpath) / it.loc.name; }

// Appends to the file name without a separator, so the partial stays in the target's folder and
// the id keeps equal names apart: a.zip with id 42 gives a.zip_42.downloading.
fs::path partial_path(const DownloadTaskIt& it) {
    fs::path p = target_path(it);
    p += "_" + it.tns.tid + std::string(texts::PARTIAL_SUFFIX);
    return p;
}

boost::asio::awaitable<Result<void>> Downloader::start() const {
    Downloader self = *this;
    // The result of push_tasks is dropped: a stored task whose id is already registered leaves the
    // registered one in place.
    taskfiles::DownPush push = [self](DownloadTaskIt it) -> boost::asio::awaitable<void> {
        co_await self.push_tasks(std::move(it));
    };
    co_return co_await taskfiles::load_downs(ctx(), env().datapath, push);
}

boost::asio::awaitable<std::vector<entity::DownTaskResInfo>> Downloader::task_infos(
    std::optional<std::string> uid) const {
    std::vector<entity::DownTaskResInfo> rows;
    std::vector<std::size_t> finished;
    std::vector<std::string> files;
    auto add_row = [&](const DownloadTaskIt& it) {
        // Hides a row only when both sides name a user and they differ: a task of user 7 is hidden
        // from 8, but shown when no uid is given. Tasks without an owner are shown to everyone.
        if (it.uid && uid && !it.uid->empty() && *it.uid != *uid) return;
        entity::DownTaskResInfo& row = rows.emplace_back();
        row.tid = it.tns.tid;
        row.name = it.loc.name;
        row.path = it.loc.downpath;
        row.flext = it.tns.flext;
        row.flsz = it.tns.flsz;
        row.flexsit = true;
        row.status = it.status.status();
        row.result = it.status.result();
        row.downsz = it.status.size();
        row.speedln = it.status.speedln();
        if (row.status != pool::kFinished) return;
        // finished[i] is the row index for files[i]; both must grow together.
        finished.push_back(rows.size() - 1);
        // The file of target_path, joined as text: the name is one component.
        const std::string& dir = it.loc.downpath;
        std::string& f = files.emplace_back();
        f.reserve(dir.size() + 1 + it.loc.name.size());
        f.append(dir);
        if (!dir.empty() && dir.back() != '/') f.push_back('/');
        f.append(it.loc.name);
    };
    // The callbacks run under the pool's read locks, so they only copy; the disk is checked after
    // the locks are released.
    co_await visit_newest([&](std::size_t n) { rows.reserve(n); }, add_row);
    if (!files.empty()) {
        // One job for every finished task: the list runs while the UI thread waits.
        auto check = [files = std::move(files)] {
            std::vector<char> present(files.size(), 0);
            struct stat sb;
            // Any stat failure counts as gone, including a dangling link.
            for (std::size_t i = 0; i < files.size(); ++i)
                present[i] = ::stat(files[i].c_str(), &sb) == 0;
            return present;
        };
        auto present = co_await env().runtime->spawn_blocking(std::move(check));
        for (std::size_t i = 0; i < finished.size(); ++i) {
            if (present[i]) continue;
            auto& row = rows[finished[i]];
            // Only the row changes; the task itself keeps status 5.
            row.flexsit = false;
            row.result = std::string(texts::FILE_GONE);
        }
    }
    co_return rows;
}

boost::asio::awaitable<Result<void>> Downloader::openfile(std::string tid, bool isfile) const {
    auto it = co_await find(tid);
    if (!it) co_return IoError::other(std::string(pool::texts::NOT_FOUND_INST));
    const std::string target = isfile ? target_path(*it).string() : it->loc.downpath;
    if (target.find('\0') != std::string::npos) co_return IoError::other(std::string(texts::SHELL_NUL));
    auto call = [shell = env().exec_shell, target] { return shell("open", target); };
    const std::int32_t rc = co_await env().runtime->spawn_blocking(call);
    // Zero and positive results both count as success.
    if (rc < 0) co_return IoError::other(std::string(texts::EXEC_FAILED));
    co_return qentutil::io::ok();
}

namespace {

// The download worker behind the pool's interface.
class DownWorker final : public pool::Worker {
public:
    explicit DownWorker(downit::DownloadTask task) : task_(std::move(task)) {}
    boost::asio::awaitable<Result<void>> run() override { return task_.run(); }
    void stop() override { task_.stop(); }
    boost::asio::awaitable<void> savefun() override { return task_.savefun(); }

private:
    // Copies of this handle share one worker, so stop() reaches the transfer that run() is
    // carrying out.
    downit::DownloadTask task_;
};

}  // namespace

// The item's copies share one status, so what the worker sets is seen by the pool and the list.
std::function<pool::WorkerPtr(const qentutil::Context&, const DownloadTaskIt&)> worker_factory(downit::DownEnv env) {
    return [env = std::move(env)](const qentutil::Context& pool_ctx, const DownloadTaskIt& it) -> pool::WorkerPtr {
        return std::make_shared<DownWorker>(downit::DownloadTask(pool_ctx, it, env));
    };
}

// A shell call already set is kept. openfile calls exec_shell unchecked, and an empty
// std::function throws. The bool maps to 0 or -1 to fit its negative-means-failure test.
pool::PoolEnv<DownloadTaskIt> complete_env(pool::PoolEnv<DownloadTaskIt> env) {
    if (!env.exec_shell) {
        env.exec_shell = [](const std::string& verb, const std::string& target) {
            return utils::shell::exec_shell(verb, target) ? 0 : -1;
        };
    }
    return env;
}

}  // namespace vasklib::mgr::downs
