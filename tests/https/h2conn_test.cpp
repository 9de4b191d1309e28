// The HTTP/2 layer against real peers: nghttpd (h2c and TLS) and stalling
// python servers.
#include "vasklib/src/https/h2conn/h2conn.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/peers.hpp"
#include "vasklib/src/https/httpcli/connect.hpp"

namespace ts = vask::testsupport;
namespace asio = boost::asio;
using namespace vasklib::https;
using h2conn::Handshake;
using h2conn::SendRequest;
using h2conn::TrySendError;
using httpcli::Request;
using qentutil::asyncs::tko_net::AnyStream;
using qentutil::asyncs::tko_net::PlainStream;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;
using tcp = asio::ip::tcp;

namespace {

// An io_context served by three threads, on which the tests run coroutines from their own thread
// through run(). The guard keeps the threads in io_.run() while no work is queued.
class Loop {
public:
    Loop() : guard_(io_.get_executor()) {
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // stop() is needed besides releasing the guard, as open connections may leave reads and timers
    // pending that would keep io_.run() going. The threads are joined before io_ is destroyed,
    // since they still use it.
    ~Loop() {
        guard_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    asio::any_io_executor ex() { return io_.get_executor(); }
    // Blocks the calling thread until the coroutine is done, for 60 seconds at most, and rethrows
    // what it threw. The value travels in a std::optional, which gives co_spawn a
    // default-constructible result even where T has no default constructor.
    template <class T>
    T run(asio::awaitable<T> aw) {
        auto fut = asio::co_spawn(
            io_, [aw = std::move(aw)]() mutable -> asio::awaitable<std::optional<T>> { co_return co_await std::move(aw); },
            asio::use_future);
        if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) throw std::runtime_error("stuck");
        return std::move(*fut.get());
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

using vask::testsupport::loopback;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

Request get(int port, const std::string& path, const std::string& scheme = "http") {
    Request r;
    r.uri = boost::urls::url(fmt::format("{}://test.tovaro:{}{}", scheme, port, path));
    r.version = 20;
    return r;
}

// err has two sources: with status 0 the request failed before an answer came, and with a status
// set the body broke off and holds what had arrived.
struct Got {
    unsigned status = 0;
    std::string body;
    std::optional<IoError> err;
    boost::beast::http::fields trailers;
};

// Sends one request and reads its whole body. With ready_chunks it reads as
// the download worker does: queued data taken at once (and counted), and
// next_frame only for what ready_data leaves (trailers, the end).
asio::awaitable<Got> fetch(SendRequest sender, Request req, int* ready_chunks = nullptr) {
    // The sender and the request are parameters by value, so the coroutine owns both. It can
    // outlive the expression that started it, as in the test with 250 streams, and its handle
    // keeps the connection open while it reads.
    Got g;
    auto r = co_await sender.try_send_request(std::move(req));
    if (auto* e = std::get_if<TrySendError>(&r)) {
        g.err = e->error;
        co_return g;
    }
    auto& resp = std::get<0>(r);
    g.status = resp.status;
    for (;;) {
        if (ready_chunks) {
            co_await resp.body->wait_ready();
            bool took = false;
            while (auto d = resp.body->ready_data()) {
                g.body += *d;
                ++*ready_chunks;
                took = true;
            }
            // Having taken data, it goes back to wait_ready() instead of falling through.
            // next_frame() is reached only when a wait ended with no data to take.
            if (took) continue;
        }
        auto f = co_await resp.body->next_frame();
        if (!f) {
            g.err = f.error();
            break;
        }
        if (!*f) break;
        if ((*f)->is_data())
            g.body += (*f)->data_ref();
        else
            g.trailers = (*f)->trailers_ref();
    }
    co_return g;
}

// Checks each byte against its offset, so lost, repeated or swapped pieces are found. A truncated
// or empty string passes, which is why the tests compare the size as well.
bool is_pattern(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] != ts::pattern_byte(i)) return false;
    return true;
}

// The certificates and the served files are made once for the suite, because they do not change
// between tests. Each test has its own Loop and starts its own peer, so that settings and
// connections are not shared.
class H2 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new ts::TempDir();
        pki_ = new ts::TestPki(dir_->path());
        cert_ = new ts::CertFiles(pki_->leaf("h2", {"test.tovaro"}));
        ts::fs::create_directory(dir_->path() / "www");
        ts::write_pattern_file(dir_->path() / "www" / "1m", 1 << 20);
        ts::write_pattern_file(dir_->path() / "www" / "8m", 8 << 20);
        ts::write_pattern_file(dir_->path() / "www" / "small", 1000);
    }
    // Deleted in the reverse order of creation: the certificate came from the PKI, which was set
    // up in the directory.
    static void TearDownTestSuite() {
        delete cert_;
        delete pki_;
        delete dir_;
    }
    static ts::fs::path www() { return dir_->path() / "www"; }

