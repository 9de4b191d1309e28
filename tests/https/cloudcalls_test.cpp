// Cloud calls against real servers: a scripted service over plain HTTP/1.1
// (development switch), over TLS with the test CA, and behind nghttpx for
// HTTP/2. The service records every request it received.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include "tests/support/logcap.hpp"
#include <spdlog/spdlog.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "tests/support/envguard.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/pkisuite.hpp"
#include "vasklib/src/https.hpp"
#include "vasklib/src/https/httpcli/newconn.hpp"
#include "vasklib/src/logs.hpp"

namespace ts = vask::testsupport;
namespace asio = boost::asio;
namespace hc = vasklib::https::httpcli;
using namespace vasklib::https;
using qentutil::asyncs::runtime::Runtime;
using testsupport::EnvGuard;
using namespace std::chrono_literals;

namespace {

// The token source returns this value. Tests compare it with the recorded Authorization header and
// search the captured log for it, where it must not occur.
constexpr const char* kToken = "dev-token-123";

struct Item {
    std::string name;
    std::uint64_t size = 0;
    static constexpr auto json_record() {
        namespace jr = vasklib::entity::jsonrec;
        return jr::record("Item", jr::field<&Item::name>("name"), jr::field<&Item::size>("size"));
    }
};

// Request body of the POST calls; Probe{"p"} is sent as an object with the single key "what".
struct Probe {
    std::string what;
    static constexpr auto json_record() {
        namespace jr = vasklib::entity::jsonrec;
        return jr::record("Probe", jr::field<&Probe::what>("what"));
    }
};

// Ties the capture to the HTTP layer's log target, so the exact line counts in the tests concern
// that target.
struct LogTap : testsupport::LogTap {
    LogTap() : testsupport::LogTap(std::string(LOG_TARGET)) {}
};

// Escapes everything but unreserved characters, so a whole URL with its own ?, & and = travels as
// one query value. Nested redirects depend on this, since each level is escaped once more.
std::string qenc(std::string_view s) { return boost::urls::encode(s, boost::urls::unreserved_chars); }

// H1Plain and H1Tls talk to the scripted server directly, while H2Tls goes through nghttpx, which
// ends TLS and forwards to a server started without a certificate.
enum class Mode { H1Plain, H1Tls, H2Tls };

// GoogleTest builds the test names from this, so the results must be unique and contain only
// letters, digits and underscores.
std::string mode_name(const ::testing::TestParamInfo<Mode>& p) {
    switch (p.param) {
        case Mode::H1Plain: return "H1Plain";
        case Mode::H1Tls: return "H1Tls";
        case Mode::H2Tls: return "H2Tls";
    }
    return "?";
}

// Gives each test its own server, record file, runtime and client. Requests go through the
// process-wide services, which SetUp points at this client and TearDown clears again, so two of
// these tests can't run at once in one process.
class CloudCalls : public ts::PkiSuite<CloudCalls, ::testing::TestWithParam<Mode>> {
protected:
    // Runs once for the suite. The names include evil.test, so a request wrongly sent there would
    // show up in the record and not merely fail at the handshake.
    static void SetUpTestSuite() { make_pki("cloud", {"cloud.test", "cdn.test", "evil.test", "127.0.0.1"}); }

