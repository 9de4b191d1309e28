// The qentcpp_* callbacks against the headless window layer: their error
// values, the message targets, request reads, the clipboard, and byte boxes
// of messages that never reach a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "host/app.hpp"
#include "host/callbacks.hpp"
#include "host/log.hpp"
#include "host/plat/headless.hpp"
#include "host/utils.hpp"
#include "host/vaskwrap.hpp"
#include "host/wnd.hpp"
#include "tests/host/hosttest.hpp"
#include "tests/support/logcap.hpp"
#include "vaskc.h"
#include "vasklib/src/utilc.hpp"

namespace {

namespace plat = host::plat;
using namespace plat::wintypes;
using hosttest::live_boxes;
using hosttest::pump;

// Drives the qentcpp_* callbacks against the headless window layer and checks both their return
// codes and what arrives at two recording windows. A call finds a target by default only after
// open_app() has registered those windows; a posted message arrives when pump() runs, while a send
// on the UI thread is handled before the call returns. Byte boxes travel as integers in the
// LPARAM, and the receiver or the drop hook frees them, which the fixture checks by counting live
// boxes. Extra threads play the part of the core. The last tests need no window and cover logging,
// string helpers and the wrappers.
bytebox text_box(const std::string& s) {
    return vaskc_make_byteboxs(reinterpret_cast<const std::uint8_t*>(s.data()), static_cast<std::uint32_t>(s.size()));
}

// A main window as the web windows will be: it answers local services and
// reads (and frees) the box of QENT_WM_SEND_WEB2MSG.
class MainWnd : public CQentBaseWindow, public host::callbacks::LocalServ {
public:
    MainWnd() : CQentBaseWindow("cb-main", 1) {}
    // Echoes wparam as the result, so a test can tell from the returned number that its own call
    // arrived here and not an error value.
    std::int32_t HandleLocalServ(std::uint32_t code, std::int64_t wparam, const void*) override {
        last_code = code;
        return static_cast<std::int32_t>(wparam);
    }
    // Records the message before acting on it, so msgs keeps the order of arrival, including
    // messages that the base class goes on to handle.
    LRESULT HandleMessage(UINT msg, WPARAM w, LPARAM l) override {
        msgs.push_back(msg);
        if (msg == QENT_WM_SEND_WEB2MSG) {
            // The window owns the box from here on. The text is copied into texts first, and the
            // box is freed even when reading it failed, so a failed read shows up as a missing
            // text and not as a live box.
            auto box = reinterpret_cast<bytebox>(static_cast<std::uintptr_t>(l));
            VaskBytes v{};
            if (vaskc_get_bytebox(box, &v) == VASKC_OK) texts.emplace_back(reinterpret_cast<const char*>(v.ptr), v.len);
            vaskc_free_bytebox(box);
            handled_on_ui = plat::is_ui_thread();
            return 0;
        }
        if (msg == QENT_WM_CALL_LOCALSERV) {
            // The structure belongs to the sender and the result goes back through it. That works
            // because a send does not return before the handler has finished; the sender must keep
            // it alive until then.
            auto* call = reinterpret_cast<LocalServCall*>(l);
            call->result = HandleLocalServ(call->code, call->wparam, call->param);
            return 0;
        }
        return CQentBaseWindow::HandleMessage(msg, w, l);
    }
    std::vector<std::string> texts;
    std::vector<UINT> msgs;
    std::uint32_t last_code = 0;
    bool handled_on_ui = false;
};

// SetUp starts only the window layer. Tests that need targets call open_app() themselves, because
// others check what happens before the application or its windows exist.
class Callbacks : public ::testing::Test {
protected:
    void SetUp() override {
        plat::headless::reset();
        ASSERT_TRUE(plat::init(nullptr));
        // Messages discarded before a window sees them go to this hook, which frees the box they
        // carry. Without it the count in TearDown would not return to zero after a window is
        // destroyed with messages queued.
        plat::set_drop_hook(host::callbacks::drop_posted);
        ASSERT_EQ(live_boxes(), 0u);
    }
    // The windows go before the application and before the fixture's members, so no window
    // outlives the object that handles its messages. A test may have closed a window or released
    // the application already, hence the two checks. Boxes are counted last, since destroying a
    // window can free queued ones.
    void TearDown() override {
        for (auto* w : {&frame, &web}) {
            if (plat::is_window(w->GetHWND())) plat::destroy_window(w->GetHWND());
        }
        if (QentApplication::instance() != nullptr) app_release();
        EXPECT_EQ(live_boxes(), 0u) << "byte boxes left alive";
    }
    // Both windows are created before they are registered, because a target is looked up through
    // its window id and an object without a window has none to offer.
    void open_app() {
        ASSERT_EQ(app_init(nullptr), 0);
        ASSERT_NE(frame.Create(0, "frame", plat::WS_POPUPWINDOW, 0, 0, 0, 800, 500), 0u);
        ASSERT_NE(web.Create(0, "web", plat::WS_POPUPWINDOW, 0, 0, 0, 1200, 700), 0u);
        QentApplication::instance()->set_main_frame(&frame);
        QentApplication::instance()->set_main_web(&web);
    }
    MainWnd frame;
    MainWnd web;
};

// The second argument selects the mode: 1 posts and returns at once, 0 sends and waits for the
// handler. Both give -1 when there is nobody to receive the message.
TEST_F(Callbacks, NoTargetWithoutTheApplicationOrTheWindow) {
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_MAIN_VASKC_INIT, 0, 0), -1);
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 0, QENT_WM_SEND_WEB2MSG, 0, 0), -1);
    EXPECT_EQ(qentcpp_call_localserv(nullptr, QENT_LSV_CLOSE_WND, 0, nullptr), -1);

    ASSERT_EQ(app_init(nullptr), 0);
    // The application exists, the splash frame not yet.
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_MAIN_VASKC_INIT, 0, 0), -1);
    // Released here to check that instance() turns null; TearDown then sees no instance and does
    // not release a second time.
    app_release();
    EXPECT_EQ(QentApplication::instance(), nullptr);
}

