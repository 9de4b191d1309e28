// The Beast-based HTTP/1.1 connection against a scripted loopback server.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/asyncrun.hpp"
#include "tests/support/pyserver.hpp"
#include "vasklib/src/https/h1conn/h1conn.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace vasklib::https;
using asio::ip::tcp;
using qentutil::asyncs::tko_net::PlainStream;

namespace {

struct Body {
    std::string data;
    std::vector<http::fields> trailers;
    std::optional<qentutil::io::IoError> err;
};

asio::awaitable<Body> drain(httpcli::IncomingBody& b) {
    Body out;
    for (;;) {
        httpcli::FrameResult r = co_await b.next_frame();
        if (!r.ok()) {
            out.err = r.error();
            co_return out;
        }
        if (!r.value()) co_return out;
        auto& f = *r.value();
        if (f.is_data())
            out.data += f.data_ref();
        else
            out.trailers.push_back(f.trailers_ref());
    }
}

std::string hdr(const http::fields& f, std::string_view name) {
    auto it = f.find(boost::beast::string_view(name.data(), name.size()));
    return it == f.end() ? std::string() : std::string(it->value());
}

class H1Conn : public ::testing::Test {
protected:
    testsupport::PyServer srv{"h1_server.py"};
    testsupport::IoThreads io{2};
    std::future<qentutil::io::Result<void>> driver;

    h1conn::SendRequest connect() {
        tcp::socket s(io.io());
        s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv.port())});
        auto hs = h1conn::handshake(std::make_unique<PlainStream<tcp::socket>>(std::move(s)));
        driver = asio::co_spawn(hs.conn.executor(), hs.conn.run(), asio::use_future);
        return hs.sender;
    }

    httpcli::Request req(std::string path, http::verb m = http::verb::get) {
        httpcli::Request r;
        r.method = m;
        r.uri = boost::urls::url("http://127.0.0.1:" + std::to_string(srv.port()) + path);
        return r;
    }

    struct Exchange {
        int status = 0;
        http::fields headers;
        Body body;
        std::optional<h1conn::TrySendError> err;
    };

    Exchange send(const h1conn::SendRequest& s, httpcli::Request r) {
        return io.run([&]() -> asio::awaitable<Exchange> {
            Exchange ex;
            auto res = co_await s.try_send_request(std::move(r));
            if (auto* e = std::get_if<h1conn::TrySendError>(&res)) {
                ex.err = std::move(*e);
                co_return ex;
            }
            auto& resp = std::get<0>(res);
            ex.status = static_cast<int>(resp.status);
            ex.headers = resp.headers;
            ex.body = co_await drain(*resp.body);
            co_return ex;
        }());
    }
};

TEST_F(H1Conn, KeepAliveReusesOriginFormAndHost) {
    auto s = connect();
    auto a = send(s, req("/len/100?q=1"));
    ASSERT_FALSE(a.err) << a.err->error.msg;
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body.data, std::string(100, 'x'));
    EXPECT_FALSE(a.body.err) << a.body.err->msg;
    EXPECT_EQ(hdr(a.headers, "X-Target"), "/len/100?q=1");
    EXPECT_EQ(hdr(a.headers, "X-Host"), "127.0.0.1:" + std::to_string(srv.port()));
    EXPECT_TRUE(s.reusable());
    auto b = send(s, req("/len/3"));
    ASSERT_FALSE(b.err);
    EXPECT_EQ(hdr(b.headers, "X-Conn"), hdr(a.headers, "X-Conn"));
    EXPECT_TRUE(s.reusable());
}

TEST_F(H1Conn, EndsThatForbidReuse) {
    struct Case {
        std::string path;
        http::verb method;
        std::string body;
        bool reusable;
    } cases[] = {
        {"/close/10", http::verb::get, std::string(10, 'x'), false},
        {"/eof/10", http::verb::get, std::string(10, 'z'), false},
        {"/len/100", http::verb::head, "", true},
        {"/status/204", http::verb::get, "", true},
        {"/status/304", http::verb::get, "", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto s = connect();
        auto r = send(s, req(c.path, c.method));
        ASSERT_FALSE(r.err) << r.err->error.msg;
        EXPECT_FALSE(r.body.err);
        EXPECT_EQ(r.body.data, c.body);
        EXPECT_EQ(s.reusable(), c.reusable);
        if (!c.reusable) {
            EXPECT_TRUE(driver.get().ok());
            EXPECT_TRUE(s.is_closed());
        }
    }
}

TEST_F(H1Conn, RequestConnectionCloseIsNotReused) {
    auto s = connect();
    auto r0 = req("/len/5");
    r0.headers.set(http::field::connection, "close");
    auto r = send(s, std::move(r0));
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.body.data, "xxxxx");
    EXPECT_FALSE(s.reusable());
}

TEST_F(H1Conn, ServerClosingMidBodyIsAnError) {
    auto s = connect();
    auto r = send(s, req("/cut/100000/5000"));
    ASSERT_FALSE(r.err);
    ASSERT_TRUE(r.body.err);
    EXPECT_LT(r.body.data.size(), 100000u);
    EXPECT_FALSE(s.reusable());
}

