// The exports of application services and the router's entry point: the
// C++ side that the vaskc_* shims of clang_services.cpp call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/common.h>

#include "qentutil/src/utf8.hpp"
#include "vasklib/src/cpacks/clang.hpp"
#include "vasklib/src/route.hpp"
#include "vasklib/src/utils/args.hpp"
#include "vaskc.h"

namespace vasklib::cpacks::clang {

inline constexpr const char* kLogRouteDeclined = "web_uri_filter error: method={},url={}";
inline constexpr const char* kLogFromUtf8Err = "vaskc_log from_utf8 err:fs={},err={}";
inline constexpr const char* kLogWebview2Setup = "vaskc_exec_webview2_setup: setupth={}";
inline constexpr const char* kLogOnvueloadErr = "vaskc_webmain_onvueload err:{}";
inline constexpr const char* kWebview2SetupFile = "MicrosoftEdgeWebview2Setup.exe";
inline constexpr const char* kUnknownName = "<unkwon>";
inline constexpr const char* kUnknownExt = "unkwon";

// File-information codes.
inline constexpr int kFileInfoFile = 1;
inline constexpr int kFileInfoOther = 2;
inline constexpr int kFileInfoNoMeta = 11;
inline constexpr int kFileInfoNoMetaAgain = 13;

// vaskc_route_catch with an explicit environment.
std::int8_t route_catch(const route::RouterEnv& env, void* window, void* request, const char* method,
                        const char* url, RouteCatchOut* out) noexcept;

// A URL as the decline log shows it: without query and fragment, which may
// carry signatures or tokens of other sites.
std::string url_for_log(std::string_view url);

// The log level of a host log line.
spdlog::level::level_enum host_log_level(std::uint32_t level) noexcept;

// The UTF-8 helpers live in the utility library; these names are kept for callers here.
using Utf8Fault = qentutil::utf8::Fault;
inline std::optional<Utf8Fault> utf8_fault(std::string_view s) { return qentutil::utf8::first_fault(s); }
inline std::string utf8_lossy(std::string_view s) { return qentutil::utf8::lossy(s); }

// The process's own command line (it lives with the command-line forwarding).
using vasklib::utils::process_args;

// Hands the arguments to the page; a failure is logged only.
void webmain_onvueload(const std::vector<std::string>& args);

// The file-information object of a UTF-8 path.
nlohmann::json file_info(const std::string& path);

// The last component of a path, as the file-information record names it;
// nullopt when the path has none (it is empty, a root, or ends in "..").
std::optional<std::string> path_file_name(std::string_view path);
// Extension of a file name: after the last dot; none when there is no dot
// or the only dot is the first character.
std::optional<std::string> file_name_ext(std::string_view name);

// A path in quoted form with escapes, as the debug log shows paths.
std::string debug_quoted(std::string_view s);

}  // namespace vasklib::cpacks::clang
