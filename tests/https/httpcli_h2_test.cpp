// The pool sharing one HTTP/2 connection (h2c to nghttpd) between requests.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/ip/tcp.hpp>

#include "tests/support/asyncrun.hpp"
#include "tests/support/peers.hpp"
#include "vasklib/src/https/httpcli/httpcli.hpp"

namespace asio = boost::asio;
namespace ts = vask::testsupport;
using namespace vasklib::https;
using namespace vasklib::https::httpcli;
using namespace std::chrono_literals;
using asio::ip::tcp;

namespace {

// Prior-knowledge HTTP/2 to 127.0.0.1, pooled at once as an HTTP/2
// establishment does.
class H2cFactory : public ConnFactory {
public:
    // Connects to the loopback interface on dest.port whatever host dest names, and ignores the
    // last two parameters. A failed connect or handshake returns before the push, so the pool gets
    // an entry just for a connection that completed its handshake.
    asio::awaitable<Result<CliSender>> new_conn(Client& client, const Destination& dest,
                                                std::optional<asio::ip::address>, bool) override {
        // Counted before the connect, so a failed attempt shows up in the count too.
        ++calls;
        tcp::socket sock(client.executor());
        auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), std::uint16_t(dest.port)},
                                                asio::as_tuple(asio::use_awaitable));
        if (ec) co_return qentutil::io::IoError(qentutil::io::ErrorKind::ConnectionRefused, "connect err");
        // One child context serves both the stream and the pool entry made below, which ties them
        // to the same cancellation.
        Context conn_ctx = client.ctx().child();
        auto stream = std::make_unique<qentutil::asyncs::tko_net::BoxStream<tcp::socket>>(conn_ctx, std::move(sock));
        auto hs = co_await h2conn::handshake(std::move(stream), h2conn::Settings{});
        if (!hs.ok()) co_return hs.error();
        conns.push_back(hs->conn);
        H2Sender handle = h2_handle(hs->sender);
        // The pool entry and the sender returned to the caller wrap the same handle. Pushing
        // before the return lets the next request find the connection without another call here.
        Client::push_conn_to(client.conns(), dest, CliConn::h2(H2ReqSender(conn_ctx, handle, H2ConnInfo::make())));
        co_return CliSender::h2(handle);
    }
    int calls = 0;
    // Kept so that a test can abort the connections at its end.
    std::vector<h2conn::Connection> conns;
};

// The first fetch finds an empty pool and goes through the factory; the second has to reuse what
// the first left there. One factory call for two good bodies proves the sharing.
TEST(ClientH2, RequestsShareOnePooledConnection) {
    ts::TempDir wd;
    std::filesystem::create_directories(wd.path() / "www");
    std::ofstream(wd.path() / "www" / "hello") << "hello h2";
    auto peer = ts::start_nghttpd(wd.path() / "www", nullptr, wd.path());
    testsupport::IoThreads io{3};
    Context root;
    auto factory = std::make_shared<H2cFactory>();
    auto client = Client::create(root, io.ex(), factory);
    // Failures come back as text in place of the body, because the ASSERT macros use a plain
    // return, which a coroutine does not allow. The comparison outside then prints the reason.
    auto fetch = [&]() -> asio::awaitable<std::string> {
        Request r;
        r.uri = boost::urls::url("http://127.0.0.1:" + std::to_string(peer.port()) + "/hello");
        r.version = 20;
        auto res = co_await client->send(std::move(r), 30s);
        if (!res.ok()) co_return "error: " + res.error().msg;
        std::string body;
        for (;;) {
            FrameResult f = co_await res->body.poll_frame();
            if (!f.ok()) co_return "body error: " + f.error().msg;
            // An empty value without an error is the regular end of the body; a connection failure
            // takes the error branch above instead.
            if (!f.value()) break;
            if (f.value()->is_data()) body += f.value()->data_ref();
        }
        co_return body;
    };
    EXPECT_EQ(io.run(fetch()), "hello h2");
    EXPECT_EQ(io.run(fetch()), "hello h2");
    EXPECT_EQ(factory->calls, 1);
    // The key must match what the client derives from the URL: host, scheme and port. A size of 1
    // shows that the connection stayed pooled after use and was not pushed twice.
    EXPECT_EQ(client->conns()->find({"127.0.0.1", "http", peer.port()})->size(), 1u);
    root.cancel();
    for (auto& c : factory->conns) c.abort();
}

// Polls cut short by a reader's deadline take no frame with them.
TEST(ClientH2, PollsCutShortLoseNoFrame) {
    ts::TempDir wd;
    std::filesystem::create_directories(wd.path() / "www");
    std::string content;
    // The text runs "0,1,2,..." up to the first size of at least 3 MiB, so a lost, repeated or
    // swapped frame changes the content and not just the length.
    for (int i = 0; content.size() < (3u << 20); ++i) content += std::to_string(i) + ',';
    std::ofstream(wd.path() / "www" / "big", std::ios::binary) << content;
    auto peer = ts::start_nghttpd(wd.path() / "www", nullptr, wd.path());
    testsupport::IoThreads io{3};
    Context root;
    auto factory = std::make_shared<H2cFactory>();
    auto client = Client::create(root, io.ex(), factory);
    // Named: a lambda coroutine's captures live in the lambda object.
    auto fetch = [&](int round) -> asio::awaitable<std::string> {
        Request r;
        r.uri = boost::urls::url("http://127.0.0.1:" + std::to_string(peer.port()) + "/big");
        r.version = 20;
        auto res = co_await client->send(std::move(r), 30s);
        if (!res.ok()) co_return "error: " + res.error().msg;
        std::string body;
        // The bound keeps a body that stops delivering from looping forever. When it is hit, the
        // partial body is returned and the size check outside fails.
        for (int polls = 0; polls < 1000000; ++polls) {
            // The deadlines cycle through 50, 200, 350 and 500 microseconds, and round shifts the
            // start: poll 0 gets 50 in round 0 and 200 in round 1. Cuts therefore fall at
            // different points of a frame's arrival.
            Context deadline = root.child_timeout(std::chrono::microseconds(50 + 150 * ((polls + round) % 4)));
            auto f = (co_await deadline.wait_fut(res->body.poll_frame())).io_rst();
            // A timeout just polls the same body again. A frame that the abandoned poll had
            // already taken would be missing from the result.
            if (!f.ok() && f.error().kind == qentutil::io::ErrorKind::TimedOut) continue;
            if (!f.ok()) co_return "body error: " + f.error().msg;
            if (!f.value()) break;
            if (f.value()->is_data()) body += f.value()->data_ref();
        }
        co_return body;
    };
    for (int round = 0; round < 6; ++round) {
        std::string got = io.run(fetch(round));
        // Size and equality are checked apart, and equality as a plain bool, so a failure does not
        // print megabytes of text.
        ASSERT_EQ(got.size(), content.size()) << "round " << round;
        ASSERT_TRUE(got == content) << "round " << round;
    }
    root.cancel();
    for (auto& c : factory->conns) c.abort();
}

}  // namespace