    // A connection over plain TCP (h2c) or TLS.
    Result<Handshake> open(int port, bool tls, h2conn::Settings settings = {}) {
        // Connects to a named host through the loopback helper, optionally adds TLS, and performs
        // the HTTP/2 handshake. The first step that fails ends the coroutine with its error. The
        // name test.tovaro has to match the one in the leaf certificate, which is checked against
        // the test CA.
        auto roots = httpcli::TlsRoots::from_pem(pki_->ca_pem());
        return loop_.run([&]() -> asio::awaitable<Result<Handshake>> {
            auto sock = co_await httpcli::tcp_connect_text(loop_.ex(), fmt::format("test.tovaro:{}", port), loopback);
            if (!sock) co_return std::move(sock).error();
            std::unique_ptr<AnyStream> stream;
            if (tls) {
                auto t = co_await httpcli::conv_conn_tls(std::move(*sock), "test.tovaro", false, *roots);
                if (!t) co_return std::move(t).error();
                // An EXPECT and not an ASSERT: the ASSERT macros contain a plain return, which a
                // coroutine does not allow.
                EXPECT_TRUE(t->h2);
                stream = std::make_unique<httpcli::TlsAnyStream>(std::move(*t->stream));
            } else {
                stream = std::make_unique<PlainStream<tcp::socket>>(std::move(*sock));
            }
            co_return co_await h2conn::handshake(std::move(stream), settings);
        }());
    }

    Loop loop_;
    static ts::TempDir* dir_;
    static ts::TestPki* pki_;
    static ts::CertFiles* cert_;
};
ts::TempDir* H2::dir_;
ts::TestPki* H2::pki_;
ts::CertFiles* H2::cert_;

}  // namespace

TEST_F(H2, GetOverTlsAndH2c) {
    // The same exchange over both transports: the 1 MiB file, a trailer added by the peer, and
    // then a missing file. The 404 is an ordinary answer, so the connection must still be open
    // after it.
    for (bool tls : {true, false}) {
        ts::TempDir wd;
        auto peer = ts::start_nghttpd(www(), tls ? cert_ : nullptr, wd.path(), {"--trailer", "x-end: done"});
        auto hs = open(peer.port(), tls);
        ASSERT_TRUE(hs.ok()) << hs.error().msg;
        auto g = loop_.run(fetch(hs->sender, get(peer.port(), "/1m", tls ? "https" : "http")));
        ASSERT_FALSE(g.err) << g.err->msg;
        EXPECT_EQ(g.status, 200u);
        EXPECT_EQ(g.body.size(), 1u << 20);
        EXPECT_TRUE(is_pattern(g.body));
        EXPECT_EQ(g.trailers["x-end"], "done");
        auto missing = loop_.run(fetch(hs->sender, get(peer.port(), "/nope")));
        EXPECT_EQ(missing.status, 404u);
        EXPECT_FALSE(hs->conn.is_closed());
    }
}

TEST_F(H2, QueuedDataIsTakenWithoutWaitingAndTheEndStillComes) {
    ts::TempDir wd;
    auto peer = ts::start_nghttpd(www(), cert_, wd.path(), {"--trailer", "x-end: done"});
    auto hs = open(peer.port(), true);
    ASSERT_TRUE(hs.ok()) << hs.error().msg;
    int ready = 0;
    auto g = loop_.run(fetch(hs->sender, get(peer.port(), "/8m", "https"), &ready));
    ASSERT_FALSE(g.err) << g.err->msg;
    EXPECT_EQ(g.status, 200u);
    EXPECT_EQ(g.body.size(), 8u << 20);
    EXPECT_TRUE(is_pattern(g.body));
    EXPECT_EQ(g.trailers["x-end"], "done");
    // Without this the test would pass even if next_frame() had delivered the whole body.
    EXPECT_GT(ready, 0);
    // Every byte taken was handed back to the window.
    EXPECT_EQ(hs->conn.get_conn_info().recv_in_flight, 0u);
    // A second, smaller download on the same connection shows that taking data through
    // ready_data() left it in working order.
    auto again = loop_.run(fetch(hs->sender, get(peer.port(), "/small", "https"), &ready));
    EXPECT_EQ(again.body.size(), 1000u);
}

