// Byte streams of outgoing connections as the protocol layers see them.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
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

// Completion of one erased read or write.
using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

// The executor itself when it is a strand already, else a new strand on it.
inline asio::any_io_executor ensure_strand(const asio::any_io_executor& ex) {
    if (ex.target<asio::strand<asio::any_io_executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>())
        return ex;
    return asio::make_strand(ex);
}

// The non-empty slices of a write, as many as one vectored write takes.
struct ConstBufs {
    static constexpr std::size_t kMax = 16;
    std::array<asio::const_buffer, kMax> b;
    std::size_t n = 0;
    const asio::const_buffer* begin() const { return b.data(); }
    const asio::const_buffer* end() const { return b.data() + n; }
    std::size_t bytes() const {
        std::size_t t = 0;
        for (std::size_t i = 0; i < n; ++i) t += b[i].size();
        return t;
    }
};

namespace detail {
template <class Buffers>
ConstBufs nonempty_slices(const Buffers& bufs) {
    ConstBufs out;
    auto it = asio::buffer_sequence_begin(bufs);
    auto end = asio::buffer_sequence_end(bufs);
    for (; it != end && out.n < ConstBufs::kMax; ++it) {
        asio::const_buffer b(*it);
        if (b.size() != 0) out.b[out.n++] = b;
    }
    return out;
}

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
}  // namespace detail

// A bidirectional byte stream for the protocol layers. It is an Asio
// AsyncReadStream/AsyncWriteStream, so Beast's operations run on it, and it
// has coroutine forms of both. Its executor is a strand: start operations
// only from that strand. A vectored write goes out in one go (up to
// ConstBufs::kMax slices).
class AnyStream {
public:
    using executor_type = asio::any_io_executor;
    virtual ~AnyStream() = default;

    virtual executor_type get_executor() = 0;
    // Operations hand their completion to the handler's own executor.
    virtual void start_read(asio::mutable_buffer b, IoHandler h) = 0;
    virtual void start_write(ConstBufs b, IoHandler h) = 0;
    virtual asio::awaitable<error_code> shutdown() = 0;
    // Breaks the stream from any thread: pending and later reads and writes fail.
    virtual void abort() = 0;
    // Bytes a read would take now without waiting (0 when none or unknown).
    virtual std::size_t available() = 0;

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& bufs, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) { start_read(b, std::move(handler)); }, token,
            detail::first_nonempty<MutableBuffers, asio::mutable_buffer>(bufs));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& bufs, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, ConstBufs b) { start_write(b, std::move(handler)); }, token,
            detail::nonempty_slices(bufs));
    }

    asio::awaitable<IoResult> read_some(asio::mutable_buffer b) {
        auto [ec, n] = co_await async_read_some(b, asio::as_tuple(asio::use_awaitable));
        co_return IoResult{ec, n};
    }
    asio::awaitable<IoResult> write_some(asio::const_buffer b) {
        auto [ec, n] = co_await async_write_some(b, asio::as_tuple(asio::use_awaitable));
        co_return IoResult{ec, n};
    }
};

// Shuts the sending side: a TLS close_notify, or a TCP half-close.
template <class Sock>
asio::awaitable<error_code> shutdown_send(Sock& s) {
    error_code ec;
    if constexpr (requires(Sock& x) { x.next_layer(); }) {
        auto [e] = co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
        ec = e;
    } else {
        s.shutdown(Sock::shutdown_send, ec);
    }
    co_return ec;
}

// A socket or TLS stream without any guard (tests, and the base of the guard).
template <class Sock>
class PlainStream final : public AnyStream {
public:
    explicit PlainStream(Sock s) : strand_(ensure_strand(s.get_executor())), sock_(std::move(s)) {}
    executor_type get_executor() override { return strand_; }
    void start_read(asio::mutable_buffer b, IoHandler h) override { sock_.async_read_some(b, std::move(h)); }
    void start_write(ConstBufs b, IoHandler h) override { sock_.async_write_some(b, std::move(h)); }
    asio::awaitable<error_code> shutdown() override { return shutdown_send(sock_); }
    void abort() override {
        error_code ec;
        sock_.lowest_layer().close(ec);
    }
    std::size_t available() override {
        error_code ec;
        std::size_t n = sock_.available(ec);
        return ec ? 0 : n;
    }
    Sock& socket() { return sock_; }

private:
    executor_type strand_;
    Sock sock_;
};

// Periods of the guarded stream.
struct BoxTuning {
    std::chrono::nanoseconds idle = std::chrono::seconds(120);  // no data either way: the stream ends
    std::chrono::nanoseconds wake = std::chrono::seconds(30);   // how often the watcher tests the limit
};

// Last moment data moved, against the monotonic clock (lock-free).
class IdleGate {
public:
    explicit IdleGate(std::chrono::nanoseconds period) : period_(period.count()) { reset(); }
    void reset() { last_.store(now(), std::memory_order_relaxed); }
    bool tmout() const { return now() - last_.load(std::memory_order_relaxed) >= period_; }

private:
    static std::int64_t now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::int64_t period_;
    std::atomic<std::int64_t> last_;
};

namespace detail {
// State of a guarded stream, shared with its watcher and its pending
// operations so that the inner stream outlives both.
template <class Inner>
struct BoxTcpStreamInr {
    BoxTcpStreamInr(const tkoctxs::Context& parent, Inner inner, BoxTuning t)
        : ctx(parent.child()), idle(t.idle), tuning(t), stream(std::move(inner)) {}
    ~BoxTcpStreamInr() { ctx.cancel(); }
    tkoctxs::Context ctx;
    IdleGate idle;
    BoxTuning tuning;
    Inner stream;
    bool watching = false;  // on the strand only

