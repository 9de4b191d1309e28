/*
 * Answers the page's general requests by reading the body, checking it, and then calling the wired
 * environment, the window layer or the shell. What the application supplies sits in one shared
 * record that install_env publishes; handlers for device information and sign-in fail with an
 * error until that has happened. Handlers reply through the context on success and for the
 * refusals they word themselves, and hand other failures back as an error without answering.
 * Memory sent to a window goes in a box, which the handler frees only when the send fails.
 */
#include "vasklib/src/route/routes.hpp"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "vasklib/src/logs.hpp"
#include "vasklib/src/route/bean.hpp"
#include "vasklib/src/route/bodys.hpp"
#include "vasklib/src/utils/boxptr.hpp"
#include "vasklib/src/utils/shell.hpp"
#include "vasklib/src/utils/userinfo.hpp"
#include "vasklib/src/version.hpp"

namespace vasklib::route::routes {

using qentutil::io::IoError;
using qentutil::io::Result;

namespace {

// Guards only the g_env pointer. The record behind it is const, so readers use it without holding
// this lock.
std::mutex g_mu;
std::shared_ptr<const RoutesEnv> g_env;

auto log() { return logs::target(LOG_TARGET); }

// Returns a copy of the shared pointer, so a request keeps its record alive even if install_env
// replaces it meanwhile.
Result<std::shared_ptr<const RoutesEnv>> env() {
    std::lock_guard lk(g_mu);
    if (!g_env) return IoError::other(std::string(texts::NO_ENV));
    return g_env;
}

// The result is a guard on the store, so callers do their parsing and checks first and take it
// just before the read or write.
Result<app::db::KvDBMutexGuard> store() {
    auto e = env();
    if (!e) return std::move(e).error();
    if (!(*e)->store) return IoError::other(std::string(texts::NO_ENV));
    return (*e)->store();
}

std::uint8_t flag(const std::optional<bool>& v) { return v.value_or(false) ? 1 : 0; }

}  // namespace

void install_env(RoutesEnv e) {
    // Built before the lock is taken, which keeps the critical section down to one pointer swap.
    auto p = std::make_shared<const RoutesEnv>(std::move(e));
    std::lock_guard lk(g_mu);
    g_env = std::move(p);
}

// Comparison is by exact, case-sensitive prefix. Besides "//", a path starting with "/\" is
// refused, because browsers read a backslash there as a slash and would leave the origin. Empty
// text and relative paths give nullopt.
std::optional<std::string> local_window_uri(std::string_view uri) {
    const std::string origin = "http://" + std::string(local_ui_host());
    if (uri.starts_with(origin)) {
        const auto rest = uri.substr(origin.size());
        if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#')
            return std::string(uri);
        return std::nullopt;
    }
    // "//host/..." is another origin, not a path.
    if (uri.starts_with('/') && !uri.starts_with("//") && !uri.starts_with("/\\")) return origin + std::string(uri);
    return std::nullopt;
}

Result<void> handle_dev_info(Web2Context ctx) {
    auto e = env();
    if (!e) return std::move(e).error();
    std::map<std::string, std::string> m;
    // A missing appinfo callback only yields a default record, while a missing devtokens callback
    // below fails the request.
    const entity::AppInfo info = (*e)->appinfo ? (*e)->appinfo() : entity::AppInfo{};
    m["id"] = info.id;
    m["times"] = info.times;
    if (!(*e)->devtokens) return IoError::other(std::string(texts::NO_ENV));
    auto tok = (*e)->devtokens();
    if (!tok) return std::move(tok).error();
    m["token"] = std::move(*tok);
    m["versions"] = fmt::format(fmt::runtime(texts::VERSION_FMT), APP_VERSION_MAJOR, APP_VERSION_MINOR,
                                APP_VERSION_PATCH);
    ctx.res_json(200, m);
    return {};
}

Result<void> handle_window_open(Web2Context ctx) {
    auto body = ctx.req_json<bean::OpenWindowInfo>();
    if (!body) return std::move(body).error();
    auto uri = local_window_uri(body->uri);
    // A refused address is logged and still answered with 200 "ok", so the page cannot tell it
    // from an opened window.
    if (!uri) {
        log()->warn(fmt::runtime(texts::LOG_WINDOW_REFUSED), body->uri);
        ctx.res_string(200, texts::OK);
        return {};
    }
    auto param = std::make_unique<OpenWndParam>();
    param->ismodal = flag(body->ismodal);
    param->ischild = flag(body->ischild);
    // Only an absent size takes the default of 800 by 600; a size of 0 sent by the page is passed
    // on as 0.
    param->width = body->width ? static_cast<std::int32_t>(*body->width) : WINDOW_WIDTH;
    param->height = body->height ? static_cast<std::int32_t>(*body->height) : WINDOW_HEIGHT;
    param->nosize = flag(body->nosize);
    // Borrowed from the local string, with its length passed separately. Both the text and param
    // end with this handler, so neither may be kept past it.
    param->uri = reinterpret_cast<const std::uint8_t*>(uri->data());
    param->uri_len = static_cast<std::uint32_t>(uri->size());
    // The outcome is not the page's concern: the window opens or it does not.
    (void)ctx.call_localserv(QENT_LSV_OPEN_WND, 0, param.get());
    ctx.res_string(200, texts::OK);
    return {};
}

Result<void> handle_window_put(Web2Context ctx) {
    auto body = ctx.req_json<bean::PutWindowInfo>();
    if (!body) return std::move(body).error();
    // An absent width or height is sent as 0, so the receiver cannot tell "not given" from an
    // explicit 0.
    WindowPutParam rec{};
    rec.width = body->width.value_or(0);
    rec.height = body->height.value_or(0);
    rec.nosize = flag(body->nosize);
    // A posted record outlives this frame: it travels in a box the window frees.
    bytebox box = vasklib::utils::bytes2boxptr(&rec, sizeof rec);
    auto r = ctx.sendmsg(1, QENT_WM_WINDOW_PUT, 0, reinterpret_cast<std::uint64_t>(box));
    // After a successful post the box belongs to the window and must not be touched here again.
    if (!r) {
        vasklib::utils::boxptr_free(box);
        return r;
    }
    ctx.res_string(200, texts::OK);
    return {};
}

Result<void> handle_login_save(Web2Context ctx) {
    auto body = ctx.req_json<entity::LoginTokenInfo>();
    if (!body) return std::move(body).error();
    // The lengths are in bytes: a uid of 10 bytes is refused and one of 11 passes.
    if (body->token.empty() || body->uid.size() < MIN_ID_LEN || body->times.size() < MIN_ID_LEN ||
        body->sign.empty()) {
        ctx.res_string(511, texts::PARAM_ERR);
        return {};
    }
    // The signature is recomputed from the posted record and compared before anything is stored,
    // so a mismatch leaves the saved sign-in as it was.
    if (vasklib::utils::userinfo_sign(*body) != body->sign) {
        log()->debug(fmt::runtime(texts::LOG_SIGN_ERR), body->uid);
        ctx.res_string(512, texts::SIGN_ERR);
        return {};
    }
    const std::string json = entity::serialize(*body);
    auto db = store();
    if (!db) return std::move(db).error();
    if (auto r = (*db)->puts(texts::CLOUD_TOKEN_KEY, json); !r) return r;
    ctx.res_string(200, texts::OK);
    return {};
}

Result<void> handle_login_get(Web2Context ctx) {
    auto e = env();
    if (!e) return std::move(e).error();
    auto info = vasklib::utils::get_userinfo((*e)->store);
    // Every way of having no usable sign-in ends in the same 511 answer; the cause is not passed
    // on.
    if (!info) {
        ctx.res_string(511, texts::TOKEN_ERR);
        return {};
    }
    ctx.res_string(200, info->token);
    return {};
}

Result<void> handle_login_del(Web2Context ctx) {
    auto db = store();
    if (!db) return std::move(db).error();
    if (auto r = (*db)->dels(texts::CLOUD_TOKEN_KEY); !r) return r;
    ctx.res_string(200, texts::OK);
    return {};
}

Result<void> handle_open_url(Web2Context ctx) {
    auto body = bodys::object(ctx);
    if (!body) return std::move(body).error();
    auto url = bodys::str(*body, "url");
    if (!url) return std::move(url).error();
    // Limits what reaches the shell's open verb to web addresses, since that verb would also act
    // on file paths and other schemes. The prefixes must be lower case.
    if (!url->starts_with("http://") && !url->starts_with("https://"))
        return IoError::other(std::string(texts::URI_PARSE_ERR));
    if (auto r = vasklib::utils::shell::exec_shell(vasklib::utils::shell::texts::VERB_OPEN, *url); !r) return r;
    ctx.res_string(200, texts::OK);
    return {};
}

Result<void> handle_send_json_parent(Web2Context ctx) {
    auto body = ctx.reqbodys();
    // A request without a body is still relayed, with a null box.
    bytebox box = body ? vasklib::utils::box2boxptr(std::move(*body)) : nullptr;
    auto r = ctx.call_localserv(QENT_LSV_SEND_PARENT, 0, box);
    if (!r) {
        if (box) vasklib::utils::boxptr_free(box);
        return r;
    }
    ctx.res_string(200, texts::OK);
    return {};
}

const std::vector<table::RouteRow>& rows() {
    // Built once on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<table::RouteRow> r = {
        {texts::KEY_DEV_INFO, &handle_dev_info},
        {texts::KEY_WINDOW_OPEN, &handle_window_open},
        {texts::KEY_WINDOW_PUT, &handle_window_put},
        {texts::KEY_LOGIN_SAVE, &handle_login_save},
        {texts::KEY_LOGIN_GET, &handle_login_get},
        {texts::KEY_LOGIN_DEL, &handle_login_del},
        {texts::KEY_OPEN_URL, &handle_open_url},
        {texts::KEY_SEND_JSON_PARENT, &handle_send_json_parent},
    };
    return r;
}

}  // namespace vasklib::route::routes