TEST_F(Callbacks, NullWindowPicksTheFrameForInitAndTheWebWindowOtherwise) {
    open_app();
    bytebox box = text_box(R"({"a":1})");
    // Both messages are posted from a thread other than the UI thread. A post does not wait for
    // the handler, so the thread can be joined before the loop runs, and both messages are then
    // queued by the time pump() starts.
    std::thread core([&] {
        EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_SEND_WEB2MSG, 100, reinterpret_cast<std::uintptr_t>(box)), 0);
        EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_MAIN_VASKC_INIT, 0, 0), 0);
    });
    core.join();
    ASSERT_TRUE(pump());
    EXPECT_EQ(web.texts, (std::vector<std::string>{R"({"a":1})"}));
    EXPECT_TRUE(web.handled_on_ui);
    EXPECT_TRUE(frame.texts.empty());
    // Searched for instead of compared with a whole list, because msgs also holds the messages
    // from the window's creation.
    EXPECT_NE(std::find(frame.msgs.begin(), frame.msgs.end(), QENT_WM_MAIN_VASKC_INIT), frame.msgs.end());
    EXPECT_EQ(std::find(web.msgs.begin(), web.msgs.end(), QENT_WM_MAIN_VASKC_INIT), web.msgs.end());

    // A window given by the core travels as its id.
    EXPECT_EQ(qentcpp_sendwndmsg(host::callbacks::window_token(frame), 0, QENT_WM_SEND_WEB2MSG, 0,
                                 reinterpret_cast<std::uintptr_t>(text_box("x"))),
              0);
    // No pump() is needed: mode 0 on the UI thread has run the handler by the time the call
    // returns.
    EXPECT_EQ(frame.texts, (std::vector<std::string>{"x"}));
}

