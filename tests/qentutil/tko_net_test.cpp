// The guarded connection stream: idle limit, cancellation, drop.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "qentutil/src/asyncs/tko_net.hpp"
#include "tests/support/asyncrun.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace qentutil::asyncs;
using namespace std::chrono_literals;
using Box = tko_net::BoxStream<tcp::socket>;

namespace {

struct Pair {
    tcp::socket client;
    tcp::socket server;
};

// Port 0 makes the system pick a free port, which local_endpoint() then hands to the client. The
// blocking connect can run before accept on one thread because the listening socket queues the
// connection.
Pair make_pair(asio::io_context& io) {
    tcp::acceptor acc(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket c(io), s(io);
    c.connect(acc.local_endpoint());
    acc.accept(s);
    return {std::move(c), std::move(s)};
}

// The first value is the idle limit that the tests time against: 300 ms without traffic ends the
// stream.
tko_net::BoxTuning fast() { return {300ms, 50ms}; }

// The buffer lives in the coroutine frame, so it stays valid while the read is suspended. The
// bytes are dropped and only the error and the count come back.
asio::awaitable<tko_net::IoResult> read1(tko_net::AnyStream& s) {
    char b[64];
    co_return co_await s.read_some(asio::buffer(b));
}

std::string msg(const tko_net::IoResult& r) { return tko_net::to_io_error(r.first).msg; }

TEST(BoxStream, IdleConnectionIsCut) {
    testsupport::IoThreads io(2);
    tkoctxs::Context parent;
    auto p = make_pair(io.io());
    Box box(parent, std::move(p.client), fast());
    auto t0 = std::chrono::steady_clock::now();
    auto r = io.run(read1(box));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
    EXPECT_EQ(r.first, tko_net::make_error_code(tko_net::GuardErrc::ctx_end_poll));
    EXPECT_EQ(tko_net::to_io_error(r.first).kind, qentutil::io::ErrorKind::BrokenPipe);
    // The cut cancels the stream's own context, and cancellation does not travel up to the parent.
    EXPECT_TRUE(box.context().cancelled());
    EXPECT_FALSE(parent.cancelled());
    auto again = io.run(read1(box));
    // The first read was pending when the limit ran out; later calls find the context already
    // ended and report the shorter text.
    EXPECT_EQ(msg(again), "ctx end");
    const char d[] = "x";
    auto w = io.run(box.write_some(asio::buffer(d, 1)));
    EXPECT_EQ(msg(w), "ctx end");
    // Shutdown still reaches the inner stream.
    EXPECT_FALSE(io.run(box.shutdown()));
}

TEST(BoxStream, TrafficEitherWayKeepsItAlive) {
    testsupport::IoThreads io(2);
    tkoctxs::Context parent;
    auto p = make_pair(io.io());
    Box box(parent, std::move(p.client), fast());
    // Writes every 100 ms keep the limit from running out for a pending read.
    auto writer = [&]() -> asio::awaitable<void> {
        // Ten writes 100 ms apart take at least one second, over three times the limit, so the
        // read survives only if writes renew it.
        for (int i = 0; i < 10; ++i) {
            asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
            co_await t.async_wait(asio::use_awaitable);
            const char d[] = "w";
            auto r = co_await box.write_some(asio::buffer(d, 1));
            EXPECT_FALSE(r.first) << r.first.message();
        }
        asio::write(p.server, asio::buffer("done", 4));
    };
    // The coroutine uses the closure through a reference, so writer must stay a named local until
    // wf.get() returns.
    auto wf = asio::co_spawn(io.io(), writer(), asio::use_future);
    auto r = io.run(read1(box));
    wf.get();
    EXPECT_FALSE(r.first) << r.first.message();
    EXPECT_EQ(r.second, 4u);
    EXPECT_FALSE(box.context().cancelled());
}

TEST(BoxStream, ParentCancelWakesPendingRead) {
    testsupport::IoThreads io(2);
    tkoctxs::Context parent;
    auto p = make_pair(io.io());
    // Both limits lie far beyond the 10 s bound below, so only the cancel can make the future
    // ready in time.
    Box box(parent, std::move(p.client), {120s, 30s});
    auto fut = asio::co_spawn(io.io(), read1(box), asio::use_future);
    // Gives the read time to become pending, since a read that starts after the cancel would
    // report plain "ctx end".
    std::this_thread::sleep_for(50ms);
    parent.cancel();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(msg(fut.get()), "ctx end, poll ctxfut err");
}

TEST(BoxStream, EndOfStreamDoesNotRearm) {
    testsupport::IoThreads io(2);
    tkoctxs::Context parent;
    auto p = make_pair(io.io());
    Box box(parent, std::move(p.client), fast());
    p.server.close();
    auto r = io.run(read1(box));
    EXPECT_EQ(r.first, asio::error::eof);
    // 350 ms is past the 300 ms limit, so the next read reports the ended context and not a second
    // eof.
    std::this_thread::sleep_for(350ms);
    EXPECT_EQ(msg(io.run(read1(box))), "ctx end");
}

TEST(BoxStream, DropCancelsOwnContextOnly) {
    testsupport::IoThreads io(1);
    tkoctxs::Context parent;
    auto p = make_pair(io.io());
    // The copy shares its state with the box's context, so it can still be asked after the box is
    // gone.
    std::optional<tkoctxs::Context> own;
    {
        Box box(parent, std::move(p.client));
        own = box.context();
        EXPECT_FALSE(own->cancelled());
    }
    EXPECT_TRUE(own->cancelled());
    EXPECT_FALSE(parent.cancelled());
}

}  // namespace
