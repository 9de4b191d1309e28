// The whole client against real peers: connection establishment, protocol
// choice, pooling of HTTP/2 connections, the drivers and their limits.
#include "vasklib/src/https/httpcli/newconn.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "tests/support/logcap.hpp"
#include <spdlog/spdlog.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/pkisuite.hpp"

namespace ts = vask::testsupport;
namespace asio = boost::asio;
using namespace vasklib::https::httpcli;
using qentutil::asyncs::runtime::Runtime;
using qentutil::asyncs::tkoctxs::Context;
using namespace std::chrono_literals;

namespace {

using vask::testsupport::loopback;

// Log lines of the client's target.
struct LogTap : testsupport::LogTap {
    LogTap() : testsupport::LogTap(std::string(texts::kLogTarget)) {}
};

// Outcome of one exchange. The error in sent comes either from sending or from reading the body;
// status and version stay 0 only in the first case. The version is written as two digits, 11 for
// HTTP/1.1 and 20 for HTTP/2.
struct Fetched {
    Result<void> sent;
    unsigned status = 0;
    unsigned version = 0;
    std::string body;
};

// Takes its arguments by value because the coroutine outlives the call expression: its frame owns
// the URL and a share of the client while it is suspended. The time limit is passed to send, not
// to the loop that reads the body.
asio::awaitable<Fetched> fetch(std::shared_ptr<Client> cli, std::string url, std::chrono::nanoseconds timeout = 30s,
                               std::optional<std::string> put = std::nullopt) {
    Request req;
    req.uri = boost::urls::url(url);
    if (put) {
        req.method = boost::beast::http::verb::put;
        // The length has to be read before the next line moves the string into the body.
        req.headers.set(boost::beast::http::field::content_length, std::to_string(put->size()));
        req.body = CliReqBody::full(std::move(*put));
    }
    Fetched f;
    auto r = co_await cli->send(std::move(req), timeout);
    if (!r) {
        f.sent = std::move(r).error();
        co_return f;
    }
    f.status = r->status;
    f.version = r->version;
    // Reads to the end of the body: an error is stored and stops the loop, an empty frame marks
    // the end, and frames without data are skipped. After an error, what was received so far stays
    // in the result.
    for (;;) {
        auto fr = co_await r->body.poll_frame();
        if (!fr) {
            f.sent = std::move(fr).error();
            break;
        }
        if (!*fr) break;
        if ((*fr)->is_data()) f.body += (*fr)->data_ref();
    }
    co_return f;
}


// A destination without a queue counts as 0, just like one whose queue is empty.
std::size_t pooled(const Client& cli, const std::string& host, const std::string& scheme, int port) {
    auto q = cli.conns()->find(Destination{host, scheme, port});
    return q ? q->size() : 0;
}

// The certificates and the pattern file are made once for the suite, while the runtime and the
// root context are new for each test, so cancelling or stopping something in one test does not
// reach the next.
class Establishing : public ts::PkiSuite<Establishing> {
protected:
    static void SetUpTestSuite() {
        make_pki("srv", {"test.tovaro", "127.0.0.1"});
        // The size must match the one in is_blob. Tests copy the file into the directory their own
        // peer serves.
        ts::write_pattern_file(dir_->path() / "blob", 300000);
    }

    // Builds a client that has the suite's CA as its roots and a resolver that leads the made-up
    // host name to peers on this machine. Each call makes a separate client with a pool of its
    // own, so counts from pooled() start at 0.
    std::shared_ptr<Client> client(ClientOptions copts = {}, ConnTuning tuning = {}) {
        EstablishOptions o;
        o.roots = *TlsRoots::from_pem(pki_->ca_pem());
        o.resolver = loopback;
        o.tuning = tuning;
        return Client::create(root_, rt_.executor(), make_establish(std::move(o)), copts);
    }
    template <class T>
    auto run(asio::awaitable<T> aw) {
        // Blocks the test thread until the coroutine is done. The tests rely on this when they
        // pass coroutines that refer to their local variables.
        return rt_.block_on(std::move(aw));
    }

