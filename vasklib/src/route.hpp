// The local request router: every resource request of the web views passes
// through web_uri_filter on the host's UI thread. Requests for the local UI
// host are answered here (CORS, preflight, route handlers, the page's own
// files, 404); everything else is declined and left to the browser control.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "qentutil/src/bytes.hpp"
#include "qentutil/src/context.hpp"
#include "qentutil/src/contianer.hpp"
#include "qentutil/src/io.hpp"
#include "vasklib/src/entity/jsonrec.hpp"
#include "vasklib/src/entity/routeres.hpp"
#include "vasklib/src/route/handler.hpp"
#include "vasklib/src/route/services.hpp"
#include "vasklib/src/route/webuifiles.hpp"

namespace qentutil::asyncs::runtime {
class Runtime;
}

namespace vasklib::route {

// ---- texts -------------------------------------------------------------

inline constexpr const char* kCtPlain = "text/plain; charset=utf-8";
inline constexpr const char* kCtJson = "application/json; charset=utf-8";
inline constexpr const char* kCtHtml = "text/html; charset=utf-8";
inline constexpr const char* kCtJs = "application/javascript; charset=utf-8";
inline constexpr const char* kCtCss = "text/css; charset=utf-8";
inline constexpr const char* kCtIco = "image/x-icon; charset=utf-8";
inline constexpr const char* kCtOctet = "application/octet-stream; charset=utf-8";

inline constexpr const char* kHContentType = "Content-Type";
inline constexpr const char* kHOrigin = "Origin";
inline constexpr const char* kHAllowOrigin = "Access-Control-Allow-Origin";
inline constexpr const char* kHAllowHeaders = "Access-Control-Allow-Headers";
inline constexpr const char* kHAllowMethods = "Access-Control-Allow-Methods";
inline constexpr const char* kHAllowCredentials = "Access-Control-Allow-Credentials";
inline constexpr const char* kAllowHeadersValue = "*,Authorization,Content-Type";
inline constexpr const char* kAllowMethodsValue = "*";
inline constexpr const char* kAllowCredentialsValue = "true";

inline constexpr const char* kHeadLineFmt = "{}: {}\r\n";
inline constexpr const char* kRouteKeyFmt = "{}-{}";

inline constexpr const char* kMethodOptions = "OPTIONS";
inline constexpr const char* kMethodGet = "GET";
inline constexpr const char* kIndexPath = "/index.html";

inline constexpr const char* kErrRouteNotFound = "route_get not found";
inline constexpr const char* kErrServiceFmt = "服务错误:{}";
inline constexpr const char* kNotFoundPath = "Not found Path";
inline constexpr const char* kErrOriginRefused = "origin refused";
inline constexpr const char* kErrMethod = "method err";
inline constexpr const char* kErrBodysNil = "bodys nil";
inline constexpr const char* kErrNoFiles = "not read files";

inline constexpr const char* kLogMatchOk = "match_routes ok path={}";
inline constexpr const char* kLogMatchErr = "match_routes path={} err:{}";
inline constexpr const char* kLogNotRes = "not res!!!!will res 404";
inline constexpr const char* kLogUisOk = "uis::handles ok path={}";
inline constexpr const char* kLogUisErr = "uis::handles path={} err:{}";
inline constexpr const char* kLogJsonFormatErr = "json format err:{}";

inline constexpr const char* kLogTarget = "vasklib::route";

// ---- request context -----------------------------------------------------

// Limit of the window calls a handler makes through its request.
inline constexpr std::chrono::seconds kWindowCallTimeout{3};

struct Inner {
    explicit Inner(qentutil::Context c) : ctx(std::move(c)) {}

