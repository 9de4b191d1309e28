/*
 * Checks the service for newer program and web UI packages, announces a new program in a dialog,
 * then downloads and launches it on request. A check stores the accepted descriptor, a download
 * run verifies that package and records its SHA-1, and a launch needs the two to match. UI packs
 * go to the web store instead, under a claim that admits one download at a time. Copies of an
 * Upgrader share one Inner, which spawned tasks keep alive by holding a copy. Where the progress
 * lock and mu are held together, the progress lock is taken first.
 */
#include "vasklib/src/mgr/upgrader.hpp"

#include <sys/stat.h>

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "vasklib/src/app/utils.hpp"
#include "vasklib/src/https.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/mgr/webzip.hpp"
#include "vasklib/src/route.hpp"
#include "vasklib/src/utilc.hpp"
#include "vasklib/src/utils/files.hpp"

namespace vasklib::mgr::upgrader {

namespace asio = boost::asio;
namespace fsys = std::filesystem;
namespace rt = qentutil::asyncs::runtime;
using qentutil::io::IoError;
using qentutil::io::Result;

struct Upgrader::Inner {
    qentutil::Context ctx;
    UpgraderEnv env;
    UpgraderTuning tuning;
    qentutil::timer::Timer check_timer;
    DownProgress downing;

    // The short lock of the fields below; never held across a wait.
    mutable std::mutex mu;
    // The last descriptor that passed the check. A later reply without a program package leaves it
    // as it is.
    std::optional<AppVersionCheckFileInfo> last_app_file;
    webstore::WebStore store;
    // Files and identity installed in place of the store's.
    std::optional<std::string> webui_ident;
    // SHA-1 of the updater package downloaded whole and verified in this run.
    std::optional<std::string> verified_sha1s;
    // Null until set_webui installs something; while set, file reads go here and not to the store.
    std::shared_ptr<route::WebuiFiles> files;

