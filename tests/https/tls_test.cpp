// TCP connects and the TLS client against real peers on 127.0.0.1.
#include "vasklib/src/https/httpcli/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>

#include "tests/support/peers.hpp"
#include "tests/support/pkisuite.hpp"

namespace ts = vask::testsupport;
using namespace vasklib::https::httpcli;
using boost::asio::ip::tcp;

namespace {

using vask::testsupport::loopback;

// Runs one coroutine to its end on the calling thread and returns its result. It blocks until the
// context has no work left, which includes coroutines spawned along the way, so callers may
// capture their locals by reference.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> aw) {
    // Optional, so that T needs no default constructor.
    std::optional<T> out;
    // The completion handler rethrows, which carries an exception from the coroutine out through
    // io.run() to the test.
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(aw)); },
        [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    // A context that ran out of work stays stopped. Without the restart a second call on the same
    // context would return at once and leave out empty.
    io.restart();
    io.run();
    return std::move(*out);
}

class Tls : public ts::PkiSuite<Tls> {
protected:
    // The certificate lists both a DNS name and an IP address, so handshakes can be verified
    // against either.
    static void SetUpTestSuite() { make_pki("good", {"test.tovaro", "127.0.0.1"}); }

    // Connects and runs the TLS handshake, trusting just this suite's CA. The loopback resolver
    // lets host be any name: it is the name checked against the certificate, while the TCP
    // connection stays local. The first step to fail supplies the error.
    Result<TlsConn> handshake(int port, const std::string& host, bool h1_only = false) {
        auto roots = TlsRoots::from_pem(pki_->ca_pem());
        EXPECT_TRUE(roots.ok());
        // The lambda is a temporary, but it lives until the end of the full expression. run() has
        // finished the coroutine by then, so its captures stay valid.
        return run(io_, [&]() -> boost::asio::awaitable<Result<TlsConn>> {
            auto sock = co_await tcp_connect_text(io_.get_executor(), fmt::format("{}:{}", host, port), loopback);
            if (!sock) co_return std::move(sock).error();
            co_return co_await conv_conn_tls(std::move(*sock), host, h1_only, *roots);
        }());
    }

    // The scripted TLS peer with this suite's certificate, told what to do by args.
    ts::Peer tls_peer(std::vector<std::string> args) {
        args.insert(args.begin(), {"--cert", cert_->cert.string(), "--key", cert_->key.string()});
        return ts::Peer::start_py("tlspeer.py", std::move(args), dir_->path());
    }

    // The sockets of the connections made here belong to this context. As a fixture member it
    // outlives the connections that a test keeps in local variables.
    boost::asio::io_context io_;
};

}  // namespace

TEST(Tcp, ConnectErrors) {
    boost::asio::io_context io;
    // A port with no listener, so a connect there is refused at once.
    auto closed = ts::free_port();
    struct Case {
        std::string addr;
        ErrorKind kind;
        std::string msg;
    };
    // An empty msg means that the text comes from the system and is not compared. The port must
    // fit in 16 bits: 99999 is above 65535 and fails as input, before any connect.
    const Case cases[] = {
        {fmt::format("127.0.0.1:{}", closed), ErrorKind::ConnectionRefused, ""},
        {fmt::format("name.test:{}", closed), ErrorKind::ConnectionRefused, ""},
        {"no-port", ErrorKind::InvalidInput, std::string(texts::kInvalidSocketAddr)},
        {"host:99999", ErrorKind::InvalidInput, std::string(texts::kInvalidPort)},
        {"host:-1", ErrorKind::InvalidInput, std::string(texts::kInvalidPort)},
    };
    for (const auto& c : cases) {
        auto r = run(io, tcp_connect_text(io.get_executor(), c.addr, loopback));
        ASSERT_FALSE(r.ok()) << c.addr;
        EXPECT_EQ(r.error().kind, c.kind) << c.addr;
        if (!c.msg.empty()) {
            EXPECT_EQ(r.error().msg, c.msg) << c.addr;
        }
    }
    // A resolver that finds nothing.
    auto none = [](std::string_view) -> Result<std::vector<boost::asio::ip::address>> {
        return std::vector<boost::asio::ip::address>{};
    };
    // The address text is valid and the resolver reports success with an empty list; this case has
    // its own message.
    auto r = run(io, tcp_connect_text(io.get_executor(), "x.test:80", none));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, texts::kNoAddresses);
}

