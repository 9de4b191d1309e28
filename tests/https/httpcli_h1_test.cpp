// The client over real HTTP/1.1 connections (plain TCP) to a scripted server.
#include <gtest/gtest.h>

#include "tests/support/asyncrun.hpp"
#include "tests/support/h1plain.hpp"
#include "tests/support/pyserver.hpp"
#include "vasklib/src/https/httpcli/httpcli.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace vasklib::https::httpcli;
using namespace std::chrono_literals;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;

namespace {

struct Read {
    int status = 0;
    http::fields headers;
    std::string body;
    std::optional<IoError> err;  // of the request or of the body
};

asio::awaitable<Read> fetch(std::shared_ptr<Client> c, Request req, std::size_t stop_after = SIZE_MAX) {
    Read out;
    auto r = co_await c->send(std::move(req), 30s);
    if (!r.ok()) {
        out.err = r.error();
        co_return out;
    }
    out.status = static_cast<int>(r->status);
    out.headers = r->headers;
    while (out.body.size() < stop_after) {
        FrameResult f = co_await r->body.poll_frame();
        if (!f.ok()) {
            out.err = f.error();
            break;
        }
        if (!f.value()) break;
        if (f.value()->is_data()) out.body += f.value()->data_ref();
    }
    co_return out;
}

class ClientH1 : public ::testing::Test {
protected:
    testsupport::PyServer srv{"h1_server.py"};
    testsupport::IoThreads io{3};
    Context root;
    std::shared_ptr<testsupport::PlainH1Factory> factory = std::make_shared<testsupport::PlainH1Factory>();
    std::shared_ptr<Client> client = Client::create(root, io.ex(), factory);

    void TearDown() override { root.cancel(); }