TEST_F(Callbacks, SendFromACoreThreadWaitsForTheUiThread) {
    open_app();
    LocalServCall call{};
    call.code = QENT_LSV_SEND_PARENT;
    call.wparam = 7;
    // A start value that the handler cannot produce here, since it answers with wparam, which is
    // 7. The loop below takes any change from -123 as the answer.
    call.result = -123;
    std::int32_t rc = 1;
    std::thread core([&] {
        rc = qentcpp_sendwndmsg(nullptr, 0, QENT_WM_CALL_LOCALSERV, 0, reinterpret_cast<std::uintptr_t>(&call));
    });
    // The UI thread runs its loop until the send has been answered.
    plat::Msg m;
    // The core thread may not have sent yet, so a marker is posted in each round to keep
    // get_message from blocking for good. The send is answered while this thread is in the loop,
    // so result is written and read on the same thread.
    while (call.result == -123) {
        plat::post_message(0, hosttest::kPumpDone, 0, 0);
        ASSERT_NE(plat::get_message(m), 0);
    }
    // rc is written by the other thread and may be read only after the join.
    core.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(call.result, 7);
    EXPECT_EQ(web.last_code, static_cast<std::uint32_t>(QENT_LSV_SEND_PARENT));
}

TEST_F(Callbacks, AfterTheMainWebWindowClosedMessagesFindNoTarget) {
    open_app();
    // Kept aside because the object forgets its window id once the window is gone.
    const HWND id = web;
    web.SendMessageW(QENT_WM_COMMFUN, QENT_COMMFUN_CLOSE, 0);
    ASSERT_TRUE(pump());
    ASSERT_FALSE(plat::is_window(id));
    // The field still names the closed window: its id finds nothing.
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_SEND_WEB2MSG, 0, 0), -1);
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 0, QENT_WM_SHOW_FRONT, 0, 0), -1);
    // An empty field must give the same -1 as a field that names a closed window.
    QentApplication::instance()->set_main_web(nullptr);
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_SEND_WEB2MSG, 0, 0), -1);
    EXPECT_EQ(qentcpp_call_localserv(nullptr, QENT_LSV_CLOSE_WND, 0, nullptr), -1);
}

TEST_F(Callbacks, BoxesOfMessagesThatNoWindowHandlesAreFreedOnce) {
    open_app();
    // Queued for a window that is destroyed before the loop reaches them.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_SEND_WEB2MSG, 100, reinterpret_cast<std::uintptr_t>(text_box("q"))), 0);
    }
    ASSERT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_CHILD_WEB2MSG, 0, reinterpret_cast<std::uintptr_t>(text_box("c"))), 0);
    ASSERT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_SHOW_FRONT, 0, 0), 0);
    // Three QENT_WM_SEND_WEB2MSG boxes and one QENT_WM_CHILD_WEB2MSG box; QENT_WM_SHOW_FRONT
    // carries none.
    EXPECT_EQ(live_boxes(), 4u);
    plat::destroy_window(web);
    // Checked before pump(), so the boxes were freed by the destruction itself. The pump() that
    // follows then has to neither deliver these messages nor free their boxes again.
    EXPECT_EQ(live_boxes(), 0u);
    ASSERT_TRUE(pump());
    EXPECT_TRUE(web.texts.empty());

    // Still queued when the loop ends.
    ASSERT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_MAIN_VASKC_INIT, 0, 0), 0);
    ASSERT_EQ(qentcpp_sendwndmsg(host::callbacks::window_token(frame), 1, QENT_WM_SEND_WEB2MSG, 0,
                                 reinterpret_cast<std::uintptr_t>(text_box("late"))),
              0);
    plat::destroy_window(frame);
    plat::shutdown();
    EXPECT_EQ(live_boxes(), 0u);
    // After the loop a post is refused, so its sender keeps (and frees) the box.
    EXPECT_FALSE(plat::post_message(0, plat::WM_USER, 0, 0));
    // TearDown still asks the window layer about both windows, so it is started again first.
    ASSERT_TRUE(plat::init(nullptr));
}

