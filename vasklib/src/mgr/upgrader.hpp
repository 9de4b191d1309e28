// The self-updater: the version check and its decisions, the announcement of
// a new updater package, its download, unpacking and launch, and the identity
// of the web UI package in use. Upgrader is a cheap handle; every copy shares
// one state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"
#include "qentutil/src/timer.hpp"
#include "vasklib/src/mgr/upgrader/pkgdown.hpp"
#include "vasklib/src/mgr/upgrader/records.hpp"
#include "vasklib/src/mgr/upgrader/unzip.hpp"
#include "vasklib/src/mgr/webstore.hpp"
#include "vasklib/src/route/webuifiles.hpp"
#include "vaskc.h"

namespace vasklib::mgr::upgrader {

namespace texts {
inline constexpr std::string_view CHECK_PATH = "/api/app/dev/check_version";
inline constexpr std::string_view CHECK_ERR = "check_app_version err:{}";
inline constexpr std::string_view CHECK_OK = "check_app_version ok: mustup={},appfile={},uifile={}";
inline constexpr std::string_view DESCRIPTOR_REFUSED = "check_app_version refused package descriptor: sha1={:?}, err:{}";
inline constexpr std::string_view UI_IN_MEM = "get new uisha1={}, but it's in mem, so rm disk file";
inline constexpr std::string_view UI_USED = "get new uisha1={}, but is used!!so not update";
inline constexpr std::string_view RM_ZIPFL_ERR = "rm_zipfl_disk err:{}";

inline constexpr std::string_view JOIN_ERR = "spawn_blocking join err:{}";
inline constexpr std::string_view SHOW_TIPS_ERR = "show_window_tips err:{}";
inline constexpr std::string_view TIPS_START = "call_wndlocsrv_tips start !!!";
inline constexpr std::string_view OPEN_WND_ERR = "download_app_updater->wnd_thread_call_localserv QENT_LSV_OPEN_WND err:{}";
inline constexpr std::string_view DIALOG_URL = "{}/dlg/upgrader?mustup={}&sha1s={}&extion={}&uninsex={}";
inline constexpr std::string_view UNINS_EXE = "unins000.exe";

inline constexpr std::string_view IS_START = "is start";
inline constexpr std::string_view WHERE_FROM = "where are you from";
inline constexpr std::string_view DOWN_OK = "download_dev_file ok:sha1={},extion={},flpth={}";
inline constexpr std::string_view START_UNZIP = "download_app_updater: start unzip:[{}]->{}";
inline constexpr std::string_view DOWN_ERR = "download_app_updater err:{}";

inline constexpr std::string_view NOT_DOWNLOADED = "未下载升级包";
inline constexpr std::string_view NO_PROGRAM = "升级文件不存在，请联系管理员处理";
inline constexpr std::string_view EXEC_FAILED = "执行失败";
inline constexpr std::string_view EXEC_LOG = "execute_app_updater.qentcpp_exec_shell_file: pthcs={},currpth={}";
inline constexpr std::string_view VERB_OPEN = "open";
}  // namespace texts

struct UpgraderTuning {
    std::chrono::seconds check_period{600};  // at most one version check per period
    std::chrono::seconds check_timeout{30};  // the check's exchange
    PkgDownTuning down;
    UnzipTuning unzip;
};

// The services the updater calls; empty members take the real ones.
struct UpgraderEnv {
    std::filesystem::path datapath;  // empty: the application's data folder
    std::string local_ui_base;       // empty: "http://" and the local UI host
    // The running executable's path; empty when it cannot be had.
    std::function<std::filesystem::path()> exe_path;
    // Opens the dialog window; blocking, called from the blocking pool.
    std::function<qentutil::io::Result<void>(const qentutil::Context&, const OpenWndParam&)> open_wnd;
    // The host's shell: verb, file, parameters (may be null), folder (may be null).
    std::function<std::int32_t(const char*, const char*, const char*, const char*)> exec_shell;
    // The web UI pack store's environment; none: the application's (the
    // compiled-in pack, the build's password) over datapath and the context.
    std::optional<webstore::WebStoreEnv> webstore;
};

class Upgrader final : public route::WebuiFiles {
public:
    // A state of its own under a context that never ends (tests, early start-up).
    Upgrader();
    // The manager's context itself: stopping it ends every wait here.
    explicit Upgrader(qentutil::Context ctx, UpgraderEnv env = {}, UpgraderTuning tuning = {});

    // ---- version check ----
    // The periodic check; returns at once unless the 600 s gate fires. Every
    // failure is logged.
    boost::asio::awaitable<void> check_app_version() const;

    // ---- updater package ----
    // Announces last_app_file in the upgrade dialog (a task of its own).
    static boost::asio::awaitable<void> do_upappdev(Upgrader up, bool mustup);
    // Blocking: opens the dialog; failures are logged only.
    qentutil::io::Result<void> call_wndlocsrv_tips(const qentutil::Context& ctx, bool mustup,
                                                  const AppVersionCheckFileInfo& info) const;
    // The dialog's address for the package.
    std::string dialog_url(bool mustup, const AppVersionCheckFileInfo& info, bool uninsex) const;
    // "is start" while a download runs, else spawns the download task.
    boost::asio::awaitable<qentutil::io::Result<void>> start_down() const;
    // The download task: download, verify and unpack last_app_file.
    static boost::asio::awaitable<qentutil::io::Result<void>> download_app_updater(Upgrader up);
    boost::asio::awaitable<bool> is_downloading() const;
    boost::asio::awaitable<DowningInfo> downinfo() const;
    // Blocking (the UI thread): launches the verified updater through the
    // host's shell, then removes the downloaded web UI pack on rt.
    qentutil::io::Result<void> execute_app_updater(qentutil::asyncs::runtime::Runtime& rt) const;

    // ---- shared fields ----
    std::optional<AppVersionCheckFileInfo> last_app_file() const;
    // SHA-1 of the web UI pack being served, and of the built-in one.
    std::optional<std::string> used_uisha1() const;
    std::optional<std::string> mem_uisha1() const;
    const qentutil::Context& ctx() const;
    DownProgress& downing() const;
    const std::filesystem::path& datapath() const;

    // ---- web UI packs ----
    const webstore::WebStore& webstore() const;
    // Start-up of the pack store (built-in pack, downloaded pack, clean-up).
    boost::asio::awaitable<void> init_webui_files() const;

    // ---- the web UI package in use, as the router reads it ----
    boost::asio::awaitable<qentutil::io::Result<qentutil::bytes::Bytes>> read_webui_zip_files(
        std::string path) override;
    // Identity of the package in use (used_uisha1); absent until one is loaded.
    std::optional<std::string> webui_ident() const { return used_uisha1(); }
    bool webui_ready() const { return webui_ident().has_value(); }
    std::shared_ptr<route::WebuiFiles> webui_files() const;
    // Serves these files in place of the store's, under this identity.
    void set_webui(std::shared_ptr<route::WebuiFiles> files, std::string ident) const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

// Percent-encoding of a query value: letters, digits and "-._~" stay.
std::string percent_encode(std::string_view s);

}  // namespace vasklib::mgr::upgrader
