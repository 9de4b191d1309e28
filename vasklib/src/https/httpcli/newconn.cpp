#include "vasklib/src/https/httpcli/newconn.hpp"

#include "qentutil/src/asyncs/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vasklib::https::httpcli {

namespace {

using qentutil::asyncs::tko_net::AnyStream;
using qentutil::asyncs::tko_net::BoxStream;
using qentutil::asyncs::tkoctxs::Context;
using tcp = asio::ip::tcp;

asio::awaitable<Result<void>> h1_conn_future(h1conn::Connection conn) {
    auto r = co_await conn.run();
    if (!r) co_return IoError::other(fmt::format(fmt::runtime(texts::kH1ConnErr), r.error().msg));
    co_return r;
}

// Runs the connection future as a task of its own; what is raced is only the
// wait for its end. Abandoning that wait never reaches into the connection,
// which ends by itself once its context (and so its stream) is cancelled.
asio::awaitable<Result<void>> run_apart(asio::any_io_executor ex, asio::awaitable<Result<void>> fut) {
    using Chan = asio::experimental::concurrent_channel<void(boost::system::error_code, Result<void>)>;
    auto ch = std::make_shared<Chan>(ex, 1);
    asio::co_spawn(ex, std::move(fut), [ch](std::exception_ptr e, Result<void> r) {
        if (e) r = IoError::other(fmt::format(fmt::runtime(texts::kH1ConnErr), "driver failed"));
        ch->try_send(boost::system::error_code{}, std::move(r));
    });
    auto [ec, r] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
    co_return r;
}

asio::awaitable<void> h1_driver(Context ctx, h1conn::Connection conn) {
    auto ex = co_await asio::this_coro::executor;
    auto fut = run_apart(ex, h1_conn_future(std::move(conn)));
    auto r = (co_await ctx.wait_fut_box(std::move(fut))).io_rst();
    if (!r) log()->error(fmt::runtime(texts::kH1DriverErrLog), r.error().msg);
    log()->debug(texts::kH1DriverEnd);
    ctx.cancel();
}

asio::awaitable<Result<void>> h2_conn_future(h2conn::Connection conn) {
    auto r = co_await conn.wait();
    if (!r) co_return IoError::other(fmt::format(fmt::runtime(texts::kH2ConnErr), r.error().msg));
    co_return r;
}

asio::awaitable<Result<void>> h2_conn_wait(Context ctx, h2conn::Connection conn) {
    auto fut = h2_conn_future(std::move(conn));
    co_return (co_await ctx.wait_fut_box(std::move(fut))).io_rst();
}

void take_snapshot(const h2conn::Connection& conn, const H2ConnInfo& info) {
    info.set_connifo(std::make_shared<const ConnInfo>(conn.get_conn_info()));
}

// A snapshot of the reuse state once a tick, for as long as it runs.
asio::awaitable<void> h2_ticks(h2conn::Connection conn, H2ConnInfo info, std::chrono::nanoseconds tick) {
    asio::steady_timer sleep(co_await asio::this_coro::executor);
    for (;;) {
        sleep.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(tick));
        co_await sleep.async_wait(asio::use_awaitable);
        take_snapshot(conn, info);
    }
}

// Keeps the reuse state fresh once a tick until the connection ends; the
// wait for the end is raced once, not once a tick.
asio::awaitable<void> h2_driver(Context ctx, h2conn::Connection conn, H2ConnInfo info,
                                std::chrono::nanoseconds tick) {
    using namespace asio::experimental::awaitable_operators;
    if (!ctx.cancelled()) {
        auto ticks = h2_ticks(conn, info, tick);
        auto end = h2_conn_wait(ctx, conn);
        auto won = co_await (std::move(ticks) || std::move(end));
        auto& r = std::get<1>(won);
        if (!r) log()->error(fmt::runtime(texts::kH2DriverErrLog), r.error().msg);
    }
    log()->debug(texts::kH2DriverEnd);
    ctx.cancel();
}

// A new strand for a connection opened by a task of the client's runtime goes on
// the worker that runs the task: the task reads the first response, and its
// frames then pass between strands of one thread.
asio::any_io_executor conn_strand(Client& client) {
    auto* rt = qentutil::asyncs::runtime::Runtime::try_current();
    if (rt && rt->owns(asio::query(client.executor(), asio::execution::context)))
        return asio::make_strand(rt->local_executor());
    return asio::make_strand(client.executor());
}

}  // namespace