// The handler echoes wparam, so 42 and 5 prove the calls arrived. An id that names no window gives
// -1, and so does the first call when repeated from another thread.
TEST_F(Callbacks, LocalServOnTheUiThreadOnly) {
    open_app();
    EXPECT_EQ(qentcpp_call_localserv(nullptr, 99, 42, nullptr), 42);
    EXPECT_EQ(qentcpp_call_localserv(host::callbacks::window_token(frame), 11, 5, nullptr), 5);
    EXPECT_EQ(qentcpp_call_localserv(host::callbacks::window_token(12345), 11, 5, nullptr), -1);
    // Starts at 0, which is neither the echo 42 nor the error -1, so the check proves that the
    // thread stored its result.
    std::int32_t rc = 0;
    std::thread([&] { rc = qentcpp_call_localserv(nullptr, 99, 42, nullptr); }).join();
    EXPECT_EQ(rc, -1);
}

// A request as the web view hands it over, with a body read in pieces.
class FakeRequest : public plat::WebRequest {
public:
    bool headers(std::vector<std::pair<std::string, std::string>>& out) override {
        if (headers_fail) return false;
        out = hdrs;
        return true;
    }
    Content open_content() override { return content; }
    // Returns the number of bytes copied, 0 at the end of the body and -1 on failure. The failure
    // check looks at off before copying, so with fail_after 5120 a first read of 5120 bytes
    // succeeds whole and the second one fails.
    long read_content(std::uint8_t* dst, std::size_t cap) override {
        reads.push_back(cap);
        if (fail_after >= 0 && off >= static_cast<std::size_t>(fail_after)) return -1;
        // off grows only by n and so stays within the body size; the subtraction cannot wrap, and
        // at the end n is 0.
        const std::size_t n = std::min(cap, body.size() - off);
        std::memcpy(dst, body.data() + off, n);
        off += n;
        return static_cast<long>(n);
    }
    std::vector<std::pair<std::string, std::string>> hdrs;
    bool headers_fail = false;
    Content content = Content::Stream;
    std::string body;
    std::size_t off = 0;
    // A negative value means that reads do not fail.
    long fail_after = -1;
    // The capacity asked for in each read, including the one that finds the end and one that
    // fails.
    std::vector<std::size_t> reads;
};

// Through the core's own reader, so the bytes it gets are checked too.
std::optional<std::string> core_body(FakeRequest& req) {
    auto r = vasklib::utilc::get_web2req_cont_buf(&req);
    if (!r.ok()) return std::nullopt;
    auto buf = std::move(r).value();
    // An empty body comes back as an empty string, to keep it apart from nullopt, which stands for
    // a failed read.
    if (buf.total() == 0) return std::string();
    auto all = buf.gets(0, buf.total());
    if (!all.ok()) return std::nullopt;
    return std::string(all.value().begin(), all.value().end());
}