    // The store is built from env and ctx, which are declared above it and so already initialised.
    // Moving store above them would read members not yet built.
    Inner(qentutil::Context c, UpgraderEnv e, UpgraderTuning t)
        : ctx(std::move(c)),
          env(std::move(e)),
          tuning(t),
          check_timer(t.check_period),
          store(env.webstore ? *env.webstore : webstore::app_env(env.datapath, ctx)) {}
};

namespace {

auto log() { return logs::target(LOG_TARGET); }

// Fills only what the caller left empty, so a supplied path or function stays in use.
UpgraderEnv with_defaults(UpgraderEnv env) {
    if (env.datapath.empty()) env.datapath = app::utils::data_path();
    if (env.local_ui_base.empty()) env.local_ui_base = "http://" + std::string(route::local_ui_host());
    if (!env.exe_path) {
        env.exe_path = [] {
            std::error_code ec;
            auto p = fsys::read_symlink("/proc/self/exe", ec);
            // An unreadable link gives an empty path, which later means no uninstaller is looked
            // for and no path is passed to the launched program.
            return ec ? fsys::path() : p;
        };
    }
    if (!env.open_wnd) {
        env.open_wnd = [](const qentutil::Context& ctx, const OpenWndParam& p) {
            return utilc::wnd_thread_call_localserv(ctx, nullptr, QENT_LSV_OPEN_WND, 0, &p);
        };
    }
    if (!env.exec_shell) {
        env.exec_shell = [](const char* verb, const char* file, const char* params, const char* dir) {
            return qentcpp_exec_shell_file(verb, file, params, dir);
        };
    }
    return env;
}

std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

// Runs f on the blocking pool; a job that throws becomes "spawn_blocking join err:{}".
template <class F>
asio::awaitable<Result<void>> blocking(F f) {
    std::exception_ptr failed;
    Result<void> r;
    try {
        r = co_await rt::spawn_blocking(std::move(f));
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) co_return IoError::other(fmt::format(fmt::runtime(texts::JOIN_ERR), exception_text(failed)));
    co_return r;
}

// The value 1 just marks presence. A status error counts as absent, and since links are followed,
// so does a dangling one.
asio::awaitable<std::optional<std::uint64_t>> exists_blocking(fsys::path p) {
    auto job = [p]() -> std::optional<std::uint64_t> {
        std::error_code ec;
        auto st = fsys::status(p, ec);
        if (ec || !fsys::exists(st)) return std::nullopt;
        return 1;
    };
    co_return co_await rt::spawn_blocking(job);
}

}  // namespace

std::string percent_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    // Read as unsigned: a byte from 0x80 up would otherwise be negative where char is signed, and
    // c >> 4 would index before the table.
    for (unsigned char c : s) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            // High half first, then low: '/' is 0x2F and becomes %2F, a space becomes %20.
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

Upgrader::Upgrader() : Upgrader(qentutil::Context::background()) {}

Upgrader::Upgrader(qentutil::Context ctx, UpgraderEnv env, UpgraderTuning tuning)
    : inner_(std::make_shared<Inner>(std::move(ctx), with_defaults(std::move(env)), tuning)) {}

// ---- shared fields ----

std::optional<AppVersionCheckFileInfo> Upgrader::last_app_file() const {
    std::lock_guard lk(inner_->mu);
    return inner_->last_app_file;
}
std::optional<std::string> Upgrader::used_uisha1() const {
    {
        // An installed identity wins over the store's. The lock ends with this block, so the store
        // is asked without it.
        std::lock_guard lk(inner_->mu);
        if (inner_->webui_ident) return inner_->webui_ident;
    }
    return inner_->store.used_uisha1();
}
std::optional<std::string> Upgrader::mem_uisha1() const { return inner_->store.mem_uisha1(); }
const qentutil::Context& Upgrader::ctx() const { return inner_->ctx; }
DownProgress& Upgrader::downing() const { return inner_->downing; }
const fsys::path& Upgrader::datapath() const { return inner_->env.datapath; }
const webstore::WebStore& Upgrader::webstore() const { return inner_->store; }

asio::awaitable<void> Upgrader::init_webui_files() const { co_await inner_->store.init_webui_files(); }

std::shared_ptr<route::WebuiFiles> Upgrader::webui_files() const {
    std::lock_guard lk(inner_->mu);
    return inner_->files;
}

void Upgrader::set_webui(std::shared_ptr<route::WebuiFiles> files, std::string ident) const {
    // Files and identity change under one hold of the lock, so no reader gets in between the two.
    std::lock_guard lk(inner_->mu);
    inner_->files = std::move(files);
    inner_->webui_ident = std::move(ident);
}

asio::awaitable<Result<qentutil::bytes::Bytes>> Upgrader::read_webui_zip_files(std::string path) {
    // The shared pointer is held across the wait, so a set_webui during the read cannot free the
    // files in use.
    auto files = webui_files();
    if (files) co_return co_await files->read_webui_zip_files(std::move(path));
    webstore::WebStore store = inner_->store;
    co_return co_await store.read_webui_zip_files(std::move(path));
}

// ---- version check ----

asio::awaitable<void> Upgrader::check_app_version() const {
    // A false tick ends the call before any request is sent.
    if (!inner_->check_timer.tick()) co_return;
    AppVersionCheckReqInfo req;
    req.uisha1 = used_uisha1();
    auto env = co_await https::post_json<AppVersionCheckReqInfo, AppVersionCheckResInfo>(
        https::mgrs_http_base(), std::string(texts::CHECK_PATH), req, inner_->tuning.check_timeout);
    // A failed request and a reply that ok_data rejects end up in the same Result. Either way the
    // stored descriptor stays unchanged.
    Result<AppVersionCheckResInfo> data = env ? std::move(*env).ok_data() : Result<AppVersionCheckResInfo>(env.error());
    if (!data) {
        log()->error(fmt::runtime(texts::CHECK_ERR), data.error().msg);
        co_return;
    }
    log()->debug(fmt::runtime(texts::CHECK_OK), data->app_mustup, data->app_file.has_value(),
                 data->ui_file.has_value());

    // Texts of the service become file names: a descriptor that fails the
    // check is dropped here, before anything stores or announces it.
    auto accepted = [](const std::optional<AppVersionCheckFileInfo>& f) {
        if (!f) return false;
        if (auto c = check_file_info(*f); !c) {
            log()->error(fmt::runtime(texts::DESCRIPTOR_REFUSED), f->sha1s, c.error().msg);
            return false;
        }
        return true;
    };

    if (accepted(data->app_file)) {
        // Decided under the lock and acted on after it, since the dialog task takes the same lock
        // to read the descriptor.
        bool announce = false;
        {
            std::lock_guard lk(inner_->mu);
            // The same package in a row is announced once: replies with A, A, B open two dialogs.
            if (!inner_->last_app_file || !utils::sha1_equal(inner_->last_app_file->sha1s, data->app_file->sha1s)) {
                inner_->last_app_file = *data->app_file;
                announce = true;
            }
        }
        if (announce) rt::spawn(do_upappdev(*this, data->app_mustup));
    }

    if (accepted(data->ui_file)) {
        const std::string& sha = data->ui_file->sha1s;
        // The memory case is tested before the used one because it has cleanup to do even when
        // both match.
        const auto mem = mem_uisha1();
        const auto used = used_uisha1();
        const webstore::WebStore& store = inner_->store;
        if (mem && utils::sha1_equal(*mem, sha)) {
            log()->info(fmt::runtime(texts::UI_IN_MEM), sha);
            // With A in memory, notify is false if A is also the identity in use, and true if that
            // is B or none.
            const bool notify = !used || *used != *mem;
            auto r = co_await store.rm_zipfl_disk(notify);
            if (!r) log()->error(fmt::runtime(texts::RM_ZIPFL_ERR), r.error().msg);
        } else if (used && utils::sha1_equal(*used, sha)) {
            log()->info(fmt::runtime(texts::UI_USED), sha);
        } else if (auto claim = store.try_claim_pack_download()) {
            // A pack download already running keeps the claim: no second one.
            webstore::PackDownload download = [info = *data->ui_file, t = inner_->tuning.down](
                                                  qentutil::Context c, std::filesystem::path p) {
                // No progress record is passed, so downinfo reports on the program package alone.
                // The descriptor was captured by value because the reply is gone when this runs.
                return download_dev_file(std::move(c), info, std::move(p), nullptr, t);
            };
            // No captures, on purpose: they would live in the lambda object, which is destroyed at
            // the end of this block while the coroutine still runs. Parameters are kept in the
            // coroutine itself.
            auto task = [](webstore::WebStore st, webstore::PackClaim c, std::string sha1s,
                           webstore::PackDownload dl) -> asio::awaitable<void> {
                co_await st.do_upwebui(std::move(c), std::move(sha1s), std::move(dl));
            };
            rt::spawn(task(store, std::move(*claim), sha, std::move(download)));
        }
    }
}

// ---- announcement ----

std::string Upgrader::dialog_url(bool mustup, const AppVersionCheckFileInfo& info, bool uninsex) const {
    // The descriptor's texts are encoded so that they stay single values: an & becomes %26 and
    // cannot begin another parameter.
    return fmt::format(fmt::runtime(texts::DIALOG_URL), inner_->env.local_ui_base, mustup ? "true" : "false",
                       percent_encode(info.sha1s), percent_encode(info.extion), uninsex ? "true" : "false");
}

Result<void> Upgrader::call_wndlocsrv_tips(const qentutil::Context& ctx, bool mustup,
                                           const AppVersionCheckFileInfo& info) const {
    log()->debug(texts::TIPS_START);
    std::error_code ec;
    const fsys::path exe = inner_->env.exe_path();
    // An empty own path, or an error while looking, counts as no uninstaller.
    const bool uninsex = !exe.empty() && fsys::exists(utils::path_file_beside(exe, texts::UNINS_EXE), ec);
    const std::string uri = dialog_url(mustup, info, uninsex);
    // Value-initialised, so fields not set below are zero.
    OpenWndParam p{};
    p.ismodal = 1;
    p.ischild = 1;
    p.width = 450;
    p.height = 300;
    p.nosize = 1;
    // The parameter block borrows the bytes of uri, which must therefore outlive the open_wnd
    // call.
    p.uri = reinterpret_cast<const std::uint8_t*>(uri.data());
    p.uri_len = static_cast<std::uint32_t>(uri.size());
    // A window that fails to open is logged here and the call still succeeds, so do_upappdev logs
    // just what the job throws.
    if (auto r = inner_->env.open_wnd(ctx, p); !r) log()->error(fmt::runtime(texts::OPEN_WND_ERR), r.error().msg);
    return {};
}

asio::awaitable<void> Upgrader::do_upappdev(Upgrader up, bool mustup) {
    // Read again rather than passed in, so a newer descriptor stored since the spawn is the one
    // shown. mustup still comes from the check that spawned the task.
    auto info = up.last_app_file();
    if (!info) co_return;
    qentutil::Context ctx = up.ctx();
    auto job = [up, ctx, mustup, info = *info]() { return up.call_wndlocsrv_tips(ctx, mustup, info); };
    auto r = co_await blocking(job);
    if (!r) log()->error(fmt::runtime(texts::SHOW_TIPS_ERR), r.error().msg);
}

// ---- download ----

asio::awaitable<Result<void>> Upgrader::start_down() const {
    {
        auto g = co_await inner_->downing.lock();
        // An early answer for the caller, not the real guard: run is not set here, so two calls
        // may both pass. download_app_updater tests again and sets it under one hold of the lock,
        // and the loser's refusal goes to the log.
        if (g->run) co_return IoError::other(std::string(texts::IS_START));
    }
    auto task = [](Upgrader up) -> asio::awaitable<void> {
        auto r = co_await download_app_updater(up);
        if (!r) log()->error(fmt::runtime(texts::DOWN_ERR), r.error().msg);
    };
    rt::spawn(task(*this));
    // Success means the task was started; how the download ends is seen in the log and through
    // downinfo.
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Upgrader::download_app_updater(Upgrader up) {
    Inner& in = *up.inner_;
    AppVersionCheckFileInfo info;
    {
        // Testing run, taking the descriptor and setting run happen under one hold, so two callers
        // cannot both begin.
        auto g = co_await in.downing.lock();
        if (g->run) co_return IoError::other(std::string(texts::IS_START));
        auto last = up.last_app_file();
        if (!last) co_return IoError::other(std::string(texts::WHERE_FROM));
        info = std::move(*last);
        g->run = true;
        // Taken while the progress lock is held; code holding mu must not wait for that lock, or
        // the two could deadlock. The old verdict goes before any file is touched, so a run that
        // fails leaves nothing launchable.
        std::lock_guard lk(in.mu);
        in.verified_sha1s.reset();
    }

    // A coroutine of its own, so that each early co_return in it comes back to the one place below
    // that clears run.
    auto body = [](Upgrader up, AppVersionCheckFileInfo info) -> asio::awaitable<Result<void>> {
        Inner& in = *up.inner_;
        const fsys::path file = package_path(in.env.datapath, info);
        {
            auto mk = [dir = file.parent_path()] {
                std::error_code ec;
                fsys::create_directories(dir, ec);
            };
            co_await rt::spawn_blocking(mk);
        }
        if (co_await exists_blocking(file)) {
            auto sha = co_await utils::get_file_sha1_async(in.ctx, file);
            if (!sha) co_return std::move(sha).error();
            // A file left by an earlier run is reused if its hash matches. Otherwise it is
            // removed, and the next existence test leads to a fresh download.
            if (!utils::sha1_equal(*sha, info.sha1s)) {
                auto rm = [file]() -> Result<void> {
                    std::error_code ec;
                    // remove also returns false for a file already gone, but without an error
                    // code; that counts as done.
                    if (!fsys::remove(file, ec) && ec) return qentutil::io::from_errno(ec.value());
                    return {};
                };
                if (auto r = co_await rt::spawn_blocking(rm); !r) co_return std::move(r).error();
            }
        }
        // Covers both a file that was not there and one just removed as not matching.
        if (!co_await exists_blocking(file)) {
            auto r = co_await download_dev_file(in.ctx, info, file, &in.downing, in.tuning.down);
            if (!r) co_return std::move(r).error();
        }
        log()->debug(fmt::runtime(texts::DOWN_OK), info.sha1s, info.extion, file.string());
        // Unpacking is repeated even when the package was reused, so the folder is filled from the
        // file just checked.
        if (is_zipped(info)) {
            const fsys::path dir = unpack_dir(in.env.datapath, info);
            log()->debug(fmt::runtime(texts::START_UNZIP), file.string(), dir.string());
            auto job = [ctx = in.ctx, file, dir, t = in.tuning.unzip] { return download_app_unzip(ctx, file, dir, t); };
            // Run through blocking, so an exception from unpacking becomes an ordinary error and
            // run is still cleared.
            if (auto r = co_await blocking(job); !r) co_return std::move(r).error();
        }
        std::lock_guard lk(in.mu);
        // The SHA-1 this run began with, set after all steps succeeded. If a check stored B while
        // A was downloading, A is recorded here, differs from B at launch, and the launch is
        // refused.
        in.verified_sha1s = info.sha1s;
        co_return Result<void>{};
    };
    auto r = co_await body(up, std::move(info));
    {
        // Cleared after the verdict is stored, so whoever sees run end also finds the outcome.
        auto g = co_await in.downing.lock();
        g->run = false;
    }
    co_return r;
}

asio::awaitable<bool> Upgrader::is_downloading() const {
    auto g = co_await inner_->downing.lock();
    co_return g->run;
}

asio::awaitable<DowningInfo> Upgrader::downinfo() const {
    auto g = co_await inner_->downing.lock();
    co_return *g;
}

// ---- launch ----

Result<void> Upgrader::execute_app_updater(rt::Runtime& runtime) const {
    // Waits by blocking its thread, on the progress lock and again in block_on, so it must not be
    // called from a coroutine of that runtime.
    Inner& in = *inner_;
    const auto info = last_app_file();
    if (!info) return IoError::other(std::string(texts::NOT_DOWNLOADED));
    // Only a package downloaded whole and verified in this run is launched,
    // and never while a download may be rewriting it.
    bool running = false;
    {
        // Copied out and released before mu is taken, so the two locks are not held together here.
        auto g = in.downing.blocking_lock();
        running = g->run;
    }
    {
        std::lock_guard lk(in.mu);
        if (running || !in.verified_sha1s || !utils::sha1_equal(*in.verified_sha1s, info->sha1s)) {
            return IoError::other(std::string(texts::NOT_DOWNLOADED));
        }
    }
    const fsys::path program = launch_path(in.env.datapath, *info);
    std::error_code ec;
    // Links are not followed: a symbolic link counts as present but is not a regular file, so its
    // target's mode is left alone.
    const auto st = fsys::symlink_status(program, ec);
    if (ec || !fsys::exists(st)) return IoError::other(std::string(texts::NO_PROGRAM));
    // Runnable by its owner only, and only now that it has been verified.
    if (fsys::is_regular_file(st)) ::chmod(program.c_str(), 0700);

    const fsys::path exe = in.env.exe_path();
    std::string currpth = exe.string();
    const std::string pthcs = program.string();
    log()->debug(fmt::runtime(texts::EXEC_LOG), pthcs, currpth);
    const std::string verb(texts::VERB_OPEN);
    const std::int32_t rc =
        in.env.exec_shell(verb.c_str(), pthcs.c_str(), currpth.empty() ? nullptr : currpth.c_str(), nullptr);
    // A negative code alone is a failure; zero and above count as launched.
    if (rc < 0) return IoError::other(std::string(texts::EXEC_FAILED));

    (void)runtime.block_on(in.store.rm_zipfl_disk(false));
    // The store cleanup's result is dropped, because the program has already been launched by
    // then.
    return {};
}

}  // namespace vasklib::mgr::upgrader