// Small requests and answers wait on each other: no connection may leave
// them to Nagle's algorithm.
TEST(Tcp, ConnectionsSendWithoutDelay) {
    boost::asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    // Nothing calls accept: the kernel completes the connection from the listen queue, so the
    // client side can be examined alone.
    auto r = run(io, tcp_connect_addr(io.get_executor(), acc.local_endpoint()));
    ASSERT_TRUE(r.ok()) << r.error().msg;
    tcp::no_delay opt;
    r->get_option(opt);
    EXPECT_TRUE(opt.value());
}

TEST(TlsNames, ServerNames) {
    // Underscores, a trailing dot and a bare IPv6 address are accepted. A bracketed address, a
    // wildcard and "1.2.3", which is neither a full IPv4 address nor taken as a name, are refused.
    for (auto ok : {"example.com", "a-b.c_d.test", "127.0.0.1", "::1", "localhost", "x.test."})
        EXPECT_FALSE(server_name_error(ok)) << ok;
    for (auto bad : {"", "-a.test", "a..b", "a b", "1.2.3", "[::1]", "ex*ample.com"})
        EXPECT_EQ(server_name_error(bad), std::string(texts::kInvalidDnsName)) << bad;
    boost::asio::io_context io;
    tcp::socket s(io);
    // The socket was never opened. Getting the name error shows that the name is checked before
    // any I/O, which would have failed in another way.
    auto r = run(io, conv_conn_tls(std::move(s), "bad name", false, TlsRoots::builtin()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_EQ(r.error().msg, fmt::format(fmt::runtime(texts::kServerNameErr), "bad name", texts::kInvalidDnsName));
}

// An empty set would make every handshake against the built-in roots fail for want of an issuer.
TEST(TlsNames, BuiltinRootsLoad) { EXPECT_GT(TlsRoots::builtin().size(), 0u); }

TEST_F(Tls, AlpnChoosesProtocol) {
    ts::TempDir docroot;
    auto h2 = ts::start_nghttpd(docroot.path(), cert_, dir_->path());
    auto h1 = ts::start_h1server(dir_->path(), cert_, "http/1.1");
    // An empty protocol makes the server pick nothing; the client then has to fall back to
    // HTTP/1.1.
    auto none = ts::start_h1server(dir_->path(), cert_, "");
    struct Case {
        const char* name;
        int port;
        bool h1_only;
        bool want_h2;
    };
    const Case cases[] = {
        {"server selects h2", h2.port(), false, true},
        {"server selects http/1.1", h1.port(), false, false},
        {"server selects nothing", none.port(), false, false},
        {"client offers http/1.1 only", h1.port(), true, false},
    };
    for (const auto& c : cases) {
        auto r = handshake(c.port, "test.tovaro", c.h1_only);
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().msg;
        EXPECT_EQ(r->h2, c.want_h2) << c.name;
    }
    // An IP literal is verified against the certificate's IP entry.
    auto r = handshake(h1.port(), "127.0.0.1");
    ASSERT_TRUE(r.ok()) << r.error().msg;
}

// Each row has one defect: the expired certificate has the right CA and name, and "other" is valid
// except for the name. The reason in the message therefore shows which check refused it.
TEST_F(Tls, BadCertificatesRefused) {
    auto foreign = pki_->foreign_leaf("foreign", {"test.tovaro"});
    auto expired = pki_->leaf("expired", {"test.tovaro"}, -1);
    auto other = pki_->leaf("other", {"other.tovaro"});
    struct Case {
        const char* name;
        ts::CertFiles cert;
        std::string host;
        std::string reason;
    };
    const Case cases[] = {
        {"foreign CA", foreign, "test.tovaro", "unable to get local issuer certificate"},
        {"expired", expired, "test.tovaro", "certificate has expired"},
        {"other host", other, "test.tovaro", "hostname mismatch"},
        {"IP not in certificate", other, "127.0.0.1", "IP address mismatch"},
    };
    for (const auto& c : cases) {
        // The certificate is fixed when the server starts, so each case needs its own server.
        auto peer = ts::start_h1server(dir_->path(), &c.cert, "http/1.1");
        auto r = handshake(peer.port(), c.host);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidData) << c.name;
        // The reasons are OpenSSL's own verification texts, placed into the client's message.
        EXPECT_EQ(r.error().msg, fmt::format(fmt::runtime(texts::kBadCert), c.reason)) << c.name;
    }
}

// Does not use the handshake helper, since that one loads the suite's CA. The name passed for
// verification is in the certificate, so the unknown issuer is the one reason left to refuse it.
TEST_F(Tls, BuiltinRootsDoNotTrustTestCa) {
    auto peer = ts::start_h1server(dir_->path(), cert_, "http/1.1");
    auto r = run(io_, [&]() -> boost::asio::awaitable<Result<TlsConn>> {
        auto sock = co_await tcp_connect_text(io_.get_executor(), fmt::format("127.0.0.1:{}", peer.port()), loopback);
        if (!sock) co_return std::move(sock).error();
        co_return co_await conv_conn_tls(std::move(*sock), "test.tovaro", false, TlsRoots::builtin());
    }());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, fmt::format(fmt::runtime(texts::kBadCert), "unable to get local issuer certificate"));
}

