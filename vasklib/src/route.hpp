// The local request router: every resource request of the web views passes
// through web_uri_filter on the host's UI thread. Requests for the local UI
// host are answered here (CORS, preflight, route handlers, the page's own
// files, 404); everything else is declined and left to the browser control.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qentutil/src/io.hpp"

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

inline constexpr const char* kLogMatchOk = "match_routes ok path={}";
inline constexpr const char* kLogMatchErr = "match_routes path={} err:{}";
inline constexpr const char* kLogNotRes = "not res!!!!will res 404";
inline constexpr const char* kLogUisOk = "uis::handles ok path={}";
inline constexpr const char* kLogUisErr = "uis::handles path={} err:{}";
inline constexpr const char* kLogJsonFormatErr = "json format err:{}";

inline constexpr const char* kLogTarget = "vasklib::route";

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
