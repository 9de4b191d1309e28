/*
 * Builds the process-wide state on first use, hands its services to the other modules as
 * callbacks, and takes store and settings through start-up and stop. APPONE constructs Inner and
 * then wires it, so modules reach the state through captured handles. init opens the store, which
 * kvdb lends out under its mutex until release closes it. Settings, installation record, token and
 * store have a lock each, while the route table is an immutable snapshot that is swapped
 * atomically.
 */
#include "vasklib/src/app.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <openssl/ssl.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "qentutil/src/context.hpp"
#include "qentutil/src/utils.hpp"
#include "vasklib/src/app/bean.hpp"
#include "vasklib/src/app/db.hpp"
#include "vasklib/src/app/utils.hpp"
#include "vasklib/src/entity.hpp"
#include "vasklib/src/https.hpp"
#include "vasklib/src/https/httpcli/httpcli.hpp"
#include "vasklib/src/https/httpcli/newconn.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/mgr.hpp"
#include "vasklib/src/route.hpp"
#include "vasklib/src/route/routes.hpp"
#include "vasklib/src/route/upgrades.hpp"
#include "vasklib/src/utilc.hpp"

namespace vasklib::app {

namespace rt = qentutil::asyncs::runtime;

// Members are constructed in the order declared here, whatever the constructor's list says. The
// manager's initializer already reads runtime and datapath, so moving manager above either of them
// would hand it an unbuilt value.
struct Inner {
    qentutil::Context app_ctx;
    qentutil::asyncs::tkoctxs::Context app_tctx;
    std::shared_ptr<rt::Runtime> runtime;
    // Cancellation context of the HTTP client, a child of the root.
    qentutil::asyncs::tkoctxs::Context httpcli_ctx;
    // The HTTP client, built with the application; its connections end with httpcli_ctx.
    std::shared_ptr<https::httpcli::Client> httpcli;
    std::string datapath;
    mutable std::shared_mutex appinfo_mu;
    entity::AppInfo appinfo;
    bean::AppDevToken devtoken;
    mgr::Manager manager;
    // Filled once by the start-up step, published whole, read by the router.
    std::atomic<std::shared_ptr<const RouteMap>> route_map;
    mutable std::shared_mutex settings_mu;
    entity::AppSettings settings;
    // Guards both the optional and the KvDB inside it. A KvDBMutexGuard carries this lock out to
    // the caller of kvdb().
    mutable std::mutex store_mu;
    std::optional<db::KvDB> store;
    std::int32_t tzone = 8;
    AppTuning tuning;
    // Built once by the wiring, handed to every request.
    std::shared_ptr<const route::RouteServices> route_services;

