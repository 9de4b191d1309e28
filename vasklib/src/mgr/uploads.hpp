// The upload task pool: the generic pool over upload items, with the upload
// worker, the upload task files and the upload list. A run that fails with
// kind InvalidData is queued again by itself a moment later, a bounded number
// of times.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/io.hpp"
#include "vasklib/src/entity.hpp"
#include "vasklib/src/mgr/pool.hpp"
#include "vasklib/src/mgr/uploadit.hpp"
#include "vasklib/src/mgr/uploadtask.hpp"
#include "vaskc.h"

namespace vasklib::mgr::uploads {

using uploadit::UploadTaskIt;

inline constexpr const char* LOG_TARGET = "vasklib::mgr::uploads";

namespace texts {
inline constexpr std::string_view PUSH_LOG = "uploads push:{}";
inline constexpr std::string_view PUSH_BAD = "上传任务信息错误";
inline constexpr std::string_view PUSH_KNOWN = "该上传任务已存在";
inline constexpr std::string_view RUN_LOG = "run_task run: upnln={},chaln={},waitsln={}";
inline constexpr std::string_view POST_ERR = "uploads send QENT_WM_SEND_WEB2MSG err:{}, will boxptr_free";
inline constexpr std::string_view WORKER_RUN = "UploadTask run:{}";
inline constexpr std::string_view WORKER_OK = "UploadTask run ids={},success";
inline constexpr std::string_view WORKER_ERR = "UploadTask run ids={},err={}";
inline constexpr std::string_view WORKER_END = "UploadTask end:{}";
inline constexpr std::string_view FAILED = "上传失败：{}";
inline constexpr std::string_view AUTO_RERUN_ERR = "task auto rerun err:{}";
// Our own lines: the user or the shutdown came first; no re-runs are left.
inline constexpr std::string_view AUTO_RERUN_SKIPPED = "task auto rerun skipped:{}";
inline constexpr std::string_view AUTO_RERUN_SPENT = "task auto rerun spent:{}";
inline constexpr std::string_view NO_ID = "未找到ID";
inline constexpr std::string_view NO_EXT = "unkwon";
inline constexpr std::string_view VIEW_PATH = "/view/";
}  // namespace texts

struct UploadsTuning {
    std::chrono::milliseconds auto_rerun_wait{1000};  // from a failed run to its automatic re-run
    int auto_rerun_max = 3;                           // automatic re-runs of a task until the user re-runs it
};

// The upload pool's own state: its settings, and the automatic re-runs of
// each task in this run of the program.
struct UpExtra {
    std::string site_base;  // set once, before the pool is shared
    UploadsTuning tuning;
    std::mutex mu;
    std::unordered_map<std::string, int> auto_reruns;
};

struct UpTraits {
    using Item = UploadTaskIt;
    using Env = pool::PoolEnv<Item>;
    using Extra = UpExtra;

    static std::string tid(const Item& it) { return it.info.tid; }
    static up_down::UpDownItStatus status(const Item& it) { return it.status; }
    static const pool::PoolTexts& texts();
    static boost::asio::awaitable<qentutil::io::Result<void>> write_new(const Env& env, const Item& it);
    static boost::asio::awaitable<void> forget(const Env& env, const Item& it);
    // The local file that was uploaded is never touched.
    static boost::asio::awaitable<void> remove_data(const Env&, const Item&, bool) { co_return; }
    static void succeeded(const std::string& tid);
    static std::string failure_text(const std::string& tid, const qentutil::io::IoError& e);
    static void after_end(const pool::Pool<UpTraits>& p, const std::string& tid, const qentutil::io::Result<void>& r);
};

// The services of the upload pool beyond the generic pool's.
struct UploaderEnv {
    pool::PoolEnv<UploadTaskIt> pool;
    // Scheme and host of the product's web site, no trailing "/".
    std::string site_base;
    UploadsTuning tuning;
};

class Uploader : public pool::Pool<UpTraits> {
public:
    // ctx is the manager's context itself.
    Uploader(qentutil::Context ctx, UploaderEnv env);

    // Registers the stored task files; none is queued.
    boost::asio::awaitable<qentutil::io::Result<void>> start() const;

    // The route operations (push, stop_run, active_count and the manager's
    // run come from the generic pool).
    boost::asio::awaitable<qentutil::io::Result<void>> push_rerun(std::string tid) const;
    boost::asio::awaitable<qentutil::io::Result<void>> del_task_one(std::string tid) const;
    boost::asio::awaitable<qentutil::io::Result<void>> remove_tasks(std::string tid) const;
    boost::asio::awaitable<qentutil::io::Result<void>> del_succ_tasks() const;
    // Newest first; an empty uid lists every task, else only that user's.
    boost::asio::awaitable<std::vector<entity::UpnTaskResInfo>> task_infos(std::string uid) const;
    // isfile false: the local file; true: the uploaded file's web page.
    boost::asio::awaitable<qentutil::io::Result<void>> openfile(std::string tid, bool isfile) const;
};

// The row's "flext": the text after the file name's last dot, "unkwon" when
// there is none (or the only dot leads the name).
std::string file_ext(std::string_view path);

// Fills what the environment leaves empty: real workers under env, the
// desktop's shell call, the site base of the build.
UploaderEnv complete_env(UploaderEnv env, uploadit::UploadEnv workers);

}  // namespace vasklib::mgr::uploads