    // Compares the length first, so a truncated body fails at once, then each byte with the
    // pattern by its position.
    static bool is_blob(const std::string& s) {
        if (s.size() != 300000) return false;
        for (std::size_t i = 0; i < s.size(); ++i)
            if (s[i] != ts::pattern_byte(i)) return false;
        return true;
    }

    // Declared before the root context, so it is destroyed after it.
    Runtime rt_{qentutil::asyncs::runtime::RuntimeOptions{3, 8}};
    Context root_;
};

}  // namespace

TEST_F(Establishing, ProtocolFollowsAlpn) {
    ts::TempDir wd;
    ts::fs::copy_file(dir_->path() / "blob", wd.path() / "blob");
    auto nghttpd = ts::start_nghttpd(wd.path(), cert_, wd.path());
    auto backend = ts::start_h1server(wd.path());
    // The proxy is given the port of the plain HTTP/1 server, so that server has to be started
    // first.
    auto nghttpx = ts::start_nghttpx(*cert_, backend.port(), wd.path());
    auto h1tls = ts::start_h1server(wd.path(), cert_, "http/1.1");
    auto noalpn = ts::start_h1server(wd.path(), cert_, "");
    struct Case {
        const char* name;
        int port;
        bool h1_only;
        unsigned version;
    };
    // The same nghttpx port appears twice, expecting 20 and then 11: only the client's offer
    // differs, which shows that the offer counts as well as the server's choice.
    const Case cases[] = {
        {"nghttpd selects h2", nghttpd.port(), false, 20},
        {"nghttpx selects h2 in front of HTTP/1", nghttpx.port(), false, 20},
        {"nghttpx with http/1.1 offered only", nghttpx.port(), true, 11},
        {"server selects http/1.1", h1tls.port(), false, 11},
        {"server selects nothing", noalpn.port(), false, 11},
    };
    for (const auto& c : cases) {
        ClientOptions o;
        o.alpn_h1_only = c.h1_only;
        auto cli = client(o);
        auto url = fmt::format("https://test.tovaro:{}/blob", c.port);
        // The second round must find the connection the first one left behind. If it opened
        // another, the pool would hold 2 instead of 1. fetch reads each body to its end before the
        // next round starts.
        for (int round = 0; round < 2; ++round) {
            auto f = run(fetch(cli, url));
            ASSERT_TRUE(f.sent.ok()) << c.name << ": " << f.sent.error().msg;
            EXPECT_EQ(f.status, 200u) << c.name;
            EXPECT_EQ(f.version, c.version) << c.name;
            EXPECT_TRUE(is_blob(f.body)) << c.name;
        }
        // Both rounds went over one connection, which is pooled.
        EXPECT_EQ(pooled(*cli, "test.tovaro", "https", c.port), 1u) << c.name;
    }
}

TEST_F(Establishing, PlainHttpIsHttp1UnlessH2cIsForced) {
    ts::TempDir wd;
    ts::fs::copy_file(dir_->path() / "blob", wd.path() / "blob");
    auto h1 = ts::start_h1server(wd.path());
    // Started without a certificate, this server speaks HTTP/2 in clear text, so the client cannot
    // learn the protocol from a TLS handshake and has to be told.
    auto h2c = ts::start_nghttpd(wd.path(), nullptr, wd.path());
    auto f = run(fetch(client(), fmt::format("http://test.tovaro:{}/blob", h1.port())));
    ASSERT_TRUE(f.sent.ok()) << f.sent.error().msg;
    EXPECT_EQ(f.version, 11u);
    EXPECT_TRUE(is_blob(f.body));
    ClientOptions o;
    o.force_h2c = true;
    auto g = run(fetch(client(o), fmt::format("http://test.tovaro:{}/blob", h2c.port())));
    ASSERT_TRUE(g.sent.ok()) << g.sent.error().msg;
    EXPECT_EQ(g.version, 20u);
    EXPECT_TRUE(is_blob(g.body));
}

