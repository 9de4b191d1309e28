// Command-line forwarding to the page, against the fake host.
#include "vasklib/src/utils/args.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/fakehost/fixture.hpp"
#include "vasklib/src/utilc.hpp"

namespace {

using namespace std::chrono_literals;
using fakehost::Cb;
namespace utils = vasklib::utils;
namespace utilc = vasklib::utilc;
using Payload = std::map<std::string, std::string>;

// Runs the argument forwarding against the fake host and reads back what would reach the page.
class Args : public fakehost::FastHostTest {
protected:
    // The page payloads delivered so far, in order.
    std::vector<Payload> payloads() {
        // The messages are posted, not sent, so the queue is flushed before the delivered list is
        // read.
        fh().ui_flush();
        std::vector<Payload> out;
        for (const auto& d : fh().delivered(QENT_WM_SEND_WEB2MSG)) {
            // Every message is checked for its kind and its attached text here, so the tests
            // compare only the decoded maps.
            EXPECT_EQ(d.wparam, static_cast<std::uint64_t>(QENT_WEB2MSG_APP_ARGS));
            EXPECT_TRUE(d.posted);
            EXPECT_TRUE(d.box_text.has_value());
            out.push_back(nlohmann::json::parse(d.box_text.value_or("{}")).get<Payload>());
        }
        return out;
    }
};

TEST_F(Args, PayloadFormsFromArgumentLists) {
    const std::string prog = "/opt/tovaro/tovaro";
    // The raw form, code "1": the whole argument list, program path included, as JSON text inside
    // a string field.
    auto raw = [&](std::vector<std::string> a) {
        return Payload{{"code", "1"}, {"datas", nlohmann::json(a).dump()}};
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<Payload> want;
    };
    // A lone program path sends nothing. One URL argument with a query gives code "2" for datas
    // and code "3" for downurl, in that order whatever their order in the URL; other keys send
    // nothing. A repeated key keeps its last value, '+' and percent codes are decoded, and the
    // invalid byte %FF becomes U+FFFD. Further arguments, or a single word that is no URL, give
    // the raw form.
    const std::vector<Case> cases = {
        {{prog}, {}},
        {{prog, "onuninstallneedexist"}, {raw({prog, "onuninstallneedexist"})}},
        {{prog, "a://b?datas=abc"}, {{{"code", "2"}, {"datas", "abc"}}}},
        {{prog, "a://b?downurl=x%20y"}, {{{"code", "3"}, {"url", "x y"}}}},
        {{prog, "a://b?datas=1&datas=2"}, {{{"code", "2"}, {"datas", "2"}}}},
        {{prog, "a://b?x=1"}, {}},
        {{prog, "a://b?"}, {}},
        // An empty query before a fragment: the fragment is no query.
        {{prog, "scheme://x?#"}, {}},
        {{prog, "scheme://x?#datas=1"}, {}},
        {{prog, "scheme://x?#downurl=y&datas=1"}, {}},
        {{prog, "scheme://x?downurl=u#datas=1"}, {{{"code", "3"}, {"url", "u"}}}},
        {{prog, "a://b", "more"}, {raw({prog, "a://b", "more"})}},
        {{prog, "not a url", "z"}, {raw({prog, "not a url", "z"})}},
        {{prog, "tovaro://open?downurl=https%3A%2F%2Fh%2Ff%3Fa%3D1&datas=a+b%E4%B8%AD&&x"},
         {{{"code", "2"}, {"datas", "a b中"}}, {{"code", "3"}, {"url", "https://h/f?a=1"}}}},
        {{prog, "a://b?datas=%FF"}, {{{"code", "2"}, {"datas", "\xEF\xBF\xBD"}}}},
    };
    for (const auto& c : cases) {
        // Clears the deliveries of the case before, which payloads() would otherwise return again.
        fh().reset();
        auto r = utils::send_args_fun(c.args);
        ASSERT_TRUE(r) << c.args.back() << ": " << r.error().msg;
        EXPECT_EQ(payloads(), c.want) << c.args.back();
        // The lower-case "onuninstallneedexist" in the table must not quit; only the exact
        // spelling does.
        EXPECT_TRUE(fh().delivered(QENT_WM_APP_QUIT).empty());
    }
}

TEST_F(Args, RawFormCarriesTheArrayAsText) {
    // The quote and the non-ASCII text must survive two layers of JSON: the payload itself and the
    // array inside "datas".
    std::vector<std::string> args{"/p", "a://b", "引号\"x"};
    ASSERT_TRUE(utils::send_args_fun(args));
    auto p = payloads();
    ASSERT_EQ(p.size(), 1u);
    // The page parses "datas" a second time.
    EXPECT_EQ(nlohmann::json::parse(p[0].at("datas")).get<std::vector<std::string>>(), args);
}

TEST_F(Args, UninstallWordOnlyQuits) {
    // The URL after the word would be forwarded in other lists; here the word wins, so one quit
    // message goes out and no page message.
    ASSERT_TRUE(utils::send_args_fun({"/p", "onUninstallNeedExist", "a://b?datas=1"}));
    fh().ui_flush();
    auto quit = fh().delivered(QENT_WM_APP_QUIT);
    ASSERT_EQ(quit.size(), 1u);
    EXPECT_TRUE(quit[0].posted);
    EXPECT_EQ(quit[0].wparam, 0u);
    EXPECT_EQ(quit[0].lparam, 0u);
    EXPECT_TRUE(fh().delivered(QENT_WM_SEND_WEB2MSG).empty());
}

TEST_F(Args, FailedPostsFallBackAndFreeTheirBoxes) {
    // With every post failing, the URL payload fails first and the raw form is then tried, which
    // fails too.
    fh().fail_always(Cb::SendWndMsg);
    auto t0 = fakehost::Clock::now();
    auto r = utils::send_args_fun({"/p", "a://b?datas=1"});
    double took = std::chrono::duration<double>(fakehost::Clock::now() - t0).count();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, utilc::errtext::kSendmsgTimeOut);
    EXPECT_GE(took, 0.8);  // the code "2" post, then the raw fallback
    // A failed post hands its box to no receiver, so the sender has to free it; a count above 0
    // would be a leak.
    EXPECT_EQ(fakehost::FakeHost::live_byteboxes(), 0u);

