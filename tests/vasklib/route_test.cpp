// The road of one request through vaskc_route_catch's core: acceptance, CORS,
// preflight, the origin refusal, route lookup, the 500 and 404 rules and the
// page's own files from a real ZIP archive, on the fake host's UI thread.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "buildcfg.hpp"
#include "qentutil/src/asyncs/runtime.hpp"
#include "tests/fakehost/fixture.hpp"
#include "tests/support/logcap.hpp"
#include "tests/support/zipfix.hpp"
#include "vasklib/src/cpacks/clang_services.hpp"
#include "vasklib/src/mgr/webzip.hpp"
#include "vasklib/src/route.hpp"

namespace {

namespace rt = vasklib::route;
namespace wz = vasklib::mgr::webzip;
using qentutil::io::IoError;
using qentutil::io::Result;

const std::string H = buildcfg::LOCAL_UI_HOST;
std::string U(const std::string& path) { return "http://" + H + path; }

// ---- handlers of the tests (plain functions, so their state is static) ----

struct Calls {
    // SetUp zeroes these counters before each test. A test that counts several requests apart also
    // resets them in between.
    int ok = 0, fail = 0, late = 0, silent = 0, dev = 0;
    std::string last_method;
} calls;

Result<void> h_ok(rt::Web2Context c) {
    ++calls.ok;
    calls.last_method = c.method();
    c.res_string(200, "ok");
    return {};
}
// Fails without having answered, which the router turns into a 500 carrying this text.
Result<void> h_fail(rt::Web2Context) {
    ++calls.fail;
    return IoError::other("boom");
}
// Answers first and fails afterwards. The answer must stand, and the error must not turn it into a
// 500.
Result<void> h_late(rt::Web2Context c) {
    ++calls.late;
    c.res_string(200, "first");
    return IoError::other("after the answer");
}
// Reports success but gives no answer, so the router has to go on as if no route had matched.
Result<void> h_silent(rt::Web2Context) {
    ++calls.silent;
    return {};
}
// Registered under a bare path, without a method, so it records the method it was called with.
Result<void> h_dev(rt::Web2Context c) {
    ++calls.dev;
    calls.last_method = c.method();
    c.res_json(200, std::map<std::string, std::string>{{"id", "x"}});
    return {};
}
Result<void> h_511(rt::Web2Context c) {
    c.res_string(511, "param err");
    return {};
}
// Sends the parsed body back. The map is ordered, so the keys return sorted, whatever their order
// in the request.
Result<void> h_body(rt::Web2Context c) {
    auto m = c.req_json<std::map<std::string, nlohmann::json>>();
    if (!m) return std::move(m).error();
    c.res_json(200, *m);
    return {};
}

struct Answer {
    std::int8_t rc = 0;
    std::int32_t status = 0;
    // Optional keeps a box that was never handed over apart from one that is there but empty.
    std::optional<std::string> reason, headers, body;
    std::map<std::string, std::string> heads;  // parsed from the header block
};

std::optional<std::string> take_box(bytebox b) {
    if (b == nullptr) return std::nullopt;
    VaskBytes v{};
    vaskc_get_bytebox(b, &v);
    std::string s(reinterpret_cast<const char*>(v.ptr), v.len);
    vaskc_free_bytebox(b);
    return s;
}

// Splits the header block into a map. For "A: 1" CR LF "B: 2" CR LF the first line end is at 4,
// the name is "A", the value starts at 3, and the next line starts at 6. An empty block gives an
// empty map.
std::map<std::string, std::string> parse_block(const std::string& block) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (pos < block.size()) {
        auto end = block.find("\r\n", pos);
        EXPECT_NE(end, std::string::npos) << "every line ends with CR LF";
        // Without a line end there is no next position to go to, so the loop stops here once the
        // failure is recorded.
        if (end == std::string::npos) break;
        auto line = block.substr(pos, end - pos);
        // The first ": " separates name and value, so a value may hold the same two characters.
        auto colon = line.find(": ");
        EXPECT_NE(colon, std::string::npos) << line;
        // Has to come before the assignment, which would silently overwrite an earlier line of the
        // same name.
        EXPECT_FALSE(out.contains(line.substr(0, colon))) << "a name occurs once";
        out[line.substr(0, colon)] = line.substr(colon + 2);
        pos = end + 2;
    }
    return out;
}

