/*
 * Sends the four requests of an upload and turns each reply into a Result. Three of them are JSON
 * posts through one helper and differ in the envelope codes they interpret themselves. The fourth
 * PUTs a stream of bytes and reads its reply by hand, because a 409 is a usable answer there. The
 * calls keep no state between them: slv_name and the offset come in as arguments.
 */
#include "vasklib/src/mgr/uploadreq.hpp"

#include <fmt/format.h>

#include "qentutil/src/utf8.hpp"
#include "vasklib/src/https.hpp"

namespace vasklib::mgr::uploadit {

namespace asio = boost::asio;
namespace https = vasklib::https;
namespace http = boost::beast::http;
using qentutil::io::ErrorKind;
using route::bean::UpcheckReqInfo;

namespace {

// The format is taken at run time, so a placeholder without a matching argument throws here
// instead of failing to compile. Change a text and its call together.
template <class... A>
std::string fmtx(std::string_view f, A&&... a) {
    return fmt::format(fmt::runtime(f), std::forward<A>(a)...);
}

// A reply body quoted in an error text: at most cap bytes of it.
std::string quoted_body(std::string_view body, std::size_t cap) {
    // The cut counts bytes and can split a multi-byte character, hence the lossy conversion of
    // what is left.
    return qentutil::utf8::lossy(body.substr(0, std::min(body.size(), cap)));
}

// For a reply that post_json did not read. The size limit is the same cap do_upload reads the body
// with, so a body that was read in full is not refused here for its length. A parse failure
// becomes an error that carries the parser's message.
template <class T>
Result<https::JsonEnvelope<T>> parse_envelope(const std::string& body) {
    entity::jsonrec::ReadLimits lim;
    lim.max_bytes = https::tuning().json_body_cap;
    auto env = entity::jsonrec::deserialize<https::JsonEnvelope<T>>(body, lim);
    if (!env) return IoError::other(std::move(env).error().msg);
    return std::move(*env);
}

}  // namespace

// Copies the fields and leaves info intact, so the caller can go on using it.
UploadTmpReq UploadTmpReq::of(const UpcheckReqInfo& info, std::optional<std::string> slv_name) {
    return UploadTmpReq{info.uid,   info.tid,  info.path,          info.size,
                        info.times, info.sign, std::move(slv_name)};
}

asio::awaitable<Result<UploadCheckResInfo>> do_up_pre_check(UpcheckReqInfo info, std::string sha1s,
                                                            UploadReqTuning t) {
    // Copied first, because the next line moves info, and uphosts with it, into the record.
    std::string base = info.uphosts;
    UploadCheckReqInfo rec{std::move(sha1s), std::nullopt, std::move(info)};
    auto env = co_await https::post_json<UploadCheckReqInfo, UploadCheckResInfo>(
        std::move(base), PATH_PRE_CHECK, std::move(rec), t.pre_check_timeout);
    if (!env) co_return std::move(env).error();
    // The code decides first: a "not stored" answer may still carry data.
    switch (env->code) {
        case CODE_NOT_STORED:
            // The kind matters more than the text: NotFound lets a caller tell "the file has to be
            // uploaded" from a call that failed.
            co_return IoError(ErrorKind::NotFound, std::string(texts::FILE_NOT_EXISTS));
        case CODE_STORED:
            // Code 11 promises data. A reply without it is an error, so the empty optional is not
            // dereferenced below.
            if (!env->data) co_return IoError::other(std::string(texts::PRE_CHECK_DATA_NIL));
            co_return std::move(*env->data);
        default:
            // The service's own message wins. Without one, code 7 reads "pre-check code 7".
            if (env->msg) co_return IoError::other(std::move(*env->msg));
            co_return IoError::other(fmtx(texts::PRE_CHECK_CODE, env->code));
    }
}

asio::awaitable<Result<UploadTmpInfo>> do_get_tmpinfo(UpcheckReqInfo info,
                                                      std::optional<std::string> slv_name,
                                                      UploadReqTuning t) {
    // The arguments are evaluated in no fixed order, so info is only read here. Moving it into one
    // argument could empty it for another.
    auto env = co_await https::post_json<UploadTmpReq, UploadTmpInfo>(
        info.uphosts, PATH_TMP_INFO, UploadTmpReq::of(info, std::move(slv_name)),
        t.tmpinfo_timeout);
    if (!env) co_return std::move(env).error();
    co_return std::move(*env).ok_data();
}

asio::awaitable<Result<UploadChunkOutcome>> do_upload(UpcheckReqInfo info,
                                                      std::optional<std::string> slv_name,
                                                      https::httpcli::ReqBodyReceiver rx,
                                                      std::uint64_t offset, UploadReqTuning t) {
    // A missing slv_name is sent as an empty value, so the parameter is present in both cases.
    const https::QueryPairs query{{"tid", info.tid},
                                  {"size", std::to_string(info.size)},
                                  {"slv_name", slv_name.value_or("")},
                                  {"offset", std::to_string(offset)}};
    auto url = https::build_url(info.uphosts, PATH_UPLOAD, query);
    if (!url) co_return std::move(url).error();
    auto b = https::request_builder_auth(http::verb::put, *url, https::ACCEPT_JSON, true);
    if (!b) co_return std::move(b).error();
    // Guards the unsigned subtraction: size 100 with offset 40 leaves 60, while offset 120 gives 0
    // instead of wrapping to a huge length.
    const std::uint64_t rest = offset > info.size ? 0 : info.size - offset;
    b->header("Content-Type", https::ACCEPT_OCTET);
    // A channel body does not know its own length, so it is declared here. The sender behind rx
    // has to deliver exactly this many bytes.
    b->header("Content-Length", std::to_string(rest));
    auto req = std::move(*b).body(https::httpcli::CliReqBody::channel(std::move(rx)));
    if (!req) co_return IoError::other(fmtx(texts::REQUEST_BUILD_ERR, req.error().msg));

    https::Context ctx = https::call_context(t.upload_timeout);
    auto res = co_await https::send(std::move(*req), t.upload_timeout);
    if (!res) co_return std::move(res).error();
    const unsigned status = res->status;
    // Read before the status is judged, since the conflict, the error text and the success branch
    // all need the body.
    auto body =
        co_await https::read_body_vec(res->body, std::move(ctx), https::tuning().json_body_cap);
    if (!body) co_return std::move(body).error();

    // Tested before the 2xx range, which would otherwise turn the conflict into a plain error and
    // lose the offset it carries.
    if (status == 409) {
        // The service says how much it holds; its code is not looked at.
        auto env = parse_envelope<UploadConflictInfo>(*body);
        if (!env) co_return std::move(env).error();
        if (!env->data) co_return IoError::other(std::string(texts::CONFLICT_DATA_NIL));
        co_return UploadChunkOutcome{UploadChunkOutcome::Conflict{std::move(*env->data)}};
    }
    if (status < 200 || status > 299)
        co_return IoError::other(
            fmtx(texts::UPLOAD_HTTP_STATUS, status, quoted_body(*body, t.err_body_cap)));
    // A 2xx status alone is not success: the envelope must also parse and ok_data must yield the
    // data.
    auto env = parse_envelope<UploadResInfo>(*body);
    if (!env) co_return std::move(env).error();
    auto data = std::move(*env).ok_data();
    if (!data) co_return std::move(data).error();
    co_return UploadChunkOutcome{UploadChunkOutcome::Done{std::move(*data)}};
}

asio::awaitable<Result<UploadCheckResInfo>> do_up_check(UpcheckReqInfo info, std::string sha1s,
                                                        std::optional<std::string> slv_name,
                                                        UploadReqTuning t) {
    std::string base = info.uphosts;
    // Unlike the pre-check, this request passes on slv_name. As there, base was copied before info
    // is moved.
    UploadCheckReqInfo rec{std::move(sha1s), std::move(slv_name), std::move(info)};
    auto env = co_await https::post_json<UploadCheckReqInfo, UploadCheckResInfo>(
        std::move(base), PATH_CHECK, std::move(rec), t.check_timeout);
    if (!env) co_return std::move(env).error();
    // Reported as InvalidData whether or not the service sent a message. UpTraits::after_end
    // queues a task again for this kind only, so changing it here would change which failures are
    // retried.
    if (env->code == CODE_CHECK_INVALID) {
        if (env->msg) co_return IoError(ErrorKind::InvalidData, std::move(*env->msg));
        co_return IoError(ErrorKind::InvalidData, std::string(texts::CHECK_INVALID_DATA));
    }
    co_return std::move(*env).ok_data();
}

}  // namespace vasklib::mgr::uploadit
