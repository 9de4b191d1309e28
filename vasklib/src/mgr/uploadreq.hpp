// The four cloud calls of an upload and the JSON records they carry: the
// pre-check, the temporary-upload information, the upload of the file's
// bytes from an offset, and the final check.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qentutil/src/io.hpp"
#include "vasklib/src/entity/jsonrec.hpp"
#include "vasklib/src/https/httpcli/httpbody.hpp"
#include "vasklib/src/route/bean.hpp"

namespace vasklib::mgr::uploadit {

using qentutil::io::IoError;
using qentutil::io::Result;

// Paths under info.uphosts. PATH_UPLOAD is called with PUT and takes its parameters in the query;
// the other three are JSON posts.
inline constexpr const char* PATH_PRE_CHECK = "/app/upload/pre-check";
inline constexpr const char* PATH_TMP_INFO = "/app/upload/tmp-info";
inline constexpr const char* PATH_UPLOAD = "/app/upload/upload";
inline constexpr const char* PATH_CHECK = "/app/upload/check";

// Envelope codes of the pre-check and the final check.
inline constexpr std::int32_t CODE_NOT_STORED = 0;
// The one code with which the pre-check hands out data. Data that comes with another code is
// ignored.
inline constexpr std::int32_t CODE_STORED = 11;
// Looked at by do_up_check alone, which turns it into an error of kind InvalidData.
inline constexpr std::int32_t CODE_CHECK_INVALID = 101;

namespace texts {
// Text of the NotFound error. Callers should test the kind, not this string.
inline constexpr std::string_view FILE_NOT_EXISTS = "upload file not exists";
inline constexpr std::string_view PRE_CHECK_DATA_NIL = "pre-check data is nil";
// Used only when the envelope brings no message of its own.
inline constexpr std::string_view PRE_CHECK_CODE = "pre-check code {}";
inline constexpr std::string_view CONFLICT_DATA_NIL = "upload conflict data is nil";
// Takes two arguments in this order: the numeric status, then the quoted start of the body.
inline constexpr std::string_view UPLOAD_HTTP_STATUS = "upload http status {} err:{}";
inline constexpr std::string_view REQUEST_BUILD_ERR = "request build err:{}";
inline constexpr std::string_view CHECK_INVALID_DATA = "upload check invalid data";
}  // namespace texts

// Passed by value, so each call keeps its own copy for as long as its coroutine is suspended.
struct UploadReqTuning {
    std::chrono::nanoseconds pre_check_timeout = std::chrono::seconds(30);
    std::chrono::nanoseconds tmpinfo_timeout = std::chrono::seconds(30);
    // 86400 seconds are 24 hours. One request carries everything from the offset to the end of the
    // file, so this bounds the whole transfer and not a small piece of it.
    std::chrono::nanoseconds upload_timeout = std::chrono::seconds(86400);
    // 1800 seconds are half an hour, against 30 seconds for the pre-check.
    std::chrono::nanoseconds check_timeout = std::chrono::seconds(1800);
    // How much of a reply body an error text quotes.
    std::size_t err_body_cap = 256;
};

// ---- records written by the client ----

struct UploadCheckReqInfo {
    std::string sha1s;
    // Empty in the pre-check; do_up_check fills it with what its caller passes.
    std::optional<std::string> slv_name;
    // Nested as an object under the key "info", whereas UploadTmpReq lays its fields out flat.
    route::bean::UpcheckReqInfo info;

    // Pairs each member with its JSON key. The quoted keys are what the service sees, so a member
    // can be renamed freely but a key cannot. A new member stays out of the JSON until it is
    // listed here.
    static constexpr auto json_record() {
        namespace j = entity::jsonrec;
        using R = UploadCheckReqInfo;
        return j::record("UploadCheckReqInfo", j::field<&R::sha1s>("sha1s"),
                         j::field<&R::slv_name>("slv_name"), j::field<&R::info>("info"));
    }
};

// A flat selection from UpcheckReqInfo plus slv_name. The host is left out, because it serves only
// as the address of the call.
struct UploadTmpReq {
    std::string uid;
    std::string tid;
    std::string path;
    std::uint64_t size = 0;
    std::string times;
    std::string sign;
    // Not part of UpcheckReqInfo, so it is handed to of() separately.
    std::optional<std::string> slv_name;

    // Fills the members by position, so reordering them means reordering the initializer in of()
    // too. Several neighbours are strings, and a swap between those would still compile.
    static UploadTmpReq of(const route::bean::UpcheckReqInfo& info,
                           std::optional<std::string> slv_name);

