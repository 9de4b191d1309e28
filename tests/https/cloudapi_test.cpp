// URL building, settings, standard headers, header readers, Content-Range,
// the redirect allowlist and the envelope's data step: no network.
#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <tuple>

#include "tests/support/envguard.hpp"
#include "vasklib/src/https.hpp"

namespace {

using namespace vasklib::https;
using testsupport::EnvGuard;
namespace http = boost::beast::http;

// Payload type for the envelope tests. The record ties each JSON key to a member pointer, and
// JsonEnvelope<Item> is read through it, so a renamed key must change here and in the JSON texts
// below.
struct Item {
    std::string name;
    std::uint64_t size = 0;
    static constexpr auto json_record() {
        namespace jr = vasklib::entity::jsonrec;
        return jr::record("Item", jr::field<&Item::name>("name"), jr::field<&Item::size>("size"));
    }
};

TEST(CloudUrl, BaseAndPathJoinWithOneSlashAndQueryIsAlwaysOpened) {
    // The null value leaves the switch unset, so a setting inherited from the shell that runs the
    // tests can't alter the outcome.
    EnvGuard dev(ALLOW_HTTP_ENV, nullptr);
    struct Case {
        const char* base;
        const char* path;
        QueryPairs q;
        const char* want;
    };
    // The base loses outer blanks and trailing slashes and gets https when it names no scheme; the
    // host is lower-cased and port 443 dropped. Leading slashes of the path shrink to one, and
    // a/./b/../c resolves to /a/c. A path that already holds a query takes further pairs after &,
    // so p?k=v with n=2 gives p?k=v&n=2. Pairs use form encoding: a blank becomes +, the marks * -
    // . _ stay, while ~ and / are escaped.
    const Case cases[] = {
        {"https://api.example.com", "/v1/x", {}, "https://api.example.com/v1/x?"},
        {"  api.example.com//  ", "//v1/x", {}, "https://api.example.com/v1/x?"},
        {"https://API.Example.com:443/base/", "x", {}, "https://api.example.com/base/x?"},
        {"https://h.example", "p", {{"a", "1"}, {"b", "x y&z=w"}}, "https://h.example/p?a=1&b=x+y%26z%3Dw"},
        {"https://h.example", "p?k=v", {{"n", "2"}}, "https://h.example/p?k=v&n=2"},
        {"https://h.example", "p", {{"u", "\xE4\xB8\xAD*-._~/"}}, "https://h.example/p?u=%E4%B8%AD*-._%7E%2F"},
        {"https://h.example", "a/./b/../c", {}, "https://h.example/a/c?"},
    };
    for (const auto& c : cases) {
        auto r = build_url(c.base, c.path, c.q);
        ASSERT_TRUE(r) << c.base << " " << r.error().msg;
        EXPECT_EQ(*r, c.want) << c.base << " + " << c.path;
    }
}

TEST(CloudUrl, Failures) {
    EnvGuard dev(ALLOW_HTTP_ENV, nullptr);
    // Only blanks and a tab: the base is empty once trimmed. The kind is Other, unlike the
    // PermissionDenied of the plain http case below.
    auto blank = build_url(" \t ", "x", {});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind, ErrorKind::Other);
    EXPECT_EQ(blank.error().msg, texts::BASE_EMPTY);

    auto http_base = build_url("http://h.example", "x", {});
    ASSERT_FALSE(http_base);
    EXPECT_EQ(http_base.error().kind, ErrorKind::PermissionDenied);
    EXPECT_EQ(http_base.error().msg, texts::PLAIN_HTTP_DISABLED);