// Bytes both ways at once through one session, reads that take every record
// already received, and the two ways a stream can end.
TEST_F(Tls, StreamMovesBytesAndTellsHowItEnded) {
    namespace asio = boost::asio;
    using boost::system::error_code;
    constexpr std::size_t kEcho = 1 << 20, kSend = 1 << 20;
    std::string sent(kEcho, '\0');
    // 131 is odd, so the values 0, 131, 6, 137, ... pass through all 256 byte values before
    // repeating.
    for (std::size_t i = 0; i < kEcho; ++i) sent[i] = static_cast<char>(i * 131 % 256);
    const std::string pattern = ts::pattern_text(0, kSend);
    struct Case {
        const char* end;
        error_code want;
    };
    // A peer that closes TLS properly gives eof; one that just drops the TCP connection gives
    // stream_truncated. A reader needs the difference to tell a complete stream from a cut one.
    const Case cases[] = {{"notify", asio::error::eof}, {"cut", asio::ssl::error::stream_truncated}};
    for (const auto& c : cases) {
        // The peer sends back the first MiB it receives, then a MiB of its own pattern, then ends
        // as told. The checks at the end expect the two parts in that order.
        auto peer = tls_peer({"--echo", std::to_string(kEcho), "--send", std::to_string(kSend), "--end", c.end});
        auto conn = handshake(peer.port(), "test.tovaro");
        ASSERT_TRUE(conn.ok()) << conn.error().msg;
        TlsStream& s = *conn->stream;
        std::string got;
        std::size_t largest = 0;
        error_code end, wrote;
        run(io_, [&]() -> asio::awaitable<int> {
            auto tuple = asio::as_tuple(asio::use_awaitable);
            // The whole buffer in few writes, while the echo comes back.
            auto writer = [&]() -> asio::awaitable<void> {
                std::size_t off = 0;
                // write_some may take less than it is offered, so the loop continues from the
                // offset reached.
                while (off < sent.size()) {
                    auto [ec, n] = co_await s.async_write_some(asio::buffer(sent.data() + off, sent.size() - off), tuple);
                    if (ec) {
                        wrote = ec;
                        co_return;
                    }
                    off += n;
                }
            };
            // Writing runs beside the reads below. With one after the other, the echo could fill
            // the buffers in both directions and leave each side waiting for the other.
            asio::co_spawn(io_, writer(), asio::detached);
            std::vector<char> buf(256 * 1024);
            while (got.size() < kEcho) {
                // The read is capped at what is left of the echo. This phase stops exactly at the
                // first MiB and leaves the peer's own data for the measured reads.
                auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.data(), std::min(buf.size(), kEcho - got.size())), tuple);
                if (ec) {
                    end = ec;
                    co_return 0;
                }
                got.append(buf.data(), n);
            }
            // Let the rest arrive whole: one read then takes many records.
            asio::steady_timer t(io_, std::chrono::milliseconds(300));
            co_await t.async_wait(asio::use_awaitable);
            // Leaves through an error, which is how the end of the stream arrives; end keeps it
            // for the comparison.
            for (;;) {
                auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
                if (ec) {
                    end = ec;
                    co_return 0;
                }
                largest = std::max(largest, n);
                got.append(buf.data(), n);
            }
        }());
        EXPECT_FALSE(wrote) << c.end << ": " << wrote.message();
        EXPECT_EQ(end, c.want) << c.end << ": " << end.message();
        // Must hold before the comparisons, since compare throws when its start lies beyond the
        // end of the string.
        ASSERT_EQ(got.size(), kEcho + kSend) << c.end;
        EXPECT_TRUE(got.compare(0, kEcho, sent) == 0) << c.end;
        EXPECT_TRUE(got.compare(kEcho, kSend, pattern) == 0) << c.end;
        // A TLS record carries at most 16384 bytes of plaintext, so a larger read must have joined
        // several.
        EXPECT_GT(largest, 16u * 1024) << c.end << ": more than one record per read";
    }
}