TEST_F(Establishing, ForcedH2cOverTlsWithoutH2IsRefused) {
    ts::TempDir wd;
    auto h1tls = ts::start_h1server(wd.path(), cert_, "http/1.1");
    ClientOptions o;
    // The server agrees to http/1.1 alone, so the forced HTTP/2 cannot be met. The client must
    // report that and not fall back to HTTP/1.
    o.force_h2c = true;
    auto cli = client(o);
    // The closure is a temporary and the coroutine reads its captures through it. It lives until
    // the end of this full expression, and run() returns only when the coroutine has finished.
    // Calling new_conn directly shows the error of the connection attempt itself, which send would
    // replace with a general one.
    auto r = run([&]() -> asio::awaitable<Result<CliSender>> {
        Destination d{"test.tovaro", "https", h1tls.port()};
        co_return co_await cli->new_conn(d, std::nullopt, false);
    }());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::ConnectionAborted);
    EXPECT_EQ(r.error().msg, texts::kForceH2cNoH2);
}

TEST_F(Establishing, BadCertificatesAreRefusedWithTheReason) {
    ts::TempDir wd;
    // Each certificate breaks one check only: this one has the right name but another issuer, the
    // next has the right name and issuer but its validity is over, and the last is issued by the
    // suite's CA for a different host.
    auto foreign = pki_->foreign_leaf("foreign", {"test.tovaro"});
    auto expired = pki_->leaf("expired", {"test.tovaro"}, -1);
    auto other = pki_->leaf("other", {"other.tovaro"});
    struct Case {
        const char* name;
        ts::CertFiles cert;
        const char* reason;
    };
    const Case cases[] = {
        {"foreign CA", foreign, "unable to get local issuer certificate"},
        {"expired", expired, "certificate has expired"},
        {"another host", other, "hostname mismatch"},
    };
    for (const auto& c : cases) {
        // A new tap for each case, so a reason logged by an earlier case cannot satisfy the check
        // below.
        LogTap tap;
        auto peer = ts::start_nghttpd(wd.path(), &c.cert, wd.path());
        auto cli = client();
        auto direct = run([&]() -> asio::awaitable<Result<CliSender>> {
            Destination d{"test.tovaro", "https", peer.port()};
        co_return co_await cli->new_conn(d, std::nullopt, false);
        }());
        ASSERT_FALSE(direct.ok()) << c.name;
        EXPECT_EQ(direct.error().kind, ErrorKind::InvalidData) << c.name;
        // The text is a format string held in a constant, so it goes through fmt::runtime, which
        // moves the check of its placeholders from compile time to run time.
        EXPECT_EQ(direct.error().msg, fmt::format(fmt::runtime(texts::kBadCert), c.reason)) << c.name;
        // Through the client the caller learns that no connection could be
        // made; the log carries the reason.
        auto f = run(fetch(cli, fmt::format("https://test.tovaro:{}/", peer.port())));
        ASSERT_FALSE(f.sent.ok());
        EXPECT_EQ(f.sent.error().msg, texts::kCannotGetConn);
        EXPECT_TRUE(tap.contains(fmt::format(fmt::runtime(texts::kBadCert), c.reason))) << c.name;
        // A refused connection must not leave a sender in the pool for later requests to pick up.
        EXPECT_EQ(pooled(*cli, "test.tovaro", "https", peer.port()), 0u);
    }
}

TEST_F(Establishing, ConnectFailuresAreConnectErr) {
    LogTap tap;
    auto cli = client();
    // Nothing listens on this port, so the kernel refuses the connect at once.
    auto closed = ts::free_port();
    auto r = run([&]() -> asio::awaitable<Result<CliSender>> {
        Destination d{"test.tovaro", "https", closed};
        co_return co_await cli->new_conn(d, std::nullopt, false);
    }());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::ConnectionRefused);
    EXPECT_EQ(r.error().msg, texts::kConnectErr);
    // The caller gets the same general text for each cause in this test; only the log line tells
    // them apart. One tap serves all three parts, which works because their causes differ.
    EXPECT_TRUE(tap.has("error connect err:Connection refused")) << fmt::format("{}", fmt::join(tap.lines(), "\n"));

    // A name the resolver does not know.
    EstablishOptions o;
    // Fails every lookup, so the attempt ends before there is an address to connect to. No roots
    // are set, since TLS is not reached.
    o.resolver = [](std::string_view) -> Result<std::vector<asio::ip::address>> {
        return IoError(ErrorKind::Other, "failed to lookup address information: Name or service not known");
    };
    auto cli2 = Client::create(root_, rt_.executor(), make_establish(o));
    auto n = run([&]() -> asio::awaitable<Result<CliSender>> {
        Destination d{"nowhere.tovaro", "https", 443};
        co_return co_await cli2->new_conn(d, std::nullopt, false);
    }());
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().msg, texts::kConnectErr);
    EXPECT_TRUE(tap.has("error connect err:failed to lookup address information: Name or service not known"));

    // A cancelled client opens nothing.
    auto cli3 = client();
    // Cancelled before the attempt starts. The destination is the closed port from above, so "ctx
    // cancel" in the log, rather than a refusal, shows that the context decided the outcome.
    cli3->ctx().cancel();
    auto c = run([&]() -> asio::awaitable<Result<CliSender>> {
        Destination d{"test.tovaro", "https", closed};
        co_return co_await cli3->new_conn(d, std::nullopt, false);
    }());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().msg, texts::kConnectErr);
    EXPECT_TRUE(tap.has("error connect err:ctx cancel"));
}

