// The Beast-based HTTP/1.1 connection against a scripted loopback server.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "tests/support/asyncrun.hpp"
#include "tests/support/pyserver.hpp"
#include "tests/support/scripted.hpp"
#include "vasklib/src/https/h1conn/h1conn.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace vasklib::https;
using asio::ip::tcp;
using qentutil::asyncs::tko_net::PlainStream;

namespace {

// What drain() gathered from one body. When err is set, data and trailers still hold whatever came
// before the failure, so a test can look at how much of a cut body arrived.
struct Body {
    std::string data;
    std::vector<http::fields> trailers;
    std::optional<qentutil::io::IoError> err;
};

// Reads frames until the body ends or fails. A failed result stops the loop and keeps its error
// beside the bytes gathered so far; any other result either carries a data or trailers frame or
// marks the end. It sets no time limit of its own.
asio::awaitable<Body> drain(httpcli::IncomingBody& b) {
    Body out;
    for (;;) {
        httpcli::FrameResult r = co_await b.next_frame();
        if (!r.ok()) {
            out.err = r.error();
            co_return out;
        }
        // A good result has a second layer: an empty optional is the clean end of the body, not an
        // error, so err stays unset.
        if (!r.value()) co_return out;
        auto& f = *r.value();
        if (f.is_data())
            out.data += f.data_ref();
        else
            out.trailers.push_back(f.trailers_ref());
    }
}

// An absent field reads as an empty string, so an expectation on its value fails instead of
// dereferencing end(). An absent field and an empty one look the same to the caller.
std::string hdr(const http::fields& f, std::string_view name) {
    auto it = f.find(boost::beast::string_view(name.data(), name.size()));
    return it == f.end() ? std::string() : std::string(it->value());
}

// Each test gets its own python server and I/O threads and opens its connections with connect().
// It then has two views of a connection: the sender, through which send() runs whole exchanges,
// and driver, which becomes ready once the connection's run() has returned. Members are destroyed
// in reverse order, so the server outlives the I/O threads that talk to it.
class H1Conn : public ::testing::Test {
protected:
    testsupport::PyServer srv{"h1_server.py"};
    testsupport::IoThreads io{2};
    // The outcome of the run() started by the latest connect(). Another connect() replaces it, and
    // get() empties it, so a test can take the result once per connection.
    std::future<qentutil::io::Result<void>> driver;

    // The socket is connected synchronously, so a refused connection throws here, before any
    // coroutine starts. The handshake yields two halves: run() is spawned at once to serve the
    // connection and reports its end through driver, while the caller gets just the sender.
    h1conn::SendRequest connect() {
        tcp::socket s(io.io());
        s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv.port())});
        auto hs = h1conn::handshake(std::make_unique<PlainStream<tcp::socket>>(std::move(s)));
        driver = asio::co_spawn(hs.conn.executor(), hs.conn.run(), asio::use_future);
        return hs.sender;
    }

    // The path is appended to the URL text, so it may carry a query, as "/len/100?q=1" does. The
    // request holds the absolute URL; cutting it down to the request target is left to the
    // connection.
    httpcli::Request req(std::string path, http::verb m = http::verb::get) {
        httpcli::Request r;
        r.method = m;
        r.uri = boost::urls::url("http://127.0.0.1:" + std::to_string(srv.port()) + path);
        return r;
    }

    // When err is set the other members keep their defaults, so status 0 means that no answer was
    // had. A failure after the head shows up in body.err instead, with status and headers filled
    // in.
    struct Exchange {
        int status = 0;
        http::fields headers;
        Body body;
        std::optional<h1conn::TrySendError> err;
    };

    // Runs one exchange to the end of its body and blocks the test thread meanwhile. The coroutine
    // uses s and r through the lambda's reference captures; these stay valid because io.run
    // returns only when the Exchange is ready.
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
            // The body has to be drained inside the coroutine: resp lives in its frame, and
            // leaving a body unread ends the connection, as ReaderLeavingEarlyClosesTheConnection
            // shows.
            ex.body = co_await drain(*resp.body);
            co_return ex;
        }());
    }
};

