// Byte streams of outgoing connections as the protocol layers see them.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <type_traits>

#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "qentutil/src/io.hpp"

namespace qentutil::asyncs::tko_net {

namespace asio = boost::asio;
using boost::system::error_code;
using IoResult = std::pair<error_code, std::size_t>;

// Errors of the guarded stream; both map to BrokenPipe.
enum class GuardErrc { ctx_end = 1, ctx_end_poll = 2 };
const boost::system::error_category& guard_category() noexcept;
inline error_code make_error_code(GuardErrc e) noexcept { return {static_cast<int>(e), guard_category()}; }

// An error code as the core's I/O error (guard errors keep their own texts).
io::IoError to_io_error(const error_code& ec);

namespace detail {
template <class Buffers, class Buffer>
Buffer first_nonempty(const Buffers& bufs) {
    auto it = asio::buffer_sequence_begin(bufs);
    auto end = asio::buffer_sequence_end(bufs);
    for (; it != end; ++it) {
        Buffer b(*it);
        if (b.size() != 0) return b;
    }
    return Buffer();
}

template <class Handler>
struct SpawnDone {
    Handler h;
    void operator()(std::exception_ptr e, IoResult r) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const boost::system::system_error& se) {
                r = {se.code(), 0};
            } catch (...) {
                r = {asio::error::operation_aborted, 0};
            }
        }
        std::move(h)(r.first, r.second);
    }
};
}  // namespace detail

// A bidirectional byte stream driven by coroutines. It is also an Asio
// AsyncReadStream/AsyncWriteStream, so Beast's operations run on it. Its
// executor is a strand of its own: drive it only from coroutines on that
// strand. A vectored write goes out as its first non-empty slice.
class AnyStream {
public:
    using executor_type = asio::any_io_executor;
    virtual ~AnyStream() = default;

    virtual executor_type get_executor() = 0;
    virtual asio::awaitable<IoResult> read_some(asio::mutable_buffer b) = 0;
    virtual asio::awaitable<IoResult> write_some(asio::const_buffer b) = 0;
    virtual asio::awaitable<error_code> flush() = 0;
    virtual asio::awaitable<error_code> shutdown() = 0;
    // Breaks the stream from any thread: pending and later reads and writes fail.
    virtual void abort() = 0;

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& bufs, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) {
                spawn_op(std::move(handler), [this, b] { return read_some(b); });
            },
            token, detail::first_nonempty<MutableBuffers, asio::mutable_buffer>(bufs));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& bufs, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::const_buffer b) {
                spawn_op(std::move(handler), [this, b] { return write_some(b); });
            },
            token, detail::first_nonempty<ConstBuffers, asio::const_buffer>(bufs));
    }

private:
    // The operation runs on the stream's strand; its completion goes to the
    // handler's executor. Cancel from that strand: a cancellation emitted
    // elsewhere is posted, and Asio 1.81 may then touch a finished operation.
    template <class Handler, class Op>
    void spawn_op(Handler handler, Op op) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto hex = asio::get_associated_executor(handler, get_executor());
        asio::co_spawn(get_executor(), op(),
                       asio::bind_cancellation_slot(
                           slot, asio::bind_executor(hex, detail::SpawnDone<Handler>{std::move(handler)})));
    }
};

// A socket-like stream without any guard (tests, and the base of the guard).
template <class Sock>
class PlainStream final : public AnyStream {
public:
    explicit PlainStream(Sock s) : strand_(asio::make_strand(s.get_executor())), sock_(std::move(s)) {}
    executor_type get_executor() override { return strand_; }
    asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override {
        auto [ec, n] = co_await sock_.async_read_some(b, asio::as_tuple(asio::use_awaitable));
        co_return IoResult{ec, n};
    }
    asio::awaitable<IoResult> write_some(asio::const_buffer b) override {
        auto [ec, n] = co_await sock_.async_write_some(b, asio::as_tuple(asio::use_awaitable));
        co_return IoResult{ec, n};
    }
    asio::awaitable<error_code> flush() override { co_return error_code{}; }
    asio::awaitable<error_code> shutdown() override {
        error_code ec;
        sock_.shutdown(Sock::shutdown_send, ec);
        co_return ec;
    }
    void abort() override {
        error_code ec;
        sock_.close(ec);
    }
    Sock& socket() { return sock_; }

private:
    executor_type strand_;
    Sock sock_;
};

// Periods of the guarded stream.
struct BoxTuning {
    std::chrono::nanoseconds idle = std::chrono::seconds(120);  // no data either way: the stream ends
    std::chrono::nanoseconds wake = std::chrono::seconds(30);   // a waiting operation re-tests the limit
};