    // The message closes with the refused base in parentheses, so a caller can see which setting
    // was wrong.
    auto bad = build_url("https://h ex", "x", {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::Other);
    EXPECT_TRUE(bad.error().msg.starts_with("http base parse err:")) << bad.error().msg;
    EXPECT_TRUE(bad.error().msg.ends_with(" (https://h ex)")) << bad.error().msg;

    // A blank in the path is refused, not escaped as it would be in a query value. The prefix
    // differs from that of a bad base, which tells the two failures apart.
    auto bad_path = build_url("https://h.example", "a b", {});
    ASSERT_FALSE(bad_path);
    EXPECT_TRUE(bad_path.error().msg.starts_with("url parse err:")) << bad_path.error().msg;

    // An upper-case scheme is no scheme: "https://" goes in front of it.
    auto upper = build_url("HTTP://h.example", "x", {});
    // A refusal passes as well. What the test rules out is a successful result that still begins
    // with the upper-case or plain http scheme.
    if (upper) {
        EXPECT_TRUE(upper->starts_with("https://")) << *upper;
    }
}

TEST(CloudUrl, DevelopmentSwitch) {
    {
        // A value of nothing but blanks counts as off, the same as an unset variable.
        EnvGuard dev(ALLOW_HTTP_ENV, "  \t ");
        EXPECT_FALSE(allow_http_for_dev());
        EXPECT_FALSE(build_url("http://h.example", "x", {}));
    }
    // The switch looks at presence, not meaning: "0", "false" and " no " turn it on just as "1"
    // does.
    for (const char* on : {"1", "0", "false", " no "}) {
        EnvGuard dev(ALLOW_HTTP_ENV, on);
        EXPECT_TRUE(allow_http_for_dev()) << on;
        // Port 80 is the default for http and disappears, as 443 does for https. The base's
        // closing slash and the path still join with a single slash.
        auto r = build_url("http://127.0.0.1:80/", "x", {});
        ASSERT_TRUE(r) << r.error().msg;
        EXPECT_EQ(*r, "http://127.0.0.1/x?");
    }
}

TEST(CloudUrl, ManagementBase) {
    {
        EnvGuard e(MGRS_HTTP_BASE_ENV, nullptr);
        EXPECT_EQ(mgrs_http_base(), DEFAULT_MGRS_HTTP_BASE);
        EXPECT_TRUE(mgrs_http_base().starts_with("https://"));
    }
    {
        // An empty value falls back to the default instead of yielding an empty base.
        EnvGuard e(MGRS_HTTP_BASE_ENV, "");
        EXPECT_EQ(mgrs_http_base(), DEFAULT_MGRS_HTTP_BASE);
    }
    // A non-empty value replaces the default and comes back as given, port included.
    EnvGuard e(MGRS_HTTP_BASE_ENV, "https://mgr.local:8443");
    EXPECT_EQ(mgrs_http_base(), "https://mgr.local:8443");
}

TEST(CloudRequest, StandardHeadersInOrderWithAndWithoutToken) {
    // The services are shared by the whole process. The client slot can stay null because this
    // test only builds requests and never sends one; the second slot supplies the token.
    install_services(Services{nullptr, [] { return Result<std::string>(std::string("tok-1")); }});
    auto b = request_builder(http::verb::get, "https://h.example/p?x=1", ACCEPT_JSON);
    ASSERT_TRUE(b) << b.error().msg;
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : b->headers()) got.emplace_back(std::string(f.name_string()), std::string(f.value()));
    // Exactly four: the builder adds no further field of its own, so a new standard header has to
    // be entered here along with its position.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"Accept", "application/json"}));
    // The value is freshly generated for the request, so only the name can be compared.
    EXPECT_EQ(got[1].first, "X-Request-Id");
    EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"User-Agent", "vorlix/windows/0.4.15"}));
    EXPECT_EQ(got[3], (std::pair<std::string, std::string>{"Authorization", "Bearer tok-1"}));

    // The last argument decides alone: the token source installed above still works, yet no
    // Authorization header appears.
    auto no_auth = request_builder_auth(http::verb::get, "https://h.example/", ACCEPT_OCTET, false);
    ASSERT_TRUE(no_auth);
    EXPECT_EQ(no_auth->headers().count("Authorization"), 0u);

    // A failing token leaves the header out and is no error.
    install_services(Services{nullptr, [] { return Result<std::string>(IoError::other("no token")); }});
    auto failing = request_builder(http::verb::post, "https://h.example/", ACCEPT_JSON);
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->headers().count("Authorization"), 0u);
    EXPECT_EQ(failing->headers().count("Accept"), 1u);
    EXPECT_EQ(failing->headers().count("X-Request-Id"), 1u);
    EXPECT_EQ(failing->headers().count("User-Agent"), 1u);
    // Clears the failing token source so that it doesn't leak into tests that run later in this
    // process.
    install_services(Services{});

    // Without scheme and host there is nothing to connect to, so the builder itself fails and
    // quotes the URI at the end of its message.
    auto bad = request_builder(http::verb::get, "/relative", ACCEPT_JSON);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().msg.starts_with("uri parse err:")) << bad.error().msg;
    EXPECT_TRUE(bad.error().msg.ends_with(" (/relative)")) << bad.error().msg;
}

