// URI acceptance, the CORS origin rule, the origin refusal and the small
// tables of the router, without a request.
#include <gtest/gtest.h>

#include <string>

#include "buildcfg.hpp"
#include "tests/fakehost/fixture.hpp"
#include "vasklib/src/route.hpp"

namespace {

namespace rt = vasklib::route;

// Each URL and origin in the tables is built from this one constant, so the expectations follow
// the build configuration when the host changes.
const std::string H = buildcfg::LOCAL_UI_HOST;

// The router calls into the host, so its tests link the fake host.
class RouteUri : public fakehost::HostTest {};

TEST_F(RouteUri, HostNameIsOneLowercaseConstant) {
    EXPECT_EQ(rt::local_ui_host(), H);
    // The router compares the host byte for byte, and browsers send host names in lower case, so a
    // capital letter here would keep real pages from matching.
    for (char c : H) EXPECT_FALSE(c >= 'A' && c <= 'Z');
    EXPECT_TRUE(H.ends_with(".localhost"));
}

TEST_F(RouteUri, AcceptanceAndPath) {
    struct Case {
        std::string url;
        std::optional<std::string> path;
    };
    std::string upper = H;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::vector<Case> cases = {
        {"http://" + H + "/", "/"},
        {"https://" + H + "/", "/"},
        {"http://" + H + "/down/task?x=1", "/down/task?x=1"},
        {"http://" + H + "/a%20b/../c#frag", "/a%20b/../c#frag"},
        {"http://" + H, std::nullopt},                      // no "/" after the host
        {"https://" + H, std::nullopt},
        {"http://" + H + ":8080/", std::nullopt},           // port
        {"http://" + H + "?q=1", std::nullopt},
        {"http://" + H + ".evil.example/", std::nullopt},   // longer host
        {"http://x" + H + "/", std::nullopt},
        {"http://example.com/" + H + "/", std::nullopt},     // host only in the path
        {"http://user@" + H + "/", std::nullopt},
        {"HTTP://" + H + "/", std::nullopt},                // case is not folded
        {"http://" + upper + "/", std::nullopt},
        {"ftp://" + H + "/", std::nullopt},
        {"//" + H + "/", std::nullopt},
        {"http:/" + H + "/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = rt::accept_url(c.url);
        if (c.path) {
            // ASSERT stops the test here, since the next line dereferences the result.
            ASSERT_TRUE(got.has_value()) << c.url;
            EXPECT_EQ(*got, *c.path) << c.url;
        } else {
            EXPECT_FALSE(got.has_value()) << c.url;
        }
    }
}

// allow_origin echoes the origin when it is exactly a scheme plus the host, and otherwise answers
// the bare host. An Origin value carries no path, so even a trailing "/" makes it foreign, and
// ":80" does too, although it is the default port for http.
TEST_F(RouteUri, AllowOriginAndRefusal) {
    struct Case {
        std::optional<std::string> origin;  // nullopt: absent
        // Kept apart from origin because nullopt alone is ambiguous: an absent header lets the
        // request pass, while one that is there but cannot be read is refused.
        bool present;
        std::string allow;
        bool refused_get;
    };
    const std::vector<Case> cases = {
        {"http://" + H, true, "http://" + H, false},
        {"https://" + H, true, "https://" + H, false},
        {std::nullopt, false, H, false},                     // absent
        {std::nullopt, true, H, true},                       // present, unreadable
        {"http://" + H + "/", true, H, true},
        {"http://" + H + ":80", true, H, true},
        {"http://evil.example", true, H, true},
        {"http://" + H + ".evil.example", true, H, true},
        {"HTTP://" + H, true, H, true},
        {"null", true, H, true},
        {H, true, H, true},
    };
    for (const auto& c : cases) {
        const std::string label = c.origin.value_or("<none>");
        EXPECT_EQ(rt::allow_origin(c.origin), c.allow) << label;
        EXPECT_EQ(rt::origin_refused("GET", c.present, c.origin), c.refused_get) << label;
        EXPECT_EQ(rt::origin_refused("POST", c.present, c.origin), c.refused_get) << label;
        // OPTIONS passes for all rows, even those refused for GET and POST, so a preflight request
        // still gets its answer.
        EXPECT_FALSE(rt::origin_refused("OPTIONS", c.present, c.origin)) << label;
    }
}

TEST_F(RouteUri, DefaultReasons) {
    // A nullptr means the table has no phrase for that status, which also holds for a valid code
    // such as 201.
    const std::vector<std::pair<int, const char*>> cases = {
        {200, "OK"},           {204, "No Content"},          {403, "Forbidden"},
        {404, "Not Found"},    {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"},  {503, "Service Unavailable"},  {511, nullptr},
        {512, nullptr},        {201, nullptr},               {0, nullptr},
    };
    for (auto [status, want] : cases) {
        const char* got = rt::default_reason(status);
        if (want == nullptr) {
            EXPECT_EQ(got, nullptr) << status;
        } else {
            ASSERT_NE(got, nullptr) << status;
            EXPECT_STREQ(got, want) << status;
        }
    }
}

// The ending is matched with its case and against the whole string, so "/main.JS" and
// "/main.js?v=2" both yield no type.
TEST_F(RouteUri, ContentTypeByEnding) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"/index.html", rt::kCtHtml}, {"/main.js", rt::kCtJs},   {"/a/b.css", rt::kCtCss},
        {"/favicon.ico", rt::kCtIco}, {"/main.JS", nullptr},     {"/logo.png", nullptr},
        {"/main.js?v=2", nullptr},    {"/", nullptr},            {"/x.json", nullptr},
    };
    for (auto [path, want] : cases) {
        const char* got = rt::content_type_for(path);
        EXPECT_EQ(std::string(got ? got : "<none>"), std::string(want ? want : "<none>")) << path;
    }
}

}  // namespace
