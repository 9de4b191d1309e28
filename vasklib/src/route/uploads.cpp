/*
 * Turns page requests about upload tasks into calls on the manager's Uploader and writes the
 * outcome as the response. Errors met before the Uploader is reached, such as a bad body or no
 * manager, are returned to the caller, while Uploader results are answered here, so those handlers
 * return success even after a failed operation. Handlers that act on one task share a helper which
 * reads the task id first. The table at the end binds each route key to its handler.
 */
#include "vasklib/src/route/uploads.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "qentutil/src/utf8.hpp"
#include "vasklib/src/mgr.hpp"
#include "vasklib/src/mgr/uploads.hpp"
#include "vasklib/src/route/bean.hpp"
#include "vasklib/src/route/bodys.hpp"
#include "vasklib/src/route/tasks.hpp"
#include "vasklib/src/utils/userinfo.hpp"

namespace vasklib::route::uploads {

namespace fs = std::filesystem;
using qentutil::io::IoError;
using qentutil::io::Result;

namespace {

void answer_push(const Web2Context& ctx, const Result<void>& r) {
    tasks::answer(ctx, r, LOG_TARGET, texts::LOG_PUSH_ERR, texts::PUSH_FAILED);
}

// Trims the text in place; true when something is left.
bool trim_kept(std::string& s) {
    s = std::string(qentutil::utf8::trim_space(s));
    return !s.empty();
}

// Runs op before returning, so the handlers' lambdas may capture ctx by reference. Without a
// flag_key the flag is still passed on, and those lambdas leave it unnamed.
template <class Op>
Result<void> tid_route(const Web2Context& ctx, std::optional<std::string_view> flag_key, Op op) {
    auto body = tasks::tid_body(ctx, flag_key);
    if (!body) return std::move(body).error();
    auto m = tasks::manager(ctx);
    if (!m) return std::move(m).error();
    op((*m)->upner(), std::move(body->tid), body->flag);
    return {};
}

}  // namespace

Result<void> handle_task_put(Web2Context ctx) {
    auto items = ctx.req_json<std::vector<bean::UpcheckReqInfo>>();
    if (!items) return std::move(items).error();
    // Every item is checked before the first one is queued.
    for (auto& it : *items) {
        // The single & trims all four fields whatever the first ones give. One blank field refuses
        // the whole request: " a " is kept as "a", while "   " becomes empty and fails.
        const bool kept = trim_kept(it.fenlei) & trim_kept(it.amts) & trim_kept(it.name) & trim_kept(it.uphosts);
        // A NUL would make the system read another file than the one named.
        if (!kept || it.path.find('\0') != std::string::npos) return IoError::other(std::string(bodys::texts::PARAM_ERR));
    }
    auto m = tasks::manager(ctx);
    if (!m) return std::move(m).error();
    const mgr::uploads::Uploader& upner = (*m)->upner();
    for (const auto& it : *items) {
        std::error_code ec;
        (void)fs::status(it.path, ec);
        // Any error from status lands here, so a file that cannot be examined is skipped like a
        // missing one. If every item is skipped, the request still answers OK.
        if (ec) continue;  // a file that is gone is left out quietly
        auto pushed = tasks::block(ctx, upner.push(mgr::uploadit::UploadTaskIt::create(it.clone())));
        if (!pushed) {
            // The first failed push ends the loop. Items pushed before it are not taken back here,
            // and the page notification below is not reached.
            answer_push(ctx, pushed);
            return {};
        }
    }
    if (auto r = tasks::notify_added(texts::PAGE_PATH); !r) return r;
    ctx.res_string(200, tasks::texts::OK);
    return {};
}

// The uid from the stored user info selects the rows, so without user info the request fails
// before the manager is asked.
Result<void> handle_task_get(Web2Context ctx) {
    auto info = utils::get_userinfo(ctx.services().store);
    if (!info) return std::move(info).error();
    auto m = tasks::manager(ctx);
    if (!m) return std::move(m).error();
    const auto rows = tasks::block(ctx, (*m)->upner().task_infos(info->uid));
    ctx.res_json(200, rows);
    return {};
}

Result<void> handle_task_putre(Web2Context ctx) {
    return tid_route(ctx, std::nullopt, [&](const mgr::uploads::Uploader& u, std::string tid, bool) {
        answer_push(ctx, tasks::block(ctx, u.push_rerun(std::move(tid))));
    });
}

Result<void> handle_task_clears(Web2Context ctx) {
    auto m = tasks::manager(ctx);
    if (!m) return std::move(m).error();
    answer_push(ctx, tasks::block(ctx, (*m)->upner().del_succ_tasks()));
    return {};
}

Result<void> handle_task_del(Web2Context ctx) {
    return tid_route(ctx, std::nullopt, [&](const mgr::uploads::Uploader& u, std::string tid, bool) {
        answer_push(ctx, tasks::block(ctx, u.del_task_one(std::move(tid))));
    });
}

Result<void> handle_task_stop(Web2Context ctx) {
    return tid_route(ctx, std::nullopt, [&](const mgr::uploads::Uploader& u, std::string tid, bool) {
        answer_push(ctx, tasks::block(ctx, u.stop_run(std::move(tid))));
    });
}

Result<void> handle_task_open(Web2Context ctx) {
    return tid_route(ctx, texts::KEY_ISFILE, [&](const mgr::uploads::Uploader& u, std::string tid, bool isfile) {
        tasks::answer(ctx, tasks::block(ctx, u.openfile(std::move(tid), isfile)), LOG_TARGET, texts::LOG_OPEN_ERR,
                      texts::OPEN_FAILED);
    });
}

// Built once on the first call, and the reference stays valid for later callers.
const std::vector<table::RouteRow>& rows() {
    static const std::vector<table::RouteRow> r = {
        {texts::KEY_TASK_PUT, &handle_task_put},       {texts::KEY_TASK_GET, &handle_task_get},
        {texts::KEY_TASK_PUTRE, &handle_task_putre},   {texts::KEY_TASK_CLEARS, &handle_task_clears},
        {texts::KEY_TASK_DEL, &handle_task_del},       {texts::KEY_TASK_STOP, &handle_task_stop},
        {texts::KEY_TASK_OPEN, &handle_task_open},
    };
    return r;
}

}  // namespace vasklib::route::uploads
