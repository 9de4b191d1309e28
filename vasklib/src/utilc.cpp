/*
 * Wraps the host's C calls so that they report errors as results and handed-over memory has one
 * clear owner. Window messages and local-service calls go through a retry loop that repeats while
 * the host returns a negative code and ends when the context is done. The blocking loop sleeps on
 * its thread; the coroutine loop waits on a timer and is used for posts, while sends are moved to
 * the blocking pool. Calls to the main windows take their context from the shared application
 * context, with a fresh timeout each time.
 */
#include "vasklib/src/utilc.hpp"

#include <cassert>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/utils/boxptr.hpp"
#include "vasklib/src/utils/utf8.hpp"

namespace vasklib::utilc {

namespace rt = qentutil::asyncs::runtime;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;

namespace {

std::mutex g_ctx_mu;
std::optional<Context> g_app_ctx;

IoError timed_out() { return IoError::other(errtext::kSendmsgTimeOut); }

std::uint64_t as_param(const void* p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

void log_sendwndmsg_err(std::int8_t post, std::uint32_t msg, std::int32_t rc) {
    logs::target(kLogTarget)->error(fmt::runtime(errtext::kLogSendwndmsgErr), static_cast<int>(post), msg, rc);
}

void log_call_localserv_err(std::uint32_t code, std::int32_t rc) {
    logs::target(kLogTarget)->error(fmt::runtime(errtext::kLogCallLocalservErr), code, rc);
}

// The retry rule on the calling thread.
template <class Call, class Log>
Result<void> retry_blocking(const Context& ctx, Call call, Log log) {
    assert(!rt::on_runtime_thread() && "blocking host call on a runtime worker");
    // A context that is already done fails here without the host being called at all.
    if (ctx.done()) return timed_out();
    for (;;) {
        std::int32_t rc = call();
        if (rc >= 0) return {};
        log(rc);
        std::this_thread::sleep_for(tuning().retry_step);
        // Checked only between attempts, so a host call in progress is not interrupted. With a
        // 3000 ms timeout and 100 ms step, quick failures allow about 30 attempts.
        if (ctx.done()) return timed_out();
    }
}

Result<void> thread_call_result(std::uint32_t code, const LocalServCall& call) {
    // The preset kLocalServUnset is -123, so a call nobody handled is reported as an error just
    // like a negative result from the service.
    if (call.result < 0) {
        logs::target(kLogTarget)->error(fmt::runtime(errtext::kLogThreadCallLocalservErr), code, call.result);
        return IoError::other(fmt::format(fmt::runtime(errtext::kThreadCallLocalservErr), call.result));
    }
    return {};
}

// Takes over a box the host handed to the core and copies it out as text.
Result<std::string> take_text(bytebox box, const char* null_err, const char* utf8_err) {
    // The owner holds the box until return, so both error paths release it too. The result must be
    // a copy, since the view points into the box's bytes.
    auto owner = utils::boxptr_owner(box);
    if (!owner) return IoError::other(null_err);
    std::string_view v = (*owner)->bytes.view();
    if (!utils::is_utf8(v)) return IoError::other(utf8_err);
    return std::string(v);
}

}  // namespace

Tuning& tuning() {
    static Tuning t;
    return t;
}

void set_app_ctx(Context ctx) {
    std::lock_guard lk(g_ctx_mu);
    g_app_ctx = std::move(ctx);
}

// Returns a copy, so the lock is not held while the caller waits or retries. The fallback is
// stored, and a later set_app_ctx replaces it for subsequent calls.
Context app_ctx() {
    std::lock_guard lk(g_ctx_mu);
    if (!g_app_ctx) g_app_ctx = Context::background();
    return *g_app_ctx;
}

// ---- blocking forms ----

Result<void> wnd_sendmsg(const Context& ctx, void* window, std::int8_t post, std::uint32_t msg,
                         std::uint64_t wparam, std::uint64_t lparam) {
    return retry_blocking(
        ctx,
        [&] { return qentcpp_sendwndmsg(window, static_cast<std::uint8_t>(post), msg, wparam, lparam); },
        [&](std::int32_t rc) { log_sendwndmsg_err(post, msg, rc); });
}

Result<void> wnd_sendmsg_main(std::int8_t post, std::uint32_t msg, std::uint64_t wparam, std::uint64_t lparam) {
    // The timeout starts anew on each call, yet ending the application context still stops the
    // retries early.
    Context ctx = Context::with_timeout(app_ctx(), tuning().main_timeout);
    return wnd_sendmsg(ctx, nullptr, post, msg, wparam, lparam);
}

Result<void> wnd_call_localserv(const Context& ctx, void* window, std::uint32_t code, std::int64_t wparam,
                                const void* param) {
    return retry_blocking(
        ctx, [&] { return qentcpp_call_localserv(window, code, wparam, param); },
        [&](std::int32_t rc) { log_call_localserv_err(code, rc); });
}

Result<void> wnd_thread_call_localserv(const Context& ctx, void* window, std::uint32_t code, std::int64_t wparam,
                                       const void* param) {
    LocalServCall call{};
    call.code = code;
    call.wparam = wparam;
    call.param = param;
    call.result = kLocalServUnset;
    // A send returns only after the UI thread has run the call, so the record outlives its use.
    auto sent = wnd_sendmsg(ctx, window, 0, QENT_WM_CALL_LOCALSERV, 0, as_param(&call));
    // A failed send is returned as it is; call.result is read only after a successful one, when
    // the service's own outcome matters.
    if (!sent) return sent;
    return thread_call_result(code, call);
}

Result<void> post_web2msg(std::uint64_t page_code, bytebox box) {
    // A post returns before the message is handled, so the box has to outlive this call. After
    // success the host owns it and it must not be touched here again.
    auto r = wnd_sendmsg_main(1, QENT_WM_SEND_WEB2MSG, page_code, as_param(box));
    if (!r) utils::boxptr_free(box);
    return r;
}

Result<std::string> get_clipboard_str() {
    return take_text(qentcpp_get_clipboard_txtbts(), errtext::kClipboardNull, errtext::kClipboardUtf8);
}

Result<qentutil::bytes::bytes::ByteBoxBuf> get_web2req_cont_buf(void* request) {
    bytebuf buf = utils::new_boxbufptr();
    // Adopted at once: the reference is released on every path.
    auto owner = utils::boxptr_owner(buf);
    std::int32_t rc = qentcpp_get_req_contbts(request, buf);
    if (rc < 0) return IoError::other(fmt::format(fmt::runtime(errtext::kReqContRt), rc));
    return (*owner)->buf.pull_all();
}

Result<std::string> get_web2req_head_str(void* request, std::string_view name) {
    // The host takes a C string, which would end at the first NUL: a name of "a", NUL, "b" would
    // look up "a" instead.
    if (name.find('\0') != std::string_view::npos) return IoError(ErrorKind::InvalidInput, errtext::kHeadNameNul);
    // A string_view need not be NUL-terminated, so the name is copied to get a valid c_str().
    std::string cname(name);
    return take_text(qentcpp_get_req_headbts(request, cname.c_str()), errtext::kReqHeadNull, errtext::kHeadUtf8);
}

// ---- forms for runtime tasks ----

boost::asio::awaitable<Result<void>> wnd_sendmsg_async(Context ctx, void* window, std::int8_t post,
                                                       std::uint32_t msg, std::uint64_t wparam,
                                                       std::uint64_t lparam) {
    if (post != 1) {
        // A send waits for the UI thread: keep it off the runtime's workers.
        // Named: GCC 12 destroys a capturing lambda made inside co_await twice.
        auto send = [=] { return wnd_sendmsg(ctx, window, post, msg, wparam, lparam); };
        Result<void> sent = co_await rt::spawn_blocking(std::move(send));
        co_return sent;
    }
    if (ctx.done()) co_return timed_out();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // Called directly on the worker, since a post only queues the message and does not wait
        // for the UI thread.
        std::int32_t rc = qentcpp_sendwndmsg(window, static_cast<std::uint8_t>(post), msg, wparam, lparam);
        if (rc >= 0) co_return Result<void>{};
        log_sendwndmsg_err(post, msg, rc);
        timer.expires_after(tuning().retry_step);
        // Suspends the coroutine instead of the thread, leaving the worker free for other tasks.
        // Cancelling the wait throws from here, which post_web2msg_async relies on to free its
        // box.
        co_await timer.async_wait(boost::asio::use_awaitable);
        if (ctx.done()) co_return timed_out();
    }
}

boost::asio::awaitable<Result<void>> wnd_sendmsg_main_async(std::int8_t post, std::uint32_t msg,
                                                            std::uint64_t wparam, std::uint64_t lparam) {
    Context ctx = Context::with_timeout(app_ctx(), tuning().main_timeout);
    Result<void> r = co_await wnd_sendmsg_async(ctx, nullptr, post, msg, wparam, lparam);
    co_return r;
}

boost::asio::awaitable<Result<void>> wnd_thread_call_localserv_async(Context ctx, void* window,
                                                                     std::uint32_t code, std::int64_t wparam,
                                                                     const void* param) {
    // Only the pointer param is copied. What it points to must stay alive until the awaited call
    // has finished.
    auto call = [=] { return wnd_thread_call_localserv(ctx, window, code, wparam, param); };
    Result<void> r = co_await rt::spawn_blocking(std::move(call));
    co_return r;
}

boost::asio::awaitable<Result<void>> post_web2msg_async(std::uint64_t page_code, bytebox box) {
    std::optional<Result<void>> r;
    try {
        // Post mode 1 keeps the retries inside this coroutine rather than on the blocking pool, so
        // a cancellation arrives as an exception at the timer wait.
        r = co_await wnd_sendmsg_main_async(1, QENT_WM_SEND_WEB2MSG, page_code, as_param(box));
    } catch (...) {
        // Cancelled between attempts: the box never reached the host.
        utils::boxptr_free(box);
        throw;
    }
    // Reached only without an exception, so the box is freed at most once: in the handler above,
    // or here after an error result.
    if (!*r) utils::boxptr_free(box);
    co_return std::move(*r);
}

}  // namespace vasklib::utilc