// The server reports what it received in X-Target and X-Host, and X-Conn tells its connections
// apart. The target must be path and query alone, while the host keeps its port.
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
    // Equal X-Conn values prove that the second request travelled on the first one's connection.
    // reusable() alone would only show that it could have.
    EXPECT_EQ(hdr(b.headers, "X-Conn"), hdr(a.headers, "X-Conn"));
    EXPECT_TRUE(s.reusable());
}

// Runs each way for an answer to end on a fresh connection. The first two cases deliver ten bytes
// and then rule out reuse; a HEAD answer, a 204 and a 304 have no body and must leave the
// connection usable, even though "/len/100" asks for a 100-byte resource.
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
            // get() waits for run() to return, so is_closed() is read after the end and not in a
            // race with it. In the reusable cases the connection is still open and this wait would
            // have nothing to wait for.
            EXPECT_TRUE(driver.get().ok());
            EXPECT_TRUE(s.is_closed());
        }
    }
}

// Here the client's own header rules out reuse: "/len/5" is the same kind of path that leaves the
// connection reusable in the first test. The answer must still arrive whole.
TEST_F(H1Conn, RequestConnectionCloseIsNotReused) {
    auto s = connect();
    auto r0 = req("/len/5");
    r0.headers.set(http::field::connection, "close");
    auto r = send(s, std::move(r0));
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.body.data, "xxxxx");
    EXPECT_FALSE(s.reusable());
}

// The head arrives intact, so the exchange itself succeeds and the failure has to come through the
// body. Without that error a reader would take the short data for the complete 100000 bytes.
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
    // Dropping the sending end marks the end of the body, so the two queued pieces are all of it.
    // While a sender is alive the body stays open, which EarlyAnswerWithUnwrittenBodyIsNotReused
    // relies on.
    tx.reset();
    auto r2 = req("/echo", http::verb::put);
    r2.body = httpcli::CliReqBody::channel(std::move(rx));
    auto b = send(s, std::move(r2));
    ASSERT_FALSE(b.err);
    EXPECT_EQ(b.body.data, "abcd");
    // The same connection served both requests, so the first body ended exactly where the server
    // expected the next request to begin.
    EXPECT_EQ(hdr(b.headers, "X-Conn"), hdr(a.headers, "X-Conn"));
    EXPECT_TRUE(s.reusable());
}

// A file body goes out whole: moving the request around must not close its file.
TEST_F(H1Conn, FileBodyUpload) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal. Once unlinked, the file lives on through its descriptor alone and
    // leaves nothing behind in /tmp.
    char path[] = "/tmp/vasktest-upload-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    // 200003 bytes. The distinct last three show whether the tail of the file went out too.
    const std::string content = std::string(200000, 'f') + "end";
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // The write left the file offset at 200003; rewinding puts the first byte next for a reader of
    // this descriptor.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    auto s = connect();
    auto r = req("/echo", http::verb::put);
    r.headers.set(http::field::content_length, std::to_string(content.size()));
    r.body = httpcli::CliReqBody::file(fd);
    auto moved = std::move(r);
    auto a = send(s, std::move(moved));
    ASSERT_FALSE(a.err) << a.err->error.msg;
    EXPECT_FALSE(a.body.err);
    // Compared inside EXPECT_TRUE so that a mismatch reports a size instead of printing two 200 KB
    // strings.
    EXPECT_TRUE(a.body.data == content) << a.body.data.size() << " bytes came back";
    EXPECT_TRUE(s.reusable());
}