// A read that finds nothing waits on the socket; a cancellation must end it
// at any moment, and the stream must still deliver what comes later.
TEST_F(Tls, EmptyReadEndsOnCancellationAndStreamGoesOn) {
    namespace asio = boost::asio;
    using boost::system::error_code;
    using std::chrono::microseconds;
    // At once, soon, and well into the socket wait.
    const microseconds delays[] = {microseconds(0), microseconds(100), microseconds(30000)};
    for (auto delay : delays) {
        // 8192 + 100 bytes: the peer echoes both messages and then ends. The count leaves nothing
        // over, so the last read meets the end of the stream.
        auto peer = tls_peer({"--echo", "8292"});
        auto conn = handshake(peer.port(), "test.tovaro");
        ASSERT_TRUE(conn.ok()) << conn.error().msg;
        TlsStream& s = *conn->stream;
        const std::string first(8192, 'a'), second(100, 'b');
        std::string got;
        error_code cancelled, end;
        run(io_, [&]() -> asio::awaitable<int> {
            auto tuple = asio::as_tuple(asio::use_awaitable);
            std::vector<char> buf(64 * 1024);
            auto echo = [&](const std::string& out) -> asio::awaitable<error_code> {
                // The write's result is ignored, because a failed write leaves the echo missing
                // and the reads below report it.
                co_await asio::async_write(s, asio::buffer(out), tuple);
                // The whole echo in one read: the next read then finds nothing.
                asio::steady_timer settle(io_, std::chrono::milliseconds(50));
                co_await settle.async_wait(tuple);
                // Counted from what has already arrived, so the second echo waits for its own
                // bytes alone.
                const std::size_t want = got.size() + out.size();
                while (got.size() < want) {
                    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
                    if (ec) co_return ec;
                    got.append(buf.data(), n);
                }
                co_return error_code{};
            };
            if (auto ec = co_await echo(first)) {
                end = ec;
                co_return 0;
            }
            asio::cancellation_signal sig;
            asio::steady_timer t(io_, delay);
            // The context has one thread, so this handler cannot run before the coroutine suspends
            // in the read below. Even the delay of 0 therefore cancels a read that has been
            // started.
            t.async_wait([&](error_code) { sig.emit(asio::cancellation_type::terminal); });
            // The slot is bound to this one read; the reads after it use the plain token and
            // cannot be hit by the signal.
            auto cancellable = asio::as_tuple(asio::bind_cancellation_slot(sig.slot(), asio::use_awaitable));
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), cancellable);
            cancelled = ec;
            // The session must have survived the cancelled read: a lost byte or broken TLS state
            // would show up in this second echo.
            if (auto ec2 = co_await echo(second)) {
                end = ec2;
                co_return 0;
            }
            auto [ec3, n3] = co_await s.async_read_some(asio::buffer(buf), tuple);
            end = ec3;
            co_return 0;
        }());
        const auto us = delay.count();
        EXPECT_EQ(cancelled, asio::error::operation_aborted) << us << " us: " << cancelled.message();
        EXPECT_EQ(got, first + second) << us << " us";
        EXPECT_EQ(end, asio::error::eof) << us << " us: " << end.message();
    }
}

