/*
 * Pairs a cancellation token with an optional time limit and reports which end of a context comes
 * first. A child hangs off its parent's token but inherits no time limit, so a parent's deadline
 * reaches it only as a cancellation. No timer runs until something waits: the start time is
 * stamped at construction, timeout_future turns it into an Either, and the waiter acts on that.
 */
#include "qentutil/src/asyncs/tkoctxs.hpp"

#include <boost/asio/error.hpp>

namespace qentutil::asyncs::tkoctxs {

namespace asio = boost::asio;

namespace detail {
void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted);
}
}  // namespace detail

// The flag sits behind a shared pointer, so tmout_cancel on one copy changes it for the others; a
// child is built through here and gets its own flag.
Context::Context(tkocncel::CancellationToken tok, std::optional<Duration> timeout, bool cancels)
    : start_(Clock::now()),
      timeout_(timeout),
      cancel_token_(std::move(tok)),
      timeout_cancels_(std::make_shared<std::atomic<bool>>(cancels)) {}

Context::Context() : Context(tkocncel::CancellationToken(), std::nullopt, false) {}

Context Context::new_timeout(Duration d) { return Context(tkocncel::CancellationToken(), d, true); }

Context Context::from(const std::optional<Context>& parent) {
    if (parent) return parent->child();
    return Context();
}

Context Context::child() const { return Context(cancel_token_.child_token(), std::nullopt, false); }

Context Context::child_timeout(Duration d) const {
    return Context(cancel_token_.child_token(), d, true);
}

Context Context::tmout_cancel(bool cancels) && {
    timeout_cancels_->exchange(cancels);
    return std::move(*this);
}

Context Context::tmout_cancel(bool cancels) const& {
    timeout_cancels_->exchange(cancels);
    return *this;
}

io::Result<void> Context::done_err() const {
    if (cancelled()) return io::IoError(io::ErrorKind::Interrupted, std::string(kCtxEnd));
    return {};
}

Either Context::timeout_future() const {
    if (!timeout_) return Either::never();
    auto elapsed = Clock::now() - start_;
    // With a 3 s limit, a call 2 s after start_ sleeps until start_ + 3 s; at 3 s or later the
    // result is Passed, as it is at once for a zero limit.
    if (elapsed >= *timeout_) return Either::passed();
    return Either::sleep_until(start_ + std::chrono::duration_cast<Clock::duration>(*timeout_));
}

ContextFuture Context::future() const { return ContextFuture(*this); }

asio::awaitable<void> Either::wait() const {
    if (kind_ == Kind::Passed) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, kind_ == Kind::Sleep ? at_ : Clock::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
}

// context_ is declared first, so it is filled before the two futures are made from it. The kind of
// deadline is settled here; one that passes before wait runs just makes the timer expire at once.
ContextFuture::ContextFuture(Context ctx)
    : context_(std::move(ctx)),
      cancel_fut_(std::make_unique<tkocncel::WaitForCancellationFutureOwned>(
          context_.cancelled_ownedfut())),
      timeout_fut_(std::make_unique<Either>(context_.timeout_future())) {}

asio::awaitable<CtxWaitRes<std::monostate>> ContextFuture::wait() {
    using R = CtxWaitRes<std::monostate>;
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    if (cancel_fut_->is_ready()) co_return R::cancelled();
    if (timeout_fut_->kind() == Either::Kind::Passed) {
        if (context_.timeout_cancels()) context_.cancel();
        co_return R::timeout();
    }
    auto ex = co_await asio::this_coro::executor;
    if (timeout_fut_->kind() == Either::Kind::Never) {
        co_await cancel_fut_->async_wait(ex, asio::use_awaitable);
        co_return R::cancelled();
    }
    asio::steady_timer timer(ex, timeout_fut_->deadline());
    auto res = co_await make_parallel_group(cancel_fut_->async_wait(ex, asio::deferred),
                                            timer.async_wait(asio::deferred))
                   .async_wait(wait_for_one(), asio::use_awaitable);
    // The first element lists the operations in order of completion: 0 is the cancellation wait, 1
    // the timer. An error on the winner means its wait was broken off, so it must not be reported
    // as an end of the context.
    std::size_t first = std::get<0>(res)[0];
    if (first == 0) {
        if (std::get<1>(res)) detail::throw_aborted();
        co_return R::cancelled();
    }
    if (std::get<2>(res)) detail::throw_aborted();
    // Cancellation wins over a deadline that has come at the same time.
    if (cancel_fut_->is_ready()) co_return R::cancelled();
    if (context_.timeout_cancels()) context_.cancel();
    co_return R::timeout();
}

}  // namespace qentutil::asyncs::tkoctxs