    void SetUp() override {
        work_ = std::make_unique<ts::TempDir>();
        record_ = work_->path() / "record.jsonl";
        std::vector<std::string> args{"--record", record_.string()};
        const Mode m = GetParam();
        // Only this mode hands the certificate to the server itself, and it offers just http/1.1
        // in ALPN so that the client can't settle on HTTP/2.
        if (m == Mode::H1Tls) {
            for (auto a : {"--cert", cert_->cert.c_str(), "--key", cert_->key.c_str(), "--alpn", "http/1.1"})
                args.emplace_back(a);
        }
        server_ = ts::Peer::start_py("cloudserver.py", args, work_->path());
        port_ = server_.port();
        if (m == Mode::H2Tls) {
            front_ = ts::start_nghttpx(*cert_, server_.port(), work_->path());
            // From here base() leads to the proxy, while the record is still written by the server
            // behind it. Assertions on records therefore see requests as nghttpx forwarded them.
            port_ = front_.port();
        }
        scheme_ = m == Mode::H1Plain ? "http" : "https";

        hc::EstablishOptions o;
        // Trusts the test CA, without which the handshakes of both TLS modes would fail.
        o.roots = *hc::TlsRoots::from_pem(pki_->ca_pem());
        o.resolver = vask::testsupport::loopback;
        // The client hangs on root_, so cancelling that context ends its running work.
        // ClientCancellationEndsABodyRead relies on this link.
        cli_ = hc::Client::create(root_, rt_.executor(), hc::make_establish(std::move(o)));
        // The lambda captures a copy of the shared pointer, not the fixture. The services thus own
        // a share of the client until TearDown replaces them.
        auto cli = cli_;
        install_services(Services{[cli] { return cli; }, [] { return Result<std::string>(std::string(kToken)); }});
    }
    // Services go first, as they hold a share of the client; then the context is cancelled and the
    // last share held here dropped, all while the runtime still exists. Tuning is global too and
    // must return to its defaults for the next test.
    void TearDown() override {
        install_services(Services{});
        set_tuning(Tuning{});
        root_.cancel();
        cli_.reset();
    }

    bool tls() const { return GetParam() != Mode::H1Plain; }
    // All host names share one port; only the name in the URL changes, which lets one server play
    // several hosts in the redirect tests.
    std::string base(const std::string& host = "cloud.test") const {
        return scheme_ + "://" + host + ":" + std::to_string(port_);
    }
    // Reads the file anew at each call, one JSON object per line, so the result covers the
    // requests recorded since SetUp and not just the latest one.
    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(record_);
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    // Compares by prefix because the target includes the query. "/file?n=10" therefore also finds
    // "/file?n=1000", and callers that need one exact target must filter again.
    std::vector<nlohmann::json> records_for(const std::string& path_prefix) const {
        std::vector<nlohmann::json> out;
        for (auto& r : records())
            if (r["target"].get<std::string>().starts_with(path_prefix)) out.push_back(r);
        return out;
    }

    // Blocks the test thread until the coroutine has finished, so references to the caller's
    // locals remain valid for the whole run.
    template <class T>
    auto run(asio::awaitable<T> aw) {
        return rt_.block_on(std::move(aw));
    }
    Result<JsonEnvelope<Item>> post(const std::string& path, std::chrono::nanoseconds timeout = 20s) {
        return run(post_json<Probe, Item>(base(), path, Probe{"p"}, timeout));
    }
    // end holds success after a complete body and the error otherwise; body and the counters keep
    // what arrived before a failure.
    struct Drained {
        Result<void> end;
        std::string body;
        std::size_t chunks = 0;
        std::size_t largest = 0;
    };
    Drained drain(CliResponse& res) {
        return run([](CliResponse& r) -> asio::awaitable<Drained> {
            Drained d;
            for (;;) {
                // Three outcomes: an error, an empty optional at the end of the body, or a chunk.
                // The 10 seconds apply to a single chunk and not to the whole body.
                auto c = co_await next_body_chunk(r.body, 10s);
                if (!c) {
                    d.end = std::move(c).error();
                    co_return d;
                }
                if (!*c) co_return d;
                ++d.chunks;
                d.largest = std::max(d.largest, (*c)->size());
                d.body += **c;
            }
        }(res));
    }