    static constexpr auto json_record() {
        namespace j = entity::jsonrec;
        using R = UploadTmpReq;
        return j::record("UploadTmpReq", j::field<&R::uid>("uid"), j::field<&R::tid>("tid"),
                         j::field<&R::path>("path"), j::field<&R::size>("size"),
                         j::field<&R::times>("times"), j::field<&R::sign>("sign"),
                         j::field<&R::slv_name>("slv_name"));
    }
};

// ---- replies ----

struct UploadCheckResInfo {
    std::int64_t id = 0;
    std::string xid;

    // Compares member by member, so a field added later takes part without further work. The other
    // reply records do the same.
    bool operator==(const UploadCheckResInfo&) const = default;
    static constexpr auto json_record() {
        namespace j = entity::jsonrec;
        using R = UploadCheckResInfo;
        return j::record("UploadCheckResInfo", j::field<&R::id>("id"), j::field<&R::xid>("xid"));
    }
};

struct UploadTmpInfo {
    std::string slv_name;
    // Optional here and in the two upload replies, so test it before use.
    std::optional<std::string> tmpid;
    std::string name;
    std::uint64_t size = 0;
    bool is_dir = false;

    bool operator==(const UploadTmpInfo&) const = default;
    static constexpr auto json_record() {
        namespace j = entity::jsonrec;
        using R = UploadTmpInfo;
        return j::record("UploadTmpInfo", j::field<&R::slv_name>("slv_name"),
                         j::field<&R::tmpid>("tmpid"), j::field<&R::name>("name"),
                         j::field<&R::size>("size"), j::field<&R::is_dir>("is_dir"));
    }
};

// The data of a 2xx reply to do_upload, returned inside UploadChunkOutcome::Done.
struct UploadResInfo {
    std::string slv_name;
    std::optional<std::string> tmpid;
    std::uint64_t offset = 0;
    std::uint64_t received = 0;
    std::uint64_t size = 0;

    bool operator==(const UploadResInfo&) const = default;
    static constexpr auto json_record() {
        namespace j = entity::jsonrec;
        using R = UploadResInfo;
        return j::record("UploadResInfo", j::field<&R::slv_name>("slv_name"),
                         j::field<&R::tmpid>("tmpid"), j::field<&R::offset>("offset"),
                         j::field<&R::received>("received"), j::field<&R::size>("size"));
    }
};

// The data of a 409 reply. With a size of 100 and a current_offset of 40, a following do_upload
// from offset 40 would declare the remaining 60 bytes.
struct UploadConflictInfo {
    std::uint64_t current_offset = 0;
    std::optional<std::string> tmpid;

    bool operator==(const UploadConflictInfo&) const = default;
    static constexpr auto json_record() {
        namespace j = entity::jsonrec;
        using R = UploadConflictInfo;
        return j::record("UploadConflictInfo", j::field<&R::current_offset>("current_offset"),
                         j::field<&R::tmpid>("tmpid"));
    }
};

// One upload request that the service answered: 2xx or 409.
struct UploadChunkOutcome {
    // The status was 2xx and the envelope was accepted too.
    struct Done {
        UploadResInfo info;
    };
    // Arrives as a value of the Result, not as its error. A caller that only checks the Result
    // would take a conflict for a finished upload.
    struct Conflict {
        UploadConflictInfo info;
    };
    // A default-made outcome holds Done with empty info, since that is the first alternative.
    std::variant<Done, Conflict> v;
};

// ---- the calls; the base URL of each is info.uphosts ----

// The stored file's ids; NotFound when the service does not hold the file.
boost::asio::awaitable<Result<UploadCheckResInfo>> do_up_pre_check(route::bean::UpcheckReqInfo info,
                                                                   std::string sha1s,
                                                                   UploadReqTuning t = {});

// The parameters are taken by value here and in the other calls: a coroutine keeps them in its
// frame, while references could dangle after the first suspension.
boost::asio::awaitable<Result<UploadTmpInfo>> do_get_tmpinfo(route::bean::UpcheckReqInfo info,
                                                             std::optional<std::string> slv_name,
                                                             UploadReqTuning t = {});

// PUTs the bytes that arrive on rx as the file's part from offset to its end.
boost::asio::awaitable<Result<UploadChunkOutcome>> do_upload(route::bean::UpcheckReqInfo info,
                                                             std::optional<std::string> slv_name,
                                                             https::httpcli::ReqBodyReceiver rx,
                                                             std::uint64_t offset,
                                                             UploadReqTuning t = {});

// An InvalidData error stands for code 101. Errors from the transport are passed on as they came.
boost::asio::awaitable<Result<UploadCheckResInfo>> do_up_check(route::bean::UpcheckReqInfo info,
                                                               std::string sha1s,
                                                               std::optional<std::string> slv_name,
                                                               UploadReqTuning t = {});

}  // namespace vasklib::mgr::uploadit
