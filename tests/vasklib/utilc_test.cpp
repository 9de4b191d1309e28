// The core's calls into the host, against the fake host.
#include <gtest/gtest.h>


#include <spdlog/sinks/ringbuffer_sink.h>

#include "tests/fakehost/fixture.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/utilc.hpp"
#include "vasklib/src/utils/boxptr.hpp"

using namespace std::chrono_literals;
using fakehost::Cb;
using fakehost::FakeHost;
using qentutil::Context;
namespace utilc = vasklib::utilc;
namespace et = vasklib::utilc::errtext;

namespace {

// The caller owns the returned box until a call takes it over. post_web2msg takes it whether or
// not it succeeds; wnd_call_localserv leaves it with the caller.
bytebox json_box(std::string_view s) { return vasklib::utils::bytes2boxptr(s.data(), s.size()); }

// Error lines of the module's target.
class LogCapture {
public:
    // Hooks a ring buffer of the last 4096 messages into the module's shared logger.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        auto l = vasklib::logs::target(utilc::kLogTarget);
        l->sinks().push_back(sink_);
    }
    // The logger outlives this object, so the sink has to come off again; otherwise sinks would
    // pile up from test to test.
    ~LogCapture() {
        auto l = vasklib::logs::target(utilc::kLogTarget);
        auto& s = l->sinks();
        s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
    }
    // Reads the raw payload, without the time and level a formatter would add, so tests can
    // compare a line with the plain error text.
    std::vector<std::string> errors() {
        std::vector<std::string> out;
        for (const auto& m : sink_->last_raw()) {
            if (m.level == spdlog::level::err) out.emplace_back(m.payload.data(), m.payload.size());
        }
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

class Utilc : public fakehost::FastHostTest {
protected:
    LogCapture logs_;
};

double seconds_since(fakehost::Clock::time_point t0) {
    return std::chrono::duration<double>(fakehost::Clock::now() - t0).count();
}

}  // namespace

// Attempts 1 to 3 fail and the fourth is accepted, which gives 4 host calls, 3 error lines and a
// single delivery. The sender must hold on to the box between attempts and give it up on success.
TEST_F(Utilc, PostThatFailsThenSucceedsDeliversTheBoxOnce) {
    fh().fail_next(Cb::SendWndMsg, 3);
    ASSERT_TRUE(utilc::post_web2msg(QENT_WEB2MSG_APP_ARGS, json_box(R"({"code":"1"})")));
    // A posted message is handled later on the UI thread, so the queue is drained before
    // deliveries are read.
    fh().ui_flush();
    auto d = fh().delivered(QENT_WM_SEND_WEB2MSG);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].wparam, static_cast<uint64_t>(QENT_WEB2MSG_APP_ARGS));
    EXPECT_EQ(d[0].box_text, std::optional<std::string>(R"({"code":"1"})"));
    EXPECT_EQ(fh().count(Cb::SendWndMsg), 4u);
    auto errs = logs_.errors();
    ASSERT_EQ(errs.size(), 3u);
    // The arguments are the post flag, the message number and the value the host returned.
    EXPECT_EQ(errs[0], fmt::format(fmt::runtime(et::kLogSendwndmsgErr), 1, QENT_WM_SEND_WEB2MSG, -1));
    EXPECT_EQ(FakeHost::live_byteboxes(), 0u);
}

TEST_F(Utilc, PostThatAlwaysFailsFreesTheBoxAndRespectsTheBound) {
    fh().fail_always(Cb::SendWndMsg);
    bytebox box = json_box("{}");
    auto t0 = fakehost::Clock::now();
    auto r = utilc::post_web2msg(QENT_WEB2MSG_TASK_ADDED, box);
    double took = seconds_since(t0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, qentutil::io::ErrorKind::Other);
    EXPECT_EQ(r.error().msg, et::kSendmsgTimeOut);
    // The lower bound shows that the sender kept trying instead of giving up at the first failure;
    // the upper one is wide to tolerate slow machines.
    EXPECT_GE(took, 0.4);
    EXPECT_LT(took, 3.0);
    EXPECT_EQ(FakeHost::live_byteboxes(), 0u);  // freed exactly once, by the sender
    // The host frees a box once it has handled the message. No message got through here, so its
    // own count stays at zero and the box is not freed twice.
    EXPECT_EQ(fh().boxes_freed(), 0u);
    EXPECT_EQ(logs_.errors().size(), fh().count(Cb::SendWndMsg));
    EXPECT_GE(fh().count(Cb::SendWndMsg), 5u);
}