TEST(CloudRequest, InvalidHeaderSurfacesWhenTheBodyIsAttached) {
    auto b = request_builder_auth(http::verb::get, "https://h.example/", ACCEPT_JSON, false);
    ASSERT_TRUE(b);
    // header() returns the builder for chaining and so can't report a failure itself. It keeps the
    // error until body() is called, and the valid header that follows doesn't clear it. A value
    // with CR LF would otherwise start a new header line on the wire.
    b->header("X-Bad", "a\r\nInjected: 1").header("X-Later", "fine");
    auto req = std::move(*b).body(vasklib::https::httpcli::CliReqBody::empty());
    ASSERT_FALSE(req);
    EXPECT_EQ(req.error().msg, texts::INVALID_HEADER_VALUE);

    auto b2 = request_builder_auth(http::verb::get, "https://h.example/", ACCEPT_JSON, false);
    // A header name may not contain a blank; this error too is held back until body().
    b2->header("Bad Name", "v");
    EXPECT_FALSE(std::move(*b2).body(vasklib::https::httpcli::CliReqBody::empty()));

    // Longer than the header map holds: refused, not thrown.
    for (auto [name, value, want] : {std::tuple{std::string("X-Long"), std::string(65534, 'v'), texts::INVALID_HEADER_VALUE},
                                     std::tuple{std::string(65534, 'n'), std::string("v"), texts::INVALID_HEADER_NAME}}) {
        auto b3 = request_builder_auth(http::verb::get, "https://h.example/", ACCEPT_JSON, false);
        ASSERT_TRUE(b3);
        b3->header(name, value);
        auto r3 = std::move(*b3).body(vasklib::https::httpcli::CliReqBody::empty());
        ASSERT_FALSE(r3);
        EXPECT_EQ(r3.error().msg, want);
    }
    auto b4 = request_builder_auth(http::verb::get, "https://h.example/", ACCEPT_JSON, false);
    // One byte less than the refused 65534, which pins the limit for values from both sides.
    b4->header("X-Long", std::string(65533, 'v'));  // the longest the map holds
    EXPECT_TRUE(std::move(*b4).body(vasklib::https::httpcli::CliReqBody::empty()));
}

