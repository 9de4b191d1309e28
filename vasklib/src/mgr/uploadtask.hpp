// The upload worker: moves one local file to the service. One run checks the
// file, hashes it, asks whether the service holds it already, then repeats
// passes (slot and resume offset from the service, the rest of the file in
// one streamed PUT) until the service holds every byte, and ends with the
// service's check of the stored file.
//
// What a pool calls: UploadTask(pool_ctx, item, env) when it starts the task
// (status 1 already set), run() once in a task of its own (its error text is
// what the user sees), stop() from anywhere, savefun() every save period and
// once after run() has returned.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"
#include "vasklib/src/https/httpcli/httpbody.hpp"
#include "vasklib/src/mgr/taskfiles.hpp"
#include "vasklib/src/mgr/uploadit.hpp"
#include "vasklib/src/mgr/uploadreq.hpp"

namespace vasklib::mgr::uploadit {

inline constexpr const char* LOG_TARGET = "vasklib::mgr::uploadit";

inline constexpr const char* UPLOAD_ID = "upload_id";
inline constexpr const char* UPLOAD_XID = "upload_xid";

namespace texts {
inline constexpr std::string_view FILE_GONE = "要上传的文件已不存在";
inline constexpr std::string_view FILE_CHANGED = "要上传的文件已被更改,请重新上传";
inline constexpr std::string_view TOO_MANY_TRIES = "多次尝试连接网络错误，网络恢复后请重试";
inline constexpr std::string_view RETRYING = "连接断开,重试第{}次...";
inline constexpr std::string_view NET_ENDED = "网络意外断开，正在等待重试";
inline constexpr std::string_view WAIT_CHECK = "等待服务器最终校验...";
inline constexpr std::string_view NO_SLOT = "where are you from???";
inline constexpr std::string_view CHECK_FAILED = "网络原因尝试校验文件错误，稍后请重试";
inline constexpr std::string_view OPEN_ERR = "上传的文件打开错误:{}";
inline constexpr std::string_view READ_ERR = "上传的文件读取错误:{}";
inline constexpr std::string_view EARLY_END = "上传的文件在预期大小前结束";
inline constexpr std::string_view RECEIVER_CLOSED = "upload body receiver closed";
inline constexpr std::string_view SEND_TIMEOUT = "上传网络写入超时或断开:{}";
inline constexpr std::string_view BODY_READER_ERR = "upload body reader err:{}";
inline constexpr std::string_view UPLOAD_JOIN_ERR = "upload task join err:{}";
inline constexpr std::string_view READER_JOIN_ERR = "upload reader task join err:{}";

inline constexpr std::string_view LOG_PRE_CHECK_ERR = "do_up_pre_check err:{}";
inline constexpr std::string_view LOG_TMPINFO_ERR =
    "upload tmp-info err:slvnm={}, tid={}, size={}, err={}, uid={},path={},times={}";
inline constexpr std::string_view LOG_READER_STOPPED = "upload reader stopped:{}";
inline constexpr std::string_view LOG_READ_ERR = "upload file read err:{}";
inline constexpr std::string_view LOG_STREAM_ERR = "upload stream err:{}";
inline constexpr std::string_view LOG_CHECK_START = "do_up_check start: tid={},cid={}";
inline constexpr std::string_view LOG_CHECK_ERR = "run->do_up_check err:{}";
inline constexpr std::string_view LOG_CHECK_OK = "do_up_check ok: id={},xid={}";
}  // namespace texts

struct UploadTuning {
    std::chrono::milliseconds slice{3000};          // stop checks of file and network operations
    std::chrono::milliseconds piece_slice{1000};    // stop checks while handing over a piece
    std::chrono::milliseconds piece_timeout{20000};  // longest wait for room in the body channel
    std::chrono::milliseconds retry_wait{10000};    // pause before a pass after a failed one
    std::uint16_t max_passes = 60;                  // passes in a row without progress
    std::chrono::milliseconds check_pause{100};     // before the final check
    std::chrono::milliseconds speed_period{1000};   // speed sample
    std::chrono::seconds pass_timeout{86400};       // one pass at most
    std::size_t piece_size = 32768;                 // bytes per piece of the body
    std::size_t read_block = 262144;                // bytes per read of the file (whole pieces)
    std::size_t channel_room = 10;                  // pieces waiting in the body channel
    UploadReqTuning requests;
};

// The services the worker calls, wired by the pool's owner.
struct UploadEnv {
    std::filesystem::path datapath;  // task files live below it
    UploadTuning tuning;
    taskfiles::TaskFileTuning files;
};

// A handle; copies share one worker.
class UploadTask {
public:
    UploadTask(const qentutil::Context& pool_ctx, UploadTaskIt it, UploadEnv env);

    // Success: the service holds the file and confirmed it.
    boost::asio::awaitable<qentutil::io::Result<void>> run() const;
    // Stops the worker and marks the task stopped; returns at once.
    void stop() const;
    // Writes the task file when it needs saving; failures are dropped.
    boost::asio::awaitable<void> savefun() const;

    // Streams the file from start to size into tx under rctx, in pieces.
    boost::asio::awaitable<qentutil::io::Result<void>> read_file_to_channel(qentutil::Context rctx,
                                                                            std::filesystem::path path,
                                                                            std::uint64_t start, std::uint64_t size,
                                                                            https::httpcli::ReqBodySender tx) const;

    const qentutil::Context& ctx() const;
    const UploadTaskIt& item() const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace vasklib::mgr::uploadit