// A listener whose accept queue is full drops further SYNs: the connect gets no
// answer at all and only the connect limit ends it.
TEST_F(Establishing, SilentConnectEndsAtTheConnectLimit) {
    LogTap tap;
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    // The port stays 0, so the kernel picks a free one at bind. getsockname then writes it back
    // into the same structure, which the fillers and the destination below use.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(lfd, 0), 0);
    socklen_t al = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al);
    // Even with a backlog of 0 Linux lets a connection into the queue, so several connects are
    // made to fill it. They are non-blocking because those that get no answer would otherwise hold
    // up the test.
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    // Gives the kernel time to finish the handshakes that fill the queue before the measured
    // connect begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    ConnTuning t;
    t.connect_timeout = std::chrono::milliseconds(400);
    auto cli = client({}, t);
    auto t0 = std::chrono::steady_clock::now();
    auto r = run([&]() -> asio::awaitable<Result<CliSender>> {
        Destination d{"test.tovaro", "https", ntohs(a.sin_port)};
        co_return co_await cli->new_conn(d, std::nullopt, false);
    }());
    auto took = std::chrono::steady_clock::now() - t0;
    // Closed only after the attempt, so the fillers hold their places during it, and before the
    // first assertion, which would return from the test and leave the descriptors open.
    for (int fd : fillers) ::close(fd);
    ::close(lfd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::ConnectionRefused);
    EXPECT_EQ(r.error().msg, texts::kConnectErr);
    // The lower bound shows that the limit ended the attempt and not an early refusal, which would
    // give the same kind and text. The upper bound is wide to allow for slow machines.
    EXPECT_GE(took, std::chrono::milliseconds(400));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_TRUE(tap.has("error connect err:ctx timeout")) << fmt::format("{}", fmt::join(tap.lines(), "\n"));
}

TEST_F(Establishing, UseIpSkipsLookupButKeepsTheServerName) {
    ts::TempDir wd;
    auto peer = ts::start_nghttpd(wd.path(), cert_, wd.path());
    EstablishOptions o;
    o.roots = *TlsRoots::from_pem(pki_->ca_pem());
    o.resolver = [](std::string_view) -> Result<std::vector<asio::ip::address>> {
        // ADD_FAILURE records the failure without returning, so the resolver still has to give a
        // result.
        ADD_FAILURE() << "no lookup expected";
        return IoError::other("lookup");
    };
    auto cli = Client::create(root_, rt_.executor(), make_establish(o));
    auto r = run([&]() -> asio::awaitable<Result<CliSender>> {
        Destination d{"test.tovaro", "https", peer.port()};
        co_return co_await cli->new_conn(d,
                                         asio::ip::make_address("127.0.0.1"), false);
    }());
    ASSERT_TRUE(r.ok()) << r.error().msg;
    // An HTTP/2 connection is in the pool as soon as new_conn returns, while the caller still
    // holds its own sender, because many requests can share it. The entry is found under the host
    // name, not the address passed in.
    EXPECT_FALSE(r->is_h1());
    EXPECT_EQ(pooled(*cli, "test.tovaro", "https", peer.port()), 1u);
}

