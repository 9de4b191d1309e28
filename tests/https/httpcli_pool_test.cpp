// Pool order, eviction, rotation and the attempt loop, with fake connections.
#include <gtest/gtest.h>

#include <deque>

#include "tests/support/asyncrun.hpp"
#include "vasklib/src/https/httpcli/httpcli.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace vasklib::https::httpcli;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;

namespace {

// Scripted HTTP/2 handle: each offer takes the next outcome.
class FakeH2 : public H2Handle {
public:
    // Ok answers 200. Unsent hands the request back, Failed does not, and the client's decision to
    // retry rests on that difference. Hang holds the offer open.
    enum class Outcome { Ok, Unsent, Failed, Hang };
    explicit FakeH2(std::string name, std::deque<Outcome> script = {}) : name(std::move(name)), script(std::move(script)) {}
    asio::awaitable<TrySendResult> try_send_request(Request req) override {
        ++offers;
        Outcome o = Outcome::Ok;
        if (!script.empty()) {
            o = script.front();
            script.pop_front();
        }
        // The hour far exceeds the timeouts used here, so the caller has to cut the wait. If it
        // did run out, the code below would answer 200 as for Ok.
        if (o == Outcome::Hang) {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await t.async_wait(asio::use_awaitable);
        }
        // Moving the request into the error tells the client that nothing went out, and gives it
        // what it needs for another attempt.
        if (o == Outcome::Unsent) co_return TrySendError{IoError::other("stale"), std::move(req)};
        // Without a request in the error, the client must assume that the server may have seen it.
        if (o == Outcome::Failed) co_return TrySendError{IoError::other("reset mid-request"), std::nullopt};
        Response<Incoming> r;
        r.status = 200;
        r.version = 20;
        // Names the answering connection, so a test can tell which one served the request.
        r.headers.set("x-conn", name);
        co_return TrySendResult(std::move(r));
    }
    std::string name;
    // Used from the front; once it is empty, each further offer counts as Ok.
    std::deque<Outcome> script;
    int offers = 0;
};

// Hands out the prepared handles in order. With none left it fails like a refused connect, so a
// test that prepares nothing gets a failing factory.
class FakeFactory : public ConnFactory {
public:
    asio::awaitable<Result<CliSender>> new_conn(Client& client, const Destination& dest,
                                                std::optional<asio::ip::address>, bool) override {
        ++calls;
        if (next.empty()) co_return IoError(ErrorKind::ConnectionRefused, "connect err");
        auto h = next.front();
        next.pop_front();
        // As an HTTP/2 establishment does: pooled at once.
        Client::push_conn_to(client.conns(), dest,
                             CliConn::h2(H2ReqSender(client.ctx().child(), h, H2ConnInfo::make())));
        co_return CliSender::h2(h);
    }
    std::deque<std::shared_ptr<FakeH2>> next;
    int calls = 0;
};

Destination dest() { return {"api.example.test", "https", 443}; }

Request get(std::string uri) {
    Request r;
    r.uri = boost::urls::url(uri);
    return r;
}

// The member order matters: client is initialised from root, io and factory, so these must be
// declared before it.
struct Pool : ::testing::Test {
    testsupport::IoThreads io{2};
    Context root;
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    std::shared_ptr<Client> client = Client::create(root, io.ex(), factory);

