// The resumable, verified download of one package file: it resumes a partial
// file with a range request, handles 416 against the file already present,
// refuses a body longer than announced, and keeps the file only when its
// SHA-1 is the announced one. The updater package and the web UI pack share it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/asyncs/locks.hpp"
#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"
#include "vasklib/src/https.hpp"
#include "vasklib/src/mgr/upgrader/records.hpp"

namespace vasklib::mgr::upgrader {

inline constexpr const char* LOG_TARGET = "vasklib::mgr::upgrader";

namespace pkgdown_texts {
inline constexpr std::string_view STATUS_ERR = "download_dev_file http status err:expected={},actual={}";
inline constexpr std::string_view SHA1_HEADER_MISSING = "upgrade file sha1 header missing";
inline constexpr std::string_view SHA1_HEADER_MISMATCH = "upgrade file sha1 header mismatch";
inline constexpr std::string_view LENGTH_MISSING = "upgrade file Content-Length missing";
inline constexpr std::string_view RANGE_MISMATCH = "upgrade file Content-Range mismatch";
inline constexpr std::string_view SIZE_HEADER_MISMATCH = "upgrade file size header mismatch: expected={},actual={}";
inline constexpr std::string_view LENGTH_MISMATCH = "upgrade file Content-Length mismatch";
inline constexpr std::string_view MISSING_RANGE_416 = "upgrade file 416 response missing Content-Range";
inline constexpr std::string_view BODY_EXCEEDS = "upgrade file body exceeds Content-Length";
inline constexpr std::string_view EARLY_EOF = "upgrade file download ended before Content-Length";
inline constexpr std::string_view SIZE_MISMATCH = "upgrade file size mismatch";
inline constexpr std::string_view SHA1_MATCH_ERR = "sha1 match err,{}!={}";

inline constexpr std::string_view LOG_LOCAL_LARGER =
    "upgrade download local file is larger than metadata: sha1={}, offset={}, expected_size={}, path={}";
inline constexpr std::string_view LOG_ALREADY_COMPLETE = "upgrade download already complete: sha1={}, size={}, path={}";
inline constexpr std::string_view LOG_COMPLETE_MISMATCH =
    "upgrade download complete-size local sha1 mismatch, restarting: expected={}, actual={}, path={}";
inline constexpr std::string_view LOG_416 =
    "upgrade download response 416: sha1={}, offset={}, server_size={}, request_id={}";
inline constexpr std::string_view LOG_416_BEYOND =
    "upgrade download local offset is beyond server file, restarting: sha1={}, offset={}, server_size={}";
inline constexpr std::string_view LOG_416_COMPLETE =
    "upgrade download completed from local file after 416: sha1={}, size={}, path={}";
inline constexpr std::string_view LOG_416_MISMATCH =
    "upgrade download 416 local file mismatch, restarting: sha1={}, actual={}, expected={}, path={}";
inline constexpr std::string_view LOG_BODY_EXCEEDS =
    "upgrade download body exceeds expected size: sha1={}, offset={}, received={}, chunk={}, expected={}, path={}";
inline constexpr std::string_view LOG_EARLY_EOF =
    "upgrade download early EOF: sha1={}, offset={}, received={}, expected={}, path={}";
inline constexpr std::string_view LOG_SIZE_MISMATCH =
    "upgrade download size mismatch, keeping partial file: sha1={}, offset={}, received={}, expected={}, path={}";
inline constexpr std::string_view LOG_REQUEST = "upgrade download request: sha1={}, offset={}, url={}";
inline constexpr std::string_view LOG_RESPONSE =
    "upgrade download response: sha1={}, offset={}, status={}, request_id={}, content_length={}, content_range={}";
}  // namespace pkgdown_texts

struct PkgDownTuning {
    std::chrono::seconds request_timeout{1800};  // the request, and then the whole body
    std::chrono::milliseconds slice{3000};       // the context is asked at least this often
};

// Progress of a download as the updater dialog sees it; null: not reported.
using DownProgress = qentutil::asyncs::locks::Mutex<DowningInfo>;

// Downloads the package to path, resuming what is there, and leaves a whole
// file whose SHA-1 is info.sha1s (letter case ignored). A file with the wrong
// SHA-1 is deleted; a partial file stays for the next call. Runs on the
// runtime; ctx ends it with "ctx end".
boost::asio::awaitable<qentutil::io::Result<void>> download_dev_file(qentutil::Context ctx,
                                                                     AppVersionCheckFileInfo info,
                                                                     std::filesystem::path path,
                                                                     DownProgress* progress,
                                                                     PkgDownTuning tuning = {});

// The GET of the package from offset (a range request when it is not 0).
boost::asio::awaitable<qentutil::io::Result<https::CliResponse>> request_upgrade_file(
    const AppVersionCheckFileInfo& info, std::uint64_t offset, PkgDownTuning tuning = {});

// The total size of the file when the answer is the one asked for; expected
// size 0 means not known.
qentutil::io::Result<std::uint64_t> validate_upgrade_response(const https::CliResponse& res, std::uint64_t offset,
                                                              std::uint64_t expected_size, std::string_view sha1s);

// The address as it may be logged: without its query and fragment, which can
// carry a signature.
std::string loggable_url(std::string_view url);

}  // namespace vasklib::mgr::upgrader
