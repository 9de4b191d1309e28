// The asynchronous (waking) context: a cancellation-tree node plus an optional deadline,
// and the race of an operation against both.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkocncel.hpp"
#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"

namespace qentutil::asyncs::tkoctxs {

inline constexpr std::string_view kCtxCancel = "ctx cancel";
inline constexpr std::string_view kCtxTimeout = "ctx timeout";
using qentutil::kCtxEnd;

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

template <class T>
struct is_io_result : std::false_type {};
template <class U>
struct is_io_result<io::Result<U>> : std::true_type {};

// The outcome of a race: the operation's value, or which end of the context came first.
template <class T>
class CtxWaitRes {
public:
    enum class Kind { Ok, Cancelled, Timeout };

    static CtxWaitRes ok(T v) { return CtxWaitRes(Kind::Ok, std::move(v)); }
    static CtxWaitRes cancelled() { return CtxWaitRes(Kind::Cancelled, std::nullopt); }
    static CtxWaitRes timeout() { return CtxWaitRes(Kind::Timeout, std::nullopt); }

    Kind kind() const { return kind_; }
    bool is_ok() const { return kind_ == Kind::Ok; }
    bool is_cancelled() const { return kind_ == Kind::Cancelled; }
    bool is_timeout() const { return kind_ == Kind::Timeout; }

    T& value() & { return *v_; }
    const T& value() const& { return *v_; }
    T&& value() && { return std::move(*v_); }

    // Ok: the carried I/O result unchanged; Cancelled: Interrupted "ctx cancel";
    // Timeout: TimedOut "ctx timeout".
    T io_rst() &&
        requires is_io_result<T>::value
    {
        switch (kind_) {
            case Kind::Ok: return std::move(*v_);
            case Kind::Cancelled:
                return io::IoError(io::ErrorKind::Interrupted, std::string(kCtxCancel));
            case Kind::Timeout:
                break;
        }
        return io::IoError(io::ErrorKind::TimedOut, std::string(kCtxTimeout));
    }

private:
    CtxWaitRes(Kind k, std::optional<T> v) : kind_(k), v_(std::move(v)) {}
    Kind kind_;
    std::optional<T> v_;
};

// The deadline of one context: already passed, a sleep until it, or never.
class Either {
public:
    enum class Kind { Passed, Sleep, Never };

    static Either passed() { return Either(Kind::Passed, {}); }
    static Either sleep_until(Clock::time_point at) { return Either(Kind::Sleep, at); }
    static Either never() { return Either(Kind::Never, {}); }

    Kind kind() const { return kind_; }
    Clock::time_point deadline() const { return at_; }

    // Completes when the deadline is reached (at once when passed; never for Never,
    // until the wait is cancelled, which throws operation_aborted).
    boost::asio::awaitable<void> wait() const;

private:
    Either(Kind k, Clock::time_point at) : kind_(k), at_(at) {}
    Kind kind_;
    Clock::time_point at_;
};

class ContextFuture;

class Context {
public:
    // A new root context without deadline.
    Context();
    // A new root context whose deadline (now + d) cancels it.
    static Context new_timeout(Duration d);
    // Absent: a new root context; present: a child of it.
    static Context from(const std::optional<Context>& parent);

    Context child() const;
    Context child_timeout(Duration d) const;
    // Stores whether reaching the deadline in a race cancels the context (shared by copies).
    Context tmout_cancel(bool cancels) &&;
    Context tmout_cancel(bool cancels) const&;

    void cancel() const { cancel_token_.cancel(); }
    bool cancelled() const { return cancel_token_.is_cancelled(); }
    // Interrupted "ctx end" when cancelled; the deadline is not looked at.
    io::Result<void> done_err() const;

    bool timeout_cancels() const { return timeout_cancels_->load(); }
    Clock::time_point start() const { return start_; }
    const std::optional<Duration>& timeout() const { return timeout_; }
    const tkocncel::CancellationToken& token() const { return cancel_token_; }

    Either timeout_future() const;
    tkocncel::WaitForCancellationFuture cancelled_future() const {
        return cancel_token_.cancelled();
    }
    tkocncel::WaitForCancellationFutureOwned cancelled_ownedfut() const {
        return cancel_token_.cancelled_owned();
    }
    ContextFuture future() const;

