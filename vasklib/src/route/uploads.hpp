// The page's upload task routes: add uploads, list, re-run, clear, delete,
// stop and open tasks. Each pool operation goes to the manager's Uploader.
#pragma once

#include <string_view>
#include <vector>

#include "qentutil/src/io.hpp"
#include "vasklib/src/route.hpp"
#include "vasklib/src/route/table.hpp"

namespace vasklib::route::uploads {

inline constexpr const char* LOG_TARGET = "vasklib::route::uploads";

namespace texts {
inline constexpr std::string_view KEY_TASK_PUT = "PUT-/upload/task";
inline constexpr std::string_view KEY_TASK_GET = "GET-/upload/task";
inline constexpr std::string_view KEY_TASK_PUTRE = "PUT-/upload/taskre";
inline constexpr std::string_view KEY_TASK_CLEARS = "POST-/upload/clears";
inline constexpr std::string_view KEY_TASK_DEL = "POST-/upload/task/del";
inline constexpr std::string_view KEY_TASK_STOP = "POST-/upload/task/stop";
inline constexpr std::string_view KEY_TASK_OPEN = "POST-/upload/task/open";

inline constexpr std::string_view PUSH_FAILED = "上传配置失败:{}";
inline constexpr std::string_view OPEN_FAILED = "打开文件失败:{}";
inline constexpr std::string_view LOG_PUSH_ERR = "upload task push err:{}";
inline constexpr std::string_view LOG_OPEN_ERR = "upload task openfile err:{}";
inline constexpr std::string_view KEY_ISFILE = "isfile";
inline constexpr std::string_view PAGE_PATH = "/upload";
}  // namespace texts

qentutil::io::Result<void> handle_task_put(Web2Context ctx);
qentutil::io::Result<void> handle_task_get(Web2Context ctx);
qentutil::io::Result<void> handle_task_putre(Web2Context ctx);
qentutil::io::Result<void> handle_task_clears(Web2Context ctx);
qentutil::io::Result<void> handle_task_del(Web2Context ctx);
qentutil::io::Result<void> handle_task_stop(Web2Context ctx);
qentutil::io::Result<void> handle_task_open(Web2Context ctx);

// The rows of the route table, in registration order.
const std::vector<table::RouteRow>& rows();

}  // namespace vasklib::route::uploads
