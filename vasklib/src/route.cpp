#include "vasklib/src/route.hpp"

#include "buildcfg.hpp"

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

}  // namespace vasklib::route