TEST(CloudRequest, RequestIdsAreFreshBase32Hex) {
    // A repeated id would not enlarge the set, so the final size of 1000 proves that no two were
    // equal.
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = new_request_id();
        // Each character carries 5 bits: 19 would hold only 95 of the 96, so 20 are needed and 4
        // of their 100 bits are left over. With those at zero the last character has value 0 or
        // 16, which are '0' and 'g' in this alphabet.
        ASSERT_EQ(id.size(), 20u);
        for (char c : id) ASSERT_NE(std::string_view("0123456789abcdefghijklmnopqrstuv").find(c), std::string_view::npos);
        // 96 bits: the last character carries one bit and four zero bits.
        ASSERT_TRUE(id.back() == '0' || id.back() == 'g') << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(CloudHeaders, StringAndU64Readers) {
    http::fields h;
    h.insert("X-Num", "+42");
    // insert() adds a second field of the same name where set() would replace the first, so the
    // lookup has two values to choose from.
    h.insert("X-Num", "7");
    h.insert("X-Inner", "5 6");
    h.insert("X-Neg", "-1");
    h.insert("X-Max", "18446744073709551615");
    // One more than the largest 64-bit value. It must read as no number and not wrap round to 0.
    h.insert("X-Over", "18446744073709551616");
    h.insert("X-Plus", "+");
    h.insert("X-Empty", "");
    h.insert("X-High", "caf\xC3\xA9");
    h.insert("X-Tab", "a\tb");
    EXPECT_EQ(header_u64(h, "x-num"), 42u);  // first value, name case ignored
    EXPECT_EQ(header_u64(h, "X-Inner"), std::nullopt);
    EXPECT_EQ(header_u64(h, "X-Neg"), std::nullopt);
    EXPECT_EQ(header_u64(h, "X-Max"), 18446744073709551615ull);
    EXPECT_EQ(header_u64(h, "X-Over"), std::nullopt);
    EXPECT_EQ(header_u64(h, "X-Plus"), std::nullopt);
    EXPECT_EQ(header_u64(h, "X-Empty"), std::nullopt);
    EXPECT_EQ(header_u64(h, "X-Absent"), std::nullopt);
    // A header that is present but empty is an empty string to this reader, while the number
    // reader above finds no value in it.
    EXPECT_EQ(header_string(h, "X-Empty"), "");
    // Bytes beyond ASCII make the value unreadable as text, though a tab inside it is accepted.
    EXPECT_EQ(header_string(h, "X-High"), std::nullopt);
    EXPECT_EQ(header_string(h, "X-Tab"), "a\tb");
}

TEST(CloudContentRange, ValidAndMalformed) {
    using R = ContentRange::Range;
    using U = ContentRange::Unsatisfied;
    struct Case {
        const char* value;  // null: no header
        std::optional<ContentRange> want;
    };
    // A range needs start <= end < total: 0-9/10 passes, 0-10/10 fails because byte 10 lies past
    // the end, and 5-4/10 runs backwards. Blanks around the numbers and a leading plus are
    // tolerated, but the unit must be lower-case "bytes" followed by a blank. A star may stand for
    // the range, giving Unsatisfied with the total, but not for the total itself.
    const Case cases[] = {
        {"bytes 0-9/10", ContentRange{R{0, 9, 10}}},
        {"  bytes  5 - 9 /  100 ", ContentRange{R{5, 9, 100}}},
        {"bytes +1-+2/+3", ContentRange{R{1, 2, 3}}},
        {"bytes 0-0/1", ContentRange{R{0, 0, 1}}},
        {"bytes 0-18446744073709551614/18446744073709551615", ContentRange{R{0, 18446744073709551614ull, 18446744073709551615ull}}},
        {"bytes */0", ContentRange{U{0}}},
        {"bytes */ 1234 ", ContentRange{U{1234}}},
        {"bytes 0-10/10", std::nullopt},
        {"bytes 5-4/10", std::nullopt},
        {"BYTES 0-9/10", std::nullopt},
        {"Bytes */10", std::nullopt},
        {"bytes 0-9", std::nullopt},
        {"bytes 0/10", std::nullopt},
        {"bytes -9/10", std::nullopt},
        {"bytes 0-9/*", std::nullopt},
        {"bytes */", std::nullopt},
        {"bytes */-1", std::nullopt},
        {"bytes 0-9/18446744073709551616", std::nullopt},
        {"bytes 0x1-9/10", std::nullopt},
        {"bytes=0-9/10", std::nullopt},
        {"items 0-9/10", std::nullopt},
        {"", std::nullopt},
        {"bytes 0-9/1\xC3\xA9", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        http::fields h;
        // The null row must not reach insert(), which takes a string view; leaving the field out
        // is what tests the absent header.
        if (c.value) h.insert("Content-Range", c.value);
        EXPECT_EQ(parse_content_range(h), c.want) << (c.value ? c.value : "(absent)");
    }
}

TEST(CloudRedirect, AllowlistIsExactNamesIgnoringCase) {
    {
        EnvGuard e(REDIRECT_HOSTS_ENV, nullptr);
        // With no list configured, only the host of the second argument is accepted, whatever its
        // letter case.
        EXPECT_TRUE(trusted_redirect_host("dl.example.com", "dl.example.com"));
        EXPECT_TRUE(trusted_redirect_host("DL.Example.COM", "dl.example.com"));
        EXPECT_FALSE(trusted_redirect_host("cdn.example.com", "dl.example.com"));
    }
    // The list is split at commas and trimmed. It holds a blank entry and a trailing comma on
    // purpose for the empty host checked last, which must not match them.
    EnvGuard e(REDIRECT_HOSTS_ENV, " cdn.example.net , ,Mirror.Example.org,");
    EXPECT_TRUE(trusted_redirect_host("cdn.example.net", "dl.example.com"));
    EXPECT_TRUE(trusted_redirect_host("CDN.EXAMPLE.NET", "dl.example.com"));
    EXPECT_TRUE(trusted_redirect_host("mirror.example.org", "dl.example.com"));
    // Neither a subdomain nor the parent domain of a listed name matches; such a host needs its
    // own entry.
    EXPECT_FALSE(trusted_redirect_host("a.cdn.example.net", "dl.example.com"));
    EXPECT_FALSE(trusted_redirect_host("example.net", "dl.example.com"));
    EXPECT_FALSE(trusted_redirect_host("", "dl.example.com"));
}

TEST(CloudEnvelope, OkDataAndBusinessErrors) {
    auto read = [](std::string_view text) {
        return vasklib::entity::jsonrec::deserialize<JsonEnvelope<Item>>(text);
    };
    auto ok = read(R"({"code":0,"msg":null,"data":{"name":"a","size":3},"request_id":"r"})");
    ASSERT_TRUE(ok) << ok.error().msg;
    // ok_data() is called on an rvalue and moves the data out, so the envelope should not be used
    // afterwards.
    auto item = std::move(*ok).ok_data();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->name, "a");
    EXPECT_EQ(item->size, 3u);

    struct Case {
        const char* text;
        const char* err;
    };
    // Code 0 still fails when data is null or absent. With another code the data is ignored, even
    // if present. A null or absent msg gives way to a text with the code number, but an empty msg
    // is passed on as it is. Unknown fields such as "extra" are skipped.
    const Case cases[] = {
        {R"({"code":0,"data":null})", "http response data is nil"},
        {R"({"code":0})", "http response data is nil"},
        {R"({"code":7})", "http business code 7"},
        {R"({"code":-3,"msg":null})", "http business code -3"},
        {R"({"code":7,"msg":""})", ""},
        {R"({"code":7,"msg":"busy","data":{"name":"a","size":3}})", "busy"},
        {R"({"extra":[1,{"x":2}],"code":9,"msg":"m"})", "m"},
    };
    for (const auto& c : cases) {
        auto env = read(c.text);
        ASSERT_TRUE(env) << c.text << ": " << env.error().msg;
        auto r = std::move(*env).ok_data();
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, ErrorKind::Other);
        EXPECT_EQ(r.error().msg, c.err) << c.text;
    }

    // Fails while parsing, before ok_data() comes into play: the second code is neither ignored
    // nor allowed to override the first.
    auto dup = read(R"({"code":0,"code":1})");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().msg.starts_with("duplicate field `code`")) << dup.error().msg;
    // Only code is mandatory; the row {"code":0} above parses without the other fields.
    auto missing = read(R"({"msg":"x"})");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().msg.starts_with("missing field `code`")) << missing.error().msg;
    EXPECT_FALSE(read(R"({"code":1.5})"));
    // 2147483648 is 2^31, one above the largest signed 32-bit value, so it is refused and not
    // wrapped to a negative code.
    EXPECT_FALSE(read(R"({"code":2147483648})"));
    // A record may also come as an array in field order: code, msg, data, request_id. All four
    // places must be filled, so three elements fail although the missing one could have been null.
    EXPECT_TRUE(read(R"([0,null,{"name":"b","size":1},null])"));
    EXPECT_FALSE(read(R"([0,null,null])"));
}

}  // namespace
