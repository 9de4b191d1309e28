#include "vasklib/src/route.hpp"

#include <mutex>

#include <fmt/format.h>

#include "buildcfg.hpp"
#include "qentutil/src/asyncs/runtime.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/utilc.hpp"

namespace vasklib::route {

namespace {

constexpr std::string_view kHttp = "http://";
constexpr std::string_view kHttps = "https://";

// The rest of s after "http://" or "https://" and the host, or nullopt.
std::optional<std::string_view> after_scheme_host(std::string_view s) noexcept {
    if (s.starts_with(kHttp)) {
        s.remove_prefix(kHttp.size());
    } else if (s.starts_with(kHttps)) {
        s.remove_prefix(kHttps.size());
    } else {
        return std::nullopt;
    }
    const std::string_view host = local_ui_host();
    if (!s.starts_with(host)) return std::nullopt;
    s.remove_prefix(host.size());
    return s;
}

}  // namespace

using qentutil::Context;
using qentutil::bytes::Bytes;
using qentutil::io::IoError;
using qentutil::io::Result;

namespace {

std::shared_ptr<spdlog::logger> rlog() { return vasklib::logs::target(kLogTarget); }

}  // namespace

// ---- Web2Context ---------------------------------------------------------

namespace detail {

Result<nlohmann::json> parse_bounded(std::string_view text) {
    struct TooDeep {};
    try {
        return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > static_cast<int>(kJsonMaxDepth)) throw TooDeep{};
            return true;
        });
    } catch (const TooDeep&) {
        return IoError::other(std::string(kErrJsonDepth));
    } catch (const nlohmann::json::exception& e) {
        return IoError::other(e.what());
    }
}

}  // namespace detail

Web2Context::Web2Context(std::string method, std::string url, std::string path, void* window, void* request,
                         Context ctx)
    : inner_(qentutil::contianer::ArcMut<Inner>::make(std::move(ctx))) {
    Inner& in = *inner_;
    in.method = std::move(method);
    in.url = std::move(url);
    in.path = std::move(path);
    in.window = window;
    in.request = request;
}

const RouteServices& Web2Context::services() const noexcept {
    static const RouteServices none;
    return inner_->services ? *inner_->services : none;
}

Result<std::string> Web2Context::reqhead(std::string_view name) const {
    return vasklib::utilc::get_web2req_head_str(inner_->request, name);
}

std::optional<Bytes> Web2Context::reqbodys() const {
    Inner& in = *inner_;
    if (in.reqbody_read) return in.reqbody;
    in.reqbody_read = true;
    auto buf = vasklib::utilc::get_web2req_cont_buf(in.request);
    if (buf && buf->total() > 0) in.reqbody = buf->to_bytes();
    return in.reqbody;
}

void Web2Context::set_reshead(std::string name, std::string value) const {
    inner_->resheads.insert_or_assign(std::move(name), std::move(value));
}

bool Web2Context::has_reshead(std::string_view name) const {
    return inner_->resheads.find(std::string(name)) != inner_->resheads.end();
}

void Web2Context::response(std::int32_t status, std::optional<Bytes> body) const {
    Inner& in = *inner_;
    if (in.status >= 1) return;
    in.status = status;
    in.body = std::move(body);
    if (!has_reshead(kHContentType)) set_reshead(kHContentType, kCtPlain);
    std::string block;
    for (const auto& [name, value] : in.resheads) fmt::format_to(std::back_inserter(block), kHeadLineFmt, name, value);
    in.headers = std::move(block);
}

void Web2Context::res_string(std::int32_t status, std::string_view text) const {
    response(status, Bytes::copy_from(text));
}

void Web2Context::res_json_text(std::int32_t status, Result<std::string> text) const {
    if (!text) {
        rlog()->error(kLogJsonFormatErr, text.error().msg);
        return;
    }
    response(status, Bytes(std::vector<std::uint8_t>(text->begin(), text->end())));
}

Result<void> Web2Context::sendmsg(std::uint8_t post, std::uint32_t msg, std::uint64_t wparam,
                                  std::uint64_t lparam) const {
    Context c = Context::with_timeout(inner_->ctx, kWindowCallTimeout);
    return vasklib::utilc::wnd_sendmsg(c, inner_->window, static_cast<std::int8_t>(post), msg, wparam, lparam);
}

Result<void> Web2Context::call_localserv(std::uint32_t code, std::int64_t wparam, const void* param) const {
    Context c = Context::with_timeout(inner_->ctx, kWindowCallTimeout);
    return vasklib::utilc::wnd_call_localserv(c, inner_->window, code, wparam, param);
}

// ---- route table -----------------------------------------------------------

Handler route_get(const RouteMap& map, std::string_view method, std::string_view path) {
    if (auto it = map.find(fmt::format(kRouteKeyFmt, method, path)); it != map.end()) return it->second;
    if (auto it = map.find(std::string(path)); it != map.end()) return it->second;
    return nullptr;
}

std::string_view local_ui_host() noexcept { return buildcfg::LOCAL_UI_HOST; }

std::optional<std::string_view> accept_url(std::string_view url) noexcept {
    auto rest = after_scheme_host(url);
    if (!rest || !rest->starts_with('/')) return std::nullopt;
    return rest;
}

bool is_local_origin(std::string_view origin) noexcept {
    auto rest = after_scheme_host(origin);
    return rest && rest->empty();
}

std::string allow_origin(const std::optional<std::string>& origin) {
    if (origin && is_local_origin(*origin)) return *origin;
    return std::string(local_ui_host());
}