TEST_F(H1Conn, BodyNotMatchingContentLengthIsNeverComplete) {
    // Pieces queued together go out in one write: the length still holds for each.
    using Pieces = std::vector<std::string>;
    // Against a declared length of 5, the totals are 3, 8, 3 and 6. In the last case the pieces
    // add up as 2, 4, 6, so only the third one crosses the limit.
    for (const Pieces& pieces : {Pieces{"abc"}, Pieces{"abcdefgh"}, Pieces{"ab", "c"}, Pieces{"ab", "cd", "ef"}}) {
        std::string body;
        for (const auto& p : pieces) body += p;
        SCOPED_TRACE(body + " in " + std::to_string(pieces.size()));
        auto s = connect();
        auto [tx, rx] = httpcli::make_channel<httpcli::ReqChunk>(io.ex(), 4);
        for (const auto& p : pieces) ASSERT_TRUE(tx.try_send(p));
        tx.reset();
        auto r0 = req("/echo", http::verb::put);
        r0.headers.set(http::field::content_length, "5");
        r0.body = httpcli::CliReqBody::channel(std::move(rx));
        auto r = send(s, std::move(r0));
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.err->error.kind, qentutil::io::ErrorKind::InvalidInput);
        // The total picks the expected text: 3 is below 5 and gives the "shorter" one, 8 and 6
        // give the "longer" one. No case adds up to exactly 5, which would be a valid body.
        EXPECT_EQ(r.err->error.msg, std::string(body.size() < 5 ? h1conn::texts::kReqBodyShorter
                                                                : h1conn::texts::kReqBodyLonger));
        // The request is not handed back, unlike one that meets a closed connection: its body was
        // already being consumed, so it could not be offered again whole.
        EXPECT_FALSE(r.err->unsent);
        // Either a failed run() or an unusable sender satisfies this; just the combination of a
        // clean end and a reusable connection is ruled out. Calling get() first also makes the
        // is_closed() check below wait for the end.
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
    // The size of a full body, here 3 against 5, is known before anything is written, so the
    // mismatch has a text of its own instead of the shorter or longer one.
    EXPECT_EQ(r.err->error.msg, h1conn::texts::kReqBodyLength);
}

// The server answers while the request body is still open. The answer must reach the reader in
// full, but the rest of the body was never written, so the server could take a following request
// for more of it.
TEST_F(H1Conn, EarlyAnswerWithUnwrittenBodyIsNotReused) {
    auto s = connect();
    // tx stays in scope to the end of the test. Resetting it would complete the body and turn this
    // into an ordinary exchange.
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
    // Waiting for run() to return makes sure that the connection has noticed the server's close
    // before the next request is offered; otherwise that request could still be written to the
    // dying socket.
    ASSERT_EQ(driver.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(driver.get().ok());
    EXPECT_TRUE(s.is_closed());
    auto b = send(s, req("/len/1"));
    ASSERT_TRUE(b.err);
    // unsent carries the request itself, which tells the caller that none of it was sent and that
    // it can go out again on another connection.
    ASSERT_TRUE(b.err->unsent);
    EXPECT_EQ(b.err->unsent->uri.path(), "/len/1");
}

// Takes one frame of a million-byte body and drops the rest. The remaining bytes would stand in
// front of the next answer, so the connection ends instead of being offered for reuse.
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

// title_case also lowers the letters inside a word, so "x-REQUEST-id" becomes "X-Request-Id".
// origin_form drops scheme, host and port, turns an empty path into "/" and keeps the query as
// written, including a key without a value.
TEST(H1Head, TitleCaseAndOriginForm) {
    EXPECT_EQ(h1conn::title_case("content-type"), "Content-Type");
    EXPECT_EQ(h1conn::title_case("x-REQUEST-id"), "X-Request-Id");
    EXPECT_EQ(h1conn::origin_form(boost::urls::url_view("https://h:1")), "/");
    EXPECT_EQ(h1conn::origin_form(boost::urls::url_view("https://h/a/b?x=1&y")), "/a/b?x=1&y");
}

}  // namespace

namespace {

using testsupport::ScriptedConn;
using testsupport::ScriptedServer;

// The connection against a server whose answers are exact bytes.
class H1Scripted : public ::testing::Test {
protected:
    // There is no server member here: each test scripts its own and passes it to connect() and
    // req(). A server declared before the sender is destroyed after it.
    testsupport::IoThreads io{2};
    std::future<qentutil::io::Result<void>> driver;