class RouteTest : public fakehost::HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        calls = {};
        // map_ stays empty, so a test that does not call use_routes runs with an empty table and
        // no package.
        env_.routes = std::make_shared<const rt::RouteMap>(map_);
        env_.runtime = &runtime_;
        env_.webui = nullptr;
    }

    void use_routes(std::initializer_list<std::pair<const char*, rt::Handler>> rows) {
        rt::RouteMap m;
        for (auto& [k, h] : rows) m.insert_or_assign(k, h);
        // Swaps in a whole new constant table instead of changing the old one. If a key occurs
        // twice in rows, the last one wins.
        env_.routes = std::make_shared<const rt::RouteMap>(std::move(m));
    }

    void use_package(const std::vector<testsupport::ZipEntry>& entries) {
        auto ar = wz::MemZipArchive::open(qentutil::bytes::Bytes(testsupport::make_zip(entries)));
        // A failed ASSERT leaves only this helper: the test goes on with the package it had
        // before, or none.
        ASSERT_TRUE(ar.ok()) << ar.error().msg;
        // files_ owns the package and env_ holds a plain pointer to it, so the pointer must be set
        // again after each replacement and no request may be running meanwhile.
        files_ = std::make_unique<wz::ZipWebuiFiles>(std::move(ar).value());
        env_.webui = files_.get();
    }

    // Runs the request on the emulated UI thread, as the host does.
    Answer send(const std::string& method, const std::string& url, fakehost::Request* req = nullptr) {
        fakehost::Request empty;
        // A test that passes no request gets one without headers or body. It is declared outside
        // the closure, so it lives until the call is over.
        if (req == nullptr) req = &empty;
        Answer a;
        RouteCatchOut out{};
        fh().ui_run([&] {
            a.rc = vasklib::cpacks::clang::route_catch(env_, fh().main_web(), req, method.c_str(), url.c_str(),
                                                       &out);
        });
        // The boxes are emptied into strings and freed at once, so the Answer owns its data and
        // outlives the host's record.
        a.status = out.status;
        a.reason = take_box(out.reason);
        a.headers = take_box(out.headers);
        a.body = take_box(out.body);
        if (a.headers) a.heads = parse_block(*a.headers);
        return a;
    }

    Answer get(const std::string& path) { return send("GET", U(path)); }

    qentutil::asyncs::runtime::Runtime runtime_{qentutil::asyncs::runtime::RuntimeOptions{2, 4}};
    rt::RouteMap map_;
    std::unique_ptr<wz::ZipWebuiFiles> files_;
    // Only the context is set here; SetUp fills in the table and the runtime. Tests change env_
    // through use_routes and use_package, and send passes it to the core on each call.
    rt::RouterEnv env_{nullptr, qentutil::Context::background(), nullptr, nullptr};
};

void expect_cors(const Answer& a, const std::string& allow_origin) {
    // at() throws when a header is missing, so an absent CORS header fails the test as a wrong one
    // does.
    EXPECT_EQ(a.heads.at(rt::kHAllowOrigin), allow_origin);
    EXPECT_EQ(a.heads.at(rt::kHAllowHeaders), "*,Authorization,Content-Type");
    EXPECT_EQ(a.heads.at(rt::kHAllowMethods), "*");
    EXPECT_EQ(a.heads.at(rt::kHAllowCredentials), "true");
}