// The slices of one write go out together (one record), and a write of
// slices larger than a record still moves every byte.
TEST_F(Tls, WriteOfSlicesGoesOutInOneGo) {
    namespace asio = boost::asio;
    using boost::system::error_code;
    const std::string head = "PUT / HTTP/1.1\r\n", fields = "Host: x\r\n\r\n", big = ts::pattern_text(0, 200000);
    // The slices hold 16 + 11 + 3 = 30 bytes and the large write 400000, so the peer echoes 400030
    // bytes in all.
    auto peer = tls_peer({"--echo", std::to_string(head.size() + fields.size() + 3 + 2 * big.size())});
    auto conn = handshake(peer.port(), "test.tovaro");
    ASSERT_TRUE(conn.ok()) << conn.error().msg;
    TlsStream& s = *conn->stream;
    std::size_t first = 0;
    std::string got;
    error_code werr, rerr;
    run(io_, [&]() -> asio::awaitable<int> {
        auto tuple = asio::as_tuple(asio::use_awaitable);
        // The explicit length of 3 leaves out the literal's terminating zero.
        std::array<asio::const_buffer, 3> small{asio::buffer(head), asio::buffer(fields), asio::buffer("abc", 3)};
        // A single write_some and not async_write, which would loop and hide a partial write. A
        // stream that took just the first slice would report 16 bytes here, not 30.
        auto [ec, n] = co_await s.async_write_some(small, tuple);
        werr = ec;
        first = n;
        // The same 200000 bytes twice, each slice far larger than one record, so the stream has to
        // split within slices and go on to the next.
        std::array<asio::const_buffer, 2> large{asio::buffer(big), asio::buffer(big)};
        auto [ec2, n2] = co_await asio::async_write(s, large, tuple);
        // Assigned just on failure, so that a good second write does not erase an error of the
        // first.
        if (ec2) werr = ec2;
        std::vector<char> buf(64 * 1024);
        const std::size_t want = head.size() + fields.size() + 3 + 2 * big.size();
        while (got.size() < want) {
            auto [ec3, n3] = co_await s.async_read_some(asio::buffer(buf), tuple);
            if (ec3) {
                rerr = ec3;
                break;
            }
            got.append(buf.data(), n3);
        }
        co_return 0;
    }());
    EXPECT_FALSE(werr) << werr.message();
    EXPECT_FALSE(rerr) << rerr.message();
    EXPECT_EQ(first, head.size() + fields.size() + 3);
    EXPECT_TRUE(got == head + fields + "abc" + big + big) << got.size() << " bytes came back";
}

// Records wait in the stream until the socket takes them: a write into a
// peer that went away must fail, never count bytes the socket did not take,
// and keep failing.
TEST_F(Tls, WriteToGonePeerFails) {
    namespace asio = boost::asio;
    using boost::system::error_code;
    // Nothing to echo or send: the peer drops the connection as soon as its part is done, and the
    // client's writes run into that.
    auto peer = tls_peer({"--end", "cut"});
    auto conn = handshake(peer.port(), "test.tovaro");
    ASSERT_TRUE(conn.ok()) << conn.error().msg;
    TlsStream& s = *conn->stream;
    const std::string chunk = ts::pattern_text(0, 1 << 20);
    // Slices of 100, 200 and the remaining 1048276 bytes add up to the whole chunk, so a full
    // write reports exactly 1 MiB.
    const std::array<asio::const_buffer, 3> slices{asio::buffer(chunk.data(), 100), asio::buffer(chunk.data() + 100, 200),
                                                   asio::buffer(chunk.data() + 300, chunk.size() - 300)};
    // The first writes may succeed, since the kernel accepts bytes before it learns of the reset.
    // The limit of 256 MiB ends the loop if no failure ever comes.
    constexpr int kTries = 256;
    error_code first, again;
    int tries = 0;
    run(io_, [&]() -> asio::awaitable<int> {
        auto tuple = asio::as_tuple(asio::use_awaitable);
        // The peer's reset comes while these are in flight.
        for (; tries < kTries && !first; ++tries) {
            auto [ec, n] = co_await s.async_write_some(slices, tuple);
            first = ec;
            // A write reported as successful must cover the entire chunk. The count is not judged
            // when there is an error.
            EXPECT_TRUE(ec || n == chunk.size()) << n;
        }
        auto [ec, n] = co_await s.async_write_some(asio::buffer(chunk), tuple);
        again = ec;
        // After the failure no byte may be counted as written, even though the stream could still
        // hold the records in its own memory.
        EXPECT_EQ(n, 0u);
        co_return 0;
    }());
    ASSERT_TRUE(first) << "no failure in " << tries << " MiB";
    // Which of the two comes depends on whether the write meets the reset itself or a socket
    // already closed by it.
    EXPECT_TRUE(first == asio::error::broken_pipe || first == asio::error::connection_reset) << first.message();
    EXPECT_TRUE(again) << "a write after the failure succeeded";
}