asio::awaitable<Result<CliSender>> run_handshake_h1(Client& client, const Context& conn_ctx,
                                                    std::unique_ptr<AnyStream> stream, const ConnTuning& tuning) {
    auto hs = h1conn::handshake(std::move(stream), tuning.h1);
    // The driver runs the connection, so it lives on the connection's strand.
    auto ex = hs.conn.executor();
    asio::co_spawn(ex, h1_driver(conn_ctx, std::move(hs.conn)), asio::detached);
    co_return CliSender::h1(H1ReqSender(conn_ctx, std::move(hs.sender)));
}

asio::awaitable<Result<CliSender>> run_handshake_h2(Client& client, const Destination& dest, const Context& conn_ctx,
                                                    std::unique_ptr<AnyStream> stream, const ConnTuning& tuning) {
    auto hs = co_await h2conn::handshake(std::move(stream), tuning.h2);
    if (!hs) co_return IoError::other(fmt::format(fmt::runtime(texts::kH2HandshakeErr), hs.error().msg));
    auto info = H2ConnInfo::make(tuning.reuse);
    take_snapshot(hs->conn, info);
    H2Sender handle = h2_handle(std::move(hs->sender));
    // From here on nothing waits: pooling, the driver and the return are one step.
    Client::push_conn_to(client.conns(), dest, CliConn::h2(H2ReqSender(conn_ctx, handle, info)));
    asio::co_spawn(conn_strand(client), h2_driver(conn_ctx, hs->conn, info, tuning.h2_stats_tick),
                   asio::detached);
    co_return CliSender::h2(std::move(handle));
}

asio::awaitable<Result<CliSender>> Establish::new_conn(Client& client, const Destination& dest,
                                                       std::optional<asio::ip::address> useip, bool force_h1) {
    const auto& tuning = opts_.tuning;
    log()->debug(fmt::runtime(texts::kNewConnLog), dest.scheme, dest.addrs(), force_h1);
    // Every operation on the connection's socket (and the TLS state over it)
    // runs on one strand, whichever thread completes them.
    asio::any_io_executor ex = conn_strand(client);

    Result<tcp::socket> sock = IoError::other("");
    {
        Context connect_ctx = client.ctx().child_timeout(tuning.connect_timeout);
        if (useip && (dest.port < 0 || dest.port > 65535)) {
            sock = IoError(ErrorKind::InvalidInput, std::string(texts::kInvalidPort));
        } else if (useip) {
            tcp::endpoint ep(*useip, static_cast<std::uint16_t>(dest.port));
            auto fut = tcp_connect_addr(ex, ep);
            sock = (co_await connect_ctx.wait_fut_box(std::move(fut))).io_rst();
        } else {
            auto fut = tcp_connect_text(ex, dest.addrs(), opts_.resolver);
            sock = (co_await connect_ctx.wait_fut_box(std::move(fut))).io_rst();
        }
    }
    if (!sock) {
        log()->error(fmt::runtime(texts::kConnectErrLog), sock.error().msg);
        co_return IoError(ErrorKind::ConnectionRefused, std::string(texts::kConnectErr));
    }

    Context conn_ctx = client.ctx().child();
    if (dest.scheme != "https") {
        auto boxed = std::make_unique<BoxStream<tcp::socket>>(conn_ctx, std::move(*sock), tuning.box);
        if (client.force_h2c() && !force_h1) {
            log()->debug(fmt::runtime(texts::kRunH2Log), client.force_h2c(), force_h1);
            co_return co_await run_handshake_h2(client, dest, conn_ctx, std::move(boxed), tuning);
        }
        log()->debug(fmt::runtime(texts::kRunH1Log), client.force_h2c(), force_h1);
        co_return co_await run_handshake_h1(client, conn_ctx, std::move(boxed), tuning);
    }

    auto tls = co_await conv_conn_tls(std::move(*sock), dest.host, client.alpn_h1_only(), *opts_.roots);
    if (!tls) co_return std::move(tls).error();
    auto boxed = std::make_unique<BoxStream<TlsStream>>(conn_ctx, std::move(*tls->stream), tuning.box);
    if (tls->h2) co_return co_await run_handshake_h2(client, dest, conn_ctx, std::move(boxed), tuning);
    if (client.force_h2c()) {
        boxed.reset();
        co_return IoError(ErrorKind::ConnectionAborted, std::string(texts::kForceH2cNoH2));
    }
    co_return co_await run_handshake_h1(client, conn_ctx, std::move(boxed), tuning);
}

std::shared_ptr<ConnFactory> make_establish(EstablishOptions opts) {
    return std::make_shared<Establish>(std::move(opts));
}

}  // namespace vasklib::https::httpcli