TEST_F(Establishing, ManyConcurrentRequestsShareHttp2Connections) {
    ts::TempDir wd;
    ts::fs::copy_file(dir_->path() / "blob", wd.path() / "blob");
    auto peer = ts::start_nghttpd(wd.path(), cert_, wd.path());
    auto cli = client();
    auto url = fmt::format("https://test.tovaro:{}/blob", peer.port());
    // A first request makes the connection; the rest find it in the pool.
    ASSERT_TRUE(run(fetch(cli, url)).sent.ok());
    // Below the peer's limit of 100 streams, so a second connection would mean that the pool was
    // not used.
    constexpr int kN = 60;
    auto all = run([&]() -> asio::awaitable<std::vector<Fetched>> {
        std::vector<qentutil::asyncs::runtime::JoinHandle<Fetched>> hs;
        // All requests are spawned before the first is awaited; awaiting each one here would run
        // them one after another. The handles are then collected in order, whichever finishes
        // first.
        for (int i = 0; i < kN; ++i) hs.push_back(rt_.spawn(fetch(cli, url)));
        std::vector<Fetched> out;
        for (auto& h : hs) out.push_back(co_await h.wait());
        co_return out;
    }());
    for (const auto& f : all) {
        ASSERT_TRUE(f.sent.ok()) << f.sent.error().msg;
        EXPECT_EQ(f.version, 20u);
        EXPECT_TRUE(is_blob(f.body));
    }
    // One connection took them all (nghttpd allows 100 streams at once).
    EXPECT_EQ(pooled(*cli, "test.tovaro", "https", peer.port()), 1u);
}

TEST_F(Establishing, IdlePooledHttp1ConnectionIsCutByTheIdleLimit) {
    LogTap tap;
    ts::TempDir wd;
    auto peer = ts::start_h1server(wd.path());
    ConnTuning t;
    t.box.idle = 400ms;
    t.box.wake = 100ms;
    auto cli = client({}, t);
    // The request has to complete first, so that the connection goes back to the pool and has
    // nothing to do but wait for the limit.
    auto f = run(fetch(cli, fmt::format("http://test.tovaro:{}/hello", peer.port())));
    ASSERT_TRUE(f.sent.ok()) << f.sent.error().msg;
    EXPECT_EQ(f.body, "hello");
    // The expected line is nested in the order the layers wrap the error: the context's end inside
    // the connection error, and that inside the driver's log text.
    auto line = fmt::format(fmt::runtime(texts::kH1DriverErrLog),
                            fmt::format(fmt::runtime(texts::kH1ConnErr), qentutil::kCtxEnd));
    // The limit ends the read that waits on the idle connection.
    EXPECT_TRUE(ts::wait_until([&] { return tap.contains("error " + line); })) << line;
    EXPECT_TRUE(tap.has(std::string("debug ") + std::string(texts::kH1DriverEnd)));
}

TEST_F(Establishing, KeepAlivePingsHoldAnIdleHttp2Connection) {
    ts::TempDir wd;
    // The -v option makes nghttpd print the frames it receives, which is what the counting of
    // pings below reads.
    auto peer = ts::start_nghttpd(wd.path(), cert_, wd.path(), {"-v"});
    ConnTuning t;
    t.box.idle = 600ms;
    t.box.wake = 100ms;
    t.h2.keepalive_interval = 150ms;
    t.h2.keepalive_timeout = 500ms;
    auto cli = client({}, t);
    auto url = fmt::format("https://test.tovaro:{}/", peer.port());
    // Any status will do, as only an open connection is needed.
    auto f = run(fetch(cli, url));
    ASSERT_TRUE(f.sent.ok()) << f.sent.error().msg;
    auto q = cli->conns()->find(Destination{"test.tovaro", "https", peer.port()});
    ASSERT_TRUE(q);
    // A ping goes out only once the previous one was answered, a time-out
    // after it at the soonest: four more of them span twice the idle limit of
    // the stream, and the peer sees them only while the connection lives.
    const auto log = wd.path() / "nghttpd.log";
    // Pings may already have arrived during the request, so only those after this point count.
    // Four more enclose three gaps of at least 500 ms, 1500 ms in all, against an idle limit of
    // 600 ms.
    const auto before = ts::log_count(log, ts::kNghttpdPingIn);
    EXPECT_TRUE(ts::wait_until([&] { return ts::log_count(log, ts::kNghttpdPingIn) >= before + 4; }))
        << ts::log_count(log, ts::kNghttpdPingIn) - before;
    // Takes a sender out of the queue. std::get throws if it is not an HTTP/2 one, and its context
    // would be cancelled if the connection had ended.
    auto conn = q->pop();
    ASSERT_TRUE(conn);
    auto& h2 = std::get<H2ReqSender>(conn->v);
    EXPECT_FALSE(h2.ctx().cancelled());
}

