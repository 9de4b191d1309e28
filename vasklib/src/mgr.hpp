// The transfer manager: owns the transfer pools and the self-updater, runs
// the start-up sequence, then a main loop whose step drives the pools and the
// version check, and at stop waits a bounded time for the running workers.
// Built with the application, started by the start-up step, stopped by the
// release.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"
#include "vasklib/src/mgr/downs.hpp"
#include "vasklib/src/mgr/upgrader.hpp"
#include "vasklib/src/mgr/uploads.hpp"
#include "vaskc.h"

namespace vasklib::mgr {

inline constexpr const char* LOG_TARGET = "vasklib::mgr";

namespace texts {
inline constexpr std::string_view START_ALREADY = "manager start: already running";
inline constexpr std::string_view TASK_START = "manager task start";
inline constexpr std::string_view STARTUP_FAILED = "manager startup failed:{}";
inline constexpr std::string_view TMP_RM_ERR = "tmpths rm dir err:{}";
inline constexpr std::string_view DOWNER_START_ERR = "downer start: err={}";
inline constexpr std::string_view UPNER_START_ERR = "upner start: err={}";
inline constexpr std::string_view STARTUP_COMPLETE = "manager startup complete";
inline constexpr std::string_view TASK_STOPPING = "manager task stopping: context done";
inline constexpr std::string_view WORKERS_STOPPED = "manager workers stopped";
inline constexpr std::string_view WORKERS_TIMED_OUT =
    "manager worker wait timed out: downloads={},uploads={},upgrading={}";
inline constexpr std::string_view WAITING_WORKERS = "manager waiting workers: downloads={},uploads={},upgrading={}";
inline constexpr std::string_view TASK_END = "manager task end";
inline constexpr std::string_view STOP_REQUESTED = "manager stop requested";
inline constexpr std::string_view STOP_TIMED_OUT = "manager stop timed out after 8s";
inline constexpr std::string_view STOP_COMPLETE = "manager stop complete";
inline constexpr std::string_view JOIN_FAILED = "manager task join failed:{}";
inline constexpr std::string_view NO_HANDLE = "manager stop: no task handle";
}  // namespace texts

struct ManagerTuning {
    std::chrono::milliseconds step_pause{100};     // pause after each step of the main loop
    std::chrono::milliseconds startup_pause{100};  // between removing and re-making temps
    std::chrono::milliseconds transfer_gate{3000};  // from start-up to the first pool step
    std::chrono::milliseconds upgrade_gate{10000};  // from start-up to the first version check
    std::chrono::milliseconds workers_wait{8000};   // the manager task's wait for the workers
    std::chrono::milliseconds workers_step{100};
    std::chrono::milliseconds stop_wait{8000};  // stop_and_wait's wait for the manager task
    pool::PoolTuning pools;
    downit::DownloadTuning download;
    uploadit::UploadTuning upload;
    uploads::UploadsTuning uploads;
};

// The updater's part of the manager; empty hooks call the manager's Upgrader.
struct UpgradeHooks {
    std::function<boost::asio::awaitable<void>()> init_webui_files;
    std::function<boost::asio::awaitable<void>()> check_app_version;
    std::function<boost::asio::awaitable<bool>()> is_downloading;
};

// The services the manager and its pools call, wired once by the application.
struct ManagerEnv {
    std::shared_ptr<qentutil::asyncs::runtime::Runtime> runtime;
    std::string datapath;
    // The user's limit of running downloads; 0 or below: no limit.
    std::function<std::int32_t()> downlen;
    // Posts a page message with a box; frees the box when the post fails.
    std::function<boost::asio::awaitable<qentutil::io::Result<void>>(std::uint64_t, bytebox)> post;
    // Download workers; empty: the download worker (tests script their own).
    std::function<pool::WorkerPtr(const qentutil::Context&, const downs::DownloadTaskIt&)> make_download;
    // The user's limit of running uploads; 0 or below: no limit.
    std::function<std::int32_t()> upnlen;
    // Upload workers; empty: the real worker.
    std::function<pool::WorkerPtr(const qentutil::Context&, const uploadit::UploadTaskIt&)> make_upload;
    upgrader::UpgraderEnv upgrader;
    UpgradeHooks upgrade;
    ManagerTuning tuning;
};

// A cheap handle; copies share one manager.
class Manager {
public:
    // Builds the manager under a child of app_ctx; starts nothing, cannot fail.
    Manager(const qentutil::Context& app_ctx, ManagerEnv env);

    // Spawns the manager task on the runtime; a second call only logs.
    void start() const;
    // Stops the manager's context and waits (bounded) for its task; never fails.
    // Not from a runtime thread.
    void stop_and_wait() const;

    bool running() const;  // a task handle is held
    downs::Downloader& downer() const;
    uploads::Uploader& upner() const;
    upgrader::Upgrader& upgrader() const;
    const qentutil::Context& ctx() const;

private:
    struct Inner;
    static boost::asio::awaitable<void> task(std::shared_ptr<Inner> in);
    static boost::asio::awaitable<qentutil::io::Result<void>> starts(std::shared_ptr<Inner> in);
    static boost::asio::awaitable<void> run(std::shared_ptr<Inner> in);
    static boost::asio::awaitable<void> wait_workers(std::shared_ptr<Inner> in);

    std::shared_ptr<Inner> inner_;
};

}  // namespace vasklib::mgr