    // Posting works again from here, so the next error can only come from building the payload,
    // not from sending it.
    fh().clear_failures();
    r = utils::send_args_fun({"/p", "\xff"});  // not a URL, and no JSON text
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), qentutil::io::IoError::other(std::string(utils::args_texts::ARGS_JSON_ERR)));
    EXPECT_TRUE(payloads().empty());
}

TEST(UrlParse, Errors) {
    EXPECT_EQ(utils::send_url_parse("no scheme").error().msg, utils::args_texts::URL_PARSE_ERR);
    // There is no '?' at all, so the query is missing, which is an error; a '?' with nothing after
    // it is an empty query and succeeds, as the loop below checks.
    EXPECT_EQ(utils::send_url_parse("a://b#frag").error().msg, utils::args_texts::QUERY_NIL);
    // Four pairs give three keys: k is set to 1 and then 2, "=v" stores v under the empty key, and
    // flag without '=' gets an empty value.
    auto m = utils::send_url_parse("a://b?k=1&=v&k=2&flag");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->size(), 3u);
    EXPECT_EQ(m->at("k"), "2");
    EXPECT_EQ(m->at(""), "v");
    EXPECT_EQ(m->at("flag"), "");
    // In the first two the text after '#' belongs to the fragment, so even "datas=1" there must
    // not become a key.
    for (const char* url : {"scheme://x?#", "scheme://x?#datas=1", "a://b?"}) {
        auto empty = utils::send_url_parse(url);
        ASSERT_TRUE(empty) << url;
        EXPECT_TRUE(empty->empty()) << url;
    }
}

}  // namespace