    // Members are destroyed in reverse order, so the two environment guards outlive the runtime,
    // the servers and the client declared after them.
    EnvGuard dev_{ALLOW_HTTP_ENV, "1"};
    // Starts without an allowlist, so only the origin host is accepted until a test sets its own
    // guard.
    EnvGuard hosts_{REDIRECT_HOSTS_ENV, nullptr};
    Runtime rt_{qentutil::asyncs::runtime::RuntimeOptions{2, 8}};
    Context root_;
    std::unique_ptr<ts::TempDir> work_;
    std::filesystem::path record_;
    ts::Peer server_;
    ts::Peer front_;
    int port_ = 0;
    std::string scheme_;
    std::shared_ptr<hc::Client> cli_;
};

TEST_P(CloudCalls, EnvelopeCodeZeroGivesDataWithStandardHeaders) {
    auto env = post("/env/ok");
    ASSERT_TRUE(env) << env.error().msg;
    EXPECT_EQ(env->code, 0);
    EXPECT_EQ(env->request_id, "r1");
    auto item = std::move(*env).ok_data();
    ASSERT_TRUE(item) << item.error().msg;
    EXPECT_EQ(item->name, "a.bin");
    EXPECT_EQ(item->size, 5u);

    auto recs = records_for("/env/ok");
    // Exactly one record shows that the call was not repeated behind the caller's back.
    ASSERT_EQ(recs.size(), 1u);
    auto& h = recs[0]["headers"];
    EXPECT_EQ(recs[0]["method"], "POST");
    // nghttpx drops the empty query before it reaches the backend.
    EXPECT_EQ(recs[0]["target"], GetParam() == Mode::H2Tls ? "/env/ok" : "/env/ok?");
    EXPECT_EQ(h["accept"], "application/json");
    EXPECT_EQ(h["user-agent"], "vorlix/windows/0.4.15");
    EXPECT_EQ(h["authorization"], std::string("Bearer ") + kToken);
    EXPECT_EQ(h["content-type"], "application/json; charset=utf-8");
    EXPECT_EQ(h["x-request-id"].get<std::string>().size(), 20u);
}

TEST_P(CloudCalls, ServiceErrorsAndStatusErrors) {
    auto biz = post("/env/biz");
    // A business error is still a successful call: the envelope arrives whole, and only ok_data()
    // turns code 7 into an error.
    ASSERT_TRUE(biz) << biz.error().msg;
    EXPECT_EQ(biz->code, 7);
    auto data = std::move(*biz).ok_data();
    ASSERT_FALSE(data);
    EXPECT_EQ(data.error().msg, "busy");

    auto nodata = post("/env/nodata");
    ASSERT_TRUE(nodata);
    EXPECT_EQ(std::move(*nodata).ok_data().error().msg, texts::DATA_NIL);

    // The status outranks the body: this reply has code 0, yet the call itself fails, with the
    // status and the raw body in its message.
    auto st = post("/status/404");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::Other);
    EXPECT_EQ(st.error().msg, R"(http status 404 err:{"code":0,"msg":"gone"})");

    auto bad = post("/badjson");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().msg.starts_with("json envelope parse err:")) << bad.error().msg;
    // The three closing bytes are U+FFFD, the replacement character: a byte that is not valid
    // UTF-8 is swapped before the body enters the message.
    EXPECT_TRUE(bad.error().msg.ends_with(", body=not json \xEF\xBF\xBD")) << bad.error().msg;

    auto blank = run(post_json<Probe, Item>("  ", "/env/ok", Probe{"p"}, 5s));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().msg, texts::BASE_EMPTY);
}

TEST_P(CloudCalls, JsonReplyAboveTheCapIsRefused) {
    Tuning t;
    // Far below the 100000 requested, so the cap must stop the read. The message names the cap and
    // not the size of the reply.
    t.json_body_cap = 4096;
    set_tuning(t);
    auto big = post("/big?n=100000");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, ErrorKind::InvalidData);
    EXPECT_EQ(big.error().msg, fmt::format(fmt::runtime(texts::BODY_TOO_LARGE), 4096));
}

