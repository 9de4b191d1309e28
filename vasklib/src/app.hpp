// The one application object of the process: contexts, runtime, HTTP client,
// transfer manager, store, settings, installation record, device-token cache,
// route table and data folder. Built on first use, never rebuilt.
//
// Modules do not take the Application: it hands each the narrow environment
// it needs (router_env, the HTTP layer's services, the store), wired once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qentutil/src/io.hpp"
#include "vasklib/src/route/handler.hpp"

namespace qentutil {
class Context;
}
namespace qentutil::asyncs::runtime {
class Runtime;
}
namespace qentutil::asyncs::tkoctxs {
class Context;
}
namespace vasklib::https::httpcli {
class Client;
}
namespace vasklib::mgr {
class Manager;
}
namespace vasklib::entity {
struct AppInfo;
struct AppSettings;
}  // namespace vasklib::entity
namespace vasklib::route {
struct RouterEnv;
}
namespace vasklib::app::db {
class KvDBMutexGuard;
}
namespace vasklib::app::bean {
struct AppDevToken;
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

// The application's state; defined with the Application's code.
struct Inner;

// A cheap handle; every copy reaches the same state.
class Application {
public:
    explicit Application(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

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

    // ---- the services it owns ----
    const qentutil::Context& app_ctx() const noexcept;
    const qentutil::asyncs::tkoctxs::Context& app_tctx() const noexcept;
    const std::shared_ptr<qentutil::asyncs::runtime::Runtime>& runtime() const noexcept;
    const std::shared_ptr<https::httpcli::Client>& httpcli() const noexcept;
    const std::string& datapath() const noexcept;
    mgr::Manager& manager() const noexcept;
    bean::AppDevToken& devtoken() const noexcept;
    std::int32_t tzone() const noexcept;
    // Shrunk by tests before the waits they measure.
    AppTuning& tuning() const noexcept;

    // ---- the environments it hands out ----
    // The router's view of this moment: the published table, the context,
    // the runtime and the package files.
    route::RouterEnv router_env() const;
    // The store as a module calls it (kvdb of this application).
    std::function<qentutil::io::Result<db::KvDBMutexGuard>()> store_access() const;

private:
    std::shared_ptr<Inner> inner_;
};

// The singleton; built on first use, exactly once.
Application& APPONE();
// A copy of the singleton's handle.
Application instance();

// True when QENT_VORLIX_APP_DEBUG is set and not empty.
bool debugs();

}  // namespace vasklib::app
