// What route handlers may call of the application. The application builds
// it once; the router hands it to every request (Web2Context::services), so
// no handler reaches for the application object.
#pragma once

#include <functional>
#include <string>

#include "qentutil/src/io.hpp"
#include "vasklib/src/app/db.hpp"
#include "vasklib/src/entity.hpp"

namespace qentutil::asyncs::runtime {
class Runtime;
}
namespace vasklib::mgr {
class Manager;
}

namespace vasklib::route {

struct RouteServices {
    app::db::StoreAccess store;                                // the store, locked
    std::function<qentutil::io::Result<std::string>()> devtoken;  // the device token
    std::function<entity::AppInfo()> appinfo;                  // the installation record
    qentutil::asyncs::runtime::Runtime* runtime = nullptr;     // what handlers block on
    mgr::Manager* manager = nullptr;                           // the transfers and the upgrader
};

}  // namespace vasklib::route
