// Task files: one signed JSON record per task in {data}/downinfos and
// {data}/uploadinfos, named "{fltms}-{tid}". Written when a task is added and
// by the workers' saves, read once at start-up, deleted with the task.
//
// Every write goes to ".{fltms}-{tid}.tmp" beside the file, reaches the disk,
// and is renamed over the file, under the task's file gate (shared by all
// copies of the item), so a file always holds one whole record and two saves
// never interleave. Once `forget` has run, no save writes the task again.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"

// The items' headers include this one (for the tuning); callers include theirs.
namespace vasklib::mgr::downit {
struct DownloadTaskIt;
}
namespace vasklib::mgr::uploadit {
struct UploadTaskIt;
}

namespace vasklib::mgr::taskfiles {

inline constexpr std::string_view DOWN_DIR = "downinfos";
inline constexpr std::string_view UP_DIR = "uploadinfos";

namespace texts {
inline constexpr std::string_view DOWN_BAD = "下载任务信息错误";
inline constexpr std::string_view UP_BAD = "上传任务信息错误";
inline constexpr std::string_view SIGN_ERR = "open task file ok but sign is err:{}";
inline constexpr std::string_view PUSH_LIST = "open task file ok, will push list:{}";
inline constexpr std::string_view DOWN_READ_DIR_ERR = "downs.start read_dir [{}] err={}";
inline constexpr std::string_view UP_READ_DIR_ERR = "uploads.start read_dir [{}] err={}";
inline constexpr std::string_view DOWN_START = "Downloader->start: read dir={}";
inline constexpr std::string_view UP_START = "Uploader->start: read dir={}";
inline constexpr std::string_view DOWN_OPEN_ERR = "open downs file err!!!";
inline constexpr std::string_view UP_OPEN_ERR = "open uploads file err!!!";
inline constexpr std::string_view DOWN_READ_ERR = "read downs file err!!!";
inline constexpr std::string_view UP_READ_ERR = "read uploads file err!!!";
inline constexpr std::string_view DOWN_JSON_ERR = "json downs file err!!!";
inline constexpr std::string_view UP_JSON_ERR = "json uploads file err!!!";
// Our own lines ({} is the file name).
inline constexpr std::string_view TOO_LARGE = "task file too large, left in place:{}";
inline constexpr std::string_view UNSAFE = "task file with unsafe values, left in place:{}";
inline constexpr std::string_view DUPLICATE = "task file of a tid loaded twice, older removed:{}";
inline constexpr std::string_view SAVE_ERR = "task file save err:{},err={}";
}  // namespace texts

struct TaskFileTuning {
    std::size_t read_limit = 10240;                  // bytes the loader reads of a file
    std::chrono::milliseconds save_timeout{2000};    // a save's context, tested before writing
};

// The creation stamp "%Y%m%d-%H%M%S" at +8 hours.
std::string fltms_now();
// "{fltms}-{tid}".
std::string file_name(std::string_view fltms, std::string_view tid);

// The values that become paths are safe: the task id and the stamp are single
// components, names fit in 255 bytes, and (downloads) the target is one name
// in an absolute folder.
bool names_ok(const downit::DownloadTaskIt& it);
bool names_ok(const uploadit::UploadTaskIt& it);

// The write when a task is added: makes the folder (a plain file in its place
// is removed), then writes the file. Bad values or a record the loader could
// not read back fail with the kind's task-information text.
boost::asio::awaitable<qentutil::io::Result<void>> push_write(std::filesystem::path datapath,
                                                               downit::DownloadTaskIt it,
                                                               TaskFileTuning tuning = {});
boost::asio::awaitable<qentutil::io::Result<void>> push_write(std::filesystem::path datapath,
                                                               uploadit::UploadTaskIt it,
                                                               TaskFileTuning tuning = {});

// A worker's save: writes when the task needs saving and is signed; the folder
// is not made; failures are logged at Debug and dropped.
boost::asio::awaitable<void> save(std::filesystem::path datapath, downit::DownloadTaskIt it,
                                  TaskFileTuning tuning = {});
boost::asio::awaitable<void> save(std::filesystem::path datapath, uploadit::UploadTaskIt it,
                                  TaskFileTuning tuning = {});

// Deletes the task file and marks the task deleted, so later saves skip it.
// A missing file is no error.
boost::asio::awaitable<qentutil::io::Result<void>> forget(std::filesystem::path datapath,
                                                           downit::DownloadTaskIt it);
boost::asio::awaitable<qentutil::io::Result<void>> forget(std::filesystem::path datapath,
                                                           uploadit::UploadTaskIt it);

// The start-up loader: every valid file of the folder becomes an item handed
// to `push` (the pool registers it). Fails when the folder is missing; a
// folder replaced by a plain file is made again. Unparsable or wrongly signed
// files are deleted; unreadable, oversized or unsafe ones are left. Of two
// files with one tid the newer is kept. Stale temporary files are removed.
using DownPush = std::function<boost::asio::awaitable<void>(downit::DownloadTaskIt)>;
using UpPush = std::function<boost::asio::awaitable<void>(uploadit::UploadTaskIt)>;
boost::asio::awaitable<qentutil::io::Result<void>> load_downs(qentutil::Context ctx, std::filesystem::path datapath,
                                                               DownPush push, TaskFileTuning tuning = {});
boost::asio::awaitable<qentutil::io::Result<void>> load_ups(qentutil::Context ctx, std::filesystem::path datapath,
                                                             UpPush push, TaskFileTuning tuning = {});

}  // namespace vasklib::mgr::taskfiles
