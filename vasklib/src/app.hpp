// The one application object of the process: contexts, runtime, HTTP client,
// transfer manager, store, settings, installation record, device-token cache,
// route table and data folder. Built on first use, never rebuilt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "qentutil/src/contianer.hpp"
#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"
#include "vasklib/src/app/bean.hpp"
#include "vasklib/src/app/db.hpp"
#include "vasklib/src/entity.hpp"
#include "vasklib/src/mgr.hpp"
#include "vasklib/src/route.hpp"

namespace vasklib::https::httpcli {
class Client;
}

namespace vasklib::app {

inline constexpr const char* LOG_TARGET = "vasklib::app";

namespace texts {
inline constexpr std::string_view KVDB_LOCK_ERR_LOG = "app get kvdb err: lock err?";
inline constexpr std::string_view KVDB_ERR = "app get kvdb err";
inline constexpr std::string_view STOP_REQUESTED = "application stop requested";
inline constexpr std::string_view STOP_COMPLETE = "application stop complete";
}  // namespace texts

inline constexpr const char* TIME_ZONE_ENV = "VORLIX_TIME_ZONE";

// The router's handler and table types; the application holds the table.
using Handler = route::Handler;
using RouteMap = route::RouteMap;

struct AppTuning {
    std::chrono::milliseconds kvdb_wait{5000};  // longest wait for the open store
    std::chrono::milliseconds kvdb_step{10};
};

struct Inner {
    qentutil::Context app_ctx;
    qentutil::asyncs::tkoctxs::Context app_tctx;
    std::shared_ptr<qentutil::asyncs::runtime::Runtime> runtime;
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
    mutable std::mutex store_mu;
    std::optional<db::KvDB> store;
    std::int32_t tzone = 8;
    AppTuning tuning;

    Inner();
};

// A cheap handle; every copy reaches the same fields.
class Application {
public:
    explicit Application(qentutil::contianer::ArcMut<Inner> inner) : inner_(std::move(inner)) {}

    Inner& operator*() const noexcept { return *inner_; }
    Inner* operator->() const noexcept { return inner_.get(); }

    // Data folder, store, settings; false on failure (nothing logged).
    bool init() const;
    // The store, locked, once it is open. Waits up to 5 s (polling every
    // 10 ms); a store that does not come (never opened, or closed by the
    // release) is an error for the caller, never the end of the process.
    qentutil::io::Result<db::KvDBMutexGuard> kvdb() const;
    // The device token, cached for 120 s.
    qentutil::io::Result<std::string> devtokens() const;
    void start() const;
    // Orderly stop: manager, contexts, store, routes.
    void release() const;

    void route_reg(std::string_view key, Handler handler) const;
    // Publishes a whole route table at once.
    void route_publish(RouteMap map) const;
    // The published table (empty before start-up and after release).
    std::shared_ptr<const RouteMap> routes() const;

    void set_devinfo(entity::AppInfo info) const;
    entity::AppInfo appinfo() const;
    entity::AppSettings settings() const;

private:
    qentutil::contianer::ArcMut<Inner> inner_;
};

// The singleton; built on first use, exactly once.
Application& APPONE();
// A copy of the singleton's handle.
Application instance();

// True when QENT_VORLIX_APP_DEBUG is set and not empty.
bool debugs();

}  // namespace vasklib::app