TEST_F(Callbacks, RequestBodyIsReadInPiecesOfFiveThousandOneHundredTwenty) {
    struct Case {
        // A body of 12000 bytes arrives as 5120, 5120 and 1760, and a fourth read returns 0. A
        // short piece does not end the reading: the body of one byte takes two reads as well.
        std::size_t size;
        std::size_t pieces;
    } cases[] = {{0, 0}, {1, 1}, {5120, 1}, {12000, 3}};
    for (const auto& k : cases) {
        FakeRequest req;
        req.body.resize(k.size);
        // The piece size is no multiple of 26, so the pieces start at different letters: a, y and
        // w for 12000 bytes. A piece repeated or out of order would therefore change the text.
        for (std::size_t i = 0; i < k.size; ++i) req.body[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(core_body(req), req.body) << k.size;
        // Every read asked for a full box; one more found the end.
        EXPECT_EQ(req.reads.size(), k.pieces + 1) << k.size;
        for (auto r : req.reads) EXPECT_EQ(r, host::callbacks::kBodyPiece);
    }
}

// A null request gives -1 and content that cannot be opened gives -2, while a request without
// content is a success that reads nothing.
TEST_F(Callbacks, RequestBodyErrors) {
    bytebuf buf = vaskc_make_bytebuf();
    EXPECT_EQ(qentcpp_get_req_contbts(nullptr, buf), -1);
    FakeRequest failing;
    failing.content = plat::WebRequest::Content::Failed;
    EXPECT_EQ(qentcpp_get_req_contbts(&failing, buf), -2);
    FakeRequest none;
    none.content = plat::WebRequest::Content::None;
    EXPECT_EQ(qentcpp_get_req_contbts(&none, buf), 0);
    EXPECT_TRUE(none.reads.empty());
    // A read that fails after some bytes keeps what came.
    FakeRequest cut;
    cut.body = std::string(8000, 'x');
    cut.fail_after = 5120;
    EXPECT_EQ(qentcpp_get_req_contbts(&cut, buf), 0);
    // The first read delivers 5120 of the 8000 bytes, the second fails and there is no third. The
    // result is still 0, so the caller cannot tell a cut body from a complete one by the return
    // code.
    EXPECT_EQ(cut.reads.size(), 2u);
    vaskc_free_bytebuf(buf);
    EXPECT_EQ(live_boxes(), 0u);
}

// Takes over the box: the text is copied out and then the box is freed. A null box becomes
// nullopt, so tests can tell it from an empty text.
std::optional<std::string> take(bytebox box) {
    if (box == nullptr) return std::nullopt;
    VaskBytes v{};
    vaskc_get_bytebox(box, &v);
    std::string s(reinterpret_cast<const char*>(v.ptr), v.len);
    vaskc_free_bytebox(box);
    return s;
}

TEST_F(Callbacks, RequestHeadersByNameWithoutCase) {
    FakeRequest req;
    req.hdrs = {{"Content-Type", "application/json"}, {"Origin", "tovaro://x"}, {"X-Empty", ""}};
    EXPECT_EQ(take(qentcpp_get_req_headbts(&req, "content-type")), "application/json");
    EXPECT_EQ(take(qentcpp_get_req_headbts(&req, "ORIGIN")), "tovaro://x");
    EXPECT_EQ(take(qentcpp_get_req_headbts(&req, "Accept")), std::nullopt);
    // A header that is present but empty gives a null box, just like a missing one.
    EXPECT_EQ(take(qentcpp_get_req_headbts(&req, "x-empty")), std::nullopt);
    EXPECT_EQ(take(qentcpp_get_req_headbts(&req, nullptr)), std::nullopt);
    EXPECT_EQ(take(qentcpp_get_req_headbts(nullptr, "Origin")), std::nullopt);
    req.headers_fail = true;
    EXPECT_EQ(take(qentcpp_get_req_headbts(&req, "Origin")), std::nullopt);
}

TEST_F(Callbacks, ClipboardText) {
    plat::headless::set_clipboard("剪贴板 text");
    EXPECT_EQ(take(qentcpp_get_clipboard_txtbts()), "剪贴板 text");
    // Empty text and no text at all both give a null box.
    plat::headless::set_clipboard(std::string());
    EXPECT_EQ(take(qentcpp_get_clipboard_txtbts()), std::nullopt);
    plat::headless::set_clipboard(std::nullopt);  // only a picture on it
    EXPECT_EQ(take(qentcpp_get_clipboard_txtbts()), std::nullopt);
}

TEST_F(Callbacks, SharedMemoryErrors) {
    EXPECT_EQ(qentcpp_sharemem_open(nullptr, nullptr), -1);
    void* h = nullptr;
    std::uint8_t* v = nullptr;
    // The process id in the name keeps test processes running at the same time apart, so the first
    // open finds nothing to attach to.
    host::callbacks::tuning().shm_name = "tovaro-cbtest-" + std::to_string(::getpid());
    EXPECT_EQ(qentcpp_sharemem_open(&h, &v), -1);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(qentcpp_sharemem_create(&h, &v), 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0], 0);
    // The last of the first 2048 bytes; a new block must start out zeroed.
    EXPECT_EQ(v[2047], 0);
    qentcpp_sharemem_close(h, v);
    EXPECT_EQ(qentcpp_sharemem_open(&h, &v), -1) << "the name goes with its owner";
    // The tuning is shared by the whole process, so the defaults are put back for later tests.
    host::callbacks::tuning() = {};
}