    std::string method;
    std::string url;
    std::string path;  // from the "/" after the host on, query included
    void* window = nullptr;
    void* request = nullptr;
    qentutil::Context ctx;
    std::optional<qentutil::bytes::Bytes> reqbody;
    bool reqbody_read = false;
    std::unordered_map<std::string, std::string> resheads;
    std::int32_t status = 0;  // 0 until answered
    std::optional<qentutil::bytes::Bytes> body;
    std::optional<std::string> headers;
    std::optional<std::string> reason;
    // The application's services for handlers; null outside an application.
    std::shared_ptr<const RouteServices> services;
};

// One request as a handler sees it. Copies share one state; everything runs
// on the host's UI thread, so the state has no lock.
class Web2Context {
public:
    Web2Context(std::string method, std::string url, std::string path, void* window, void* request,
                qentutil::Context ctx);

    const std::string& method() const noexcept { return inner_->method; }
    const std::string& url() const noexcept { return inner_->url; }
    const std::string& path() const noexcept { return inner_->path; }
    void* window() const noexcept { return inner_->window; }
    void* request() const noexcept { return inner_->request; }
    const qentutil::Context& ctx() const noexcept { return inner_->ctx; }
    Inner& inner() const noexcept { return *inner_; }
    // What the handler may call of the application (empty members when the
    // router was given none).
    const RouteServices& services() const noexcept;

    // One request header, read from the host on each call.
    qentutil::io::Result<std::string> reqhead(std::string_view name) const;

    // The request body, fetched from the host on the first call only; absent
    // when empty or unreadable.
    std::optional<qentutil::bytes::Bytes> reqbodys() const;

    // The body parsed as JSON into T.
    template <class T>
    qentutil::io::Result<T> req_json() const;

    // Stores the header, replacing a value of exactly the same name.
    void set_reshead(std::string name, std::string value) const;

    // Answers once; later answers are dropped silently.
    void response(std::int32_t status, std::optional<qentutil::bytes::Bytes> body) const;
    void res_string(std::int32_t status, std::string_view text) const;
    // Compact JSON of the value; a value that cannot be written is logged
    // and leaves the request unanswered.
    template <class T>
    void res_json(std::int32_t status, const T& value) const;

    // Window message / local-service call to this request's window, retried
    // by the host-call rule for at most kWindowCallTimeout.
    qentutil::io::Result<void> sendmsg(std::uint8_t post, std::uint32_t msg, std::uint64_t wparam,
                                       std::uint64_t lparam) const;
    qentutil::io::Result<void> call_localserv(std::uint32_t code, std::int64_t wparam, const void* param) const;

    bool answered() const noexcept { return inner_->status >= 1; }
    std::int32_t status() const noexcept { return inner_->status; }

private:
    bool has_reshead(std::string_view name) const;
    void res_json_text(std::int32_t status, qentutil::io::Result<std::string> text) const;

