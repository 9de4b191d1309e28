// The page's download task routes: add a download, list, re-run, clear,
// delete, stop and open tasks, the folders on offer, and a diagnostic look at
// a download address. Each pool operation goes to the manager's Downloader.
//
// Symbolic folders resolve under USERPROFILE when it is set, else under HOME;
// a folder that does not resolve to an absolute path is refused. The file name
// and the task id from the page must each be one path component, and the
// extension may hold no separator, before any file-system step.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qentutil/src/io.hpp"
#include "vasklib/src/route.hpp"
#include "vasklib/src/route/table.hpp"

namespace vasklib::route::downloads {

inline constexpr const char* LOG_TARGET = "vasklib::route::downloads";

namespace texts {
inline constexpr std::string_view KEY_PATH_GET = "GET-/down/path";
inline constexpr std::string_view KEY_CHECKURI = "POST-/down/checkuri";
inline constexpr std::string_view KEY_TASK_PUT = "PUT-/down/task";
inline constexpr std::string_view KEY_TASK_GET = "GET-/down/task";
inline constexpr std::string_view KEY_TASK_PUTRE = "PUT-/down/taskre";
inline constexpr std::string_view KEY_TASK_CLEARS = "POST-/down/clears";
inline constexpr std::string_view KEY_TASK_DEL = "POST-/down/task/del";
inline constexpr std::string_view KEY_TASK_STOP = "POST-/down/task/stop";
inline constexpr std::string_view KEY_TASK_OPEN = "POST-/down/task/open";

inline constexpr std::string_view DOWNPATH_EMPTY = "下载路径为空？";
inline constexpr std::string_view NOT_A_DIR = "路径指向的不是目录";
inline constexpr std::string_view MKDIR_ERR = "无法创建下载目录，请换个路径试试";
inline constexpr std::string_view NOT_ABSOLUTE = "下载路径不是绝对路径";
inline constexpr std::string_view PUSH_FAILED = "下载配置失败:{}";
inline constexpr std::string_view OPEN_FAILED = "打开文件失败:{}";
inline constexpr std::string_view URL_PARSE_ERR = "url parse err:{}";

inline constexpr std::string_view LOG_PUSH_ERR = "download task push err:{}";
inline constexpr std::string_view LOG_OPEN_ERR = "download task openfile err:{}";
inline constexpr std::string_view LOG_CHECKURI = "handle_checkuri get uri:{}";
inline constexpr std::string_view LOG_CHECKURI_PARTS = "handle_checkuri get uri:filename={},flnms1={},flnms2={},tid={}";

inline constexpr std::string_view DESKTOP = "桌面";
inline constexpr std::string_view DOWNLOADS_PREFIX = "我的下载";
inline constexpr std::string_view DOWNLOADS_OFFER = "我的下载(\\Downloads)";
inline constexpr std::string_view DESKTOP_DIR = "Desktop";
inline constexpr std::string_view DOWNLOADS_DIR = "Downloads";
inline constexpr std::string_view PROFILE_ENV = "USERPROFILE";
inline constexpr std::string_view HOME_ENV = "HOME";
inline constexpr std::string_view DEFAULT_DOWNPATH_KEY = "default-downpath";
inline constexpr std::string_view PAGE_PATH = "/download";
inline constexpr std::string_view NUMBERED_FMT = "{} ({}){}";
inline constexpr std::string_view CHECKURI_SAMPLE = "你好啊，Tovaro！！";
inline constexpr std::string_view NOT_UTF8 = "<err>";
inline constexpr std::string_view KEY_RMFL = "rmfl";
inline constexpr std::string_view KEY_ISFILE = "isfile";
inline constexpr std::string_view KEY_URI = "uri";
inline constexpr std::string_view KEY_DEFPTH = "defpth";
inline constexpr std::string_view KEY_LIST = "list";
}  // namespace texts

qentutil::io::Result<void> handle_path_get(Web2Context ctx);
qentutil::io::Result<void> handle_checkuri(Web2Context ctx);
qentutil::io::Result<void> handle_task_put(Web2Context ctx);
qentutil::io::Result<void> handle_task_get(Web2Context ctx);
qentutil::io::Result<void> handle_task_putre(Web2Context ctx);
qentutil::io::Result<void> handle_task_clears(Web2Context ctx);
qentutil::io::Result<void> handle_task_del(Web2Context ctx);
qentutil::io::Result<void> handle_task_stop(Web2Context ctx);
qentutil::io::Result<void> handle_task_open(Web2Context ctx);

// The first free file name in the folder: nullopt when the name itself is
// free (n <= 0), else "{stem} ({n}){ext}" for the first n not taken.
std::optional<std::string> cac_new_flnms(const std::string& folder, const std::string& name, const std::string& ext,
                                         std::int32_t n);

// The folder a "downpath" names: the symbolic names under the profile folder
// (USERPROFILE, else HOME), anything else unchanged.
std::string resolve_downpath(const std::string& downpath);

// The rows of the route table, in registration order.
const std::vector<table::RouteRow>& rows();

}  // namespace vasklib::route::downloads
