// The upgrade dialog's routes: cancel, start the download, progress, launch.
// Cancel with mustup and a successful launch close the program one second
// after answering.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/io.hpp"
#include "vasklib/src/mgr/upgrader.hpp"
#include "vasklib/src/route.hpp"
#include "vasklib/src/route/table.hpp"

namespace vasklib::route::upgrades {

inline constexpr const char* LOG_TARGET = "vasklib::route::upgrades";

namespace texts {
inline constexpr std::string_view KEY_CANCEL = "POST-/upgrade/cancel";
inline constexpr std::string_view KEY_STARTDOWN = "POST-/upgrade/startdown";
inline constexpr std::string_view KEY_DOWNINFO = "POST-/upgrade/downinfo";
inline constexpr std::string_view KEY_EXECUTE = "POST-/upgrade/execute";
inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view MUSTUP = "mustup";
inline constexpr std::string_view NO_UPGRADER = "upgrader is not available";
}  // namespace texts

struct UpgradesTuning {
    std::chrono::milliseconds close_delay{1000};  // from the answer to the close message
};

// What the handlers reach: the one Upgrader and the runtime they block on.
struct UpgradesEnv {
    std::function<mgr::upgrader::Upgrader()> upgrader;
    std::shared_ptr<qentutil::asyncs::runtime::Runtime> runtime;
    UpgradesTuning tuning;
};

// Wired once by the application (tests install their own).
void install_env(UpgradesEnv env);

qentutil::io::Result<void> handle_cancel(Web2Context ctx);
qentutil::io::Result<void> handle_startdown(Web2Context ctx);
qentutil::io::Result<void> handle_downinfo(Web2Context ctx);
qentutil::io::Result<void> handle_execute(Web2Context ctx);

// A detached thread: after the delay it posts the close message to the main
// web window; the outcome of the post is ignored.
void delayed_close_thread(std::chrono::milliseconds delay);

// The four rows of the route table.
const std::vector<table::RouteRow>& rows();

}  // namespace vasklib::route::upgrades
