/*
 * Answers the page's download requests: adding, listing, rerunning, stopping, deleting and opening
 * tasks, offering target folders and checking an address. The task handlers read the body first if
 * they need one, then get the manager, and block on an operation of its download pool. A failure
 * before that point is mostly returned as an error, while the outcome of a pool operation is
 * written to the request and an empty success is returned. Adding a task also stores the chosen
 * folder in the application's store, where the folder query finds it as the default.
 */
#include "vasklib/src/route/downloads.hpp"

#include <filesystem>
#include <map>
#include <system_error>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qentutil/src/utils.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/mgr.hpp"
#include "vasklib/src/mgr/downs.hpp"
#include "vasklib/src/mgr/taskfiles.hpp"
#include "vasklib/src/mgr/upgrader.hpp"
#include "vasklib/src/route/bean.hpp"
#include "vasklib/src/route/bodys.hpp"
#include "vasklib/src/route/tasks.hpp"
#include "vasklib/src/utils/paths.hpp"
#include "vasklib/src/utils/userinfo.hpp"
#include "vasklib/src/utils/utf8.hpp"

namespace vasklib::route::downloads {

namespace fs = std::filesystem;
using qentutil::io::IoError;
using qentutil::io::Result;

namespace {

auto log() { return logs::target(LOG_TARGET); }

void answer_push(const Web2Context& ctx, const Result<void>& r) {
    tasks::answer(ctx, r, LOG_TARGET, texts::LOG_PUSH_ERR, texts::PUSH_FAILED);
}

// USERPROFILE when set, else HOME.
std::optional<std::string> profile_dir() {
    if (auto v = qentutil::utils::env(std::string(texts::PROFILE_ENV))) return v;
    return qentutil::utils::env(std::string(texts::HOME_ENV));
}

// The file-system entry exists (a dangling link counts as one).
bool entry_exists(const fs::path& p) {
    // symlink_status looks at the link itself, which is why a dangling link still occupies its
    // name. If the status cannot be read, the entry counts as absent.
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// The final component of the name without its last extension; a leading dot
// is part of the stem. Not UTF-8: empty.
std::string stem_of(std::string_view name) {
    // Both separators are cut on every platform: "a/b.tar.gz" becomes "b.tar.gz" here and "b.tar"
    // after the extension is removed, while ".cfg" stays whole because its dot is at position 0.
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
    return utils::is_utf8(name) ? std::string(name) : std::string();
}

// The extension goes into numbered names as it is: it may hold no separator.
bool ext_ok(std::string_view ext) { return ext.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos; }

// The store's text under the key, when the store and the text can be had.
std::optional<std::string> stored_text(const Web2Context& ctx, std::string_view key) {
    // Any miss on the way gives nullopt, so the caller needs a single fallback for no store, a
    // store that cannot be had and an unreadable key.
    const auto& store = ctx.services().store;
    if (!store) return std::nullopt;
    auto db = store();
    if (!db) return std::nullopt;
    auto v = (*db)->getstr(key);
    if (!v) return std::nullopt;
    return std::move(*v);
}

// nullopt covers both a missing store and user information that cannot be had; callers pass it on
// to the pool as it is.
std::optional<std::string> signed_in_uid(const Web2Context& ctx) {
    if (!ctx.services().store) return std::nullopt;
    auto info = utils::get_userinfo(ctx.services().store);
    if (!info) return std::nullopt;
    return std::move(info->uid);
}

// Reads the task id (and the flag), then hands them to the pool operation
// with the manager's download pool.
template <class Op>
Result<void> tid_route(const Web2Context& ctx, std::optional<std::string_view> flag_key, Op op) {
    // The body is checked before the manager is fetched, so a bad request gets its own error even
    // when there is no manager.
    auto body = tasks::tid_body(ctx, flag_key);
    if (!body) return std::move(body).error();
    auto m = tasks::manager(ctx);
    if (!m) return std::move(m).error();
    // op writes the answer itself; its outcome does not come back through this function's result.
    op((*m)->downer(), std::move(body->tid), body->flag);
    return {};
}

}  // namespace

// Without a profile folder the text comes back unchanged, and the caller's absolute-path check
// then decides. A shorthand is matched by its prefix and replaced as a whole: text after the
// prefix is not carried over.
std::string resolve_downpath(const std::string& downpath) {
    const auto profile = profile_dir();
    if (!profile) return downpath;
    std::string folder = downpath;
    if (std::string_view(folder).starts_with(texts::DESKTOP)) folder = (fs::path(*profile) / texts::DESKTOP_DIR).string();
    if (std::string_view(folder).starts_with(texts::DOWNLOADS_PREFIX))
        folder = (fs::path(*profile) / texts::DOWNLOADS_DIR).string();
    return folder;
}

// nullopt means the name itself is free, so the caller falls back to it. With n = 0 and "a.txt"
// taken, the next candidates are built from stem "a" with 1, then 2, until one is free. A positive
// n skips the plain name and starts at that number.
std::optional<std::string> cac_new_flnms(const std::string& folder, const std::string& name, const std::string& ext,
                                         std::int32_t n) {
    const std::string stem = stem_of(name);
    // A loop, not a recursion: the depth does not grow with the taken names.
    for (std::int64_t i = n;; ++i) {
        const std::string candidate =
            i <= 0 ? name : fmt::format(fmt::runtime(texts::NUMBERED_FMT), stem, i, ext);
        if (!entry_exists(fs::path(folder) / candidate)) {
            if (i <= 0) return std::nullopt;
            return candidate;
        }
    }
}

Result<void> handle_task_put(Web2Context ctx) {
    auto body = ctx.req_json<bean::DownTaskInfo>();
    if (!body) return std::move(body).error();
    // These names refer into body, so moving tns further down empties the parsed request too.
    auto& [tns, loc] = *body;
    if (loc.downpath.empty()) {
        ctx.res_string(500, texts::DOWNPATH_EMPTY);
        return {};
    }
    auto m = tasks::manager(ctx);
    if (!m) return std::move(m).error();
    // Page texts that become path components are checked before any file is
    // touched; the pool would refuse them with the same text.
    // A NUL would cut the folder short where the system reads it.
    if (!utils::is_safe_component(loc.name) || !utils::is_safe_component(tns.tid) || !ext_ok(tns.flext) ||
        loc.downpath.find('\0') != std::string::npos) {
        answer_push(ctx, IoError::other(std::string(mgr::taskfiles::texts::DOWN_BAD)));
        return {};
    }
    // Kept in the page's own form, because this and not the resolved folder becomes the stored
    // default.
    const std::string sent = loc.downpath;
    const std::string folder = resolve_downpath(loc.downpath);
    // A relative folder would otherwise depend on the working directory of the process.
    if (!fs::path(folder).is_absolute()) return IoError::other(std::string(texts::NOT_ABSOLUTE));

    std::error_code ec;
    // status follows links, so a link to a directory is accepted as a folder.
    const auto st = fs::status(folder, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) {
        ctx.res_string(500, texts::NOT_A_DIR);
        return {};
    }
    // Also entered when the status could not be read. create_directories reports no error for a
    // directory that already exists, so the is_directory test after it settles both cases.
    if (ec || !fs::exists(st)) {
        std::error_code mk;
        fs::create_directories(folder, mk);
        if (mk || !fs::is_directory(folder, mk)) return IoError::other(std::string(texts::MKDIR_ERR));
    }

    // Chosen after the folder exists and before tns is moved, since the extension is read from it.
    const std::string name = cac_new_flnms(folder, loc.name, tns.flext, 0).value_or(loc.name);
    // Copied now because the next statement moves tns away, and the pool lookup still needs the
    // id.
    const std::string tid = tns.tid;
    auto item = mgr::downs::DownloadTaskIt::create(signed_in_uid(ctx), std::move(tns),
                                                    bean::DowntaskLoc{name, folder});
    const mgr::downs::Downloader downer = (*m)->downer();

    // A task the pool still holds keeps its partial file: ask the pool before
    // removing a stale one.
    if (tasks::block(ctx, downer.find(tid))) {
        answer_push(ctx, IoError::other(std::string(mgr::downs::texts::PUSH_KNOWN)));
        return {};
    }
    // Only reached when the pool does not hold the tid, so a partial file found here belongs to no
    // task it knows. If removal fails, the push does not happen.
    const fs::path partial = mgr::downs::partial_path(item);
    if (entry_exists(partial)) {
        fs::remove(partial, ec);
        if (ec) return qentutil::io::from_errno(ec.value());
    }

    auto pushed = tasks::block(ctx, downer.push(item));
    if (!pushed) {
        answer_push(ctx, pushed);
        return {};
    }
    // Written only after a successful push, so a refused download leaves the default folder as it
    // was.
    if (const auto& store = ctx.services().store) {
        // The folder as the page sent it; a store that cannot be had changes nothing.
        if (auto db = store()) (void)(*db)->put(texts::DEFAULT_DOWNPATH_KEY, sent);
    }
    // The task is already in the pool at this point: an error here reports the failed notice and
    // does not take the task back.
    if (auto r = tasks::notify_added(texts::PAGE_PATH); !r) return r;
    ctx.res_string(200, tasks::texts::OK);
    return {};
}

Result<void> handle_task_get(Web2Context ctx) {
    auto m = tasks::manager(ctx);
    if (!m) return std::move(m).error();
    const mgr::downs::Downloader downer = (*m)->downer();
    // Blocks the calling thread until the pool has delivered the rows for the signed-in user.
    const auto rows = tasks::block(ctx, downer.task_infos(signed_in_uid(ctx)));
    ctx.res_json(200, rows);
    return {};
}

Result<void> handle_path_get(Web2Context ctx) {
    nlohmann::json list = nlohmann::json::array();
    // The shorthands are offered only when a profile folder is known, since they cannot be
    // resolved without one; otherwise the page gets an empty array.
    if (profile_dir()) list = nlohmann::json::array({texts::DESKTOP, texts::DOWNLOADS_OFFER});
    const std::string defpth = stored_text(ctx, texts::DEFAULT_DOWNPATH_KEY).value_or(std::string(texts::DESKTOP));
    // Each inner pair starts with a string, so nlohmann builds an object with two keys here, not
    // an array of arrays.
    ctx.res_json(200, nlohmann::json{{texts::KEY_DEFPTH, defpth}, {texts::KEY_LIST, std::move(list)}});
    return {};
}

Result<void> handle_checkuri(Web2Context ctx) {
    auto body = bodys::object(ctx);
    if (!body) return std::move(body).error();
    auto uri = bodys::str(*body, texts::KEY_URI);
    if (!uri) return std::move(uri).error();
    // The parse result is a view into the uri string; the url made from it below is an own copy
    // that can be edited.
    auto parsed = boost::urls::parse_absolute_uri(*uri);
    if (!parsed) return IoError::other(fmt::format(fmt::runtime(texts::URL_PARSE_ERR), parsed.error().message()));
    boost::urls::url u(*parsed);
    // Download addresses carry their ticket in the query: it stays out of the log.
    std::string tid;
    // The option makes "+" decode to a space, so "tid=a+b" gives "a b". When the key occurs more
    // than once, the last value wins.
    for (const auto& p : u.params(boost::urls::encoding_opts(true))) {
        if (p.key == tasks::texts::KEY_TID) tid = p.value;
    }
    // Has to follow the loop above, which reads the tid from the query being dropped.
    u.remove_query();
    log()->debug(fmt::runtime(texts::LOG_CHECKURI), std::string_view(u.buffer()));
    // A view into u, so u must not be changed while segs is in use.
    const auto segs = u.encoded_segments();
    const std::string filename = segs.empty() ? std::string() : std::string(segs.back());
    // The decoded twin of filename: "a%20b.txt" becomes "a b.txt". Decoding can yield bytes that
    // are not UTF-8, such as from "%FF", and these are replaced by a fixed text before logging.
    std::string flnms1 = segs.empty() ? std::string() : segs.back().decode();
    if (!utils::is_utf8(flnms1)) flnms1 = std::string(texts::NOT_UTF8);
    const std::string flnms2 = mgr::upgrader::percent_encode(texts::CHECKURI_SAMPLE);
    log()->debug(fmt::runtime(texts::LOG_CHECKURI_PARTS), filename, flnms1, flnms2, tid);
    // An address that parses gets this answer; the parts taken from it go only to the log.
    ctx.res_string(200, tasks::texts::OK);
    return {};
}

Result<void> handle_task_putre(Web2Context ctx) {
    // The lambda takes ctx by reference, which holds because tid_route calls it before returning.
    // No flag key is given, so the flag argument is ignored.
    return tid_route(ctx, std::nullopt, [&](const mgr::downs::Downloader& d, std::string tid, bool) {
        answer_push(ctx, tasks::block(ctx, d.push_rerun(std::move(tid))));
    });
}

Result<void> handle_task_clears(Web2Context ctx) {
    // Reads the body directly and not through tid_route, because clearing concerns the finished
    // tasks together and carries no tid.
    auto body = bodys::object(ctx);
    if (!body) return std::move(body).error();
    // Has to be a JSON true or false; an absent key or a number such as 1 ends the request with an
    // error before the pool is asked.
    auto rmfl = bodys::boolean(*body, texts::KEY_RMFL);
    if (!rmfl) return std::move(rmfl).error();
    auto m = tasks::manager(ctx);
    if (!m) return std::move(m).error();
    answer_push(ctx, tasks::block(ctx, (*m)->downer().del_succ_tasks(*rmfl)));
    return {};
}

Result<void> handle_task_del(Web2Context ctx) {
    return tid_route(ctx, texts::KEY_RMFL, [&](const mgr::downs::Downloader& d, std::string tid, bool rmfl) {
        answer_push(ctx, tasks::block(ctx, d.del_task_one(std::move(tid), rmfl)));
    });
}

Result<void> handle_task_stop(Web2Context ctx) {
    return tid_route(ctx, std::nullopt, [&](const mgr::downs::Downloader& d, std::string tid, bool) {
        answer_push(ctx, tasks::block(ctx, d.stop_run(std::move(tid))));
    });
}

Result<void> handle_task_open(Web2Context ctx) {
    return tid_route(ctx, texts::KEY_ISFILE, [&](const mgr::downs::Downloader& d, std::string tid, bool isfile) {
        // Calls tasks::answer directly since opening has its own log and failure texts, unlike the
        // operations that share answer_push.
        tasks::answer(ctx, tasks::block(ctx, d.openfile(std::move(tid), isfile)), LOG_TARGET, texts::LOG_OPEN_ERR,
                      texts::OPEN_FAILED);
    });
}

const std::vector<table::RouteRow>& rows() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid. A new handler needs its key and function added here to be part of the table.
    static const std::vector<table::RouteRow> r = {
        {texts::KEY_PATH_GET, &handle_path_get},       {texts::KEY_CHECKURI, &handle_checkuri},
        {texts::KEY_TASK_PUT, &handle_task_put},       {texts::KEY_TASK_GET, &handle_task_get},
        {texts::KEY_TASK_PUTRE, &handle_task_putre},   {texts::KEY_TASK_CLEARS, &handle_task_clears},
        {texts::KEY_TASK_DEL, &handle_task_del},       {texts::KEY_TASK_STOP, &handle_task_stop},
        {texts::KEY_TASK_OPEN, &handle_task_open},
    };
    return r;
}

}  // namespace vasklib::route::downloads