    // Races the operation against this context's cancellation and deadline. The loser
    // is cancelled through asio cancellation and awaited before the result is returned.
    // A deadline that wins cancels the context when timeout_cancels() is true.
    // Exceptions of the operation pass through; cancelling the race itself throws
    // operation_aborted.
    template <class T>
    boost::asio::awaitable<CtxWaitRes<runtime::ValueOf<T>>> wait_fut_box(
        boost::asio::awaitable<T> fut) const;
    template <class T>
    boost::asio::awaitable<CtxWaitRes<runtime::ValueOf<T>>> wait_fut(
        boost::asio::awaitable<T> fut) const {
        return wait_fut_box(std::move(fut));
    }

private:
    Context(tkocncel::CancellationToken tok, std::optional<Duration> timeout, bool cancels);

    Clock::time_point start_;
    std::optional<Duration> timeout_;
    tkocncel::CancellationToken cancel_token_;
    std::shared_ptr<std::atomic<bool>> timeout_cancels_;
};

// Learns of a context's cancellation or deadline; can be awaited again and again.
class ContextFuture {
public:
    explicit ContextFuture(Context ctx);

    // Cancelled (also when both ends have come), or Timeout (after cancelling the
    // context when timeout_cancels() is true). Never Ok.
    boost::asio::awaitable<CtxWaitRes<std::monostate>> wait();

    const Context& context() const { return context_; }

private:
    Context context_;
    std::unique_ptr<tkocncel::WaitForCancellationFutureOwned> cancel_fut_;
    std::unique_ptr<Either> timeout_fut_;
};

namespace detail {

void throw_aborted();

template <class T>
boost::asio::awaitable<CtxWaitRes<runtime::ValueOf<T>>> race(Context ctx,
                                                             boost::asio::awaitable<T> fut) {
    using V = runtime::ValueOf<T>;
    using R = CtxWaitRes<V>;
    namespace asio = boost::asio;
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;

    if (ctx.cancelled()) co_return R::cancelled();
    Either dl = ctx.timeout_future();
    if (dl.kind() == Either::Kind::Passed) {
        if (ctx.timeout_cancels()) ctx.cancel();
        co_return R::timeout();
    }
    auto ex = co_await asio::this_coro::executor;
    auto cancel_fut = ctx.cancelled_future();
    if (dl.kind() == Either::Kind::Never) {
        auto res = co_await make_parallel_group(
                       cancel_fut.async_wait(ex, asio::deferred),
                       asio::co_spawn(ex, runtime::detail::as_opt(std::move(fut)), asio::deferred))
                       .async_wait(wait_for_one(), asio::use_awaitable);
        std::size_t first = std::get<0>(res)[0];
        if (first == 1) {
            if (std::get<2>(res)) std::rethrow_exception(std::get<2>(res));
            co_return R::ok(std::move(*std::get<3>(res)));
        }
        if (std::get<1>(res)) throw_aborted();
        co_return R::cancelled();
    }
    asio::steady_timer timer(ex, dl.deadline());
    auto res = co_await make_parallel_group(
                   cancel_fut.async_wait(ex, asio::deferred), timer.async_wait(asio::deferred),
                   asio::co_spawn(ex, runtime::detail::as_opt(std::move(fut)), asio::deferred))
                   .async_wait(wait_for_one(), asio::use_awaitable);
    std::size_t first = std::get<0>(res)[0];
    if (first == 2) {
        if (std::get<3>(res)) std::rethrow_exception(std::get<3>(res));
        co_return R::ok(std::move(*std::get<4>(res)));
    }
    if (first == 0) {
        if (std::get<1>(res)) throw_aborted();
        co_return R::cancelled();
    }
    if (std::get<2>(res)) throw_aborted();
    if (ctx.timeout_cancels()) ctx.cancel();
    co_return R::timeout();
}

}  // namespace detail

template <class T>
boost::asio::awaitable<CtxWaitRes<runtime::ValueOf<T>>> Context::wait_fut_box(
    boost::asio::awaitable<T> fut) const {
    return detail::race<T>(*this, std::move(fut));
}

}  // namespace qentutil::asyncs::tkoctxs