    h1conn::SendRequest connect(const ScriptedServer& srv, h1conn::Settings st = {}) {
        tcp::socket s(io.io());
        s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv.port())});
        auto hs = h1conn::handshake(std::make_unique<PlainStream<tcp::socket>>(std::move(s)), st);
        driver = asio::co_spawn(hs.conn.executor(), hs.conn.run(), asio::use_future);
        return hs.sender;
    }

    static httpcli::Request req(const ScriptedServer& srv, http::verb m = http::verb::get) {
        httpcli::Request r;
        r.method = m;
        r.uri = boost::urls::url("http://127.0.0.1:" + std::to_string(srv.port()) + "/");
        return r;
    }

    // One exchange whose body is read to its end (bounded).
    struct Outcome {
        std::optional<h1conn::TrySendError> err;
        unsigned status = 0;
        Body body;
    };
    // The counterpart of H1Conn's send(), with a limit of 20 seconds, as a scripted server may
    // leave an exchange without an end. Failures before the head land in err, later ones in
    // body.err.
    Outcome exchange(const h1conn::SendRequest& s, httpcli::Request r) {
        return io.run(
            [&]() -> asio::awaitable<Outcome> {
                Outcome out;
                auto res = co_await s.try_send_request(std::move(r));
                if (auto* e = std::get_if<h1conn::TrySendError>(&res)) {
                    out.err = std::move(*e);
                    co_return out;
                }
                auto& resp = std::get<0>(res);
                out.status = resp.status;
                out.body = co_await drain(*resp.body);
                co_return out;
            }(),
            std::chrono::seconds(20));
    }
};

