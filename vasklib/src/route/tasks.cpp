/*
 * Holds the steps that task handlers share: find the manager, read the task id, report the outcome
 * and notify the page. Failures in the first two come back as errors, while answer turns a failed
 * operation into a reply.
 */
#include "vasklib/src/route/tasks.hpp"

#include <map>
#include <string>

#include <fmt/format.h>

#include "vasklib/src/logs.hpp"
#include "vasklib/src/route/bodys.hpp"
#include "vasklib/src/utilc.hpp"
#include "vasklib/src/utils/boxptr.hpp"

namespace vasklib::route::tasks {

using qentutil::io::IoError;
using qentutil::io::Result;

Result<mgr::Manager*> manager(const Web2Context& ctx) {
    const auto& s = ctx.services();
    // The runtime is checked although only the manager is returned, because block() dereferences
    // it unchecked; call this first.
    if (s.runtime == nullptr || s.manager == nullptr) return IoError::other(std::string(texts::NOT_WIRED));
    return s.manager;
}

Result<TidBody> tid_body(const Web2Context& ctx, std::optional<std::string_view> flag_key) {
    auto body = bodys::object(ctx);
    if (!body) return std::move(body).error();
    auto tid = bodys::str(*body, texts::KEY_TID);
    if (!tid) return std::move(tid).error();
    TidBody out{std::move(*tid), false};
    // With flag_key "rmfl", {"tid":"a","rmfl":true} gives {"a", true}. Without a key the flag
    // stays false and the body is not searched for one.
    if (flag_key) {
        auto f = bodys::boolean(*body, *flag_key);
        if (!f) return std::move(f).error();
        out.flag = *f;
    }
    return out;
}

void answer(const Web2Context& ctx, const Result<void>& r, std::string_view log_target, std::string_view log_fmt,
            std::string_view fail_fmt) {
    if (r) {
        ctx.res_string(200, texts::OK);
        return;
    }
    // Both templates are parsed at run time and get one argument, the error text.
    logs::target(log_target)->error(fmt::runtime(log_fmt), r.error().msg);
    ctx.res_string(511, fmt::format(fmt::runtime(fail_fmt), r.error().msg));
}

Result<void> notify_added(std::string_view path) {
    const std::map<std::string, std::string> note{{std::string(texts::PAGE_KEY), std::string(path)}};
    auto box = utils::fmtjson2boxptr(note);
    if (!box) return std::move(box).error();
    // A refused post is not the request's failure; the box is freed there.
    (void)utilc::post_web2msg(QENT_WEB2MSG_TASK_ADDED, *box);
    return {};
}

}  // namespace vasklib::route::tasks
