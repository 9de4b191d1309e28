/*
 * Drives the process from its first line of output to its exit code, and runs the start-up work
 * beside it. run_sig sets up logging, the shared-memory mailbox and the application in that order,
 * leaves a detached thread driving the runtime, and then gives the calling thread to qentcpp_main.
 * The start-up step runs on another detached thread and reports its outcome as a window message.
 * Both paths reach the application through app::instance() and take their waits from
 * spine_tuning().
 */
#include "vasklib/src/lib.hpp"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "buildcfg.hpp"
#include "qentutil/src/asyncs/tkos.hpp"
#include "qentutil/src/utils.hpp"
#include "vaskc.h"
#include "vasklib/src/app.hpp"
#include "vasklib/src/app/db.hpp"
#include "vasklib/src/cpacks/clang.hpp"
#include "vasklib/src/app/utils.hpp"
#include "vasklib/src/entity.hpp"
#include "vasklib/src/mgr.hpp"
#include "vasklib/src/utilc.hpp"
#include "vasklib/src/version.hpp"

namespace vasklib {

namespace {

using qentutil::io::IoError;
using qentutil::io::Result;

// A plain blocking sleep of the spine's own threads: nothing cuts it short.
// The waits that must end with the application test its context between
// two sleeps.
void sleep_for(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

// Stored records are checked against this hash, so changing the order of the parts or the salt
// makes existing records fail in run_maininit.
std::string appinfo_sign(const entity::AppInfo& a) {
    return qentutil::utils::md5str(a.id + a.random + a.times + buildcfg::LOCAL_SIGN_SALT);
}

entity::AppInfo new_appinfo() {
    entity::AppInfo a;
    a.id = app::utils::new_xid();
    a.random = qentutil::utils::random(20);
    a.times = qentutil::utils::strftime(std::chrono::system_clock::now(), "%+");
    // Comes last because the signature covers the three fields above.
    a.sign = appinfo_sign(a);
    return a;
}

// The context is tested once per period, so with the default of 1000 ms the loop can outlast it by
// about a second.
boost::asio::awaitable<void> keep_alive(qentutil::Context ctx, std::chrono::milliseconds period) {
    while (!ctx.done()) co_await qentutil::asyncs::tkos::sleep(period);
}

// The message is sent after a failure too. Its last argument is 0 for success, while -1 turns into
// a 64-bit value with all bits set.
void maininit_thread() {
    auto log = logs::target(LOG_TARGET);
    std::int64_t outcome = 0;
    auto r = run_maininit();
    if (!r.ok()) {
        log->error(fmt::runtime(texts::MAININIT_ERR), r.error().msg);
        outcome = -1;
    }
    auto app = app::instance();
    auto ctx = qentutil::Context::with_timeout(app.app_ctx(), spine_tuning().init_post_wait);
    auto sent = utilc::wnd_sendmsg(ctx, nullptr, 1, QENT_WM_MAIN_VASKC_INIT, 0, static_cast<std::uint64_t>(outcome));
    if (!sent.ok()) log->error(fmt::runtime(texts::INIT_POST_ERR), sent.error().msg);
}

}  // namespace

SpineTuning& spine_tuning() {
    static SpineTuning t;
    return t;
}

Result<void> run_maininit() { return run_maininit(route::table::route_rows()); }

Result<void> run_maininit(const std::vector<route::table::RouteRow>& rows) {
    auto log = logs::target(LOG_TARGET);
    auto app = app::instance();
    const SpineTuning& tune = spine_tuning();

    entity::AppInfo info;
    bool isnew = false;
    {
        // The inner block ends this handle's life before kvdb() is called again further down.
        auto g = app.kvdb();
        if (!g) return std::move(g).error();
        auto stored = (*g)->gets_json<entity::AppInfo>(app::db::keys::APP_INFOS);
        if (stored) {
            info = std::move(stored).value();
        } else {
            // Anything but a value from gets_json leads to a new identity.
            info = new_appinfo();
            isnew = true;
        }
    }
    log->debug(fmt::runtime(texts::MAININIT_ID), info.id, isnew ? "true" : "false");
    if (isnew) {
        auto g = app.kvdb();
        // A failed write only costs the identity of this run.
        if (g) (void)(*g)->puts_json(app::db::keys::APP_INFOS, info);
    } else if (appinfo_sign(info) != info.sign) {
        // Only a loaded record gets here. Returning now leaves the device info unset, the routes
        // unpublished and the manager not started.
        return IoError::other(std::string(texts::SIGN_CHECK_ERR));
    }
    app.set_devinfo(info);

    app::RouteMap map;
    // If two rows share a key, the later one wins.
    for (const auto& row : rows) map[std::string(row.key)] = row.handler;
    app.route_publish(std::move(map));

    app.manager().start();

    const auto t0 = std::chrono::system_clock::now();
    // With the defaults this polls about 30 times, 100 ms apart, within 3000 ms. Running out of
    // time is no error: start-up goes on without the web UI.
    auto wait = qentutil::Context::with_timeout(app.app_ctx(), tune.webui_wait);
    while (!wait.done() && !app.manager().upgrader().webui_ready()) sleep_for(tune.webui_step);
    const auto t1 = std::chrono::system_clock::now();
    // The system clock can be set back during the wait; no duration is logged then.
    if (t1 >= t0) {
        const double secs = std::chrono::duration<double>(t1 - t0).count();
        log->debug(fmt::runtime(texts::WEBUI_WAIT), fmt::format("{:.4f}", secs));
    }
    sleep_for(tune.maininit_end_sleep);
    return {};
}

void async_blocking() {
    auto app = app::instance();
    app.runtime()->block_on(keep_alive(app.app_ctx(), spine_tuning().keeper_period));
}

}  // namespace vasklib

using namespace vasklib;

namespace {

// Once the log file is open, each way out flushes the logs, since queued lines could otherwise be
// lost when the process ends.
int32_t run_sig(const MainArgs* args) {
    const SpineTuning& tune = spine_tuning();
    std::cout << texts::HELLO << std::endl;
    const auto level = logs::level_from_env();
    logs::init_console(level, tune.log);

    auto app = app::instance();
    const std::string datapath = app.datapath();

    // The log folder lives in the data folder: create it first, restricted to
    // the user. A failure shows up as the log set-up's own error below.
    (void)app::utils::ensure_data_folder(datapath);
    if (auto r = logs::init_file(datapath, tune.log); !r.ok()) {
        std::cout << fmt::format(fmt::runtime(texts::LOG_INIT_ERR), r.error().msg) << std::endl;
        return RESULT_LOG_ERR;
    }
    auto log = logs::target(LOG_TARGET);
    std::cout << texts::LOG_INIT_OK << std::endl;
    log->debug(texts::LOG_INIT_OK);

    // A local object, so the mailbox lives until this function returns and thus through the whole
    // of qentcpp_main.
    sharemem::ShareMemory mailbox(app.app_ctx(), tune.share);
    auto started = mailbox.start();
    if (!started.ok()) {
        std::cerr << fmt::format(fmt::runtime(texts::SHAREMEM_ERR), started.error().msg) << std::endl;
        log->error(fmt::runtime(texts::SHAREMEM_ERR), started.error().msg);
        logs::flush();
        return RESULT_SHAREMEM_ERR;
    }
    // A negative status is not treated as a failure: the process stops here with result 0. Only
    // STAT_UNINSTALL_GONE also removes the data folder, after a pause, and errors of that removal
    // are ignored.
    if (*started < 0) {
        std::cerr << fmt::format(fmt::runtime(texts::SHAREMEM_STAT), *started) << std::endl;
        if (*started == sharemem::STAT_UNINSTALL_GONE) {
            sleep_for(tune.uninstall_sleep);
            std::error_code ec;
            std::filesystem::remove_all(datapath, ec);
        }
        logs::flush();
        return 0;
    }

    if (!app.init()) {
        std::cout << texts::APP_INIT_ERR << std::endl;
        logs::flush();
        // The host still runs without an application; null arguments stand for that case, and its
        // result is passed on.
        return qentcpp_main(nullptr);
    }
    log->info(fmt::runtime(texts::APP_START), APP_VERSION_MAJOR, APP_VERSION_MINOR, APP_VERSION_PATCH);
    log->debug(fmt::runtime(texts::DATA_PATH), datapath);

    // Has to start before qentcpp_main, which occupies this thread until the host ends.
    cpacks::clang::spawn_detached("vaskc_run_sig", async_blocking);

    // Null arguments skip the host and give -1, but the release and flush below still take place.
    int32_t r = args != nullptr ? qentcpp_main(args) : -1;

    app.release();
    log->debug(fmt::runtime(texts::APP_EXIT), r);
    logs::flush();
    // By default as long as one keep_alive round, which gives that loop a chance to test its
    // context before the process returns.
    sleep_for(tune.exit_sleep);
    return r;
}

}  // namespace

// An exception leaving a noexcept function would end the process, so the whole flow runs inside
// guarded, with -1 as the fallback result.
extern "C" int32_t vaskc_run_sig(const MainArgs* args) noexcept {
    return cpacks::clang::guarded("vaskc_run_sig", int32_t{-1}, [&] { return run_sig(args); });
}

// Returns without waiting for the start-up step. The new thread needs a guarded of its own because
// the outer one covers only the calling thread.
extern "C" void vaskc_run_maininit(void) noexcept {
    cpacks::clang::guarded("vaskc_run_maininit", [] {
        cpacks::clang::spawn_detached("vaskc_run_maininit",
                                      [] { cpacks::clang::guarded("run_maininit", maininit_thread); });
    });
}