// Last moment data moved, against the monotonic clock (lock-free).
class IdleGate {
public:
    explicit IdleGate(std::chrono::nanoseconds period) : period_(period.count()) { reset(); }
    void reset() { last_.store(now()); }
    bool tmout() const { return now() - last_.load() >= period_; }

private:
    static std::int64_t now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::int64_t period_;
    std::atomic<std::int64_t> last_;
};

// Holds the inner stream of one connection under a context of its own (a
// child of the one given): cancelling that context or any ancestor, or 120 s
// without data in either direction, makes every later read and write fail with
// BrokenPipe "ctx end" and wakes a waiting one. Dropping it cancels its context.
template <class Inner>
class BoxStream final : public AnyStream {
public:
    struct BoxTcpStreamInr {
        BoxTcpStreamInr(const tkoctxs::Context& parent, Inner inner, BoxTuning t)
            : ctx(parent.child()), idle(t.idle), tuning(t), stream(std::make_unique<Inner>(std::move(inner))) {}
        ~BoxTcpStreamInr() { ctx.cancel(); }
        tkoctxs::Context ctx;
        IdleGate idle;
        BoxTuning tuning;
        std::unique_ptr<Inner> stream;
    };

    BoxStream(const tkoctxs::Context& parent, Inner inner, BoxTuning tuning = {})
        : strand_(asio::make_strand(inner.get_executor())),
          inr_(std::make_unique<BoxTcpStreamInr>(parent, std::move(inner), tuning)) {}

    executor_type get_executor() override { return strand_; }
    asio::awaitable<IoResult> read_some(asio::mutable_buffer b) override { return guarded(inr_.get(), true, b, {}); }
    asio::awaitable<IoResult> write_some(asio::const_buffer b) override { return guarded(inr_.get(), false, {}, b); }
    asio::awaitable<error_code> flush() override { co_return error_code{}; }
    asio::awaitable<error_code> shutdown() override {
        error_code ec;
        if constexpr (requires(Inner& s) { s.next_layer(); }) {
            auto [e] = co_await inr_->stream->async_shutdown(asio::as_tuple(asio::use_awaitable));
            ec = e;
        } else {
            inr_->stream->shutdown(Inner::shutdown_send, ec);
        }
        co_return ec;
    }
    void abort() override { inr_->ctx.cancel(); }

    const tkoctxs::Context& context() const { return inr_->ctx; }
    Inner& inner() { return *inr_->stream; }

private:
    // Waits until the context ends, testing the idle limit at every wake.
    static asio::awaitable<void> watch(BoxTcpStreamInr* s) {
        auto ex = co_await asio::this_coro::executor;
        auto cancelled = s->ctx.cancelled_future();
        for (;;) {
            asio::steady_timer wake(ex, std::chrono::duration_cast<asio::steady_timer::duration>(s->tuning.wake));
            auto [order, e1, e2] = co_await asio::experimental::make_parallel_group(
                                       cancelled.async_wait(ex, asio::deferred), wake.async_wait(asio::deferred))
                                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            if (order[0] == 0) {
                if (e1) throw boost::system::system_error(asio::error::operation_aborted);
                co_return;
            }
            if (e2) throw boost::system::system_error(asio::error::operation_aborted);
            if (s->idle.tmout()) {
                s->ctx.cancel();
                co_return;
            }
        }
    }

    static asio::awaitable<IoResult> guarded(BoxTcpStreamInr* s, bool is_read, asio::mutable_buffer rb,
                                             asio::const_buffer wb) {
        if (s->idle.tmout()) s->ctx.cancel();
        if (s->ctx.cancelled()) co_return IoResult{make_error_code(GuardErrc::ctx_end), 0};
        auto ex = co_await asio::this_coro::executor;
        error_code ec;
        std::size_t n = 0;
        std::size_t first = 0;
        if (is_read) {
            auto [order, e, k, w] = co_await asio::experimental::make_parallel_group(
                                        s->stream->async_read_some(rb, asio::deferred),
                                        asio::co_spawn(ex, watch(s), asio::deferred))
                                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            first = order[0], ec = e, n = k;
        } else {
            auto [order, e, k, w] = co_await asio::experimental::make_parallel_group(
                                        s->stream->async_write_some(wb, asio::deferred),
                                        asio::co_spawn(ex, watch(s), asio::deferred))
                                        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            first = order[0], ec = e, n = k;
        }
        // Data that moved counts even when the context ended in the same instant.
        if (n > 0) {
            s->idle.reset();
            co_return IoResult{ec, n};
        }
        if (first == 1 && s->ctx.cancelled()) co_return IoResult{make_error_code(GuardErrc::ctx_end_poll), 0};
        co_return IoResult{ec, n};
    }

    executor_type strand_;
    std::unique_ptr<BoxTcpStreamInr> inr_;
};

}  // namespace qentutil::asyncs::tko_net

template <>
struct boost::system::is_error_code_enum<qentutil::asyncs::tko_net::GuardErrc> : std::true_type {};