TEST_F(RouteTest, DeclinedAndInvalidRequestsLeaveTheRecordUntouched) {
    testsupport::LogCapture cap({vasklib::cpacks::clang::kLogTarget});
    // None of these counts as the local host: no slash after the host, a port after it, the host
    // only in the path, the scheme in capitals. All four are declined with 0, not refused with an
    // answer.
    for (const std::string& url : std::vector<std::string>{"http://" + H, "http://" + H + ":80/", "https://example.com/" + H + "/",
                                  "HTTP://" + H + "/"}) {
        Answer a = send("GET", url);
        EXPECT_EQ(a.rc, 0) << url;
        EXPECT_EQ(a.status, 0);
        EXPECT_FALSE(a.reason || a.headers || a.body);
    }
    // The decline log leaves out the query: it may carry another site's token.
    Answer a = send("GET", "https://cdn.example/pic.png?token=SECRET#x");
    EXPECT_EQ(a.rc, 0);
    auto lines = cap.lines(spdlog::level::debug);
    ASSERT_FALSE(lines.empty());
    // The logged URL ends before the question mark, so both the query and the fragment are gone.
    EXPECT_EQ(lines.back().text, "web_uri_filter error: method=GET,url=https://cdn.example/pic.png");
    EXPECT_EQ(cap.count("SECRET"), 0u);

    // The byte 0xFF never occurs in UTF-8, and 0xC3 in the next call lacks its second byte. Text
    // that is not UTF-8 is an invalid call and gives -1, where a foreign URL gives 0.
    EXPECT_EQ(send("G\xff", U("/")).rc, -1);
    EXPECT_EQ(send("GET", U("/\xc3")).rc, -1);
    EXPECT_EQ(fh().count(fakehost::Cb::GetReqHead), 0u) << "nothing read for declined requests";
}

TEST_F(RouteTest, OptionsIsAnsweredWhateverThePath) {
    // One handler is registered for OPTIONS itself, to show that not even an exact key gets a
    // preflight to a handler.
    use_routes({{"/dev/info", h_dev}, {"OPTIONS-/x", h_ok}});
    for (const std::string& path : std::vector<std::string>{"/", "/x", "/dev/info", "/nothing/here?q=1"}) {
        fakehost::Request req;
        req.headers["Origin"] = "http://evil.example";  // a preflight is never refused
        Answer a = send("OPTIONS", U(path), &req);
        ASSERT_EQ(a.rc, 1) << path;
        EXPECT_EQ(a.status, 204);
        EXPECT_EQ(a.reason, "No Content");
        EXPECT_FALSE(a.body.has_value());
        // Four CORS headers and Content-Type.
        EXPECT_EQ(a.heads.size(), 5u);
        EXPECT_EQ(a.heads.at("Content-Type"), "text/plain; charset=utf-8");
        // The foreign origin is not echoed: the allowed origin is the bare local host, so
        // answering the preflight grants the other site nothing.
        expect_cors(a, H);
    }
    EXPECT_EQ(calls.ok + calls.dev, 0) << "no handler runs for OPTIONS";
}

TEST_F(RouteTest, AllowOriginEchoesOnlyTheLocalOrigin) {
    use_routes({{"GET-/x", h_ok}});
    struct Case {
        std::optional<std::string> origin;
        std::string allow;
    };
    for (const Case& c : std::vector<Case>{{"http://" + H, "http://" + H},
                                           {"https://" + H, "https://" + H},
                                           {std::nullopt, H},
                                           {"", H}}) {  // an empty value reaches the core as none
        fakehost::Request req;
        // With no origin in the case the header is left out altogether, which is not the same
        // request as one with an empty header.
        if (c.origin) req.headers["Origin"] = *c.origin;
        Answer a = send("GET", U("/x"), &req);
        EXPECT_EQ(a.status, 200) << c.origin.value_or("<none>");
        expect_cors(a, c.allow);
    }
    // One run for each of the four cases: a missing or empty origin does not stop the handler.
    EXPECT_EQ(calls.ok, 4);
}

