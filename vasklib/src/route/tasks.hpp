// What the download and upload task routes share: reaching the pools through
// the request's services, answering a pool operation's outcome, and the page
// notice after tasks were added.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/io.hpp"
#include "vasklib/src/route.hpp"

namespace vasklib::mgr {
class Manager;
}

namespace vasklib::route::tasks {

namespace texts {
inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view NOT_WIRED = "task routes are not wired";
inline constexpr std::string_view PAGE_KEY = "path";
inline constexpr std::string_view KEY_TID = "tid";
}  // namespace texts

// A body naming one task: "tid" (a text, used unchanged) and, when a key is
// given, that boolean, looked up in this order.
struct TidBody {
    std::string tid;
    bool flag = false;
};
qentutil::io::Result<TidBody> tid_body(const Web2Context& ctx, std::optional<std::string_view> flag_key = std::nullopt);

// The transfer manager of the request's services, or an error when the
// router was given none.
qentutil::io::Result<mgr::Manager*> manager(const Web2Context& ctx);

// Blocks the calling (UI) thread until the pool operation has ended; no
// time-out. Not from a runtime thread.
template <class T>
T block(const Web2Context& ctx, boost::asio::awaitable<T> op) {
    return ctx.services().runtime->block_on(std::move(op));
}

// 200 "ok" on success; otherwise the log line (Error, "{}" the error) and 511
// with the template filled with the error's text. The handler then returns
// success either way.
void answer(const Web2Context& ctx, const qentutil::io::Result<void>& r, std::string_view log_target,
            std::string_view log_fmt, std::string_view fail_fmt);

// Posts {"path": path} to the main web window as page code 100; a failed
// post only frees the box. Only a notice that cannot be written is an error.
qentutil::io::Result<void> notify_added(std::string_view path);

}  // namespace vasklib::route::tasks
