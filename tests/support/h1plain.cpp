/*
 * Opens a plain TCP connection for the client under test, performs the HTTP/1.1 handshake on it
 * and returns the request sender, while a detached task drives the connection. Sender and driver
 * share one child context of the client's, which the driver cancels when the connection ends. The
 * shared counters record both moments, so a test can compare connections opened with drivers
 * finished.
 */
#include "tests/support/h1plain.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

namespace testsupport {

namespace asio = boost::asio;
using namespace vasklib::https;
using asio::ip::tcp;
using qentutil::asyncs::tkoctxs::Context;

namespace {
// Everything is taken by value because the task is detached and outlives the new_conn call; the
// shared pointer keeps the counters valid even after the factory is gone.
asio::awaitable<void> drive(Context ctx, h1conn::Connection conn, std::shared_ptr<PlainH1Factory::Counts> f) {
    auto run = conn.run();
    auto r = co_await ctx.wait_fut_box(std::move(run));
    (void)r;
    ctx.cancel();
    f->ended++;
}
}  // namespace

asio::awaitable<qentutil::io::Result<httpcli::CliSender>> PlainH1Factory::new_conn(
    httpcli::Client& client, const httpcli::Destination& dest, std::optional<asio::ip::address> useip,
    bool force_h1) {
    tcp::socket sock(client.executor());
    boost::system::error_code ec;
    // useip wins over the destination's host. No name lookup happens, so a host that is not a
    // numeric address fails here.
    auto addr = asio::ip::make_address(useip ? useip->to_string() : dest.host, ec);
    if (ec) co_return qentutil::io::IoError(qentutil::io::ErrorKind::ConnectionRefused, "connect err");
    auto [cec] = co_await sock.async_connect({addr, static_cast<unsigned short>(dest.port)},
                                             asio::as_tuple(asio::use_awaitable));
    if (cec) co_return qentutil::io::IoError(qentutil::io::ErrorKind::ConnectionRefused, "connect err");
    Context conn_ctx = client.ctx().child();
    auto stream = std::make_unique<qentutil::asyncs::tko_net::BoxStream<tcp::socket>>(conn_ctx, std::move(sock),
                                                                                      tuning_);
    auto hs = h1conn::handshake(std::move(stream));
    counts->opened++;
    // Fetched before the spawn, since hs.conn is moved away in the same call.
    auto ex = hs.conn.executor();
    asio::co_spawn(ex, drive(conn_ctx, std::move(hs.conn), counts),
                   asio::detached);
    co_return httpcli::CliSender::h1(httpcli::H1ReqSender(conn_ctx, std::move(hs.sender)));
}

}  // namespace testsupport