TEST_F(RouteTest, ForeignOriginIsRefusedWithoutRunningAnything) {
    use_routes({{"GET-/x", h_ok}, {"/dev/info", h_dev}});
    // With an index.html in the package, a refused GET that slipped through to the files would be
    // answered with 200 and show up at once.
    use_package({{"dist/index.html", "<html>"}});
    testsupport::LogCapture cap({rt::kLogTarget});
    // Besides a plain foreign site: the literal "null" that browsers send for opaque origins, the
    // local host with a port, a longer name that merely begins with the local host, and bytes that
    // are not UTF-8. A prefix comparison would let the third and fourth through.
    for (const std::string& origin : std::vector<std::string>{"http://evil.example", "null", "http://" + H + ":1234",
                                     "http://" + H + ".evil.example", std::string("http://\xff")}) {
        for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
            for (const char* path : {"/x", "/dev/info", "/index.html"}) {
                // 5 origins, 4 methods and 3 paths make 60 requests. The paths cover a method key,
                // a bare key and a page file.
                fakehost::Request req;
                req.headers["Origin"] = origin;
                Answer a = send(method, U(path), &req);
                ASSERT_EQ(a.rc, 1);
                EXPECT_EQ(a.status, 403) << origin << " " << method << " " << path;
                EXPECT_EQ(a.reason, "Forbidden");
                EXPECT_FALSE(a.body.has_value());
                // The refusal still carries the CORS headers, but with the bare local host as the
                // allowed origin and not the one that was sent.
                expect_cors(a, H);
            }
        }
    }
    EXPECT_EQ(calls.ok + calls.dev, 0);
    EXPECT_EQ(cap.count("uis::handles"), 0u) << "no file step for a refused request";
    EXPECT_GT(cap.count("match_routes path=/x err:origin refused"), 0u);
}

TEST_F(RouteTest, LookupByMethodKeyThenBarePath) {
    use_routes({{"GET-/x", h_ok}, {"/dev/info", h_dev}, {"POST-/dev/info", h_ok}});
    // The bare key serves every method; a method key wins over it.
    for (const char* m : {"GET", "PUT", "DELETE", "PATCH", "get"}) {
        // Reset for each method, so that a count of 1 means this very request ran the handler.
        calls = {};
        Answer a = send(m, U("/dev/info"));
        EXPECT_EQ(a.status, 200) << m;
        EXPECT_EQ(calls.dev, 1) << m;
        // The handler sees the method as it was sent: "get" is not turned into capitals.
        EXPECT_EQ(calls.last_method, m);
        EXPECT_EQ(a.body, R"({"id":"x"})");
        EXPECT_EQ(a.heads.at("Content-Type"), "application/json; charset=utf-8");
    }
    calls = {};
    // Both "POST-/dev/info" and "/dev/info" are in the table; the body "ok" can only come from the
    // handler under the method key.
    EXPECT_EQ(send("POST", U("/dev/info")).body, "ok");
    EXPECT_EQ(calls.ok, 1);
    EXPECT_EQ(calls.dev, 0);

    // Method keys are exact: a lower-case method or a query string matches nothing.
    calls = {};
    // No package is set, so the file step cannot answer and a failed lookup shows as 404. Here the
    // key tried is "get-/x", then "/x", and the table holds only "GET-/x".
    EXPECT_EQ(send("get", U("/x")).status, 404);
    EXPECT_EQ(send("GET", U("/x?y=1")).status, 404);
    EXPECT_EQ(send("GET", U("/x/")).status, 404);
    EXPECT_EQ(send("POST", U("/x")).status, 404);
    EXPECT_EQ(calls.ok, 0);
}

