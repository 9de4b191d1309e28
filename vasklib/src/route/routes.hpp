// The page's general routes: device information, the stored sign-in, window
// requests, opening a web address, relaying JSON to the parent page.
//
// "PUT-/window" posts QENT_WM_WINDOW_PUT with a byte box as lParam holding one
// WindowPutParam: the receiving web window reads it and frees the box; the
// route frees it itself when the post fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qentutil/src/io.hpp"
#include "vasklib/src/app/db.hpp"
#include "vasklib/src/entity.hpp"
#include "vasklib/src/route.hpp"
#include "vasklib/src/route/table.hpp"

namespace vasklib::route::routes {

inline constexpr const char* LOG_TARGET = "vasklib::route::routes";

namespace texts {
inline constexpr std::string_view KEY_DEV_INFO = "/dev/info";
inline constexpr std::string_view KEY_WINDOW_OPEN = "POST-/window";
inline constexpr std::string_view KEY_WINDOW_PUT = "PUT-/window";
inline constexpr std::string_view KEY_LOGIN_SAVE = "PUT-/login";
inline constexpr std::string_view KEY_LOGIN_GET = "GET-/login";
inline constexpr std::string_view KEY_LOGIN_DEL = "DELETE-/login";
inline constexpr std::string_view KEY_OPEN_URL = "POST-/open/url";
inline constexpr std::string_view KEY_SEND_JSON_PARENT = "POST-/send/json/parent";
inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view PARAM_ERR = "param err";
inline constexpr std::string_view SIGN_ERR = "签名错误";
inline constexpr std::string_view TOKEN_ERR = "token err";
inline constexpr std::string_view URI_PARSE_ERR = "uri parse err";
inline constexpr std::string_view NO_ENV = "routes are not wired";
inline constexpr std::string_view CLOUD_TOKEN_KEY = "cloud-token";
inline constexpr std::string_view VERSION_FMT = "{}.{}.{}";
inline constexpr std::string_view LOG_SIGN_ERR = "login save: sign mismatch uid={}";
inline constexpr std::string_view LOG_WINDOW_REFUSED = "window open refused, not a local UI address: {}";
}  // namespace texts

inline constexpr std::int32_t WINDOW_WIDTH = 800;
inline constexpr std::int32_t WINDOW_HEIGHT = 600;
inline constexpr std::size_t MIN_ID_LEN = 11;  // "uid" and "times" must be longer than 10 bytes

// What the handlers reach, wired once by the application.
struct RoutesEnv {
    app::db::StoreAccess store;
    std::function<qentutil::io::Result<std::string>()> devtokens;
    std::function<entity::AppInfo()> appinfo;
};

void install_env(RoutesEnv env);

qentutil::io::Result<void> handle_dev_info(Web2Context ctx);
qentutil::io::Result<void> handle_window_open(Web2Context ctx);
qentutil::io::Result<void> handle_window_put(Web2Context ctx);
qentutil::io::Result<void> handle_login_save(Web2Context ctx);
qentutil::io::Result<void> handle_login_get(Web2Context ctx);
qentutil::io::Result<void> handle_login_del(Web2Context ctx);
qentutil::io::Result<void> handle_open_url(Web2Context ctx);
qentutil::io::Result<void> handle_send_json_parent(Web2Context ctx);

// The full address of a local UI window, or nullopt for any other address:
// the local UI origin itself, or a path starting with one "/" joined to it.
std::optional<std::string> local_window_uri(std::string_view uri);

const std::vector<table::RouteRow>& rows();

}  // namespace vasklib::route::routes