TEST_P(CloudCalls, StalledReplyEndsAtTheDeadline) {
    LogTap tap;
    const auto t0 = std::chrono::steady_clock::now();
    // The server sends the head and then stalls in the body; /stallhead below stalls before any
    // head. One deadline has to cover both phases.
    auto body = post("/stallbody", 1500ms);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, ErrorKind::TimedOut);
    EXPECT_EQ(body.error().msg, "ctx timeout");

    auto head = post("/stallhead", 1500ms);
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().kind, ErrorKind::TimedOut);
    // The two waits add up to about 3 seconds; the bound leaves room for a slow machine and still
    // catches a call that ignores its deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_EQ(tap.count("warning http request failed: method=POST, path=/stallhead, request_id="), 1u);
    // One line after two timeouts: the warning belongs to a request that got no response head. The
    // stalled body surfaces only in the returned error.
    EXPECT_EQ(tap.count("error_kind=TimedOut, error=ctx timeout"), 1u);
    EXPECT_EQ(tap.count(kToken), 0u);

    // A 404 is a response: nothing at the warning level, one debug line.
    EXPECT_FALSE(post("/status/404"));
    EXPECT_EQ(tap.count("warning http request failed"), 1u);
    EXPECT_EQ(tap.count("debug http response: method=POST, path=/status/404, request_id="), 1u);
}

TEST_P(CloudCalls, ClientCancellationEndsABodyRead) {
    // As at application release: the client's context ends every read in flight.
    std::thread stopper([this] {
        // Gives the request time to reach the body read, so that the cancellation meets a read in
        // flight and not a call about to start.
        std::this_thread::sleep_for(700ms);
        root_.cancel();
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto body = post("/stallbody", 60s);
    // Must come before the first ASSERT, which returns on failure: destroying a thread that is
    // still joinable terminates the process.
    stopper.join();
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, ErrorKind::Interrupted);
    EXPECT_EQ(body.error().msg, "ctx cancel");
    // Half the 60 second timeout, so the deadline can't be what ended the call. The kind
    // Interrupted, not TimedOut, says the same.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

TEST_P(CloudCalls, StreamedGetChunkByChunk) {
    constexpr std::size_t n = 1u << 20;
    LogTap tap;
    auto res = run(get_stream(base(), "/file", {{"n", std::to_string(n)}}, 20s));
    ASSERT_TRUE(res) << res.error().msg;
    // Plain HTTP passes only with the development switch, and says so.
    EXPECT_EQ(tap.count("warning plain HTTP allowed by the development switch: host="), tls() ? 0u : 1u);
    EXPECT_EQ(res->status, 200u);
    EXPECT_EQ(header_u64(res->headers, "content-length"), n);
    auto d = drain(*res);
    ASSERT_TRUE(d.end) << d.end.error().msg;
    EXPECT_EQ(d.body.size(), n);
    EXPECT_TRUE(d.body == ts::pattern_text(0, n));
    // Shows that the body arrives in pieces. With at most 256 KiB per chunk, 1 MiB takes at least
    // four.
    EXPECT_GT(d.chunks, 1u);
    EXPECT_LE(d.largest, 256u * 1024);
    auto recs = records_for("/file");
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0]["headers"]["accept"], "application/octet-stream");
    EXPECT_FALSE(recs[0]["headers"].contains("range"));

    // The second argument is a start offset: 100 asks for "bytes=100-", and of 1000 bytes the
    // server returns 100 to 999, which makes 900.
    auto ranged = run(get_stream_url(base() + "/file?n=1000", 100, 20s));
    ASSERT_TRUE(ranged) << ranged.error().msg;
    EXPECT_EQ(ranged->status, 206u);
    EXPECT_EQ(parse_content_range(ranged->headers), (ContentRange{ContentRange::Range{100, 999, 1000}}));
    auto rd = drain(*ranged);
    EXPECT_TRUE(rd.body == ts::pattern_text(100, 900));

    // An offset of 0 is not the same as none: it sends "bytes=0-", whereas the call without an
    // offset above sent no Range header.
    auto zero = run(get_stream_url(base() + "/file?n=10", 0, 20s));
    ASSERT_TRUE(zero);
    drain(*zero);
    auto beyond = run(get_stream_url(base() + "/file?n=10", 10, 20s));
    ASSERT_TRUE(beyond);
    // Offset 10 is just past the last byte, 9. The 416 comes back as a response with its headers,
    // not as an error as in post_json, so the caller can read the real size from Content-Range.
    EXPECT_EQ(beyond->status, 416u);
    EXPECT_EQ(parse_content_range(beyond->headers), (ContentRange{ContentRange::Unsatisfied{10}}));
    drain(*beyond);
    recs.clear();
    // The prefix also catches the earlier n=1000 request, hence the exact comparison before
    // counting.
    for (auto& r : records_for("/file?n=10"))
        if (r["target"] == "/file?n=10") recs.push_back(r);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0]["headers"]["range"], "bytes=0-");
    EXPECT_EQ(recs[1]["headers"]["range"], "bytes=10-");
}

