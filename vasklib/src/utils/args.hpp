// Hands a launch's command line to the web page, or asks the host to quit.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qentutil/src/io.hpp"

namespace vasklib::utils {

namespace args_texts {
inline constexpr std::string_view LOG_TARGET = "vasklib::utils";
inline constexpr std::string_view UNINSTALL_WORD = "onUninstallNeedExist";
inline constexpr std::string_view URL_PARSE_ERR = "url parse err";
inline constexpr std::string_view QUERY_NIL = "query is nil";
inline constexpr std::string_view ARGS_JSON_ERR = "args json err";
inline constexpr std::string_view LOG_DOWNURL = "share mem run get args:downurl={}";
inline constexpr std::string_view LOG_URL_PARSE_ERR = "send_url_parse err:{}";
inline constexpr std::string_view KEY_CODE = "code";
inline constexpr std::string_view KEY_DATAS = "datas";
inline constexpr std::string_view KEY_URL = "url";
inline constexpr std::string_view KEY_DOWNURL = "downurl";
}  // namespace args_texts

// Values of "code" in the page payload.
inline constexpr std::string_view QENT_ARGS_RAW = "1";
inline constexpr std::string_view QENT_ARGS_DATAS = "2";
inline constexpr std::string_view QENT_ARGS_DOWNURL = "3";

// The query pairs of an absolute URL (form decoding: "+" is a space, percent
// escapes decoded, broken UTF-8 replaced); a later key replaces an earlier one.
// Not a URL -> Other "url parse err"; no query -> Other "query is nil".
qentutil::io::Result<std::unordered_map<std::string, std::string>> send_url_parse(std::string_view url);

// The process's own command line, program path first; arguments that are
// not UTF-8 are converted lossily.
std::vector<std::string> process_args();

// args: program path first. Posts to the main web window and blocks the
// caller for at most the host-call bound; not for runtime workers.
qentutil::io::Result<void> send_args_fun(const std::vector<std::string>& args);

}  // namespace vasklib::utils