    Inner();
};

namespace {

// In force until init finds a stored record, which then replaces the whole struct.
entity::AppSettings default_settings() {
    entity::AppSettings s{};
    s.downlen = 5;
    s.upnlen = 5;
    return s;
}

// The manager's services: the runtime, the data folder, the user's limits
// (read at each scheduling step) and the asynchronous post to the page.
mgr::ManagerEnv manager_env(Inner& in) {
    mgr::ManagerEnv env;
    env.runtime = in.runtime;
    env.datapath = in.datapath;
    // Locks on each call, so a changed limit counts from the next call on. The settings and their
    // mutex are constructed after the manager, so the manager's constructor must not call this.
    env.downlen = [&in] {
        std::shared_lock lk(in.settings_mu);
        return in.settings.downlen;
    };
    env.upnlen = [&in] {
        std::shared_lock lk(in.settings_mu);
        return in.settings.upnlen;
    };
    env.post = [](std::uint64_t code, bytebox box) { return utilc::post_web2msg_async(code, box); };
    return env;
}

// The modules that outlive a call get their services here, once.
void wire(Inner& in, const Application& app) {
    // All of this runs while the static in APPONE is still being initialized, so nothing called
    // from here may call APPONE() or instance(): re-entering that initialization is undefined
    // behaviour.
    utilc::set_app_ctx(app.app_ctx());
    https::install_app_services(https::Services{
        [app] { return app.httpcli(); },
        [app] { return app.devtokens(); },
    });
    // Must be set before a router environment is taken, because router_env copies this pointer as
    // it stands.
    in.route_services = std::make_shared<const route::RouteServices>(route::RouteServices{
        .store = app.store_access(),
        .devtoken = [app] { return app.devtokens(); },
        .appinfo = [app] { return app.appinfo(); },
        .runtime = app.runtime().get(),
        .manager = &app.manager(),
    });
    // A callback instead of a finished RouterEnv, so each call picks up the table published by
    // then.
    route::install_app_env([app] { return app.router_env(); });
    route::routes::install_env({app.store_access(), [app] { return app.devtokens(); }, [app] { return app.appinfo(); }});
    route::upgrades::install_env({[app] { return app.manager().upgrader(); }, app.runtime(), {}});
}

}  // namespace

// Construction order matters: contexts, runtime, TLS, client context, data
// folder, record, token cache, manager. Nothing is logged here: logging does
// not exist yet.
Inner::Inner()
    : app_ctx(qentutil::Context::background()),
      app_tctx(),
      runtime(std::make_shared<rt::Runtime>()),
      httpcli_ctx((OPENSSL_init_ssl(0, nullptr), app_tctx.child())),
      httpcli(https::httpcli::Client::create(httpcli_ctx, runtime->executor(),
                                             https::httpcli::make_establish())),
      datapath(utils::data_path()),
      appinfo(),
      devtoken(),
      manager(app_ctx, manager_env(*this)),
      route_map(std::make_shared<const RouteMap>()),
      settings(default_settings()),
      tzone(static_cast<std::int32_t>(qentutil::utils::envi(TIME_ZONE_ENV, 8))) {}

// The static's initializer runs once even when several threads arrive together; the others wait
// for it and so never see a half-wired application.
Application& APPONE() {
    // Never destroyed: runtime threads may still run while the process ends.
    static Application* one = [] {
        auto inner = std::make_shared<Inner>();
        auto* a = new Application(inner);
        wire(*inner, *a);
        return a;
    }();
    return *one;
}

Application instance() { return APPONE(); }

bool debugs() { return !qentutil::utils::envs(logs::DEBUG_ENV, "").empty(); }

bool Application::init() const {
    Inner& in = *inner_;
    if (!utils::ensure_data_folder(in.datapath)) return false;
    // Opened before store_mu is taken, so the disk work does not hold up threads polling in
    // kvdb().
    auto opened = db::KvDB::open(in.datapath);
    if (!opened) return false;
    {
        std::lock_guard lk(in.store_mu);
        in.store = std::move(opened).value();
    }
    // kvdb() locks store_mu itself and the mutex is not recursive, so the block above has to end
    // first.
    auto g = kvdb();
    if (!g) return true;
    auto stored = (*g)->gets_json<entity::AppSettings>(db::keys::APP_SETTINGS);
    // A missing or unreadable record is not a failure: the defaults stay and init still returns
    // true. store_mu is held here while settings_mu is taken, so code holding settings_mu must not
    // ask for the store.
    if (stored) {
        std::unique_lock lk(in.settings_mu);
        in.settings = std::move(stored).value();
    }
    return true;
}

// With the default tuning, 5000 ms in steps of 10 ms, this makes at most about 500 tries. The
// calling thread must not already hold a guard, or it would wait for itself.
qentutil::io::Result<db::KvDBMutexGuard> Application::kvdb() const {
    Inner& in = *inner_;
    auto ctx = qentutil::Context::with_timeout(in.app_ctx, in.tuning.kvdb_wait);
    for (;;) {
        if (ctx.done()) {
            logs::target(LOG_TARGET)->error(texts::KVDB_LOCK_ERR_LOG);
            return qentutil::io::IoError(qentutil::io::ErrorKind::TimedOut, std::string(texts::KVDB_ERR));
        }
        std::unique_lock lk(in.store_mu);
        // The lock moves into the guard, so the mutex stays held after the return. The guard's
        // pointer into in.store stays good because release needs the same mutex to reset the
        // store.
        if (in.store.has_value() && in.store->is_open()) return db::KvDBMutexGuard(std::move(lk), *in.store);
        // Unlocked before the sleep, or init could hardly get the mutex to put the store in place.
        lk.unlock();
        std::this_thread::sleep_for(in.tuning.kvdb_step);
    }
}

qentutil::io::Result<std::string> Application::devtokens() const {
    Inner& in = *inner_;
    {
        std::shared_lock lk(in.devtoken.mu);
        if (!in.devtoken.token.empty() && !in.devtoken.timer.tmout()) return in.devtoken.token;
    }
    // Built with no lock held, so readers are not blocked meanwhile. Two callers that both find
    // the cache stale each build and return their own token, and the one stored last stays cached.
    // A failure leaves the cache as it was.
    auto fresh = utils::dev_tokens(appinfo());
    if (!fresh) return fresh;
    std::unique_lock lk(in.devtoken.mu);
    in.devtoken.token = *fresh;
    // Restarted under the same exclusive lock as the token, so no reader can pair the new token
    // with the old timer.
    in.devtoken.timer.reset();
    return fresh;
}

void Application::start() const { inner_->manager.start(); }

void Application::release() const {
    Inner& in = *inner_;
    auto log = logs::target(LOG_TARGET);
    log->info(texts::STOP_REQUESTED);
    // The manager stops first, while the contexts and the store are still usable; the store goes
    // last but for the routes.
    in.manager.stop_and_wait();
    in.app_ctx.stop();
    in.app_tctx.cancel();
    in.httpcli_ctx.cancel();
    log->info(texts::STOP_COMPLETE);
    {
        // Waits for any guard still out, so the store is not closed under its user. The has_value
        // test lets release run without a successful init, or twice.
        std::lock_guard lk(in.store_mu);
        if (in.store.has_value()) in.store->close();
        in.store.reset();
    }
    in.route_map.store(std::make_shared<const RouteMap>());
}

// Copies the current table, adds or overwrites one key and publishes the copy. Readers holding the
// earlier table are undisturbed, but each call costs a full copy, so route_publish suits a long
// list better.
void Application::route_reg(std::string_view key, Handler handler) const {
    auto next = std::make_shared<RouteMap>(*routes());
    (*next)[std::string(key)] = handler;
    inner_->route_map.store(std::move(next));
}

void Application::route_publish(RouteMap map) const {
    inner_->route_map.store(std::make_shared<const RouteMap>(std::move(map)));
}

std::shared_ptr<const RouteMap> Application::routes() const { return inner_->route_map.load(); }

void Application::set_devinfo(entity::AppInfo info) const {
    std::unique_lock lk(inner_->appinfo_mu);
    inner_->appinfo = std::move(info);
}

entity::AppInfo Application::appinfo() const {
    std::shared_lock lk(inner_->appinfo_mu);
    return inner_->appinfo;
}

entity::AppSettings Application::settings() const {
    std::shared_lock lk(inner_->settings_mu);
    return inner_->settings;
}

const qentutil::Context& Application::app_ctx() const noexcept { return inner_->app_ctx; }
const qentutil::asyncs::tkoctxs::Context& Application::app_tctx() const noexcept { return inner_->app_tctx; }
const std::shared_ptr<rt::Runtime>& Application::runtime() const noexcept { return inner_->runtime; }
const std::shared_ptr<https::httpcli::Client>& Application::httpcli() const noexcept { return inner_->httpcli; }
const std::string& Application::datapath() const noexcept { return inner_->datapath; }
mgr::Manager& Application::manager() const noexcept { return inner_->manager; }
// Hands out the cache without locking it; callers take its mu themselves.
bean::AppDevToken& Application::devtoken() const noexcept { return inner_->devtoken; }
std::int32_t Application::tzone() const noexcept { return inner_->tzone; }
AppTuning& Application::tuning() const noexcept { return inner_->tuning; }

// A snapshot: a table published later does not show in an environment already taken. The runtime
// and webui pointers are borrowed from Inner.
route::RouterEnv Application::router_env() const {
    return route::RouterEnv{
        .routes = routes(),
        .app_ctx = inner_->app_ctx,
        .runtime = inner_->runtime.get(),
        .webui = &inner_->manager.upgrader(),
        .services = inner_->route_services,
    };
}

db::StoreAccess Application::store_access() const {
    // Captures the handle by value, so the callback still works after the Application object it
    // came from is gone.
    return [app = *this] { return app.kvdb(); };
}

}  // namespace vasklib::app