bool origin_refused(std::string_view method, bool origin_present,
                    const std::optional<std::string>& origin) noexcept {
    if (method == kMethodOptions || !origin_present) return false;
    return !origin || !is_local_origin(*origin);
}

const char* default_reason(std::int32_t status) noexcept {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return nullptr;
    }
}

const char* content_type_for(std::string_view path) noexcept {
    if (path.ends_with(".html")) return kCtHtml;
    if (path.ends_with(".js")) return kCtJs;
    if (path.ends_with(".css")) return kCtCss;
    if (path.ends_with(".ico")) return kCtIco;
    return nullptr;
}

// ---- the page's own files ---------------------------------------------------

namespace {

Result<Bytes> read_file(const RouterEnv& env, const std::string& path) {
    if (env.webui == nullptr || env.runtime == nullptr) return IoError::other(kErrNoFiles);
    return env.runtime->block_on(env.webui->read_webui_zip_files(path));
}

Result<void> serve_file(const RouterEnv& env, const Web2Context& ctx) {
    if (ctx.method() != kMethodGet) return IoError::other(kErrMethod);
    if (const char* ct = content_type_for(ctx.path())) ctx.set_reshead(kHContentType, ct);
    auto file = read_file(env, ctx.path());
    if (!file) {
        ctx.set_reshead(kHContentType, kCtHtml);
        file = read_file(env, kIndexPath);
        if (!file) return std::move(file).error();
    }
    if (!ctx.inner().resheads.contains(kHContentType)) ctx.set_reshead(kHContentType, kCtOctet);
    ctx.response(200, std::move(file).value());
    return {};
}

}  // namespace

Result<void> handle_webui(const RouterEnv& env, const Web2Context& ctx) {
    auto r = serve_file(env, ctx);
    if (r) {
        rlog()->debug(kLogUisOk, ctx.path());
    } else {
        rlog()->error(kLogUisErr, ctx.path(), r.error().msg);
    }
    return r;
}

// ---- the filter -------------------------------------------------------------

namespace {

// The request's Origin: nullopt when absent (the host gives no value for an
// empty one); present but unreadable sets *present and leaves nullopt.
std::optional<std::string> read_origin(const Web2Context& ctx, bool* present) {
    auto r = ctx.reqhead(kHOrigin);
    if (r) {
        *present = true;
        return std::move(r).value();
    }
    *present = r.error().msg != vasklib::utilc::errtext::kReqHeadNull;
    return std::nullopt;
}

Result<void> match_routes(const RouterEnv& env, const Web2Context& ctx) {
    Handler h = env.routes ? route_get(*env.routes, ctx.method(), ctx.path()) : nullptr;
    if (h == nullptr) return IoError::other(kErrRouteNotFound);
    Result<void> r = h(ctx);
    if (!r && !ctx.answered()) {
        ctx.res_string(500, fmt::format(kErrServiceFmt, r.error().msg));
        return r;
    }
    return {};
}

}  // namespace

std::optional<entity::RouteResInfo> web_uri_filter(const RouterEnv& env, void* window, void* request,
                                                   std::string_view method, std::string_view url) {
    auto path = accept_url(url);
    if (!path) return std::nullopt;

    Web2Context ctx(std::string(method), std::string(url), std::string(*path), window, request,
                    Context::background(env.app_ctx));
    ctx.inner().services = env.services;

    bool origin_present = false;
    const std::optional<std::string> origin = read_origin(ctx, &origin_present);
    ctx.set_reshead(kHAllowOrigin, allow_origin(origin));
    ctx.set_reshead(kHAllowHeaders, kAllowHeadersValue);
    ctx.set_reshead(kHAllowMethods, kAllowMethodsValue);
    ctx.set_reshead(kHAllowCredentials, kAllowCredentialsValue);

    Result<void> outcome;
    if (method == kMethodOptions) {
        ctx.response(204, std::nullopt);
    } else if (origin_refused(method, origin_present, origin)) {
        // A page of another origin gets no answer of the local API and no
        // file of the package.
        ctx.response(403, std::nullopt);
        outcome = IoError::other(kErrOriginRefused);
    } else {
        outcome = match_routes(env, ctx);
    }
    if (outcome) {
        rlog()->debug(kLogMatchOk, ctx.path());
    } else {
        rlog()->error(kLogMatchErr, ctx.path(), outcome.error().msg);
    }

    if (!ctx.answered()) (void)handle_webui(env, ctx);
    if (!ctx.answered()) {
        rlog()->error(kLogNotRes);
        ctx.res_string(404, kNotFoundPath);
    }

    const Inner& in = ctx.inner();
    return entity::RouteResInfo{
        .reason = in.reason,
        .headers = in.headers,
        .status = in.status,
        .body = in.body,
    };
}

namespace {

std::mutex g_env_mu;
std::function<RouterEnv()> g_env_source;

}  // namespace

void install_app_env(std::function<RouterEnv()> source) {
    std::lock_guard lk(g_env_mu);
    g_env_source = std::move(source);
}

RouterEnv app_env() {
    std::function<RouterEnv()> source;
    {
        std::lock_guard lk(g_env_mu);
        source = g_env_source;
    }
    if (!source) return RouterEnv{.app_ctx = Context::background()};
    return source();
}

std::optional<entity::RouteResInfo> web_uri_filter(void* window, void* request, std::string_view method,
                                                   std::string_view url) {
    // Declined requests (most of them) never touch the application.
    if (!accept_url(url)) return std::nullopt;
    return web_uri_filter(app_env(), window, request, method, url);
}

}  // namespace vasklib::route