    Request req(std::string path, http::verb m = http::verb::get) {
        Request r;
        r.method = m;
        r.uri = boost::urls::url("http://127.0.0.1:" + std::to_string(srv.port()) + path);
        return r;
    }
    Destination dest() { return {"127.0.0.1", "http", srv.port()}; }
    std::size_t pooled() {
        auto q = client->conns()->find(dest());
        return q ? q->size() : 0;
    }
    // The body task pools a connection just after the reader saw the end.
    bool wait_pooled(std::size_t n) {
        for (int i = 0; i < 500 && pooled() != n; ++i) std::this_thread::sleep_for(10ms);
        return pooled() == n;
    }
    // A connection that is not pooled is dropped: its driver task ends.
    bool wait_ended(int n) {
        for (int i = 0; i < 1000 && factory->ended() < n; ++i) std::this_thread::sleep_for(10ms);
        return factory->ended() >= n;
    }
    Read get(std::string path) { return io.run(fetch(client, req(std::move(path)))); }
};

TEST_F(ClientH1, KeptAliveConnectionIsReused) {
    auto a = get("/len/100");
    ASSERT_FALSE(a.err) << a.err->msg;
    EXPECT_EQ(a.body, std::string(100, 'x'));
    ASSERT_TRUE(wait_pooled(1));
    auto b = get("/chunked/2500");
    ASSERT_FALSE(b.err) << b.err->msg;
    EXPECT_EQ(b.body.size(), 2500u);
    EXPECT_EQ(b.headers["X-Conn"], a.headers["X-Conn"]);
    EXPECT_EQ(factory->opened(), 1);
    ASSERT_TRUE(wait_pooled(1));
}

TEST_F(ClientH1, EndsThatCloseTheConnection) {
    // Server's "Connection: close", a body ending at close, a request asking for close.
    auto a = get("/close/10");
    ASSERT_FALSE(a.err);
    EXPECT_EQ(a.body.size(), 10u);
    auto b = get("/eof/10");
    ASSERT_FALSE(b.err);
    EXPECT_EQ(b.body, std::string(10, 'z'));
    auto r = req("/len/5");
    r.headers.set(http::field::connection, "close");
    auto c = io.run(fetch(client, std::move(r)));
    ASSERT_FALSE(c.err);
    ASSERT_TRUE(wait_ended(3));
    EXPECT_EQ(pooled(), 0u);
    EXPECT_EQ(factory->opened(), 3);
    EXPECT_NE(a.headers["X-Conn"], b.headers["X-Conn"]);
}

TEST_F(ClientH1, UnfinishedBodyIsNotReused) {
    auto a = io.run(fetch(client, req("/len/2000000"), 1));  // the reader stops after its first frame
    ASSERT_FALSE(a.err);
    EXPECT_LT(a.body.size(), 2000000u);
    auto b = get("/len/1");
    ASSERT_FALSE(b.err);
    EXPECT_NE(b.headers["X-Conn"], a.headers["X-Conn"]);
    EXPECT_EQ(factory->opened(), 2);
}

TEST_F(ClientH1, UnwrittenRequestBodyIsNotReused) {
    auto [tx, rx] = make_channel<ReqChunk>(io.ex(), 4);
    ASSERT_TRUE(tx.try_send(std::string("part")));
    auto r = req("/early", http::verb::put);
    r.body = CliReqBody::channel(std::move(rx));
    auto a = io.run(fetch(client, std::move(r)));
    ASSERT_FALSE(a.err) << a.err->msg;
    EXPECT_EQ(a.body, "early");
    ASSERT_TRUE(wait_ended(1));
    EXPECT_EQ(pooled(), 0u);
    tx.reset();
}

TEST_F(ClientH1, ServerClosingMidBodyIsAnErrorForTheReader) {
    auto a = get("/cut/100000/3000");
    ASSERT_TRUE(a.err);
    EXPECT_EQ(a.err->kind, ErrorKind::Other);
    EXPECT_EQ(a.err->msg.rfind("h1 incoming frame err:", 0), 0u) << a.err->msg;
    EXPECT_LE(a.body.size(), 3000u);
    ASSERT_TRUE(wait_ended(1));
    EXPECT_EQ(pooled(), 0u);
}

TEST_F(ClientH1, CancellationCutsTheBodyWithAnError) {
    // Named: a lambda coroutine's captures live in the lambda object.
    auto reader = [this]() -> asio::awaitable<std::optional<IoError>> {
        auto r = co_await client->send(req("/slow/50000/20"), 30s);
        if (!r.ok()) co_return r.error();
        for (int i = 0; i < 10000; ++i) {
            FrameResult f = co_await r->body.poll_frame();
            if (!f.ok()) co_return f.error();
            if (!f.value()) co_return std::nullopt;
        }
        co_return std::nullopt;
    };
    auto fut = asio::co_spawn(asio::make_strand(io.io()), reader(), asio::use_future);
    std::this_thread::sleep_for(200ms);
    root.cancel();
    ASSERT_EQ(fut.wait_for(30s), std::future_status::ready);
    auto err = fut.get();
    ASSERT_TRUE(err) << "a cut body must not end cleanly";
    // Cancelling a context marks its descendants first: the connection's guarded
    // stream may fail its read before the connection's own context reads as
    // cancelled, and the body task then forwards that error instead.
    const IoError cancelled(ErrorKind::Interrupted, "ctx cancel");
    const IoError cut(ErrorKind::Other, "h1 incoming frame err:ctx end, poll ctxfut err");
    EXPECT_TRUE(*err == cancelled || *err == cut) << err->msg;
}

// The body's hand-off under readers that give up: polls cut short by a
// deadline while the server trickles or stalls, a reader that drops the body
// mid-way, and the connection ending under a reader whose polls were cut
// short. No frame is lost to a cut-short poll and nothing crashes.
TEST_F(ClientH1, BodyHandOffSurvivesReadersThatGiveUp) {
    struct Case {
        const char* path;
        int give_up_after;  // cut-short polls; 0: read on to the end
    } cases[] = {
        {"/slow/6000/3", 0},        // whole, however often a poll is cut short
        {"/slow/200000/40", 3},     // dropped while the server stalls
        {"/cut/100000/3000", 0},    // the server ends the connection mid-body
    };
    // Named: a lambda coroutine's captures live in the lambda object.
    auto round = [this](Case c, int i) -> asio::awaitable<Read> {
        Read out;
        auto r = co_await client->send(req(c.path), 30s);
        if (!r.ok()) {
            out.err = r.error();
            co_return out;
        }
        int cut_short = 0;
        for (int polls = 0; polls < 100000; ++polls) {
            Context deadline = root.child_timeout(std::chrono::microseconds(200 + 400 * ((polls + i) % 4)));
            auto f = (co_await deadline.wait_fut(r->body.poll_frame())).io_rst();
            if (!f.ok() && f.error().kind == ErrorKind::TimedOut) {
                if (++cut_short == c.give_up_after) co_return out;
                continue;
            }
            if (!f.ok()) {
                out.err = f.error();
                break;
            }
            if (!f.value()) break;
            out.body += f.value()->data_ref();
        }
        co_return out;
    };
    for (int i = 0; i < 90; ++i) {
        const Case& c = cases[i % 3];
        SCOPED_TRACE(std::string(c.path) + " round " + std::to_string(i));
        Read out = io.run(round(c, i), 60s);
        switch (i % 3) {
        case 0:
            ASSERT_FALSE(out.err) << out.err->msg;
            ASSERT_EQ(out.body, std::string(6000, 's'));
            break;
        case 1:
            ASSERT_FALSE(out.err) << out.err->msg;
            break;
        default:
            ASSERT_TRUE(out.err);
            EXPECT_EQ(out.err->msg.rfind("h1 incoming frame err:", 0), 0u) << out.err->msg;
            EXPECT_EQ(out.body, std::string(out.body.size(), 'c'));
            EXPECT_LE(out.body.size(), 3000u);
        }
    }
    // Connections that read to a clean end still serve afterwards.
    auto b = get("/len/3");
    ASSERT_FALSE(b.err) << b.err->msg;
    EXPECT_EQ(b.body, "xxx");
}

TEST_F(ClientH1, ServerClosedIdleConnectionIsSkipped) {
    auto a = get("/bye/5");
    ASSERT_FALSE(a.err);
    // The driver notices the close and ends; the pool then skips the entry.
    for (int i = 0; i < 500 && factory->ended() < 1; ++i) std::this_thread::sleep_for(10ms);
    auto b = get("/len/2");
    ASSERT_FALSE(b.err) << b.err->msg;
    EXPECT_EQ(b.body, "xx");
    EXPECT_NE(b.headers["X-Conn"], a.headers["X-Conn"]);
    EXPECT_EQ(factory->opened(), 2);
}

TEST_F(ClientH1, IdleLimitEndsPooledConnection) {
    auto f = std::make_shared<testsupport::PlainH1Factory>(qentutil::asyncs::tko_net::BoxTuning{300ms, 50ms});
    auto c = Client::create(root, io.ex(), f);
    auto a = io.run(fetch(c, req("/len/3")));
    ASSERT_FALSE(a.err);
    for (int i = 0; i < 500 && f->ended() < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f->ended(), 1);  // cut by the guarded stream, not by the server
    auto b = io.run(fetch(c, req("/len/3")));
    ASSERT_FALSE(b.err);
    EXPECT_EQ(f->opened(), 2);
}

TEST_F(ClientH1, TimeoutCoversTheResponseHeadOnly) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = io.run([this]() -> asio::awaitable<Result<Response<CliResBody>>> {
        co_return co_await client->send(req("/hang"), 300ms);
    }());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), IoError(ErrorKind::TimedOut, "ctx timeout"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    // A body slower than the time-out is still read whole.
    auto b = io.run([this]() -> asio::awaitable<Read> {
        Read out;
        auto res = co_await client->send(req("/slow/5000/700"), 2s);
        if (!res.ok()) {
            out.err = res.error();
            co_return out;
        }
        for (;;) {
            FrameResult f = co_await res->body.poll_frame();
            if (!f.ok()) {
                out.err = f.error();
                break;
            }
            if (!f.value()) break;
            out.body += f.value()->data_ref();
        }
        co_return out;
    }());
    ASSERT_FALSE(b.err) << b.err->msg;
    EXPECT_EQ(b.body.size(), 5000u);
}

}  // namespace