TEST(LogBridge, LevelsReachTheCoresHostTarget) {
    testsupport::LogCapture cap({"vasklib::cpacks::clang"});
    Log::info("i %d", 1);
    Log::error("e %s", "x");
    Log::warnw(L"w %d 中", 3);
    Log::pushs(Log::kError, "raw", 3);
    Log::pushs(Log::kError, nullptr, 3);
    Log::pushs(Log::kError, "raw", 0);
    Log::info(nullptr);
    const auto lines = cap.lines();
    // Seven calls but four lines: a null text, a length of 0 and a null format leave no line.
    // Stops here on a mismatch, because the lines are indexed below.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].level, spdlog::level::info);
    EXPECT_EQ(lines[0].text, "i 1");
    EXPECT_EQ(lines[1].level, spdlog::level::err);
    EXPECT_EQ(lines[2].level, spdlog::level::warn);
    EXPECT_EQ(lines[2].text, "w 3 中");
    EXPECT_EQ(lines[3].text, "raw");
}

TEST(Utils, SplitAndConvert) {
    using cliCore::strSplit;
    // Empty fields are dropped at the start, in the middle and at the end, so a field's position
    // in the result is not its position in the input.
    EXPECT_EQ(strSplit(",a,,b,c,", ','), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(strSplit("abc", ','), (std::vector<std::string>{"abc"}));
    EXPECT_TRUE(strSplit("", ',').empty());
    EXPECT_TRUE(strSplit(",,", ',').empty());

    using cliCore::Utils;
    EXPECT_TRUE(Utils::utf82WChar(nullptr, 0).empty());
    EXPECT_TRUE(Utils::utf82WChar("", 0).empty());
    // Bytes that are not valid UTF-8 give an empty result.
    EXPECT_TRUE(Utils::utf82WChar("\xff\xfe", 0).empty());
    EXPECT_EQ(Utils::utf82WChar("下载ab", 0), L"下载ab");
    // The length counts bytes, not characters: the first character takes three bytes in UTF-8. A
    // length of 0, as above, means up to the terminator.
    EXPECT_EQ(Utils::utf82WChar("下载ab", 3), L"下");
    EXPECT_EQ(Utils::wchar2Utf8s(L"𝄞 ok"), "𝄞 ok");
    EXPECT_TRUE(Utils::wchar2Utf8(nullptr, 0).empty());
}

TEST(Wrappers, TimerAndMap) {
    VaskTimer t(60000);
    // Asking tmout() does not use up the period: the first tick() still succeeds. The second falls
    // within the 60000 and fails, until reinit() starts afresh.
    EXPECT_TRUE(t.tmout());
    EXPECT_TRUE(t.tick());
    EXPECT_FALSE(t.tick());
    EXPECT_EQ(t.reinit(), VASKC_OK);
    EXPECT_TRUE(t.tick());

    VaskHashMaps m;
    EXPECT_EQ(m.sets("k", nullptr, 0), VASKC_ERR_NULL);
    // With a length of 0 the value is taken up to its terminator; a null value is refused instead.
    EXPECT_EQ(m.sets("k", "value", 0), VASKC_OK);
    std::string s;
    EXPECT_EQ(m.gets("k", s), VASKC_OK);
    EXPECT_EQ(s, "value");
    EXPECT_EQ(m.gets("missing", s), 1);
    EXPECT_EQ(m.jsons(s), VASKC_OK);
    EXPECT_EQ(s, R"({"k":"value"})");
    // These tests run without the fixture, so the box count has to be checked here.
    EXPECT_EQ(live_boxes(), 0u);
}

}  // namespace
