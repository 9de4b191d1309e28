// Web2Context through the fake host: lazy body and header reads, the answer
// rules, and window calls addressed to the request's window.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "tests/fakehost/fixture.hpp"
#include "tests/support/logcap.hpp"
#include "vasklib/src/entity.hpp"
#include "vasklib/src/route.hpp"

namespace {

namespace rt = vasklib::route;
using fakehost::Cb;

class Web2CtxTest : public fakehost::HostTest {
protected:
    // A null window selects the main window. The request context is derived from app_ctx_, so
    // stopping that one ends the window calls of contexts made earlier. The request is held by
    // pointer and must outlive the context.
    rt::Web2Context make(fakehost::Request* req, void* window = nullptr) {
        return rt::Web2Context("POST", "http://h/x", "/x", window ? window : fh().main_web(), req,
                               qentutil::Context::background(app_ctx_));
    }
    static std::string body_of(const rt::Web2Context& c) {
        return c.inner().body ? c.inner().body->to_string() : "<none>";
    }
    qentutil::Context app_ctx_ = qentutil::Context::background();
};

TEST_F(Web2CtxTest, BodyIsFetchedOnceAndKept) {
    fakehost::Request req;
    req.body = std::string(12000, 'a') + "end";  // more than two host pieces
    auto c = make(&req);
    auto copy = c;  // copies share one state
    EXPECT_EQ(fh().count(Cb::GetReqCont), 0u) << "nothing read before it is asked for";
    auto b1 = c.reqbodys();
    auto b2 = copy.reqbodys();
    ASSERT_TRUE(b1 && b2);
    EXPECT_EQ(b1->size(), 12003u);
    EXPECT_TRUE(b1->view().ends_with("end"));
    // Both reads return the same buffer, not equal copies; together with the single host call this
    // shows that the fetched body is kept in the state shared by c and its copy.
    EXPECT_TRUE(b1->shares_storage_with(*b2));
    EXPECT_EQ(fh().count(Cb::GetReqCont), 1u);
}

// An empty body, a missing one, a failed stream and a null request all read as absent. The outcome
// is remembered even when it is a failure, so the second read does not go back to the host.
TEST_F(Web2CtxTest, EmptyMissingOrUnreadableBodyIsAbsent) {
    struct Case {
        const char* name;
        fakehost::Request req;
    };
    std::vector<Case> cases(4);
    cases[0].name = "empty";
    cases[0].req.body = "";
    cases[1].name = "no content";
    cases[2].name = "stream fails";
    cases[2].req.stream_fail = true;
    cases[3].name = "null request";
    for (auto& cs : cases) {
        // Clears the call counts of the previous case, as each case expects exactly one body read.
        fh().reset();
        auto c = make(std::string(cs.name) == "null request" ? nullptr : &cs.req);
        EXPECT_FALSE(c.reqbodys().has_value()) << cs.name;
        EXPECT_FALSE(c.reqbodys().has_value()) << cs.name;
        EXPECT_EQ(fh().count(Cb::GetReqCont), 1u) << cs.name << ": tried once, not retried";
        // An absent body is reported as its own error instead of being handed to the JSON parser.
        auto j = c.req_json<std::map<std::string, nlohmann::json>>();
        ASSERT_FALSE(j.ok());
        EXPECT_EQ(j.error().msg, "bodys nil");
        EXPECT_EQ(j.error().kind, qentutil::io::ErrorKind::Other);
    }
}

TEST_F(Web2CtxTest, HeadersAreReadFromTheHost) {
    fakehost::Request req;
    // Stored in lower case but asked for as "Origin": the lookup ignores case. The header that is
    // not there also costs a host call, which makes two.
    req.headers["origin"] = "http://a";
    auto c = make(&req);
    auto o = c.reqhead("Origin");
    ASSERT_TRUE(o.ok());
    EXPECT_EQ(*o, "http://a");
    EXPECT_FALSE(c.reqhead("X-None").ok());
    EXPECT_EQ(fh().count(Cb::GetReqHead), 2u);
}

// The first answer fixes status, body and header block together. Later answers and headers have no
// effect, so a handler that answers twice cannot mix two responses.
TEST_F(Web2CtxTest, AnswerOnceWithDefaultTypes) {
    fakehost::Request req;
    auto c = make(&req);
    c.set_reshead("Access-Control-Allow-Origin", "h");
    c.set_reshead("x-case", "1");
    c.set_reshead("X-Case", "2");  // names are case-sensitive: two entries
    c.res_string(200, "ok");
    EXPECT_EQ(c.status(), 200);
    EXPECT_EQ(body_of(c), "ok");
    const std::string block = *c.inner().headers;
    for (const char* line : {"Content-Type: text/plain; charset=utf-8\r\n", "Access-Control-Allow-Origin: h\r\n",
                             "x-case: 1\r\n", "X-Case: 2\r\n"}) {
        EXPECT_NE(block.find(line), std::string::npos) << line;
    }
    // The order of the lines is left open, so each is searched for on its own. The equal total
    // length then rules out duplicates and extra lines.
    EXPECT_EQ(block.size(), std::string("Content-Type: text/plain; charset=utf-8\r\n"
                                        "Access-Control-Allow-Origin: h\r\nx-case: 1\r\nX-Case: 2\r\n")
                                .size());

    c.res_string(500, "second");
    c.response(404, qentutil::bytes::Bytes::copy_from(std::string_view("third")));
    EXPECT_EQ(c.status(), 200);
    EXPECT_EQ(body_of(c), "ok");
    c.set_reshead("Late", "x");
    EXPECT_EQ(c.inner().headers->find("Late"), std::string::npos) << "the block is built once";
}

TEST_F(Web2CtxTest, JsonAnswers) {
    fakehost::Request req;
    auto a = make(&req);
    // An empty list must be written as "[]", not as null, so that the page can iterate over it.
    a.res_json(200, std::vector<int>{});
    EXPECT_EQ(body_of(a), "[]");
    EXPECT_NE(a.inner().headers->find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);

    auto b = make(&req);
    // The JSON type is just a default: a Content-Type set beforehand stays, and no second one is
    // added.
    b.set_reshead("Content-Type", "text/x-own");
    b.res_json(201, std::map<std::string, std::string>{{"k", "v"}});
    EXPECT_EQ(b.status(), 201);
    EXPECT_EQ(body_of(b), R"({"k":"v"})");
    EXPECT_NE(b.inner().headers->find("Content-Type: text/x-own\r\n"), std::string::npos);
    EXPECT_EQ(b.inner().headers->find("application/json"), std::string::npos);

    // A value that cannot be written leaves the request unanswered.
    testsupport::LogCapture cap({rt::kLogTarget});
    auto c = make(&req);
    // FF is not valid UTF-8, and nlohmann::json throws by default when it has to write such a
    // string. The error is logged once and the context can still be answered.
    c.res_json(200, std::map<std::string, nlohmann::json>{{"k", "\xff"}});
    EXPECT_FALSE(c.answered());
    auto errs = cap.lines(spdlog::level::err);
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_TRUE(errs[0].text.starts_with("json format err:")) << errs[0].text;
}

TEST_F(Web2CtxTest, RecordsUseTheRecordLayer) {
    fakehost::Request req;
    // The unknown field "extra" is ignored, whereas a missing required field, as in the next
    // request, fails the whole record.
    req.body = R"({"token":"t","uid":"u","times":"1","sign":"s","extra":1})";
    auto c = make(&req);
    auto rec = c.req_json<vasklib::entity::LoginTokenInfo>();
    ASSERT_TRUE(rec.ok()) << rec.error().msg;
    EXPECT_EQ(rec->uid, "u");

    fakehost::Request missing;
    missing.body = R"({"token":"t","uid":"u","times":"1"})";
    auto m = make(&missing).req_json<vasklib::entity::LoginTokenInfo>();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind, qentutil::io::ErrorKind::Other);
    // Compares the beginning alone, so the message may go on with further detail.
    EXPECT_TRUE(m.error().msg.starts_with("missing field `sign`")) << m.error().msg;

