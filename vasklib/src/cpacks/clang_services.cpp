/*
 * Answers the host's C calls for application services: catching web requests, log lines, file
 * information, embedded images, threads and the hand-over of the command line to the page. Work
 * that may throw runs inside guarded, so an exception is reported and turned into a failure value
 * instead of crossing the C boundary. Both route entry points share catch_with and differ only in
 * the filter they pass to it. Results leave in two forms: boxes, whose one reference passes to the
 * host, and plain pointer-and-length views of memory that stays with the process.
 */
#include "vasklib/src/cpacks/clang_services.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "qentutil/src/utils.hpp"
#include "vasklib/src/entity/jsonrec.hpp"
#include "vasklib/src/app.hpp"
#include "vasklib/src/cpacks/clang.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/utils/args.hpp"
#include "vasklib/src/utils/boxptr.hpp"
#include "vasklib/src/utils/files.hpp"
#include "vasklib/src/utils/utf8.hpp"

namespace vask_embedded {
// Arrays of unknown bound: sizeof cannot measure them here, so each image comes with its own
// length symbol.
extern const unsigned char img_splash[];
extern const std::size_t img_splash_len;
extern const unsigned char img_drop[];
extern const std::size_t img_drop_len;
}  // namespace vask_embedded

namespace vasklib::cpacks::clang {

namespace {

std::shared_ptr<spdlog::logger> clog() { return vasklib::logs::target(kLogTarget); }

// Boxes of the answer; each carries the one reference that passes to the host.
bytebox text_box(std::string_view s) { return vasklib::utils::bytes2boxptr(s.data(), s.size()); }

}  // namespace

// Cuts at whichever of the two marks comes first, so "/a/b?x=1#f" and "/a/b#f?x" both become
// "/a/b".
std::string url_for_log(std::string_view url) {
    const auto cut = url.find_first_of("?#");
    if (cut == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, cut));
}

namespace {

// A box handed to the host only when the whole answer could be built.
struct PendingBox {
    bytebox box = nullptr;
    // Frees a box that was never released, as when building a later one throws; release leaves
    // nullptr behind, so a box that went to the host is not freed here.
    ~PendingBox() { vasklib::utils::boxptr_free(box); }
    bytebox release() noexcept { return std::exchange(box, nullptr); }
};

// Gives 1 when the filter answered, 0 when it declined and -1 for a null pointer or text that is
// not UTF-8. Only the 1 case writes to out, so the host must not read it otherwise. Both strings
// must end in NUL, as their length is measured here.
template <class Filter>
std::int8_t catch_with(Filter&& filter, const char* method, const char* url, RouteCatchOut* out) {
    if (!given(method, url, out)) return -1;
    const std::string_view m(method);
    if (!vasklib::utils::is_utf8(m)) return -1;
    const std::string_view u(url);
    if (!vasklib::utils::is_utf8(u)) return -1;

    auto res = filter(m, u);
    if (!res) {
        clog()->debug(kLogRouteDeclined, m, url_for_log(u));
        return 0;
    }
    // All three boxes are built before out is touched: if the second throws, the first is freed
    // and out still holds what the host put there.
    PendingBox reason, headers, body;
    // The filter's own reason wins, then the default text for the status; with neither,
    // out->reason becomes nullptr.
    if (res->reason) {
        reason.box = text_box(*res->reason);
    } else if (const char* r = route::default_reason(res->status)) {
        reason.box = text_box(r);
    }
    if (res->headers) headers.box = text_box(*res->headers);
    if (res->body) body.box = vasklib::utils::box2boxptr(*res->body);
    // Nothing from here on can throw, so the host gets the whole answer.
    out->status = res->status;
    out->reason = reason.release();
    out->headers = headers.release();
    out->body = body.release();
    return 1;
}

}  // namespace