    qentutil::contianer::ArcMut<Inner> inner_;
};

// Nesting bound of a request body read as plain JSON (the body is outside
// input); the same bound and text as the record layer's reader.
inline constexpr std::size_t kJsonMaxDepth = entity::jsonrec::ReadLimits{}.max_depth;
inline constexpr std::string_view kErrJsonDepth = entity::jsonrec::texts::RECURSION_LIMIT;

namespace detail {
// Parses with nesting bounded by kJsonMaxDepth.
qentutil::io::Result<nlohmann::json> parse_bounded(std::string_view text);
}  // namespace detail

// How request bodies become values and values become JSON text. Records
// (and lists and maps of them) use the record layer's strict reader and
// ordered writer; plain JSON values go through nlohmann.
template <class T>
struct JsonCodec {
    static qentutil::io::Result<T> read(std::string_view text) {
        if constexpr (entity::jsonrec::Serializable<T>) {
            return entity::jsonrec::deserialize<T>(text);
        } else {
            return read_plain(text);
        }
    }
    static qentutil::io::Result<std::string> write(const T& value) {
        if constexpr (entity::jsonrec::Serializable<T>) {
            return entity::jsonrec::serialize(value);
        } else {
            return write_plain(value);
        }
    }

private:
    static qentutil::io::Result<T> read_plain(std::string_view text) {
        auto j = detail::parse_bounded(text);
        if (!j) return std::move(j).error();
        try {
            return j->template get<T>();
        } catch (const nlohmann::json::exception& e) {
            return qentutil::io::IoError::other(e.what());
        }
    }
    static qentutil::io::Result<std::string> write_plain(const T& value) {
        try {
            std::string out;
            out = nlohmann::json(value).dump();
            return out;
        } catch (const nlohmann::json::exception& e) {
            return qentutil::io::IoError::other(e.what());
        }
    }
};

template <class T>
qentutil::io::Result<T> Web2Context::req_json() const {
    auto body = reqbodys();
    if (!body) return qentutil::io::IoError::other(kErrBodysNil);
    auto r = JsonCodec<T>::read(body->view());
    if (!r) return qentutil::io::IoError::other(std::move(r).error().msg);
    return r;
}

template <class T>
void Web2Context::res_json(std::int32_t status, const T& value) const {
    if (!has_reshead(kHContentType)) set_reshead(kHContentType, kCtJson);
    res_json_text(status, JsonCodec<T>::write(value));
}

// ---- route table ---------------------------------------------------------

// "{method}-{path}" first, then the bare path; nullptr when neither is set.
Handler route_get(const RouteMap& map, std::string_view method, std::string_view path);

// ---- the page's own files ---------------------------------------------------

// What the router needs of the application.
struct RouterEnv {
    std::shared_ptr<const RouteMap> routes;  // null: no routes
    qentutil::Context app_ctx;               // parent of each request's context
    qentutil::asyncs::runtime::Runtime* runtime = nullptr;  // runs the file reads
    WebuiFiles* webui = nullptr;             // null: no package open
    std::shared_ptr<const RouteServices> services;  // handed to every request
};

// The file step for a request that no route answered: GET only; the file
// with its content type, else the index document; an error leaves the
// request unanswered.
qentutil::io::Result<void> handle_webui(const RouterEnv& env, const Web2Context& ctx);

// The whole road of one request; nullopt when it is not for the core. Runs
// on the host's UI thread while the browser control waits; handlers and the
// file step block it on the runtime without a time-out, so nothing they wait
// for may itself wait for the UI thread (post to it, never send).
std::optional<entity::RouteResInfo> web_uri_filter(const RouterEnv& env, void* window, void* request,
                                                   std::string_view method, std::string_view url);

// The running application's environment: its published route table, its
// context and runtime, and the upgrader's package files. The application
// installs the source once, when it is built; until then the environment is
// empty (no routes, no files).
void install_app_env(std::function<RouterEnv()> source);
RouterEnv app_env();

// web_uri_filter for the running application.
std::optional<entity::RouteResInfo> web_uri_filter(void* window, void* request, std::string_view method,
                                                   std::string_view url);

// ---- URI acceptance and CORS ---------------------------------------------

// The local UI host name of the build (lowercase, compared byte for byte).
std::string_view local_ui_host() noexcept;

// The request path when the URL is for the core: "http://" or "https://",
// the local UI host name and a "/", the path being everything from that "/"
// on, query and fragment included. Allocates nothing.
std::optional<std::string_view> accept_url(std::string_view url) noexcept;

// True for exactly "http://" or "https://" followed by the local UI host.
bool is_local_origin(std::string_view origin) noexcept;

// Value of Access-Control-Allow-Origin: a local origin is echoed, anything
// else (absent, unreadable, empty, foreign) gives the bare host name.
std::string allow_origin(const std::optional<std::string>& origin);

// A request other than OPTIONS that carries an Origin which is not the local
// UI origin is refused. An Origin that is present but unreadable counts as
// foreign.
bool origin_refused(std::string_view method, bool origin_present,
                    const std::optional<std::string>& origin) noexcept;

// Default reason phrase of a status; nullptr where the host supplies its own.
const char* default_reason(std::int32_t status) noexcept;

// Content type of a page file by the end of its path (case-sensitive);
// nullptr when the ending names none.
const char* content_type_for(std::string_view path) noexcept;

}  // namespace vasklib::route
