// The transfer manager's life cycle as the application drives it: built with
// the application, started by the start-up step, stopped (bounded wait) by the
// release. This manager runs its main loop but moves no files yet; the
// download and upload pools replace the loop body.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/context.hpp"
#include "vasklib/src/mgr/upgrader.hpp"

namespace vasklib::mgr {

inline constexpr const char* LOG_TARGET = "vasklib::mgr";

namespace texts {
inline constexpr std::string_view START_ALREADY = "manager start: already running";
inline constexpr std::string_view STOP_REQUESTED = "manager stop requested";
inline constexpr std::string_view STOP_TIMED_OUT = "manager stop timed out after 8s";
inline constexpr std::string_view STOP_COMPLETE = "manager stop complete";
inline constexpr std::string_view JOIN_FAILED = "manager task join failed:{}";
inline constexpr std::string_view NO_HANDLE = "manager stop: no task handle";
}  // namespace texts

struct ManagerTuning {
    std::chrono::milliseconds step{100};        // main loop period
    std::chrono::milliseconds stop_wait{8000};  // longest wait for the task at stop
};

// A cheap handle; copies share one manager.
class Manager {
public:
    // Builds the manager under a child of app_ctx; starts nothing, cannot fail.
    Manager(const qentutil::Context& app_ctx, std::shared_ptr<qentutil::asyncs::runtime::Runtime> runtime,
            ManagerTuning tuning = {});

    // Spawns the manager task on the runtime; a second call only logs.
    void start() const;
    // Stops the manager's context and waits (bounded) for its task; never fails.
    // Not from a runtime thread.
    void stop_and_wait() const;

    bool running() const;  // a task handle is held
    upgrader::Upgrader& upgrader() const;
    const qentutil::Context& ctx() const;

private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

}  // namespace vasklib::mgr