TEST_P(CloudCalls, FirstUrlChecks) {
    {
        // Overrides the fixture's switch within this block only; the checks after it run with
        // plain HTTP allowed again.
        EnvGuard off(ALLOW_HTTP_ENV, nullptr);
        auto plain = run(get_stream_url("http://cloud.test:" + std::to_string(port_) + "/file?n=1", {}, 5s));
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(plain.error().msg, texts::DOWNLOAD_URL_INVALID);
    }
    // Credentials inside the URL are refused even over https.
    auto creds = run(get_stream_url("https://u:p@cloud.test/file", {}, 5s));
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().msg, texts::DOWNLOAD_URL_INVALID);
    auto junk = run(get_stream_url("not a url", {}, 5s));
    ASSERT_FALSE(junk);
    EXPECT_TRUE(junk.error().msg.starts_with("download url parse err:")) << junk.error().msg;
    // The refusals happen before any request goes out, so the server has seen none of these calls.
    EXPECT_TRUE(records().empty());
}

INSTANTIATE_TEST_SUITE_P(Peers, CloudCalls, ::testing::Values(Mode::H1Plain, Mode::H1Tls, Mode::H2Tls), mode_name);

// Redirects need TLS: a redirect target must be https.
class CloudRedirects : public CloudCalls {
protected:
    // The target is escaped as a whole; otherwise its own & and = would be read as parameters of
    // /redir.
    std::string redir(const std::string& to, int code = 302) const {
        return "/redir?code=" + std::to_string(code) + "&to=" + qenc(to);
    }
};

TEST_P(CloudRedirects, AllowedHostsCarryTheToken) {
    // The blank after the comma and the capitals in CDN must not keep cdn.test from matching.
    EnvGuard hosts(REDIRECT_HOSTS_ENV, "other.example, CDN.test");
    LogTap tap;
    // origin -> cdn.test (listed) -> origin in other letter case -> file
    const std::string last = base("CLOUD.TEST") + "/file?n=50";
    const std::string mid = base("cdn.test") + redir(last, 307);
    auto res = run(get_stream_url(base() + redir(mid, 301), {}, 20s));
    ASSERT_TRUE(res) << res.error().msg;
    EXPECT_EQ(res->status, 200u);
    EXPECT_TRUE(drain(*res).body == ts::pattern_text(0, 50));

    auto recs = records();
    ASSERT_EQ(recs.size(), 3u);
    const std::string port = ":" + std::to_string(port_);
    EXPECT_EQ(recs[0]["host"], "cloud.test" + port);
    EXPECT_EQ(recs[1]["host"], "cdn.test" + port);
    // The host arrives in lower case although the Location spelled it CLOUD.TEST.
    EXPECT_EQ(recs[2]["host"], "cloud.test" + port);
    for (auto& r : recs) EXPECT_EQ(r["headers"]["authorization"], std::string("Bearer ") + kToken);
    // An id starting with "srv-" is taken from the server's answer: the client's own ids never
    // contain a dash.
    EXPECT_EQ(tap.count("info http download redirect: hop=1, status=301, request_id=srv-"), 1u);
    EXPECT_EQ(tap.count(", from_host=cloud.test, to_host=cdn.test, auth_forwarded=true"), 1u);
    EXPECT_EQ(tap.count("info http download redirect: hop=2, status=307"), 1u);
    EXPECT_EQ(tap.count(kToken), 0u);
}