TEST_F(Utilc, SendmsgMainGivesUpAfterThreeSecondsWithTheDefaults) {
    // Replaces the fixture's shorter timings with the default ones, whose limit is three seconds.
    utilc::tuning() = utilc::Tuning{};
    fh().set_main_web(false);  // no target window: the host answers -1
    auto t0 = fakehost::Clock::now();
    auto r = utilc::wnd_sendmsg_main(1, QENT_WM_APP_QUIT, 0, 0);
    double took = seconds_since(t0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, et::kSendmsgTimeOut);
    EXPECT_GE(took, 3.0);
    EXPECT_LT(took, 6.0);
    std::size_t attempts = fh().count(Cb::SendWndMsg);
    // The range fits a step of about 100 ms: 3 s / 0.1 s gives 30 retries plus the first attempt,
    // and late wake-ups lower the count.
    EXPECT_GE(attempts, 20u);
    EXPECT_LE(attempts, 32u);
    EXPECT_EQ(logs_.errors().size(), attempts);
}

// The context is checked ahead of the first attempt, so a stopped one yields the time-out error
// with no host call recorded.
TEST_F(Utilc, DoneContextFailsWithoutCallingTheHost) {
    Context ctx = Context::background();
    ctx.stop();
    auto r = utilc::wnd_sendmsg(ctx, nullptr, 1, QENT_WM_APP_QUIT, 0, 0);
    EXPECT_EQ(r.error().msg, et::kSendmsgTimeOut);
    auto l = utilc::wnd_call_localserv(ctx, nullptr, QENT_LSV_OPEN_WND, 0, nullptr);
    EXPECT_EQ(l.error().msg, et::kSendmsgTimeOut);
    EXPECT_TRUE(fh().records().empty());

    // Stopping the application's context ends the main sender's retries too.
    Context app = Context::background();
    // The application context is shared state that wnd_sendmsg_main consults, as it takes no
    // context of its own.
    utilc::set_app_ctx(app);
    app.stop();
    EXPECT_EQ(utilc::wnd_sendmsg_main(1, QENT_WM_APP_QUIT, 0, 0).error().msg, et::kSendmsgTimeOut);
    // Puts a live context back, because with the stopped one in place later main sends would fail
    // at once.
    utilc::set_app_ctx(Context::background());
    EXPECT_TRUE(fh().records().empty());
}

// The call travels as a window message to the UI thread, runs there, and its result comes back to
// the waiting caller. That wait is also why ran_on can be read right after the call.
TEST_F(Utilc, ThreadCallLocalservRunsOnTheUiThread) {
    std::thread::id ran_on;
    fh().set_localserv([&](void*, uint32_t code, int64_t wparam, const void*) {
        ran_on = std::this_thread::get_id();
        return code == QENT_LSV_OPEN_WND && wparam == 9 ? 0 : -5;
    });
    Context ctx = Context::with_timeout(std::nullopt, 2s);
    ASSERT_TRUE(utilc::wnd_thread_call_localserv(ctx, nullptr, QENT_LSV_OPEN_WND, 9, nullptr));
    EXPECT_EQ(ran_on, fh().ui_thread_id());

    // A non-zero result from the service is final and not retried: the handler answers -5 for
    // wparam 1, and exactly one error line is logged.
    auto bad = utilc::wnd_thread_call_localserv(ctx, nullptr, QENT_LSV_OPEN_WND, 1, nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().msg, fmt::format(fmt::runtime(et::kThreadCallLocalservErr), -5));
    auto errs = logs_.errors();
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0], fmt::format(fmt::runtime(et::kLogThreadCallLocalservErr), QENT_LSV_OPEN_WND, -5));
}

TEST_F(Utilc, UnhandledCallLocalservLeavesThePreset) {
    // Returning true swallows the message, so nobody writes a result. The preset -123 then reaches
    // the caller as an error, which keeps an unhandled message from looking like success, whose
    // value is 0.
    fh().set_message_hook([](const fakehost::Delivered& d) { return d.msg == QENT_WM_CALL_LOCALSERV; });
    Context ctx = Context::with_timeout(std::nullopt, 2s);
    auto r = utilc::wnd_thread_call_localserv(ctx, nullptr, QENT_LSV_OPEN_WND, 0, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "wnd thread call localserv err:-123");
}