TEST_F(RouteTest, HandlerErrorsBeforeAndAfterTheAnswer) {
    use_routes({{"POST-/fail", h_fail}, {"POST-/late", h_late}, {"POST-/body", h_body}});
    testsupport::LogCapture cap({rt::kLogTarget});

    Answer a = send("POST", U("/fail"));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.reason, "Internal Server Error");
    // Compared with the router's own format and then with the literal text, so a change to the
    // format string fails the second check.
    EXPECT_EQ(a.body, fmt::format(rt::kErrServiceFmt, "boom"));
    EXPECT_EQ(a.body, "服务错误:boom");
    EXPECT_EQ(a.heads.at("Content-Type"), "text/plain; charset=utf-8");
    expect_cors(a, H);
    EXPECT_EQ(cap.lines(spdlog::level::err).size(), 1u);
    EXPECT_EQ(cap.count("match_routes path=/fail err:boom"), 1u);

    // Emptied so that the checks for the late error do not count the line logged for /fail.
    cap.clear();
    Answer b = send("POST", U("/late"));
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.body, "first");
    EXPECT_TRUE(cap.lines(spdlog::level::err).empty()) << "an error after the answer is dropped";
    EXPECT_EQ(cap.count("match_routes ok path=/late"), 1u);

    // An absent body: req_json fails and the router answers 500 with its text.
    Answer c = send("POST", U("/body"));
    EXPECT_EQ(c.status, 500);
    EXPECT_EQ(c.body, "服务错误:bodys nil");

    fakehost::Request bad;
    bad.body = "{not json";
    Answer d = send("POST", U("/body"), &bad);
    EXPECT_EQ(d.status, 500);
    // The text after the prefix comes from the JSON parser and is not pinned; it only has to be
    // there.
    EXPECT_TRUE(d.body->starts_with("服务错误:")) << *d.body;
    EXPECT_GT(d.body->size(), std::string("服务错误:").size());

    fakehost::Request deep;
    // 200000 nested arrays are well-formed JSON, so the syntax check cannot stop them. The parse
    // has to end with a depth error before the nesting uses up the stack.
    deep.body = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
    Answer f = send("POST", U("/body"), &deep);
    EXPECT_EQ(f.status, 500);
    EXPECT_EQ(f.body, "服务错误:recursion limit exceeded");

    fakehost::Request good;
    good.body = R"({"tid":"7","n":[1,2]})";
    Answer e = send("POST", U("/body"), &good);
    EXPECT_EQ(e.status, 200);
    // "n" comes before "tid", though the request had them the other way round, because the handler
    // parses into an ordered map.
    EXPECT_EQ(e.body, R"({"n":[1,2],"tid":"7"})");
}

TEST_F(RouteTest, UnansweredRequestsFallToFilesThen404) {
    use_routes({{"GET-/silent", h_silent}, {"POST-/silent", h_silent}, {"POST-/s511", h_511}});
    testsupport::LogCapture cap({rt::kLogTarget});

    // No package: the file step fails and the router answers 404.
    Answer a = get("/login");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.reason, "Not Found");
    EXPECT_EQ(a.body, "Not found Path");
    expect_cors(a, H);
    EXPECT_EQ(cap.count("match_routes path=/login err:route_get not found"), 1u);
    EXPECT_EQ(cap.count("uis::handles path=/login err:not read files"), 1u);
    EXPECT_EQ(cap.count("not res!!!!will res 404"), 1u);

    use_package({{"dist/index.html", "<html>index</html>"}});
    // The same request that gave 404 above now gives the index page; the package is the only
    // difference.
    Answer b = get("/login");
    EXPECT_EQ(b.status, 200);
    EXPECT_EQ(b.body, "<html>index</html>");

    // A handler that answers nothing: GET goes on to the files, POST ends in 404.
    calls = {};
    // The POST below runs the same handler and ends in 404, because only GET may go on to the
    // files.
    EXPECT_EQ(get("/silent").body, "<html>index</html>");
    Answer c = send("POST", U("/silent"));
    EXPECT_EQ(c.status, 404);
    EXPECT_EQ(c.body, "Not found Path");
    // One run for the GET and one for the POST: the handler was called both times, and its silence
    // is what sent the requests on.
    EXPECT_EQ(calls.silent, 2);

    // A package with an index is set here, so the 404 comes from the method and not from a missing
    // file, as the log line also says.
    Answer d = send("POST", U("/open/url"));
    EXPECT_EQ(d.status, 404);
    EXPECT_EQ(cap.count("uis::handles path=/open/url err:method err"), 1u);

    // A status without a default phrase leaves the reason to the host.
    Answer e = send("POST", U("/s511"));
    EXPECT_EQ(e.status, 511);
    EXPECT_FALSE(e.reason.has_value());
    EXPECT_EQ(e.body, "param err");
}