    // Pushes an HTTP/2 connection; returns its handle and context.
    std::pair<std::shared_ptr<FakeH2>, Context> add(std::string name, H2ConnInfo info = H2ConnInfo::make()) {
        auto h = std::make_shared<FakeH2>(std::move(name));
        // Each connection gets its own context. The copy returned to the test lets it close the
        // connection by cancelling, or see that the pool has closed it.
        Context c = client->ctx().child();
        client->push_conn(dest(), CliConn::h2(H2ReqSender(c, h, info)));
        return {h, c};
    }
    // Asks the pool for a sender as a request would, so it also rotates the queue. Returns the
    // connection's name, or the error text if there is none. The cast holds because the fixture
    // pushes nothing but FakeH2 handles.
    std::string pick(bool force_h1 = false) {
        auto s = client->get_sender(dest(), force_h1);
        if (!s.ok()) return s.error().msg;
        return static_cast<FakeH2*>(std::get<H2Sender>(s->v).get())->name;
    }
};

TEST(CacKey, DestinationOfARequest) {
    struct Case {
        std::string uri;
        std::string host_header;
        std::string err;
        Destination d;
    } cases[] = {
        {"https://a.test/x", "", "", {"a.test", "https", 443}},
        {"http://a.test/x", "", "", {"a.test", "http", 80}},
        {"ftp://a.test/x", "", "", {"a.test", "ftp", 80}},
        {"https://A.Test:8443/x", "", "", {"A.Test", "https", 8443}},
        {"/x", "a.test:+8443", "", {"a.test", "http", 8443}},
        {"https://u:p@a.test/", "", "parse int err", {}},  // split at the first ':'
        {"http://[::1]:8080/", "", "parse int err", {}},
        {"http://a.test:/", "", "parse int err", {}},
        {"http://a.test:99999999999/", "", "parse int err", {}},
        {"/path", "", "no host", {}},
        {"/path", "h.test:81", "", {"h.test", "http", 81}},
        {"/path", "h\x01.test", "host err", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri + " " + c.host_header);
        Request r = get(c.uri);
        // Set just when given, so that the row without a host covers a request that has no Host
        // header at all.
        if (!c.host_header.empty()) r.headers.set(http::field::host, c.host_header);
        auto d = Client::cac_key(r);
        if (!c.err.empty()) {
            ASSERT_FALSE(d.ok());
            EXPECT_EQ(d.error(), IoError::other(c.err));
            continue;
        }
        ASSERT_TRUE(d.ok()) << d.error().msg;
        EXPECT_EQ(*d, c.d);
    }
    EXPECT_EQ(Destination({"h", "http", 8080}).addrs(), "h:8080");
}

// Each pick moves its connection to the tail: [A B C] gives A and leaves [B C A], then [C A B],
// then [A B C] again, so the fourth pick is A.
TEST_F(Pool, SharedConnectionRotatesToTheTail) {
    add("A");
    add("B");
    add("C");
    EXPECT_EQ(pick(), "A");
    EXPECT_EQ(pick(), "B");
    EXPECT_EQ(pick(), "C");
    EXPECT_EQ(pick(), "A");
}

TEST_F(Pool, UnshareableIsSetAsideInOrder) {
    H2ConnInfo busy = H2ConnInfo::make({}, [] { return std::uint64_t(1'000'000); });
    ConnInfo full;
    // One stream allowed and one in use leaves no room for another request, so B cannot be shared
    // although it is open.
    full.max_send_streams = 1;
    full.send_streams = 1;
    busy.set_connifo(std::make_shared<const ConnInfo>(full));
    add("A");
    add("B", busy);
    add("C");
    EXPECT_EQ(pick(), "A");  // [B C A]
    EXPECT_EQ(pick(), "C");  // B aside: [A C B]
    EXPECT_EQ(pick(), "A");  // [C B A]
    EXPECT_EQ(pick(), "C");  // [A C B] again
    // force_h1 sets every HTTP/2 connection aside and keeps the order.
    EXPECT_EQ(pick(true), "not found");
    EXPECT_EQ(pick(), "A");
}

// A stands at the head when it is cancelled, so the pick meets it first. The size of 1 shows that
// it was removed and not merely set aside as a busy connection would be.
TEST_F(Pool, CancelledConnectionsAreDropped) {
    auto [a, actx] = add("A");
    add("B");
    actx.cancel();
    EXPECT_EQ(pick(), "B");
    EXPECT_EQ(client->conns()->find(dest())->size(), 1u);
    // An unknown destination gives the same error as a known one with no usable connection.
    EXPECT_EQ(client->get_sender({"other", "https", 443}, false).error().msg, "not found");
}

// A queue holds 200 connections. The push of c200 is the 201st, so c0 is cancelled and leaves, and
// c1 becomes the head.
TEST_F(Pool, FullQueueEvictsTheOldest) {
    std::vector<Context> ctxs;
    for (int i = 0; i < 201; ++i) ctxs.push_back(add("c" + std::to_string(i)).second);
    EXPECT_TRUE(ctxs[0].cancelled());  // evicted and closed
    EXPECT_FALSE(ctxs[1].cancelled());
    EXPECT_FALSE(ctxs[200].cancelled());
    EXPECT_EQ(client->conns()->find(dest())->size(), 200u);
    EXPECT_EQ(pick(), "c1");
}

// The first attempt takes A from the pool and gets its request back. The second must go to the
// factory even though A is still pooled; one offer to A and one factory call prove it.
TEST_F(Pool, UnsentRequestIsRetriedOnANewConnection) {
    auto [a, actx] = add("A");
    a->script = {FakeH2::Outcome::Unsent};
    auto b = std::make_shared<FakeH2>("B");
    factory->next.push_back(b);
    auto r = io.run(client->send(get("https://api.example.test/x"), std::chrono::seconds(30)));
    ASSERT_TRUE(r.ok()) << r.error().msg;
    EXPECT_EQ(r->headers["x-conn"], "B");
    EXPECT_EQ(a->offers, 1);
    EXPECT_EQ(factory->calls, 1);
    EXPECT_FALSE(r->body.is_channel());
    // A stays pooled: its reuse check decides about it.
    EXPECT_FALSE(actx.cancelled());
}

// B stands ready in the factory, yet zero calls are expected: sending again could make the server
// carry out the request twice.
TEST_F(Pool, RequestThatWentOutIsNotRetried) {
    auto [a, actx] = add("A");
    a->script = {FakeH2::Outcome::Failed};
    factory->next.push_back(std::make_shared<FakeH2>("B"));
    auto r = io.run(client->send(get("https://api.example.test/x"), std::chrono::seconds(30)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), IoError::other("try_send_req end err"));
    EXPECT_EQ(factory->calls, 0);
}

// With an empty pool and an empty factory, one failed connect ends the loop. The caller sees the
// loop's own text, not the factory's "connect err".
TEST_F(Pool, FailedConnectEndsTheAttempts) {
    auto r = io.run(client->send(get("https://api.example.test/x"), std::chrono::seconds(30)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), IoError::other("try_send_req end err: cannot get conn"));
    EXPECT_EQ(factory->calls, 1);
}

TEST_F(Pool, TimeoutAndCancellation) {
    auto [a, actx] = add("A");
    a->script = {FakeH2::Outcome::Hang};
    auto r = io.run(client->send(get("https://api.example.test/x"), std::chrono::milliseconds(200)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), IoError(ErrorKind::TimedOut, "ctx timeout"));

    // Cancelling the root reaches the client's context, so send reports an interruption and not a
    // timeout.
    root.cancel();
    auto c = io.run(client->send(get("https://api.example.test/x"), std::chrono::seconds(30)));
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), IoError(ErrorKind::Interrupted, "ctx cancel"));
    // Called directly, the attempt loop reports its own end text and no context error. The count
    // of zero shows that it opens no new connection after the cancellation.
    auto t = io.run(client->try_send_req(get("https://api.example.test/x"), std::nullopt, false));
    EXPECT_EQ(t.error(), IoError::other("try_send_req end err"));
    EXPECT_EQ(factory->calls, 0);
}

