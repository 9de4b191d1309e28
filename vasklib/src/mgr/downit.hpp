// The download task item, and the worker that moves one download's bytes
// from the service into its partial file, resumes, reconnects, verifies and
// renames the file into place.
//
// What a pool calls: DownloadTask(pool_ctx, item, env) when it starts the
// task (status 1 already set), run() once in a task of its own (its error
// text is what the user sees), stop() from anywhere, savefun() every save
// period and once after run() has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"
#include "vasklib/src/entity.hpp"
#include "vasklib/src/https.hpp"
#include "vasklib/src/mgr/taskfiles.hpp"
#include "vasklib/src/mgr/up_down.hpp"
#include "vasklib/src/route/bean.hpp"

namespace vasklib::mgr::downit {

inline constexpr const char* LOG_TARGET = "vasklib::mgr::downit";

// md5 of tns.tid, tns.sign, tns.tms and the local salt.
std::string down_sign(const route::bean::DowntaskTns& tns);

// One download task. Copies share the status.
struct DownloadTaskIt {
    std::optional<std::string> uid;
    std::string fltms;
    std::string sign;
    route::bean::DowntaskTns tns;
    route::bean::DowntaskLoc loc;
    up_down::UpDownItStatus status;

    // A new task: stamped now, signed, waiting, needing a save.
    static DownloadTaskIt create(std::optional<std::string> uid, route::bean::DowntaskTns tns,
                                 route::bean::DowntaskLoc loc);
    // A stored task: a code below 5 comes back as stopped (6).
    static DownloadTaskIt from(entity::DownloadTaskItFile file);

    const std::string& tid() const { return tns.tid; }
    boost::asio::awaitable<entity::DownloadTaskItFile> json_info() const;
};

namespace texts {
inline constexpr std::string_view BAD_STATUS = "下载响应状态错误:{}";
inline constexpr std::string_view NO_OFFSET = "下载响应缺少X-Offset";
inline constexpr std::string_view NO_FILE_SIZE = "下载响应缺少X-File-Size";
inline constexpr std::string_view NO_CONTENT_LENGTH = "下载响应缺少Content-Length";
inline constexpr std::string_view NO_CID = "下载响应缺少CID";
inline constexpr std::string_view EMPTY_CID = "下载响应CID为空";
inline constexpr std::string_view BAD_OFFSET = "下载响应偏移错误";
inline constexpr std::string_view BAD_RANGE = "下载响应Content-Range错误";
inline constexpr std::string_view SIZE_CHANGED = "下载文件大小变化";
inline constexpr std::string_view CID_CHANGED = "下载CID变化";
inline constexpr std::string_view REQUEST_FAILED = "下载请求失败:{}";
inline constexpr std::string_view CANNOT_CREATE = "无法创建文件,请确认下载路径是否正确";
inline constexpr std::string_view NET_BROKEN = "网络断开，正在等待重试";
inline constexpr std::string_view NET_ENDED = "网络意外断开，正在等待重试";
inline constexpr std::string_view TOO_MANY_TRIES = "多次尝试连接网络错误，网络恢复后请重试";
inline constexpr std::string_view RETRYING = "连接断开,重试第{}次...";
inline constexpr std::string_view RESUME_OFFSET = "下载断点响应偏移错误";
inline constexpr std::string_view VERIFYING = "等待文件最终校验...";
inline constexpr std::string_view SIZE_ERR = "下载文件大小错误";
inline constexpr std::string_view SHA1_ERR = "未知原因导致文件错乱，一致性校验未通过，请重试.";
inline constexpr std::string_view TARGET_BUSY = "目录中已经有同名文件并且无法删除，请手动删除后重试:{}";

inline constexpr std::string_view LOG_OPEN = "file open write: {}";
inline constexpr std::string_view LOG_OPEN_OK = "file open write ok: {}";
inline constexpr std::string_view LOG_READ_ERR = "down conn read err:{}";
inline constexpr std::string_view LOG_TIMES = "down run times:n={},tm1={}ms,tm2={}ms";
inline constexpr std::string_view LOG_END = "file read 0,end";
inline constexpr std::string_view LOG_RECONNECT_ERR = "down loop do_down_offset err:{}";
inline constexpr std::string_view LOG_SIZE_ERR = "下载文件大小错误[{}]:downsz={},flsz={},tnsrt={}";
inline constexpr std::string_view LOG_416 = "download response 416: tid={}, local_offset={}, server_size={}";
inline constexpr std::string_view LOG_416_DONE = "download completed from local file after 416: tid={}, offset={}, cid={}";
inline constexpr std::string_view LOG_REPLACE = "download file exists and remove_file: newpths={}";
inline constexpr std::string_view LOG_OK = "download file ok: newpths={}";
inline constexpr std::string_view LOG_OVERRUN = "download chunk past the announced size[{}]:downsz={},n={},size={}";
}  // namespace texts

inline constexpr const char* SHOW_IOTMS_ENV = "QENT_VORLIX_APP_SHOW_DOWNIOTMS";
inline constexpr std::string_view DOWNLOAD_PATH = "/app/down/download";

struct DownloadTuning {
    std::chrono::milliseconds request_timeout{30000};  // a request, up to the reply's head
    std::chrono::milliseconds chunk_idle{20000};       // longest wait for one chunk
    std::chrono::milliseconds slice{3000};             // stop checks while waiting
    std::chrono::milliseconds reconnect_wait{10000};   // pause before a reconnect
    std::uint16_t max_attempts = 60;                   // reconnects in a row without progress
    std::chrono::milliseconds verify_pause{100};       // before the final checks
    std::chrono::milliseconds speed_period{1000};      // speed sample
    std::size_t write_window = 1 << 20;                // received bytes not yet written or hashed
    std::size_t write_step = 64 << 10;                 // largest single write to the partial file
    std::size_t write_batch = 512 << 10;               // a write or digest job starts once this much is queued
    std::chrono::milliseconds write_delay{50};         // or once its oldest chunk has waited this long
};

// The services the worker calls, wired by the pool's owner.
struct DownEnv {
    std::filesystem::path datapath;  // task files live below it
    DownloadTuning tuning;
    taskfiles::TaskFileTuning files;
};

// An accepted reply.
struct DownResponseInfo {
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::string cid;
};

// A handle; copies share one worker.
class DownloadTask {
public:
    DownloadTask(const qentutil::Context& pool_ctx, DownloadTaskIt it, DownEnv env);

    boost::asio::awaitable<qentutil::io::Result<void>> run() const;
    // Stops the worker and marks the task stopped; returns at once.
    void stop() const;
    boost::asio::awaitable<void> savefun() const;

    // The GET of the file from offset (the offset in the query, no Range header).
    boost::asio::awaitable<qentutil::io::Result<https::CliResponse>> do_down_offset(std::uint64_t offset) const;
    // The checks of a reply's status and headers, in order.
    static qentutil::io::Result<DownResponseInfo> validate_down_response(const https::CliResponse& r,
                                                                         std::uint64_t offset,
                                                                         std::optional<std::uint64_t> size,
                                                                         std::optional<std::string> cid);
    // Renames the partial file over the target.
    boost::asio::awaitable<qentutil::io::Result<void>> promote_download_file() const;

    std::filesystem::path target_path() const;
    std::filesystem::path part_path() const;
    const qentutil::Context& ctx() const;
    const DownloadTaskIt& item() const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace vasklib::mgr::downit