TEST_P(CloudRedirects, RelativeLocationAndRangeOnEveryHop) {
    // The Location is only a path, so it has to be resolved against the URL that was requested.
    // From offset 5 a file of 20 bytes leaves 15.
    auto res = run(get_stream_url(base() + redir("/file?n=20"), 5, 20s));
    ASSERT_TRUE(res) << res.error().msg;
    EXPECT_EQ(res->status, 206u);
    EXPECT_TRUE(drain(*res).body == ts::pattern_text(5, 15));
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    for (auto& r : recs) EXPECT_EQ(r["headers"]["range"], "bytes=5-");
}

TEST_P(CloudRedirects, ForeignHostIsRejectedAndGetsNothing) {
    EnvGuard hosts(REDIRECT_HOSTS_ENV, "cdn.test");
    LogTap tap;
    std::size_t n = 0;
    // The second name is a subdomain of the listed cdn.test, which doesn't make it allowed.
    for (const char* foreign : {"evil.test", "sub.cdn.test"}) {
        ++n;
        auto res = run(get_stream_url(base() + redir(base(foreign) + "/file?n=5"), {}, 20s));
        ASSERT_FALSE(res) << foreign;
        EXPECT_EQ(res.error().kind, ErrorKind::PermissionDenied);
        EXPECT_EQ(res.error().msg, texts::REDIRECT_NOT_ALLOWED);
        // The capture spans both rounds, so this count grows with n, while the line naming the
        // host occurs once per host.
        EXPECT_EQ(tap.count(std::string("warning http download redirect rejected: hop=1, request_id=srv-")), n);
        EXPECT_EQ(tap.count(std::string("from_host=cloud.test, to_host=") + foreign), 1u);
    }
    auto recs = records();
    // One request per round, both to the origin: the check comes before anything is sent to the
    // foreign host.
    ASSERT_EQ(recs.size(), 2u);
    for (auto& r : recs) EXPECT_TRUE(r["host"].get<std::string>().starts_with("cloud.test")) << r.dump();
}

TEST_P(CloudRedirects, BrokenRedirects) {
    // Three redirects in a row: the third answer is refused after three requests.
    const std::string third = base() + redir("/file?n=1");
    const std::string second = base() + redir(third);
    // The three nested URLs each answer with a redirect. Two are followed; the third answer ends
    // the call, so /file itself is never requested.
    auto loop = run(get_stream_url(base() + redir(second), {}, 20s));
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().msg, texts::TOO_MANY_REDIRECTS);
    EXPECT_EQ(records().size(), 3u);

    struct Case {
        std::string path;
        std::string_view err;
    };
    // A 304 without Location fails like a 301. An http target is refused even though the
    // development switch is on in this fixture, because the switch doesn't extend to redirects.
    // Credentials in the target are refused as well, and the blank in the last host fails at
    // parsing.
    const Case cases[] = {
        {"/redir-none?code=301", texts::REDIRECT_NO_LOCATION},
        {"/redir-none?code=304", texts::REDIRECT_NO_LOCATION},
        // Another host: nghttpx rewrites a Location that names the request's own host.
        {redir("http://cdn.test:" + std::to_string(port_) + "/file?n=1"), texts::REDIRECT_INVALID},
        {redir("https://u:p@cdn.test:" + std::to_string(port_) + "/file?n=1"), texts::REDIRECT_INVALID},
        {redir("https://bad host/x"), "redirect location parse err:"},
    };
    for (const auto& c : cases) {
        auto r = run(get_stream_url(base() + c.path, {}, 20s));
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().kind, ErrorKind::Other);
        EXPECT_TRUE(r.error().msg.starts_with(c.err)) << c.path << ": " << r.error().msg;
    }
    // Each case costs exactly one request, the one answered with the bad redirect: 3 from the
    // chain plus 5 cases makes 8.
    EXPECT_EQ(records().size(), 3u + std::size(cases));
}

INSTANTIATE_TEST_SUITE_P(Peers, CloudRedirects, ::testing::Values(Mode::H1Tls, Mode::H2Tls), mode_name);

}  // namespace