// Follows the same path as the C export, but hands the given env to the filter.
std::int8_t route_catch(const route::RouterEnv& env, void* window, void* request, const char* method,
                        const char* url, RouteCatchOut* out) noexcept {
    return guarded("vaskc_route_catch", std::int8_t{-1}, [&] {
        return catch_with(
            [&](std::string_view m, std::string_view u) { return route::web_uri_filter(env, window, request, m, u); },
            method, url, out);
    });
}

// Unlisted numbers, 0 and 5 among them, count as info, so a line with an unexpected level is still
// logged.
spdlog::level::level_enum host_log_level(std::uint32_t level) noexcept {
    switch (level) {
        case 1: return spdlog::level::err;
        case 2: return spdlog::level::debug;
        case 3: return spdlog::level::warn;
        default: return spdlog::level::info;
    }
}

void webmain_onvueload(const std::vector<std::string>& args) {
    auto r = vasklib::utils::send_args_fun(args);
    if (!r) clog()->error(kLogOnvueloadErr, r.error().msg);
}

// Works on the text alone, without asking the file system. "/a/b/./" loses the slash, then "/.",
// and gives "b"; "/" is stripped to nothing and gives nullopt.
std::optional<std::string> path_file_name(std::string_view path) {
    // Trailing separators and "." components name no file of their own.
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        // The slash is part of the test so that a name such as "a." keeps its dot. A bare "." is
        // left for the check below.
        if (path.ends_with("/.")) {
            path.remove_suffix(2);
            continue;
        }
        break;
    }
    const auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    return std::string(last);
}

// "a.tar.gz" gives "gz" and ".profile" gives none, but "a." gives an empty extension rather than
// nullopt. The ".." test is needed because its last dot is not the first character.
std::optional<std::string> file_name_ext(std::string_view name) {
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return std::string(name.substr(dot + 1));
}

// stat follows symbolic links, so a link to a regular file is described as that file. The code key
// is set on every path; the other keys depend on it.
nlohmann::json file_info(const std::string& path) {
    nlohmann::json obj = nlohmann::json::object();
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        obj["code"] = kFileInfoNoMeta;
        return obj;
    }
    const std::string name = path_file_name(path).value_or(kUnknownName);
    if (!S_ISREG(st.st_mode)) {
        obj["code"] = kFileInfoOther;
        obj["path"] = path;
        obj["name"] = name;
        return obj;
    }
    // The size reported below comes from this second call; a path that has gone since the first
    // one gets a code of its own.
    if (::stat(path.c_str(), &st) != 0) {
        obj["code"] = kFileInfoNoMetaAgain;
        return obj;
    }
    obj["code"] = kFileInfoFile;
    obj["ext"] = file_name_ext(name).value_or(kUnknownExt);
    obj["size"] = static_cast<std::uint64_t>(st.st_size);
    obj["path"] = path;
    obj["name"] = name;
    return obj;
}

std::string debug_quoted(std::string_view s) { return entity::jsonrec::debug_quoted(s); }

}  // namespace vasklib::cpacks::clang

using namespace vasklib::cpacks::clang;

