// The core's ownership of the process: vaskc_run_sig (the whole process flow)
// and the start-up step that vaskc_run_maininit runs on its own thread.
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "qentutil/src/io.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/route/table.hpp"
#include "vasklib/src/sharemem.hpp"

namespace vasklib {

inline constexpr const char* LOG_TARGET = "vasklib";

namespace texts {
inline constexpr std::string_view HELLO = "Hello, world! Vask vaskc_run_sig startd!!!!";
inline constexpr std::string_view LOG_INIT_ERR = "vask log_init err:{}";
inline constexpr std::string_view LOG_INIT_OK = "log init ok";
inline constexpr std::string_view SHAREMEM_ERR = "ShareMemory start err:{}";
inline constexpr std::string_view SHAREMEM_STAT = "ShareMemory start err:stat={}";
inline constexpr std::string_view APP_INIT_ERR = "application init err!";
inline constexpr std::string_view APP_START = "hello world! app start in version={}.{}.{}";
inline constexpr std::string_view DATA_PATH = "----app data path:{}";
inline constexpr std::string_view APP_EXIT = "app will exit:qentcpp_main={}!!!";
inline constexpr std::string_view MAININIT_ERR = "run_maininit err:{}";
inline constexpr std::string_view INIT_POST_ERR = "wnd_sendmsg QENT_WM_MAIN_VASKC_INIT err:{}";
inline constexpr std::string_view MAININIT_ID = "----vaskc_run_maininit: id={},isnewc={}";
inline constexpr std::string_view SIGN_CHECK_ERR = "appinfo sign check err";
inline constexpr std::string_view WEBUI_WAIT = "run_maininit 333 times: {}";
}  // namespace texts

// Results of vaskc_run_sig besides the host's own.
inline constexpr int RESULT_LOG_ERR = -2;
inline constexpr int RESULT_SHAREMEM_ERR = -11;

struct SpineTuning {
    std::chrono::milliseconds keeper_period{1000};  // runtime-keeping loop; also the sleep before returning
    std::chrono::milliseconds exit_sleep{1000};
    std::chrono::milliseconds uninstall_sleep{2000};
    std::chrono::milliseconds init_post_wait{30000};
    std::chrono::milliseconds webui_wait{3000};
    std::chrono::milliseconds webui_step{100};
    std::chrono::milliseconds maininit_end_sleep{500};
    logs::LogSettings log;
    sharemem::ShareTuning share;
};

// Defaults are the product's values; tests shrink them before the first call.
SpineTuning& spine_tuning();

// The start-up step: check or create the signed installation record, publish
// the route table, start the manager, wait (bounded) for the web UI package.
qentutil::io::Result<void> run_maininit();
qentutil::io::Result<void> run_maininit(const std::vector<route::table::RouteRow>& rows);

// Blocks the calling thread on the runtime until the application context ends.
void async_blocking();

}  // namespace vasklib