TEST_F(H1Conn, ChunkedBodyWithTrailers) {
    auto s = connect();
    auto r = send(s, req("/chunked/3500"));
    ASSERT_FALSE(r.err);
    EXPECT_FALSE(r.body.err);
    EXPECT_EQ(r.body.data, std::string(3500, 'y'));
    ASSERT_EQ(r.body.trailers.size(), 1u);
    EXPECT_EQ(hdr(r.body.trailers[0], "X-Trailer"), "done");
    EXPECT_TRUE(s.reusable());
}

TEST_F(H1Conn, RequestBodies) {
    auto s = connect();
    // Full body: framed with its length.
    auto r1 = req("/echo", http::verb::post);
    r1.body = httpcli::CliReqBody::full("hello");
    auto a = send(s, std::move(r1));
    ASSERT_FALSE(a.err);
    EXPECT_EQ(a.body.data, "hello");
    // Channel body without a length: chunked.
    auto [tx, rx] = httpcli::make_channel<httpcli::ReqChunk>(io.ex(), 4);
    ASSERT_TRUE(tx.try_send(std::string("ab")));
    ASSERT_TRUE(tx.try_send(std::string("cd")));
    tx.reset();
    auto r2 = req("/echo", http::verb::put);
    r2.body = httpcli::CliReqBody::channel(std::move(rx));
    auto b = send(s, std::move(r2));
    ASSERT_FALSE(b.err);
    EXPECT_EQ(b.body.data, "abcd");
    EXPECT_EQ(hdr(b.headers, "X-Conn"), hdr(a.headers, "X-Conn"));
    EXPECT_TRUE(s.reusable());
}

TEST_F(H1Conn, BodyNotMatchingContentLengthIsNeverComplete) {
    for (std::string body : {std::string("abc"), std::string("abcdefgh")}) {
        SCOPED_TRACE(body);
        auto s = connect();
        auto [tx, rx] = httpcli::make_channel<httpcli::ReqChunk>(io.ex(), 4);
        ASSERT_TRUE(tx.try_send(body));
        tx.reset();
        auto r0 = req("/echo", http::verb::put);
        r0.headers.set(http::field::content_length, "5");
        r0.body = httpcli::CliReqBody::channel(std::move(rx));
        auto r = send(s, std::move(r0));
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err->error.kind, qentutil::io::ErrorKind::InvalidInput);
        EXPECT_EQ(r.err->error.msg, std::string(body.size() < 5 ? h1conn::texts::kReqBodyShorter
                                                                : h1conn::texts::kReqBodyLonger));
        EXPECT_FALSE(r.err->unsent);
        EXPECT_FALSE(driver.get().ok() && s.reusable());
        EXPECT_TRUE(s.is_closed());
    }
    // A Full body that disagrees with its header never leaves.
    auto s = connect();
    auto r0 = req("/echo", http::verb::put);
    r0.headers.set(http::field::content_length, "5");
    r0.body = httpcli::CliReqBody::full("abc");
    auto r = send(s, std::move(r0));
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->error.msg, h1conn::texts::kReqBodyLength);
}

TEST_F(H1Conn, EarlyAnswerWithUnwrittenBodyIsNotReused) {
    auto s = connect();
    auto [tx, rx] = httpcli::make_channel<httpcli::ReqChunk>(io.ex(), 4);
    ASSERT_TRUE(tx.try_send(std::string("part")));
    auto r0 = req("/early", http::verb::put);
    r0.body = httpcli::CliReqBody::channel(std::move(rx));
    auto r = send(s, std::move(r0));  // the sender never finishes its body
    ASSERT_FALSE(r.err) << r.err->error.msg;
    EXPECT_EQ(r.body.data, "early");
    EXPECT_FALSE(r.body.err);
    EXPECT_FALSE(s.reusable());
    driver.wait();
    EXPECT_TRUE(s.is_closed());
}

TEST_F(H1Conn, ServerClosingIdleConnectionHandsRequestBack) {
    auto s = connect();
    auto a = send(s, req("/bye/5"));
    ASSERT_FALSE(a.err);
    ASSERT_EQ(driver.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(driver.get().ok());
    EXPECT_TRUE(s.is_closed());
    auto b = send(s, req("/len/1"));
    ASSERT_TRUE(b.err);
    ASSERT_TRUE(b.err->unsent);
    EXPECT_EQ(b.err->unsent->uri.path(), "/len/1");
}

TEST_F(H1Conn, ReaderLeavingEarlyClosesTheConnection) {
    auto s = connect();
    io.run([&]() -> asio::awaitable<void> {
        auto res = co_await s.try_send_request(req("/len/1000000"));
        auto& resp = std::get<0>(res);
        auto first = co_await resp.body->next_frame();
        EXPECT_TRUE(first.ok());
        resp.body.reset();
    }());
    ASSERT_EQ(driver.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(s.is_closed());
    EXPECT_FALSE(s.reusable());
}

TEST(H1Head, TitleCaseAndOriginForm) {
    EXPECT_EQ(h1conn::title_case("content-type"), "Content-Type");
    EXPECT_EQ(h1conn::title_case("x-REQUEST-id"), "X-Request-Id");
    EXPECT_EQ(h1conn::origin_form(boost::urls::url_view("https://h:1")), "/");
    EXPECT_EQ(h1conn::origin_form(boost::urls::url_view("https://h/a/b?x=1&y")), "/a/b?x=1&y");
}

}  // namespace