// A connection may be reused if both sides allow it. Each request below differs from a plain
// reusable one in a single point, so a failure names the rule that broke.
TEST(KeepAliveRules, RequestAndResponseSides) {
    Request r = get("http://a/");
    EXPECT_TRUE(h1_req_allows_reuse(r));
    // Connection is a list compared without regard to case, so "Close" counts even as the second
    // entry.
    r.headers.set(http::field::connection, "keep-alive, Close");
    EXPECT_FALSE(h1_req_allows_reuse(r));
    Request u = get("http://a/");
    u.headers.set(http::field::upgrade, "websocket");
    EXPECT_FALSE(h1_req_allows_reuse(u));
    Request c = get("http://a/");
    c.method = http::verb::connect;
    EXPECT_FALSE(h1_req_allows_reuse(c));
    Request v = get("http://a/");
    v.version = 10;
    EXPECT_FALSE(h1_req_allows_reuse(v));

    auto res = [](unsigned st, unsigned ver, std::vector<std::pair<std::string, std::string>> hs,
                  http::verb m = http::verb::get) {
        http::fields f;
        // insert keeps repeated header names as separate fields, where set would replace the
        // earlier one.
        for (auto& [k, val] : hs) f.insert(k, val);
        return h1_res_allows_reuse(st, ver, f, m);
    };
    // Reuse needs a body whose end is known without closing. Equal repeated lengths such as "10,
    // 10" still give one; "10, 11", a negative or an empty length do not.
    EXPECT_TRUE(res(200, 11, {{"content-length", "10"}}));
    EXPECT_TRUE(res(200, 11, {{"content-length", "10, 10"}}));
    EXPECT_FALSE(res(200, 11, {{"content-length", "10, 11"}}));
    EXPECT_FALSE(res(200, 11, {{"content-length", "-1"}}));
    EXPECT_FALSE(res(200, 11, {{"content-length", ""}}));
    EXPECT_TRUE(res(200, 11, {{"transfer-encoding", "gzip, chunked"}}));
    EXPECT_FALSE(res(200, 11, {}));  // ends at close
    // An answer to HEAD, a 204 and a 304 have no body, so they need no length to be reusable.
    EXPECT_TRUE(res(200, 11, {}, http::verb::head));
    EXPECT_TRUE(res(204, 11, {}));
    EXPECT_TRUE(res(304, 11, {}));
    // After a 101 the connection speaks another protocol, so even a valid length does not make it
    // reusable.
    EXPECT_FALSE(res(101, 11, {{"content-length", "0"}}));
    EXPECT_FALSE(res(200, 10, {{"content-length", "0"}}));
    EXPECT_FALSE(res(200, 11, {{"content-length", "0"}, {"connection", "keep-alive, Close"}}));
    EXPECT_FALSE(res(200, 11, {{"content-length", "0"}, {"upgrade", "h2c"}}));
}

}  // namespace