// Unlike the thread form above, a non-zero answer from the direct call is treated as temporary and
// tried again until the context ends.
TEST_F(Utilc, SendParentWithoutParentIsRetriedUntilTheContextEnds) {
    bytebox box = json_box(R"({"a":1})");
    qentutil::io::Result<void> r;
    auto t0 = fakehost::Clock::now();
    fh().ui_run([&] {
        // Created inside the task so that the 300 ms start when the UI thread runs it; t0 is taken
        // earlier, so the measured time cannot fall below 0.3 s.
        Context ctx = Context::with_timeout(std::nullopt, 300ms);
        r = utilc::wnd_call_localserv(ctx, nullptr, QENT_LSV_SEND_PARENT, 0, box);
    });
    EXPECT_GE(seconds_since(t0), 0.3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, et::kSendmsgTimeOut);
    auto recs = fh().records(Cb::CallLocalServ);
    ASSERT_GE(recs.size(), 2u);
    EXPECT_TRUE(recs[0].on_ui);
    EXPECT_EQ(logs_.errors()[0], fmt::format(fmt::runtime(et::kLogCallLocalservErr), QENT_LSV_SEND_PARENT, -1));
    EXPECT_EQ(FakeHost::live_byteboxes(), 1u);  // still the caller's
    vasklib::utils::boxptr_free(box);
}

// A missing clipboard and an empty one give the same error, and bytes that are not UTF-8 give
// another. The box is released on each of these paths, which the live count checks per row.
TEST_F(Utilc, ClipboardText) {
    struct Case {
        std::optional<std::string> clip;
        bool ok;
        const char* expect;
    };
    const Case cases[] = {
        {std::nullopt, false, et::kClipboardNull},
        {std::string(""), false, et::kClipboardNull},  // the host makes no box for no bytes
        {std::string("\xff\xfe"), false, et::kClipboardUtf8},
        {std::string("\xe6\x96\x87 text"), true, "\xe6\x96\x87 text"},
    };
    for (const auto& c : cases) {
        fh().set_clipboard(c.clip);
        auto r = utilc::get_clipboard_str();
        ASSERT_EQ(r.ok(), c.ok) << c.expect;
        EXPECT_EQ(c.ok ? *r : r.error().msg, c.expect);
        EXPECT_EQ(FakeHost::live_byteboxes(), 0u);
    }
}

TEST_F(Utilc, RequestHeaders) {
    fakehost::Request req;
    // The byte C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte, so X-Bin
    // cannot be read as text.
    req.headers = {{"Origin", "http://tovaro-ui.localhost"}, {"X-Bin", "\xc3\x28"}};
    auto origin = utilc::get_web2req_head_str(&req, "Origin");
    ASSERT_TRUE(origin);
    EXPECT_EQ(*origin, "http://tovaro-ui.localhost");
    EXPECT_EQ(utilc::get_web2req_head_str(&req, "Referer").error().msg, et::kReqHeadNull);
    EXPECT_EQ(utilc::get_web2req_head_str(nullptr, "Origin").error().msg, et::kReqHeadNull);
    EXPECT_EQ(utilc::get_web2req_head_str(&req, "X-Bin").error().msg, et::kHeadUtf8);
    std::size_t calls = fh().count(Cb::GetReqHead);
    // The length is explicit because the literal would otherwise end at the zero byte. Passed on
    // as a C string the name would shrink to "Ori", so it is rejected before the host is asked and
    // the call count stays put.
    auto nul = utilc::get_web2req_head_str(&req, std::string_view("Ori\0gin", 7));
    EXPECT_EQ(nul.error().kind, qentutil::io::ErrorKind::InvalidInput);
    EXPECT_EQ(fh().count(Cb::GetReqHead), calls);
    EXPECT_EQ(fh().records(Cb::GetReqHead)[0].texts[0], std::optional<std::string>("Origin"));
}

TEST_F(Utilc, RequestBody) {
    fakehost::Request req;
    std::string body(12000, '\0');
    // Runs through all byte values, zero and those above 127 included, so treating the body as
    // text would show up.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
    req.body = body;
    auto r = utilc::get_web2req_cont_buf(&req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->total(), 12000u);
    // The host delivers the body in pieces and the buffer keeps them as separate chunks; to_bytes
    // joins them in order.
    EXPECT_EQ(r->chunk_count(), 3u);
    EXPECT_EQ(r->to_bytes().to_string(), body);
    EXPECT_EQ(FakeHost::live_bytebufs(), 0u);

    // A request without a body is a success of length 0. A failing stream (-2) and a null request
    // (-1) are errors, so callers can tell them apart.
    fakehost::Request none;
    auto empty = utilc::get_web2req_cont_buf(&none);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->total(), 0u);

    none.stream_fail = true;
    EXPECT_EQ(utilc::get_web2req_cont_buf(&none).error().msg, "qentcpp_get_req_contbts rt=-2");
    EXPECT_EQ(utilc::get_web2req_cont_buf(nullptr).error().msg, "qentcpp_get_req_contbts rt=-1");
    EXPECT_EQ(FakeHost::live_bytebufs(), 0u);
}
