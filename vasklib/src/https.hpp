// The cloud API layer: where the management API lives, request URLs, the
// standard headers of every cloud call, the one logged send, the JSON
// envelope with its readers, and the streamed GET with its redirect policy.
//
// The shared HTTP client and the device token belong to the application,
// which hands them over once (install_app_services); install_services()
// names others in their place (tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "qentutil/src/io.hpp"
#include "vasklib/src/entity/jsonrec.hpp"
#include "vasklib/src/https/httpcli/httpbody.hpp"

namespace vasklib::https::httpcli {
class Client;
}

namespace vasklib::https {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;
using Context = qentutil::asyncs::tkoctxs::Context;
using CliResponse = httpcli::Response<httpcli::CliResBody>;

inline constexpr std::string_view LOG_TARGET = "vasklib::https";

inline constexpr const char* MGRS_HTTP_BASE_ENV = "VORLIX_MGRS_HTTP_BASE";
inline constexpr const char* ALLOW_HTTP_ENV = "VORLIX_ALLOW_HTTP_FOR_DEV_ONLY";
inline constexpr const char* REDIRECT_HOSTS_ENV = "VORLIX_DOWNLOAD_REDIRECT_HOSTS";
// The built-in management endpoint.
inline constexpr std::string_view DEFAULT_MGRS_HTTP_BASE = "https://mgrs.tovaro.com";

inline constexpr std::string_view ACCEPT_JSON = "application/json";
inline constexpr std::string_view ACCEPT_OCTET = "application/octet-stream";
inline constexpr std::string_view CONTENT_TYPE_JSON = "application/json; charset=utf-8";

namespace texts {
inline constexpr std::string_view BASE_EMPTY = "http base is empty";
inline constexpr std::string_view BASE_PARSE_ERR = "http base parse err:{} ({})";
inline constexpr std::string_view PLAIN_HTTP_DISABLED = "plain HTTP is disabled outside development";
inline constexpr std::string_view URL_PARSE_ERR = "url parse err:{}";
inline constexpr std::string_view URI_PARSE_ERR = "uri parse err:{} ({})";
inline constexpr std::string_view USER_AGENT = "vorlix/windows/{}.{}.{}";
inline constexpr std::string_view BEARER = "Bearer {}";
inline constexpr std::string_view REQUEST_BUILD_ERR = "request build err:{}";
inline constexpr std::string_view INVALID_HEADER_NAME = "invalid HTTP header name";
inline constexpr std::string_view INVALID_HEADER_VALUE = "failed to parse header value";
inline constexpr std::string_view NO_CLIENT = "http client is not available";

inline constexpr std::string_view LOG_REQUEST_FAILED =
    "http request failed: method={}, path={}, request_id={}, error_kind={}, error={}";
inline constexpr std::string_view LOG_RESPONSE =
    "http response: method={}, path={}, request_id={}, response_request_id={}, status={}";
inline constexpr std::string_view LOG_PLAIN_HTTP = "plain HTTP allowed by the development switch: host={}";

inline constexpr std::string_view BUSINESS_CODE = "http business code {}";
inline constexpr std::string_view DATA_NIL = "http response data is nil";
inline constexpr std::string_view ENVELOPE_PARSE_ERR = "json envelope parse err:{}, body={}";
inline constexpr std::string_view HTTP_STATUS_ERR = "http status {} err:{}";
inline constexpr std::string_view BODY_TOO_LARGE = "http response body exceeds {} bytes";

inline constexpr std::string_view DOWNLOAD_URL_PARSE_ERR = "download url parse err:{}";
inline constexpr std::string_view DOWNLOAD_URL_INVALID =
    "download URL must use an allowed HTTP(S) host without credentials";
inline constexpr std::string_view REDIRECT_NO_LOCATION = "redirect response missing Location";
inline constexpr std::string_view TOO_MANY_REDIRECTS = "too many download redirects";
inline constexpr std::string_view REDIRECT_PARSE_ERR = "redirect location parse err:{}";
inline constexpr std::string_view REDIRECT_INVALID = "download redirect must use an HTTPS host without credentials";
inline constexpr std::string_view REDIRECT_NOT_ALLOWED = "download redirect host is not allowlisted";
inline constexpr std::string_view LOG_REDIRECT_REJECTED =
    "http download redirect rejected: hop={}, request_id={}, from_host={}, to_host={}";
inline constexpr std::string_view LOG_REDIRECT =
    "http download redirect: hop={}, status={}, request_id={}, from_host={}, to_host={}, auth_forwarded={}";
}  // namespace texts

// ---- what the application hands over ----------------------------------------

struct Services {
    // The process's HTTP client; null while there is none.
    std::function<std::shared_ptr<httpcli::Client>()> client;
    // The device token text, or why there is none.
    std::function<Result<std::string>()> devtoken;
};

// The application's services, installed when it is built.
void install_app_services(Services s);
// Services in place of the application's (any thread; calls in flight keep
// theirs). Empty services give the application's back.
void install_services(Services s);
// The installed HTTP client, or null.
std::shared_ptr<httpcli::Client> client();

// Limits of the body readers.
struct Tuning {
    std::size_t json_body_cap = 8u * 1024 * 1024;  // whole JSON reply
    std::size_t redirect_body_cap = 64u * 1024;    // body of a redirect answer, read and dropped
};
Tuning tuning();
void set_tuning(Tuning t);

// ---- settings ----------------------------------------------------------------

// VORLIX_MGRS_HTTP_BASE, else the built-in management endpoint.
std::string mgrs_http_base();
// True when VORLIX_ALLOW_HTTP_FOR_DEV_ONLY holds anything but white space.
bool allow_http_for_dev();

// ---- URLs --------------------------------------------------------------------

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Joins base and path with one "/" and appends the form-encoded pairs (the
// query is always opened: no pairs give a URL ending in "?").
Result<std::string> build_url(std::string_view base, std::string_view path, const QueryPairs& query);

// ---- requests ----------------------------------------------------------------

// Method, URI and headers in the order given. An invalid header is held as
// the builder's error and reported when the body is attached.
class RequestBuilder {
public:
    RequestBuilder(http::verb method, boost::urls::url uri);

    RequestBuilder& header(std::string_view name, std::string_view value);
    // The request, or the first error the builder met (its text alone).
    Result<httpcli::Request> body(httpcli::CliReqBody body) &&;

    http::verb method() const { return method_; }
    const boost::urls::url& uri() const { return uri_; }
    const http::fields& headers() const { return headers_; }
    const std::optional<std::string>& error() const { return err_; }

private:
    http::verb method_;
    boost::urls::url uri_;
    http::fields headers_;
    std::optional<std::string> err_;
};

// A fresh 20-character request identifier (base32hex, lower case).
std::string new_request_id();

// URI and the standard headers: Accept, X-Request-Id, User-Agent and, when
// asked and the device token is available, Authorization.
Result<RequestBuilder> request_builder_auth(http::verb method, std::string_view url, std::string_view accept,
                                            bool with_auth);
Result<RequestBuilder> request_builder(http::verb method, std::string_view url, std::string_view accept);

// First value of a header when it is visible ASCII (tab allowed), untrimmed.
std::optional<std::string> header_string(const http::fields& headers, std::string_view name);
// That value as an unsigned 64-bit decimal ("+" allowed, nothing else).
std::optional<std::uint64_t> header_u64(const http::fields& headers, std::string_view name);

// The logged send of every cloud call; the time-out runs until the response
// head. Any status is a response.
asio::awaitable<Result<CliResponse>> send(httpcli::Request req, std::chrono::nanoseconds timeout);

// ---- bodies ------------------------------------------------------------------

// The whole body, read under ctx (its deadline and cancellation) and at most
// max_bytes long. Trailers are skipped.
asio::awaitable<Result<std::string>> read_body_vec(httpcli::CliResBody& body, Context ctx, std::size_t max_bytes);

// A run of body bytes handed out without copying.
using Chunk = std::string;

// The next data frame (empty ones included), none at the end of the body,
// read under ctx.
asio::awaitable<Result<std::optional<Chunk>>> next_body_chunk(httpcli::CliResBody& body, Context ctx);
// The same under a child of the client's context with this time-out.
asio::awaitable<Result<std::optional<Chunk>>> next_body_chunk(httpcli::CliResBody& body,
                                                              std::chrono::nanoseconds timeout);

// A child of the client's context whose deadline is now + timeout (a
// cancelled context when there is no client).
Context call_context(std::chrono::nanoseconds timeout);

// ---- JSON envelope -----------------------------------------------------------

template <class T>
struct JsonEnvelope {
    std::int32_t code = 0;
    std::optional<std::string> msg;
    std::optional<T> data;
    std::optional<std::string> request_id;

    static constexpr auto json_record() {
        namespace jr = entity::jsonrec;
        return jr::record("JsonEnvelope", jr::field<&JsonEnvelope::code>("code"),
                          jr::field<&JsonEnvelope::msg>("msg"), jr::field<&JsonEnvelope::data>("data"),
                          jr::field<&JsonEnvelope::request_id>("request_id"));
    }

    // Code 0 with data gives the data; any other code the service's message.
    Result<T> ok_data() && {
        if (code != 0) {
            if (msg) return IoError::other(std::move(*msg));
            return IoError::other(fmt::format(fmt::runtime(texts::BUSINESS_CODE), code));
        }
        if (!data) return IoError::other(std::string(texts::DATA_NIL));
        return std::move(*data);
    }
};

namespace detail {
std::string status_err(unsigned status, std::string_view body);
std::string envelope_err(std::string_view reader_err, std::string_view body);
// The POST of a JSON call, ready to send.
Result<httpcli::Request> json_post_request(std::string_view base, std::string_view path,
                                           Result<httpcli::CliReqBody> body);
}  // namespace detail

// Reads the whole body (under ctx, within the JSON cap), then: a 2xx status
// gives the envelope, any other status the body text as the error.
template <class T>
asio::awaitable<Result<JsonEnvelope<T>>> read_json_envelope(CliResponse res, Context ctx) {
    const unsigned status = res.status;
    Result<std::string> body = co_await read_body_vec(res.body, std::move(ctx), tuning().json_body_cap);
    if (!body) co_return std::move(body).error();
    if (status < 200 || status > 299) co_return IoError::other(detail::status_err(status, *body));
    entity::jsonrec::ReadLimits lim;
    lim.max_bytes = tuning().json_body_cap;
    auto env = entity::jsonrec::deserialize<JsonEnvelope<T>>(*body, lim);
    if (!env) co_return IoError::other(detail::envelope_err(env.error().msg, *body));
    co_return std::move(*env);
}

// POSTs the record as JSON to build_url(base, path) and reads the envelope;
// the time-out bounds the whole call, body reading included. Arguments are
// taken by value: the coroutine starts only when it is awaited.
template <class Rec, class T>
asio::awaitable<Result<JsonEnvelope<T>>> post_json(std::string base, std::string path, Rec rec,
                                                   std::chrono::nanoseconds timeout) {
    Context ctx = call_context(timeout);
    auto req = detail::json_post_request(
        base, path, httpcli::CliReqBody::from_json_value(entity::jsonrec::to_ordered_json(rec)));
    if (!req) co_return std::move(req).error();
    Result<CliResponse> res = co_await send(std::move(*req), timeout);
    if (!res) co_return std::move(res).error();
    co_return co_await read_json_envelope<T>(std::move(*res), std::move(ctx));
}

// ---- streamed GET --------------------------------------------------------------

// Whether a redirect may lead to host: the origin host, or a name listed in
// VORLIX_DOWNLOAD_REDIRECT_HOSTS (exact names, ASCII case ignored).
bool trusted_redirect_host(std::string_view host, std::string_view origin_host);

// GET with Accept "application/octet-stream", "Range: bytes={offset}-" when an
// offset is given, following at most two redirects under the redirect policy.
// The first answer that is not a redirect is returned whatever its status.
asio::awaitable<Result<CliResponse>> get_stream_url(std::string url, std::optional<std::uint64_t> offset,
                                                    std::chrono::nanoseconds timeout);
// build_url(base, path, query), then get_stream_url without an offset.
asio::awaitable<Result<CliResponse>> get_stream(std::string base, std::string path, QueryPairs query,
                                                std::chrono::nanoseconds timeout);

struct ContentRange {
    struct Range {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::uint64_t total = 0;
        bool operator==(const Range&) const = default;
    };
    struct Unsatisfied {
        std::uint64_t total = 0;
        bool operator==(const Unsatisfied&) const = default;
    };
    std::variant<Range, Unsatisfied> v;
    bool operator==(const ContentRange&) const = default;
};

// The "content-range" header: "bytes start-end/total" or "bytes */total";
// anything malformed gives none.
std::optional<ContentRange> parse_content_range(const http::fields& headers);

}  // namespace vasklib::https
