// The download task pool: the generic pool over download items, with the
// download worker, the download task files and the download list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"
#include "vasklib/src/entity.hpp"
#include "vasklib/src/mgr/downit.hpp"
#include "vasklib/src/mgr/pool.hpp"
#include "vaskc.h"

namespace vasklib::mgr::downs {

using downit::DownloadTaskIt;

inline constexpr const char* LOG_TARGET = "vasklib::mgr::downs";

namespace texts {
inline constexpr std::string_view PUSH_LOG = "downs push:{}";
inline constexpr std::string_view PUSH_BAD = "下载任务信息错误";
inline constexpr std::string_view PUSH_KNOWN = "该下载任务已存在";
inline constexpr std::string_view RUN_LOG = "run_task run: downln={},chaln={},waitsln={}";
inline constexpr std::string_view POST_ERR = "downs send QENT_WM_SEND_WEB2MSG err:{}, will boxptr_free";
inline constexpr std::string_view WORKER_RUN = "DownloadTask run:{}";
inline constexpr std::string_view WORKER_ERR = "DownloadTask err:{},err={}";
inline constexpr std::string_view WORKER_END = "DownloadTask end:{}";
inline constexpr std::string_view FILE_GONE = "文件已被删除";
inline constexpr std::string_view EXEC_FAILED = "执行失败";
inline constexpr std::string_view SHELL_NUL = "nul byte found in provided data";
inline constexpr std::string_view PARTIAL_SUFFIX = ".downloading";
}  // namespace texts

struct DownTraits {
    using Item = DownloadTaskIt;
    using Env = pool::PoolEnv<Item>;

    static std::string tid(const Item& it) { return it.tns.tid; }
    static up_down::UpDownItStatus status(const Item& it) { return it.status; }
    static const pool::PoolTexts& texts();
    static boost::asio::awaitable<qentutil::io::Result<void>> write_new(const Env& env, const Item& it);
    static boost::asio::awaitable<void> forget(const Env& env, const Item& it);
    static boost::asio::awaitable<void> remove_data(const Env& env, const Item& it, bool rmfl);
    static std::string failure_text(const std::string& tid, const qentutil::io::IoError& e);
    static void after_end(const pool::Pool<DownTraits>&, const std::string&, const qentutil::io::Result<void>&) {}
};

class Downloader : public pool::Pool<DownTraits> {
public:
    using Pool::Pool;

    // Registers the stored task files; none is queued.
    boost::asio::awaitable<qentutil::io::Result<void>> start() const;
    // The rows of the download list, newest first.
    boost::asio::awaitable<std::vector<entity::DownTaskResInfo>> task_infos(std::optional<std::string> uid) const;
    // Opens the downloaded file, or its folder, with the shell.
    boost::asio::awaitable<qentutil::io::Result<void>> openfile(std::string tid, bool isfile) const;
};

// The target and the partial file of a task.
std::filesystem::path target_path(const DownloadTaskIt& it);
std::filesystem::path partial_path(const DownloadTaskIt& it);

// The pool's maker of download workers: each runs the download worker with env.
std::function<pool::WorkerPtr(const qentutil::Context&, const DownloadTaskIt&)> worker_factory(downit::DownEnv env);

// Fills what the environment leaves empty: the desktop's shell call.
pool::PoolEnv<DownloadTaskIt> complete_env(pool::PoolEnv<DownloadTaskIt> env);

}  // namespace vasklib::mgr::downs