// Bytes behind an answer are never taken for the next answer, however the
// reads split them: the connection is simply not reused.
TEST_F(H1Scripted, BytesBehindAnAnswerLeaveTheConnectionUnused) {
    // A body larger than a read is read straight into its frames; its last
    // bytes come with the junk in one later segment.
    const std::string big(300000, 'b');
    struct Case {
        const char* name;
        http::verb method;
        std::string answer;
        std::string body;
        // Used only by the long body: its first send carries the head and 299990 of the 300000
        // bytes, and the tail brings the last 10 together with the start of a false second answer.
        std::string tail = {};  // sent after a pause
    } cases[] = {
        {"body on a 204", http::verb::get, "HTTP/1.1 204 No Content\r\n\r\nhello", ""},
        {"body on a 304", http::verb::get, "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello", ""},
        {"body on a HEAD answer", http::verb::head, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", ""},
        {"bytes past the length", http::verb::get, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhiHTTP/1.1 200 OK\r\n\r\n",
         "hi"},
        {"bytes past a long body", http::verb::get,
         "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + big.substr(10), big, big.substr(0, 10) + "HTTP/1.1 200 OK\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer srv([&](ScriptedConn& conn, int) {
            if (conn.read_request().empty()) return;
            conn.send(c.answer);
            if (!c.tail.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a read of its own
                conn.send(c.tail);
            }
            // Keeps the server's side open, so that the connection has to end by the client's
            // decision and not because the peer hung up.
            conn.wait_closed();
        });
        auto s = connect(srv);
        auto out = exchange(s, req(srv, c.method));
        ASSERT_FALSE(out.err) << out.err->error.msg;
        EXPECT_FALSE(out.body.err);
        EXPECT_EQ(out.body.data.size(), c.body.size());
        EXPECT_TRUE(out.body.data == c.body);
        EXPECT_FALSE(s.reusable());
        ASSERT_EQ(driver.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(s.is_closed());
        // Ended as unusable, not by meeting the bytes as an idle connection.
        auto end = driver.get();
        EXPECT_TRUE(end.ok()) << end.error().msg;
    }
}

TEST_F(H1Scripted, StatusOutsideTheHttpRangeIsAProtocolError) {
    // Values just outside 100 to 599 and at the far ends. All have three digits, so the status
    // line keeps its usual shape and the number alone is wrong.
    for (std::string code : {"000", "043", "099", "600", "999"}) {
        SCOPED_TRACE(code);
        ScriptedServer srv([&](ScriptedConn& conn, int) {
            if (conn.read_request().empty()) return;
            conn.send("HTTP/1.1 " + code + " X\r\nContent-Length: 0\r\n\r\n");
            conn.wait_closed();
        });
        auto s = connect(srv);
        auto out = exchange(s, req(srv));
        ASSERT_TRUE(out.err) << "status " << out.status;
        EXPECT_EQ(out.err->error.kind, qentutil::io::ErrorKind::InvalidData);
        EXPECT_EQ(out.err->error.msg, h1conn::texts::kBadStatus);
        EXPECT_FALSE(out.err->unsent);
    }
}

// Beast's chunk parser asserts when it resumes on fewer than 5 bytes after
// the last chunk's line; the server's bytes arrive over several reads here.
TEST_F(H1Scripted, LastChunkLineSplitOverReadsDoesNotAbort) {
    // What follows the chunk "abc", one send per piece. The last row is the regular ending cut in
    // two, the third sends the same bytes one by one, and the first two put a bare "\n" right
    // after the last chunk's line.
    const std::vector<std::string> tails[] = {
        {"0\r\n", "\n", "\r\n"},
        {"0\r\n", "\n", "\n"},
        {"0", "\r", "\n", "\r", "\n"},
        {"0\r\n", "\r\n"},
    };
    for (const auto& tail : tails) {
        ScriptedServer srv([&](ScriptedConn& conn, int) {
            if (conn.read_request().empty()) return;
            conn.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n");
            for (const auto& piece : tail) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));  // a read of its own
                conn.send(piece);
            }
            conn.wait_closed(std::chrono::milliseconds(500));
        });
        auto s = connect(srv);
        auto out = exchange(s, req(srv));
        ASSERT_FALSE(out.err) << out.err->error.msg;
        // Only the data is checked. body.err is left open, since the rows with bare "\n" are not
        // regular chunked endings.
        EXPECT_EQ(out.body.data, "abc");
        // Dropping the sender lets a connection that is still usable end, so that the wait below
        // finishes whichever way the body ended.
        s = {};
        ASSERT_EQ(driver.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
}

// A request queued while the exchange before it ends the connection goes
// back unsent at once, so that the pool can try it elsewhere.
TEST_F(H1Scripted, RequestQueuedWhenTheConnectionEndsIsHandedBack) {
    // The two promises fix the order: the server reports that it holds the first request, then
    // keeps back its answer until the second one has been offered. Each wait has a limit, so a
    // failure cannot hang the test.
    std::promise<void> first_in;
    std::promise<void> second_queued;
    ScriptedServer srv([&](ScriptedConn& conn, int) {
        if (conn.read_request().empty()) return;
        first_in.set_value();
        second_queued.get_future().wait_for(std::chrono::seconds(10));
        conn.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
    });
    auto s = connect(srv);
    auto first = std::async(std::launch::async, [&] { return exchange(s, req(srv)); });
    ASSERT_EQ(first_in.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto second = std::async(std::launch::async, [&] {
        auto r = req(srv);
        r.uri.set_path("/second");
        return exchange(s, std::move(r));
    });
    // Time for the second offer to reach the connection's queue (it takes one);
    // if it comes later it meets the closed connection, which answers the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    second_queued.set_value();
    auto a = first.get();
    ASSERT_FALSE(a.err) << a.err->error.msg;
    EXPECT_EQ(a.body.data, "ok");
    // Bounded at 5 seconds because the request must come back by itself; no server would ever
    // answer it.
    ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto b = second.get();
    ASSERT_TRUE(b.err);
    EXPECT_EQ(b.err->error.msg, h1conn::texts::kConnClosed);
    ASSERT_TRUE(b.err->unsent);
    EXPECT_EQ(b.err->unsent->uri.path(), "/second");
}

// A read buffer limit below one read (and below the idle watch's read).
TEST_F(H1Scripted, SmallReadBufferLimitServesRequests) {
    ScriptedServer srv([&](ScriptedConn& conn, int) {
        while (!conn.read_request().empty()) conn.send("HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'x'));
    });
    h1conn::Settings st;
    // The 300-byte body alone exceeds this limit, so each answer needs more than one buffer's
    // worth of reading. The second round shows that the connection also survives being idle in
    // between.
    st.max_buf_size = 256;
    auto s = connect(srv, st);
    for (int i = 0; i < 2; ++i) {
        auto out = exchange(s, req(srv));
        ASSERT_FALSE(out.err) << out.err->error.msg;
        EXPECT_EQ(out.body.data, std::string(300, 'x'));
        EXPECT_TRUE(s.reusable());
    }
    s = {};
    ASSERT_EQ(driver.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(driver.get().ok());
}

// A body arriving at 20 KB/s reaches the reader as it arrives: a reader
// with a per-chunk time-out must not fail while data flows.
TEST_F(H1Scripted, SlowBodyFlowsAsItArrives) {
    std::atomic<bool> stop{false};
    ScriptedServer srv([&](ScriptedConn& conn, int) {
        if (conn.read_request().empty()) return;
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
        // 1000 bytes every 50 ms makes 20 KB/s, and 400 rounds last about 20 seconds, so the
        // promised million bytes are never completed. stop ends the loop as soon as the reader has
        // its answer.
        for (int i = 0; i < 400 && !stop.load(); ++i) {
            conn.send(std::string(1000, 'z'));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    auto s = connect(srv);
    auto waited = io.run([&]() -> asio::awaitable<std::chrono::milliseconds> {
        auto res = co_await s.try_send_request(req(srv));
        auto& resp = std::get<0>(res);
        auto t0 = std::chrono::steady_clock::now();
        auto first = co_await resp.body->next_frame();
        EXPECT_TRUE(first.ok() && first.value() && !first.value()->data_ref().empty());
        co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    }());
    stop.store(true);
    // Only the wait for the first frame counts. A connection that first collected, say, 64 KB
    // would need over 3 seconds at this rate.
    EXPECT_LT(waited.count(), 1000);
}

}  // namespace

namespace {

// A reader that takes nothing for a while: the connection stops reading the
// socket once about the read buffer's worth waits for the reader, and the
// body then arrives whole and byte-exact.
TEST_F(H1Scripted, SlowReaderHoldsTheBodyBounded) {
    const std::size_t total = 8 * 1024 * 1024;
    // The letters repeat every 26 bytes, and the i / 4096 term shifts them by one per block: byte
    // 4096 is 'v' where 7 * i alone would give 'u'. A lost or repeated run of 26 bytes therefore
    // shows up at the next block border.
    auto byte_at = [](std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); };
    ScriptedServer srv([&](ScriptedConn& conn, int) {
        if (conn.read_request().empty()) return;
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
        std::string piece;
        for (std::size_t off = 0; off < total; off += piece.size()) {
            piece.clear();
            for (std::size_t i = off; i < std::min(total, off + 100000); ++i) piece += byte_at(i);
            conn.send(piece);
        }
        conn.wait_closed();
    });
    h1conn::Settings st;
    st.max_buf_size = 256 * 1024;
    st.body_chunk = 64 * 1024;
    auto s = connect(srv, st);
    struct Seen {
        bool paused = false;
        std::size_t peak_paused = 0;
        Body body;
    };
    auto seen = io.run([&]() -> asio::awaitable<Seen> {
        Seen out;
        auto res = co_await s.try_send_request(req(srv));
        auto& resp = std::get<0>(res);
        asio::steady_timer tick(co_await asio::this_coro::executor);
        // Reads nothing and polls every 10 ms, for at most 20 seconds, until the connection
        // reports that it waits for its reader.
        for (int i = 0; i < 2000 && !out.paused; ++i) {
            tick.expires_after(std::chrono::milliseconds(10));
            co_await tick.async_wait(asio::use_awaitable);
            out.paused = s.waiting_for_reader();
        }
        // Taken before draining, so the peak covers just the time in which nobody read.
        out.peak_paused = s.body_held_peak();
        out.body = co_await drain(*resp.body);
        co_return out;
    }());
    ASSERT_TRUE(seen.paused);
    // The queued frames weigh up to the limit, one more frame may pass it,
    // and one is being filled.
    EXPECT_LE(seen.peak_paused, st.max_buf_size + 2 * st.body_chunk);
    // Together the bounds allow 262144 to 393216 bytes. The lower one shows that the connection
    // used its whole allowance before it paused.
    EXPECT_GE(seen.peak_paused, st.max_buf_size);
    ASSERT_FALSE(seen.body.err) << seen.body.err->msg;
    ASSERT_EQ(seen.body.data.size(), total);
    // total stands for "no mismatch". The loop stops at the first wrong byte, so a failure reports
    // one offset instead of millions.
    std::size_t bad = total;
    for (std::size_t i = 0; i < total && bad == total; ++i)
        if (seen.body.data[i] != byte_at(i)) bad = i;
    EXPECT_EQ(bad, total) << "first wrong byte";
    EXPECT_TRUE(s.reusable());
}

}  // namespace