TEST_F(H2, PostBodyIsEchoed) {
    ts::TempDir wd;
    auto peer = ts::start_nghttpd(www(), cert_, wd.path(), {"--echo-upload"});
    auto hs = open(peer.port(), true);
    ASSERT_TRUE(hs.ok()) << hs.error().msg;
    std::string body = ts::pattern_text(0, 3 << 20);  // more than the per-stream send buffer
    auto req = get(peer.port(), "/small", "https");
    req.method = boost::beast::http::verb::post;
    req.body = httpcli::CliReqBody::full(body);
    auto g = loop_.run(fetch(hs->sender, std::move(req)));
    ASSERT_FALSE(g.err) << g.err->msg;
    EXPECT_EQ(g.status, 200u);
    EXPECT_EQ(g.body.size(), body.size());
    EXPECT_TRUE(g.body == body);
}

TEST_F(H2, ManyConcurrentStreamsOnOneConnection) {
    ts::TempDir wd;
    // The server allows 100 streams at once; the rest wait for a free slot.
    auto peer = ts::start_nghttpd(www(), cert_, wd.path(), {"--max-concurrent-streams=100"});
    auto hs = open(peer.port(), true);
    ASSERT_TRUE(hs.ok()) << hs.error().msg;
    // 125 large and 125 small files. With 100 streams allowed, requests beyond that number have to
    // wait for a slot instead of failing.
    constexpr int kN = 250;
    auto results = loop_.run([&]() -> asio::awaitable<std::vector<Got>> {
        std::vector<std::future<Got>> futs;
        for (int i = 0; i < kN; ++i)
            futs.push_back(asio::co_spawn(loop_.ex(), fetch(hs->sender, get(peer.port(), i % 2 ? "/1m" : "/small", "https")),
                                          asio::use_future));
        std::vector<Got> out;
        for (auto& f : futs) {
            while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) co_await sleep_for(std::chrono::milliseconds(10));
            // The futures are polled with short sleeps because this coroutine runs on one of the
            // loop's three threads, which a blocking get() would hold. Collecting in starting
            // order keeps the index: odd results are 1 MiB, even ones 1000 bytes.
            out.push_back(f.get());
        }
        co_return out;
    }());
    ASSERT_EQ(results.size(), static_cast<std::size_t>(kN));
    for (int i = 0; i < kN; ++i) {
        ASSERT_FALSE(results[i].err) << i << ": " << results[i].err->msg;
        EXPECT_EQ(results[i].body.size(), i % 2 ? (1u << 20) : 1000u);
        EXPECT_TRUE(is_pattern(results[i].body)) << i;
    }
    // Once all streams are done, nothing may remain on the connection's books: no open stream, and
    // no received byte still to be handed back.
    auto info = hs->conn.get_conn_info();
    EXPECT_EQ(info.max_send_streams, 100u);
    EXPECT_EQ(info.send_streams, 0u);
    EXPECT_EQ(info.recv_in_flight, 0u);
}

TEST_F(H2, SlowReaderHoldsPeerBack) {
    ts::TempDir wd;
    auto peer = ts::start_nghttpd(www(), cert_, wd.path());
    // Fixed windows: the stream's bounds what the peer may send unread, the
    // connection's leaves room for another stream.
    constexpr std::uint32_t kWindow = 256 * 1024;
    h2conn::Settings st;
    // Adaptive sizing would enlarge the windows during the transfer and blur the exact byte counts
    // checked below.
    st.adaptive_window = false;
    st.initial_stream_window = kWindow;
    // 1 MiB in total. With 256 KiB held by the unread stream, 768 KiB remain for others, less than
    // the 1 MiB file fetched next, so that download also depends on its own bytes being handed
    // back as they are read.
    st.initial_conn_window = 4 * kWindow;
    auto hs = open(peer.port(), true, st);
    ASSERT_TRUE(hs.ok()) << hs.error().msg;
    auto resp = loop_.run([&]() -> asio::awaitable<h2conn::TrySendResult> {
        co_return co_await hs->sender.try_send_request(get(peer.port(), "/8m", "https"));
    }());
    ASSERT_EQ(resp.index(), 0u);
    auto& body = std::get<0>(resp).body;
    // Nobody reads: the peer fills the stream's window.
    ASSERT_TRUE(ts::wait_until([&] { return hs->conn.get_conn_info().recv_in_flight >= kWindow; }));
    // The wait above accepts this value or more; the exact comparison proves that the peer was
    // stopped at the window and not past it.
    EXPECT_EQ(hs->conn.get_conn_info().recv_in_flight, kWindow);
    // A later request is answered in full on the same connection, and the
    // unread stream has not grown meanwhile: no window was handed back for it.
    auto other = loop_.run(fetch(hs->sender, get(peer.port(), "/1m", "https")));
    ASSERT_FALSE(other.err) << other.err->msg;
    EXPECT_EQ(other.body.size(), 1u << 20);
    EXPECT_EQ(hs->conn.get_conn_info().recv_in_flight, kWindow);
    // Reading on releases the rest.
    std::string all = loop_.run([&]() -> asio::awaitable<std::string> {
        std::string s;
        for (;;) {
            auto f = co_await body->next_frame();
            // An error and the end both leave the loop; the size check afterwards tells them
            // apart, since a failed stream would fall short of 8 MiB.
            if (!f || !*f) break;
            if ((*f)->is_data()) s += (*f)->data_ref();
        }
        co_return s;
    }());
    EXPECT_EQ(all.size(), 8u << 20);
    EXPECT_TRUE(is_pattern(all));
}