    auto list = make(&req);
    list.res_json(200, std::vector<vasklib::entity::DownTaskResInfo>{});
    EXPECT_EQ(body_of(list), "[]");
    EXPECT_NE(list.inner().headers->find("Content-Type: application/json; charset=utf-8\r\n"), std::string::npos);
}

TEST_F(Web2CtxTest, WindowCallsGoToTheRequestsWindow) {
    // A window other than the main one, so that a call sent to the main window by mistake would be
    // noticed.
    void* win = fh().make_window(false);
    fakehost::Request req;
    auto c = make(&req, win);
    std::vector<std::pair<void*, std::uint32_t>> seen;
    fh().set_localserv([&](void* w, std::uint32_t code, std::int64_t, const void*) {
        seen.emplace_back(w, code);
        return 0;
    });
    qentutil::io::Result<void> r1, r2;
    // ui_run returns after the task has finished, so r1 and r2 can be read right behind it.
    fh().ui_run([&] {
        r1 = c.call_localserv(QENT_LSV_CLOSE_WND, 0, nullptr);
        r2 = c.sendmsg(1, QENT_WM_WINDOW_PUT, 0, 0);
    });
    EXPECT_TRUE(r1.ok());
    EXPECT_TRUE(r2.ok());
    // The handler sees just the local service call; the message shows up in the host's SendWndMsg
    // records instead.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, win);
    auto rec = fh().records(Cb::SendWndMsg);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].window, win);
    EXPECT_EQ(rec[0].post, 1);
    EXPECT_EQ(rec[0].msg, static_cast<std::uint32_t>(QENT_WM_WINDOW_PUT));
}

TEST_F(Web2CtxTest, WindowCallsEndWithTheApplicationContext) {
    fakehost::Request req;
    auto c = make(&req);
    // Stopped after c was made: the request context follows its parent and does not copy the state
    // it had at creation.
    app_ctx_.stop();
    qentutil::io::Result<void> r1, r2;
    fh().ui_run([&] {
        r1 = c.sendmsg(1, QENT_WM_WINDOW_PUT, 0, 0);
        r2 = c.call_localserv(QENT_LSV_OPEN_WND, 0, nullptr);
    });
    ASSERT_FALSE(r1.ok());
    EXPECT_EQ(r1.error().msg, "sendmsg time out");
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().msg, "sendmsg time out");
    // Both calls check the context before reaching the host, so neither leaves a record.
    EXPECT_EQ(fh().count(Cb::SendWndMsg) + fh().count(Cb::CallLocalServ), 0u);
}

}  // namespace