    // Fails every pending operation (on the strand).
    void cancel_pending() {
        error_code ec;
        if constexpr (requires(Inner& s) { s.lowest_layer(); })
            stream.lowest_layer().cancel(ec);
        else
            stream.cancel(ec);
    }
};

// Completion of a guarded operation: data that moved counts even when the
// context ended in the same instant; an operation that failed because the
// context ended says so.
template <class Inner>
struct GuardDone {
    std::shared_ptr<BoxTcpStreamInr<Inner>> s;
    IoHandler h;
    void operator()(error_code ec, std::size_t n) {
        if (n > 0)
            s->idle.reset();
        else if (ec && s->ctx.cancelled())
            ec = make_error_code(GuardErrc::ctx_end_poll);
        IoHandler done = std::move(h);
        s.reset();
        std::move(done)(ec, n);
    }
};
}  // namespace detail

// Holds the inner stream of one connection under a context of its own (a
// child of the one given): cancelling that context or any ancestor, or 120 s
// without data in either direction, makes every later read and write fail with
// BrokenPipe "ctx end" and wakes a waiting one. Dropping it cancels its context.
// One watcher task per stream waits for the context and tests the limit.
template <class Inner>
class BoxStream final : public AnyStream {
    using Inr = detail::BoxTcpStreamInr<Inner>;

public:
    BoxStream(const tkoctxs::Context& parent, Inner inner, BoxTuning tuning = {})
        : strand_(ensure_strand(inner.get_executor())),
          inr_(std::make_shared<Inr>(parent, std::move(inner), tuning)) {}
    ~BoxStream() override { inr_->ctx.cancel(); }

    executor_type get_executor() override { return strand_; }
    void start_read(asio::mutable_buffer b, IoHandler h) override {
        if (!admit(h)) return;
        inr_->stream.async_read_some(b, detail::GuardDone<Inner>{inr_, std::move(h)});
    }
    void start_write(ConstBufs b, IoHandler h) override {
        if (!admit(h)) return;
        inr_->stream.async_write_some(b, detail::GuardDone<Inner>{inr_, std::move(h)});
    }
    asio::awaitable<error_code> shutdown() override { return shutdown_send(inr_->stream); }
    void abort() override { inr_->ctx.cancel(); }
    std::size_t available() override {
        error_code ec;
        std::size_t n = inr_->stream.available(ec);
        return ec ? 0 : n;
    }

    const tkoctxs::Context& context() const { return inr_->ctx; }
    Inner& inner() { return inr_->stream; }

private:
    // False (and the handler completed with "ctx end") once the stream has ended.
    bool admit(IoHandler& h) {
        Inr& s = *inr_;
        if (s.idle.tmout()) s.ctx.cancel();
        if (s.ctx.cancelled()) {
            // Never complete inside the initiating call; callers start from the strand.
            asio::post(strand_, [h = std::move(h)]() mutable { std::move(h)(make_error_code(GuardErrc::ctx_end), 0); });
            return false;
        }
        if (!s.watching) {
            s.watching = true;
            asio::co_spawn(strand_, watch(inr_), asio::detached);
        }
        return true;
    }

    // Waits until the context ends, testing the idle limit at every wake, then
    // fails whatever is still pending.
    static asio::awaitable<void> watch(std::shared_ptr<Inr> s) {
        auto ex = co_await asio::this_coro::executor;
        auto cancelled = s->ctx.cancelled_future();
        asio::steady_timer wake(ex);
        for (;;) {
            wake.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(s->tuning.wake));
            auto [order, e1, e2] = co_await asio::experimental::make_parallel_group(
                                       cancelled.async_wait(ex, asio::deferred), wake.async_wait(asio::deferred))
                                       .async_wait(asio::experimental::wait_for_one(), asio::as_tuple(asio::use_awaitable));
            if (order[0] == 0 && !e1) break;
            if (order[0] == 0 || e2) co_return;  // the runtime is going away
            if (s->idle.tmout()) {
                s->ctx.cancel();
                break;
            }
        }
        s->cancel_pending();
    }

    executor_type strand_;
    std::shared_ptr<Inr> inr_;
};

}  // namespace qentutil::asyncs::tko_net

template <>
struct boost::system::is_error_code_enum<qentutil::asyncs::tko_net::GuardErrc> : std::true_type {};

// A guarded completion runs where its caller's handler wants to run.
template <template <typename, typename> class Associator, class Inner, class DefaultCandidate>
struct boost::asio::associator<Associator, qentutil::asyncs::tko_net::detail::GuardDone<Inner>, DefaultCandidate> {
    using Inner_ = qentutil::asyncs::tko_net::IoHandler;
    using type = typename Associator<Inner_, DefaultCandidate>::type;
    static type get(const qentutil::asyncs::tko_net::detail::GuardDone<Inner>& d) noexcept {
        return Associator<Inner_, DefaultCandidate>::get(d.h);
    }
    static auto get(const qentutil::asyncs::tko_net::detail::GuardDone<Inner>& d, const DefaultCandidate& c) noexcept
        -> decltype(Associator<Inner_, DefaultCandidate>::get(d.h, c)) {
        return Associator<Inner_, DefaultCandidate>::get(d.h, c);
    }
};
