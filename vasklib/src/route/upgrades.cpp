/*
 * Serves the upgrade dialog by passing its requests to the upgrader and blocking on the runtime
 * until each asynchronous operation ends. The wiring is a shared const record behind a mutex, null
 * until install_env runs. Closing the program is left to a delayed background thread, so the
 * answer can go out first.
 */
#include "vasklib/src/route/upgrades.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "vasklib/src/route/bodys.hpp"
#include "vasklib/src/utilc.hpp"

namespace vasklib::route::upgrades {

using qentutil::io::IoError;
using qentutil::io::Result;

namespace {

std::mutex g_mu;
std::shared_ptr<const UpgradesEnv> g_env;

std::shared_ptr<const UpgradesEnv> env() {
    std::lock_guard lk(g_mu);
    return g_env;
}

Result<std::shared_ptr<const UpgradesEnv>> usable_env() {
    // Covers both a missing record and one with an empty member, so handlers can use the upgrader
    // and runtime without further checks.
    auto e = env();
    if (!e || !e->upgrader || !e->runtime) return IoError::other(std::string(texts::NO_UPGRADER));
    return e;
}

}  // namespace

void install_env(UpgradesEnv e) {
    auto p = std::make_shared<const UpgradesEnv>(std::move(e));
    std::lock_guard lk(g_mu);
    g_env = std::move(p);
}

void delayed_close_thread(std::chrono::milliseconds delay) {
    // The delay is captured by value because the detached thread outlives this call. Nothing can
    // join or cancel it, so once started the close message will be sent.
    std::thread([delay] {
        std::this_thread::sleep_for(delay);
        (void)utilc::wnd_sendmsg_main(1, QENT_WM_COMMFUN, QENT_COMMFUN_CLOSE, 0);
    }).detach();
}

Result<void> handle_cancel(Web2Context ctx) {
    auto body = bodys::object(ctx);
    if (!body) return std::move(body).error();
    auto mustup = bodys::boolean(*body, texts::MUSTUP);
    if (!mustup) return std::move(mustup).error();
    if (*mustup) {
        // Uses env() rather than usable_env(), so a mandatory upgrade can still close the program
        // when no upgrader is wired; the delay is then the default 1000 ms.
        auto e = env();
        delayed_close_thread(e ? e->tuning.close_delay : UpgradesTuning{}.close_delay);
    }
    ctx.res_string(200, texts::OK);
    return {};
}

Result<void> handle_startdown(Web2Context ctx) {
    auto e = usable_env();
    if (!e) return std::move(e).error();
    auto up = (*e)->upgrader();
    auto r = (*e)->runtime->block_on(up.start_down());
    if (!r) return r;
    ctx.res_string(200, texts::OK);
    return {};
}

Result<void> handle_downinfo(Web2Context ctx) {
    auto e = usable_env();
    if (!e) return std::move(e).error();
    auto up = (*e)->upgrader();
    const mgr::upgrader::DowningInfo info = (*e)->runtime->block_on(up.downinfo());
    ctx.res_json(200, info);
    return {};
}

Result<void> handle_execute(Web2Context ctx) {
    auto e = usable_env();
    if (!e) return std::move(e).error();
    auto up = (*e)->upgrader();
    // The close is scheduled only after a successful launch. On failure the program stays open and
    // the error is returned.
    if (auto r = up.execute_app_updater(*(*e)->runtime); !r) return r;
    delayed_close_thread((*e)->tuning.close_delay);
    ctx.res_string(200, texts::OK);
    return {};
}

const std::vector<table::RouteRow>& rows() {
    static const std::vector<table::RouteRow> r = {
        {texts::KEY_CANCEL, &handle_cancel},
        {texts::KEY_STARTDOWN, &handle_startdown},
        {texts::KEY_DOWNINFO, &handle_downinfo},
        {texts::KEY_EXECUTE, &handle_execute},
    };
    return r;
}

}  // namespace vasklib::route::upgrades