TEST_F(H2, DroppedBodyReleasesTheWindow) {
    ts::TempDir wd;
    auto peer = ts::start_nghttpd(www(), cert_, wd.path());
    auto hs = open(peer.port(), true);
    ASSERT_TRUE(hs.ok()) << hs.error().msg;
    for (int i = 0; i < 5; ++i) {
        auto resp = loop_.run([&]() -> asio::awaitable<h2conn::TrySendResult> {
            co_return co_await hs->sender.try_send_request(get(peer.port(), "/8m", "https"));
        }());
        ASSERT_EQ(resp.index(), 0u);
        // Gives the peer time to send data that nobody reads, so that there are bytes to return
        // when resp goes out of scope.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Dropping the body resets the stream and returns its bytes.
    }
    // If the five dropped bodies kept their share of the connection's window, this download could
    // stall and the count below would not come back to zero.
    auto g = loop_.run(fetch(hs->sender, get(peer.port(), "/1m", "https")));
    ASSERT_FALSE(g.err) << g.err->msg;
    EXPECT_EQ(g.body.size(), 1u << 20);
    EXPECT_EQ(hs->conn.get_conn_info().recv_in_flight, 0u);
}

TEST_F(H2, ResponseHeaderListOverLimitFailsTheStream) {
    ts::TempDir wd;
    // The oversized field is sent as a trailer, so the head and the 1000 bytes come first and the
    // failure surfaces while the body is being read.
    auto peer = ts::start_nghttpd(www(), cert_, wd.path(), {"--trailer", "x-big: " + std::string(17000, 'v')});
    auto hs = open(peer.port(), true);
    ASSERT_TRUE(hs.ok()) << hs.error().msg;
    auto g = loop_.run(fetch(hs->sender, get(peer.port(), "/small", "https")));
    ASSERT_TRUE(g.err);
    EXPECT_EQ(g.err->msg, h2conn::texts::kHeaderListTooLarge);
    // The connection survives a failed stream.
    auto h = loop_.run(fetch(hs->sender, get(peer.port(), "/nothing", "https")));
    // The status is enough here: fetch() stores it before it reads the body.
    EXPECT_EQ(h.status, 404u);
}

TEST_F(H2, KeepAlivePingsHoldAnIdleConnection) {
    ts::TempDir wd;
    // With -v the peer logs the frames it receives, which is where the pings are counted.
    auto peer = ts::start_nghttpd(www(), cert_, wd.path(), {"-v"});
    h2conn::Settings st;
    st.keepalive_interval = std::chrono::milliseconds(100);
    st.keepalive_timeout = std::chrono::milliseconds(400);
    auto hs = open(peer.port(), true, st);
    ASSERT_TRUE(hs.ok()) << hs.error().msg;
    // A ping goes out only once the previous one was answered: the peer sees
    // a fourth only if the connection took the answers and lived on past
    // several time-outs.
    const auto log = wd.path() / "nghttpd.log";
    EXPECT_TRUE(ts::wait_until([&] { return ts::log_count(log, ts::kNghttpdPingIn) >= 4; }))
        << ts::log_count(log, ts::kNghttpdPingIn);
    EXPECT_FALSE(hs->conn.is_closed());
    auto g = loop_.run(fetch(hs->sender, get(peer.port(), "/small", "https")));
    ASSERT_FALSE(g.err) << g.err->msg;
}

