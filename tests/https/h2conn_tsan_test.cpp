// Many tasks on several threads share one HTTP/2 connection (nghttpd, h2c):
// the session, its streams and their bodies are touched from all of them.
#include "vasklib/src/https/h2conn/h2conn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/support/peers.hpp"
#include "vasklib/src/https/httpcli/connect.hpp"

namespace ts = vask::testsupport;
namespace asio = boost::asio;
using namespace vasklib::https;
using qentutil::io::Result;

namespace {
using vask::testsupport::loopback;

// Counts the body bytes of one GET and returns 0 when the request itself fails. The arguments are
// taken by value, so the coroutine owns its sender and path across suspensions.
asio::awaitable<std::size_t> fetch(h2conn::SendRequest tx, int port, std::string path, bool drop_early) {
    httpcli::Request req;
    req.uri = boost::urls::url(fmt::format("http://test.tovaro:{}{}", port, path));
    auto r = co_await tx.try_send_request(std::move(req));
    if (r.index() != 0) co_return 0;
    auto& body = std::get<0>(r).body;
    std::size_t n = 0;
    for (;;) {
        auto f = co_await body->next_frame();
        // A failed read and the end of the body both stop the loop, so a stream cut by an error
        // shows up only as a count that is too small.
        if (!f || !*f) break;
        if ((*f)->is_data()) n += (*f)->data_ref().size();
        if (drop_early) break;  // the body is dropped mid-way: its stream is reset
    }
    co_return n;
}
}  // namespace

TEST(H2Tsan, ConcurrentStreamsFromManyThreads) {
    ts::TempDir dir;
    ts::write_pattern_file(dir.path() / "f", 200000);
    auto peer = ts::start_nghttpd(dir.path(), nullptr, dir.path());
    asio::io_context io;
    // Keeps the four run() calls from returning while no coroutine is pending yet.
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

    // get() blocks inside the same full expression, so the temporary lambda and its reference
    // captures outlive the coroutine.
    auto hs = asio::co_spawn(io, [&]() -> asio::awaitable<std::optional<h2conn::Handshake>> {
        auto sock = co_await httpcli::tcp_connect_text(io.get_executor(), fmt::format("test.tovaro:{}", peer.port()), loopback);
        if (!sock) co_return std::nullopt;
        auto h = co_await h2conn::handshake(
            std::make_unique<qentutil::asyncs::tko_net::PlainStream<asio::ip::tcp::socket>>(std::move(*sock)), {});
        if (!h) co_return std::nullopt;
        co_return std::move(*h);
    }(), asio::use_future).get();
    ASSERT_TRUE(hs);

    std::vector<std::future<std::size_t>> futs;
    // A strand per fetch keeps each coroutine serial while the 120 of them run in parallel on four
    // threads. Indexes 3, 7, 11 and so on drop their body early, 30 in all.
    for (int i = 0; i < 120; ++i)
        futs.push_back(asio::co_spawn(asio::make_strand(io), fetch(hs->sender, peer.port(), "/f", i % 4 == 3),
                                      asio::use_future));
    std::atomic<bool> stop{false};
    std::thread stats([&] {
        while (!stop) {
            (void)hs->conn.get_conn_info();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    for (int i = 0; i < 120; ++i) {
        ASSERT_EQ(futs[i].wait_for(std::chrono::seconds(120)), std::future_status::ready);
        auto n = futs[i].get();
        if (i % 4 == 3)
            EXPECT_GT(n, 0u);
        else
            EXPECT_EQ(n, 200000u) << i;
    }
    // The stats thread reads hs->conn, so it has to be joined before hs is reset. stop() then
    // makes run() return even if work is still queued, which lets the joins finish.
    stop = true;
    stats.join();
    hs.reset();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
}