TEST_F(Establishing, StalledHttp2PeersAreCut) {
    for (const char* mode : {"silent", "noread"}) {
        LogTap tap;
        ts::TempDir wd;
        auto peer = ts::Peer::start_py("h2stall.py", {"--mode", mode, "--lifetime", "60"}, wd.path());
        ConnTuning t;
        t.h2.keepalive_interval = 200ms;
        t.h2.keepalive_timeout = 500ms;
        ClientOptions o;
        o.force_h2c = true;
        auto cli = client(o, t);
        auto start = std::chrono::steady_clock::now();
        // The body is 4 MiB, far above HTTP/2's default window of 65535 bytes, so with that window
        // the upload cannot finish unless the peer keeps reading and granting more.
        auto f = run(fetch(cli, fmt::format("http://test.tovaro:{}/up", peer.port()), 30s, std::string(4 << 20, 'u')));
        ASSERT_FALSE(f.sent.ok()) << mode;
        EXPECT_EQ(f.sent.error().msg, texts::kTrySendEnd) << mode;
        // The ping settings add up to 700 ms and the request's own limit is 30 s. Ending within 10
        // s therefore shows that the unanswered ping cut the connection, not the request limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << mode;
        // The caller sees only that sending ended; the cause is in the log, wrapped by three
        // layers: the connection's error, the client's error and the driver's line.
        auto line = fmt::format(
            fmt::runtime(texts::kH2DriverErrLog),
            fmt::format(fmt::runtime(texts::kH2ConnErr),
                        fmt::format(fmt::runtime(vasklib::https::h2conn::texts::kConnErr),
                                    vasklib::https::h2conn::texts::kKeepAliveTimeout)));
        EXPECT_TRUE(ts::wait_until([&] { return tap.has("error " + line); })) << mode << ": " << line;
    }
}

TEST_F(Establishing, Http1ConnectionIsNotPooledAndEndsWithItsSender) {
    LogTap tap;
    ts::TempDir wd;
    auto peer = ts::start_h1server(wd.path());
    auto cli = client();
    {
        // The result is scoped to this block so that its sender goes away while the client and the
        // peer are still running; the end seen below then follows from the sender alone.
        auto r = run([&]() -> asio::awaitable<Result<CliSender>> {
            Destination d{"test.tovaro", "http", peer.port()};
            co_return co_await cli->new_conn(d, std::nullopt, false);
        }());
        ASSERT_TRUE(r.ok()) << r.error().msg;
        EXPECT_TRUE(r->is_h1());
        // An HTTP/1 connection serves one request at a time, so new_conn hands it to the caller
        // alone. It reaches the pool only after a finished request, as the ALPN test shows.
        EXPECT_EQ(pooled(*cli, "test.tovaro", "http", peer.port()), 0u);
    }  // dropping the sender cancels the connection's context
    // The race sees the cancellation ("ctx cancel"), or the connection's own
    // end: an error when the stream under it failed first, none when it saw
    // its last sender go and ended cleanly.
    auto end = std::string("debug ") + std::string(texts::kH1DriverEnd);
    // The driver ends on the runtime's threads some time after the sender is dropped, so the log
    // is polled.
    EXPECT_TRUE(ts::wait_until([&] { return tap.has(end); }));
    const auto err = "error " + fmt::format(fmt::runtime(texts::kH1DriverErrLog), "");
    // An error line is allowed but not required; if there is one, it must be the driver's own,
    // whatever cause it names.
    for (const auto& l : tap.lines()) {
        if (l.starts_with("error ")) {
            EXPECT_TRUE(l.starts_with(err)) << l;
        }
    }
}