TEST_F(RouteTest, PageFilesFromARealZipArchive) {
    // The entries with a trailing slash and the flag are folders. UP.JS tests capitals in the
    // suffix, and secret.txt lies outside dist/, so its text must never appear in an answer.
    use_package({
        {"dist/", "", true},
        {"dist/index.html", "<html>index</html>"},
        {"dist/js/", "", true},
        {"dist/js/app.js", "console.log(1)"},
        {"dist/css/app.css", "body{}"},
        {"dist/favicon.ico", std::string("\x00\x01", 2)},
        {"dist/logo.png", "PNG"},
        {"dist/UP.JS", "upper"},
        {"secret.txt", "outside dist"},
    });
    struct Case {
        std::string path;
        std::string body;
        std::string type;
    };
    const std::string html = "text/html; charset=utf-8";
    // Files are looked up under dist/ by the exact name, and a name that is not there gets
    // index.html with the HTML type, whatever suffix was asked for. The suffix match is exact too:
    // "/UP.JS" is found but is not served as a script.
    const std::vector<Case> cases = {
        {"/index.html", "<html>index</html>", html},
        {"/js/app.js", "console.log(1)", "application/javascript; charset=utf-8"},
        {"/css/app.css", "body{}", "text/css; charset=utf-8"},
        {"/favicon.ico", std::string("\x00\x01", 2), "image/x-icon; charset=utf-8"},
        {"/logo.png", "PNG", "application/octet-stream; charset=utf-8"},
        {"/UP.JS", "upper", "application/octet-stream; charset=utf-8"},
        {"/", "<html>index</html>", html},                 // "dist/" is a folder
        {"/js/", "<html>index</html>", html},
        {"/missing.js", "<html>index</html>", html},       // not the script type
        {"/js/app.js?v=2", "<html>index</html>", html},    // the query is part of the name
        {"/../secret.txt", "<html>index</html>", html},    // never outside the package's names
        {"/%2e%2e/secret.txt", "<html>index</html>", html},
        {"/deep/route/of/the/page", "<html>index</html>", html},
    };
    for (const auto& c : cases) {
        Answer a = get(c.path);
        ASSERT_EQ(a.rc, 1) << c.path;
        EXPECT_EQ(a.status, 200) << c.path;
        EXPECT_EQ(a.reason, "OK");
        // The body decides the case: status and reason are the same for a file that was found and
        // for the fallback.
        EXPECT_EQ(a.body, c.body) << c.path;
        EXPECT_EQ(a.heads.at("Content-Type"), c.type) << c.path;
        EXPECT_EQ(a.heads.size(), 5u) << "CORS and Content-Type only, no caching headers";
        expect_cors(a, H);
    }
}

TEST_F(RouteTest, PackageWithoutIndexEndsIn404) {
    // The fallback needs dist/index.html. Without it a missing name has nothing left to give,
    // while a file that is present is still served.
    use_package({{"dist/app.js", "x"}});
    EXPECT_EQ(get("/app.js").status, 200);
    Answer a = get("/nothing.js");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, "Not found Path");
}

TEST_F(RouteTest, RouteGetTriesTheMethodKeyThenTheBarePath) {
    rt::RouteMap m{{"GET-/x", h_ok}, {"/y", h_dev}, {"PUT-/y", h_ok}};
    EXPECT_EQ(rt::route_get(m, "GET", "/x"), &h_ok);
    // Tries "POST-/x" and then "/x"; the table has neither, and a key for another method does not
    // count.
    EXPECT_EQ(rt::route_get(m, "POST", "/x"), nullptr);
    EXPECT_EQ(rt::route_get(m, "GET", "/y"), &h_dev);
    EXPECT_EQ(rt::route_get(m, "PUT", "/y"), &h_ok);
    // An empty method makes the key "-/y", which is not in the table, so the bare "/y" is found
    // next.
    EXPECT_EQ(rt::route_get(m, "", "/y"), &h_dev);
    // This call and the next both build the key "GET--/x": the separator is always added, so a
    // dash in the method or the path cannot stand in for it.
    EXPECT_EQ(rt::route_get(m, "GET-", "/x"), nullptr);
    EXPECT_EQ(rt::route_get(m, "GET", "-/x"), nullptr);
    // An empty table gives null as well; the caller has to check for null before it calls the
    // handler.
    EXPECT_EQ(rt::route_get(rt::RouteMap{}, "GET", "/x"), nullptr);
}

}  // namespace