extern "C" {

int8_t vaskc_route_catch(void* window, void* request, const char* method, const char* url,
                         RouteCatchOut* out) noexcept {
    return guarded("vaskc_route_catch", std::int8_t{-1}, [&] {
        return catch_with(
            [&](std::string_view m, std::string_view u) {
                return vasklib::route::web_uri_filter(window, request, m, u);
            },
            method, url, out);
    });
}

// The host borrows the bytes and must not free them. Kinds other than 1 give the same code as a
// null out.
uint8_t vaskc_app_strs(uint32_t kind, VaskBytes* out) noexcept {
    if (out == nullptr) return VASKC_ERR_NULL;
    if (kind != 1) return VASKC_ERR_NULL;
    return guarded("vaskc_app_strs", std::uint8_t{VASKC_ERR_FAIL}, [&]() -> uint8_t {
        // The Application lives until the process ends, so the view stays valid.
        const std::string& path = vasklib::app::instance().datapath();
        out->ptr = reinterpret_cast<const uint8_t*>(path.data());
        out->len = static_cast<uint32_t>(path.size());
        return VASKC_OK;
    });
}

bool vaskc_app_debug(void) noexcept {
    return guarded("vaskc_app_debug", false, [] { return vasklib::app::debugs(); });
}

// The text is measured by len and needs no closing NUL.
void vaskc_log(uint32_t level, const uint8_t* ptr, uint32_t len) noexcept {
    if (ptr == nullptr) return;
    guarded("vaskc_log", [&] {
        const std::string_view text(reinterpret_cast<const char*>(ptr), len);
        // Text that is not UTF-8 is replaced by an error line with the host's level number and the
        // reason.
        if (auto fault = utf8_fault(text)) {
            clog()->error(kLogFromUtf8Err, level, fault->msg);
            return;
        }
        // Passed as an argument, not as the pattern, so braces in the host's text are printed as
        // they are.
        clog()->log(host_log_level(level), "{}", text);
    });
}

// On VASKC_OK the box belongs to the host; on the other codes out is left unwritten. A path that
// is not UTF-8 shares the code for null pointers.
uint8_t vaskc_file_info_json(const char* path, bytebox* out) noexcept {
    if (!given(path, out)) return VASKC_ERR_NULL;
    return guarded("vaskc_file_info_json", std::uint8_t{VASKC_ERR_FAIL}, [&]() -> uint8_t {
        const std::string p(path);
        if (!vasklib::utils::is_utf8(p)) return VASKC_ERR_NULL;
        std::string text;
        try {
            text = file_info(p).dump();
        } catch (const nlohmann::json::exception&) {
            return VASKC_ERR_JSON;
        }
        *out = vasklib::utils::bytes2boxptr(text.data(), text.size());
        return VASKC_OK;
    });
}

// The views point at static data, so they hold for the whole run and are not to be freed.
uint8_t vaskc_img_bytes(uint32_t kind, VaskBytes* out) noexcept {
    if (out == nullptr) return VASKC_ERR_NULL;
    switch (kind) {
        case 1:
            out->ptr = vask_embedded::img_splash;
            out->len = static_cast<uint32_t>(vask_embedded::img_splash_len);
            return VASKC_OK;
        case 2:
            out->ptr = vask_embedded::img_drop;
            out->len = static_cast<uint32_t>(vask_embedded::img_drop_len);
            return VASKC_OK;
        default:
            return VASKC_ERR_NULL;
    }
}

// Returns without waiting for fn. The lambda copies both pointers, but whatever arg points to must
// stay alive until fn is done with it.
void vaskc_thread_start(void (*fn)(void*), void* arg) noexcept {
    if (fn == nullptr) return;
    guarded("vaskc_thread_start", [&] { spawn_detached("vaskc_thread_start", [fn, arg] { fn(arg); }); });
}

void vaskc_thread_sleep_ms(uint64_t ms) noexcept {
    // 1500 is split into 1 second and 500 milliseconds.
    std::this_thread::sleep_for(std::chrono::seconds(ms / 1000) + std::chrono::milliseconds(ms % 1000));
}

void vaskc_exec_webview2_setup(void) noexcept {
    // The host learns nothing of a failed start.
    guarded("vaskc_exec_webview2_setup", [] {
        const std::string setup = vasklib::utils::app_current_path_file(kWebview2SetupFile).string();
        clog()->debug(kLogWebview2Setup, debug_quoted(setup));
        // c_str() would end at an inner NUL and name a different file, so such a path is not
        // started.
        if (!vasklib::utils::is_utf8(setup) || setup.find('\0') != std::string::npos) return;
        (void)qentcpp_exec_shell_file("open", setup.c_str(), nullptr, nullptr);
    });
}

void vaskc_webmain_onvueload(void) noexcept {
    guarded("vaskc_webmain_onvueload", [] { webmain_onvueload(process_args()); });
}

}  // extern "C"