TEST_F(H2, StalledPeerIsCutByKeepAlive) {
    for (const char* mode : {"silent", "noread"}) {
        ts::TempDir wd;
        auto peer = ts::Peer::start_py("h2stall.py", {"--mode", mode, "--lifetime", "60"}, wd.path());
        h2conn::Settings st;
        // A dead peer should be noticed after roughly 200 ms of silence plus 500 ms without an
        // answer, far below the 10 seconds allowed further down.
        st.keepalive_interval = std::chrono::milliseconds(200);
        st.keepalive_timeout = std::chrono::milliseconds(500);
        auto hs = open(peer.port(), false, st);
        ASSERT_TRUE(hs.ok()) << mode << ": " << hs.error().msg;
        auto start = std::chrono::steady_clock::now();
        auto req = get(peer.port(), "/small");
        req.method = boost::beast::http::verb::put;
        // 4 MiB keep the sending side busy as well, so the time-out has to work while an upload is
        // stuck and not just on an idle connection.
        req.body = httpcli::CliReqBody::full(std::string(4 << 20, 'x'));
        auto g = loop_.run(fetch(hs->sender, std::move(req)));
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(g.err) << mode;
        EXPECT_EQ(g.err->kind, ErrorKind::TimedOut) << mode;
        // The connection's error text is a format string that wraps the cause. fmt::runtime is
        // used because it is passed as a named constant and not as a literal.
        EXPECT_EQ(g.err->msg, fmt::format(fmt::runtime(h2conn::texts::kConnErr), h2conn::texts::kKeepAliveTimeout)) << mode;
        EXPECT_LT(took, std::chrono::seconds(10)) << mode;
        // The connection itself must report the same kind of failure as the request that was cut
        // off by it.
        auto end = loop_.run(hs->conn.wait());
        ASSERT_FALSE(end.ok());
        EXPECT_EQ(end.error().kind, ErrorKind::TimedOut);
    }
}

TEST_F(H2, LastHandleClosesTheConnection) {
    ts::TempDir wd;
    auto peer = ts::start_nghttpd(www(), nullptr, wd.path());
    auto hs = open(peer.port(), false);
    ASSERT_TRUE(hs.ok()) << hs.error().msg;
    // This copy stays behind for observing. It must not keep the connection alive: dropping the
    // last sender has to be enough.
    auto conn = hs->conn;
    { auto drop = std::move(hs->sender); }
    // Closing this way is a regular end, so wait() yields success, in contrast to the keep-alive
    // time-out above.
    auto end = loop_.run(conn.wait());
    EXPECT_TRUE(end.ok()) << end.error().msg;
    EXPECT_TRUE(conn.is_closed());
}

// A streamed upload keeps a bounded buffer: what went out is dropped, and
// the sender waits for room instead of piling the body up.
TEST_F(H2, StreamedUploadStaysInBoundedMemory) {
    ts::TempDir wd;
    auto peer = ts::start_nghttpd(www(), cert_, wd.path(), {"--echo-upload"});
    h2conn::Settings st;
    auto hs = open(peer.port(), true, st);
    ASSERT_TRUE(hs.ok()) << hs.error().msg;
    // 256 pieces of 64 KiB. The channel takes 4 of them, so the feeding coroutine is held up
    // whenever the connection does not take more.
    constexpr std::size_t kChunk = 64 * 1024, kTotal = 16 << 20;
    auto [tx, rx] = httpcli::make_channel<httpcli::ReqChunk>(loop_.ex(), 4);
    asio::co_spawn(
        loop_.ex(),
        [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            // Each piece continues the pattern at its own offset, so the echo can be checked as
            // one text. A false from send() stops the feeding. When the coroutine ends, its sender
            // goes with it, and that ends the request body.
            for (std::size_t off = 0; off < kTotal; off += kChunk)
                if (!co_await tx.send(ts::pattern_text(off, kChunk))) co_return;
        },
        asio::detached);
    auto req = get(peer.port(), "/small", "https");
    req.method = boost::beast::http::verb::put;
    req.body = httpcli::CliReqBody::channel(std::move(rx));
    auto g = loop_.run(fetch(hs->sender, std::move(req)));
    ASSERT_FALSE(g.err) << g.err->msg;
    EXPECT_EQ(g.body.size(), kTotal);
    EXPECT_TRUE(is_pattern(g.body));
    // A peak of zero would satisfy the upper bound without having measured anything.
    EXPECT_GT(hs->conn.send_buffer_peak(), 0u);
    // st was passed with its defaults and is kept for this comparison: the peak must respect the
    // configured limit, although the body is 16 MiB.
    EXPECT_LE(hs->conn.send_buffer_peak(), st.max_send_buf_size);
}
