// The fake host itself: its post and send semantics, its box handling and its
// request, clipboard and shared-block stand-ins.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/fakehost/fixture.hpp"
#include "vasklib/src/utils/boxptr.hpp"

using namespace std::chrono_literals;
using fakehost::Cb;
using fakehost::Clock;
using fakehost::FakeHost;
using FakeHostTest = fakehost::HostTest;

namespace {
// A window message carries its pointer argument in the 64-bit lparam, so the pointer is widened
// through uintptr_t first.
uint64_t as_lparam(const void* p) { return static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }
bytebox text_box(std::string_view s) { return vasklib::utils::bytes2boxptr(s.data(), s.size()); }
// Only reads the buffer; the caller still owns it and frees it with boxptr_free.
std::string buf_text(bytebuf buf) { return (*vasklib::utils::boxptr_from(buf))->buf.to_bytes().to_string(); }
}  // namespace

TEST_F(FakeHostTest, PostedWeb2MsgIsReadAndItsBoxFreed) {
    // The explicit length 12 keeps the NUL inside the box: 7 bytes of JSON, the NUL and 4 bytes of
    // tail. The record is cut at the NUL, so only the 7 bytes are expected below.
    bytebox box = text_box(std::string("{\"a\":1}\0tail", 12));
    ASSERT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_SEND_WEB2MSG, 105, as_lparam(box)), 0);
    // A post returns before its message is handled, so the checks must wait for the delivery.
    ASSERT_TRUE(fh().wait_delivered(1, 5s));
    auto d = fh().delivered(QENT_WM_SEND_WEB2MSG);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_TRUE(d[0].posted);
    EXPECT_EQ(d[0].window, fh().main_web());
    EXPECT_EQ(d[0].wparam, 105u);
    EXPECT_EQ(d[0].box_text, std::optional<std::string>("{\"a\":1}"));
    EXPECT_EQ(FakeHost::live_byteboxes(), 0u);
    EXPECT_EQ(fh().boxes_freed(), 1u);
}

TEST_F(FakeHostTest, NullWindowPicksFrameForInitAndWebOtherwise) {
    fh().set_main_frame(false);
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_MAIN_VASKC_INIT, 0, 0), -1);
    fh().set_main_frame(true);
    fh().set_main_web(false);
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_APP_QUIT, 0, 0), -1);
    // This succeeds with no main web window because the init message goes to the frame.
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_MAIN_VASKC_INIT, 0, 0), 0);
    fh().ui_flush();
    auto d = fh().delivered();
    // The two rejected posts delivered nothing, so the init message is the only entry.
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].window, fh().main_frame());
    // The address of a local is a non-null handle that the host never made, so it is refused
    // rather than resolved to a main window.
    int stranger = 0;
    EXPECT_EQ(qentcpp_sendwndmsg(&stranger, 1, QENT_WM_APP_QUIT, 0, 0), -1);
}

TEST_F(FakeHostTest, SendWaitsForABusyUiThreadAndRunsInlineOnIt) {
    std::promise<void> release;
    // The future is shared because ui_post takes a std::function, whose callable must be copyable;
    // a plain std::future can only be moved.
    auto gate = release.get_future().share();
    fh().ui_post([gate] { gate.wait(); });  // the UI thread is busy
    std::atomic<bool> calling{false};
    // A plain variable is enough: the sender writes it and this thread reads it only after join.
    std::size_t seen_on_return = 0;
    std::thread sender([&] {
        calling = true;
        EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 0, QENT_WM_SHOW_FRONT, 0, 0), 0);
        seen_on_return = fh().delivered().size();
    });
    for (auto end = Clock::now() + 20s; !calling && Clock::now() < end;) std::this_thread::yield();
    ASSERT_TRUE(calling.load());
    // Taken before the gate opens, so a message that really waited for the busy task cannot carry
    // an earlier time.
    const auto released = Clock::now();
    release.set_value();
    sender.join();
    // Handled once the busy task had ended, and before the send returned.
    auto d = fh().delivered();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_GE(d[0].at, released);
    EXPECT_EQ(seen_on_return, 1u);

    // From the UI thread a send is handled before it returns.
    std::size_t seen_inside = 0;
    fh().ui_run([&] {
        qentcpp_sendwndmsg(nullptr, 0, QENT_WM_WEB2_RELOAD, 0, 0);
        seen_inside = fh().delivered().size();
    });
    // The count includes the message sent from the other thread above, so the inline send brings
    // it to 2.
    EXPECT_EQ(seen_inside, 2u);
}

TEST_F(FakeHostTest, CallLocalServMessageStoresTheResult) {
    // The preset -123 differs from both results expected below, 0 and -1, so a result that was
    // never written shows up.
    LocalServCall call{QENT_LSV_OPEN_WND, 0, nullptr, -123};
    ASSERT_EQ(qentcpp_sendwndmsg(nullptr, 0, QENT_WM_CALL_LOCALSERV, 0, as_lparam(&call)), 0);
    EXPECT_EQ(call.result, -1);  // open without a parameter

    const char* uri = "http://x/page";
    // The last field is the length of the uri in bytes, 13 for this text, and must change with it.
    OpenWndParam p{1, 0, 0, 0, 1, reinterpret_cast<const uint8_t*>(uri), 13};
    call = LocalServCall{QENT_LSV_OPEN_WND, 0, &p, -123};
    qentcpp_sendwndmsg(nullptr, 0, QENT_WM_CALL_LOCALSERV, 0, as_lparam(&call));
    EXPECT_EQ(call.result, 0);
    auto opened = fh().opened_windows();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].uri, uri);
    EXPECT_EQ(opened[0].param.ismodal, 1);

    // A window that does not handle the message leaves the preset.
    fh().set_message_hook([](const fakehost::Delivered& d) { return d.msg == QENT_WM_CALL_LOCALSERV; });
    // The hook returns true for this message, which skips the default handling that would have
    // stored a result.
    call = LocalServCall{QENT_LSV_CLOSE_WND, 0, nullptr, -123};
    qentcpp_sendwndmsg(nullptr, 0, QENT_WM_CALL_LOCALSERV, 0, as_lparam(&call));
    EXPECT_EQ(call.result, -123);
}

TEST_F(FakeHostTest, SendParentNeedsAParentAndFreesTheBoxOnlyOnSuccess) {
    bytebox box = text_box("{\"x\":2}");
    EXPECT_EQ(qentcpp_call_localserv(nullptr, QENT_LSV_SEND_PARENT, 0, box), -1);
    EXPECT_EQ(FakeHost::live_byteboxes(), 1u);  // still the caller's
    void* child = fh().make_window(true);
    // The same box is sent again, since the failed call did not take it. Success hands it to the
    // host, which frees it, so the test must not free it afterwards.
    EXPECT_EQ(qentcpp_call_localserv(child, QENT_LSV_SEND_PARENT, 0, box), 0);
    EXPECT_EQ(FakeHost::live_byteboxes(), 0u);
    EXPECT_EQ(fh().parent_jsons(), (std::vector<std::optional<std::string>>{"{\"x\":2}"}));
    auto r = fh().records(Cb::CallLocalServ);
    ASSERT_EQ(r.size(), 2u);
    // The call went straight from the test thread, without a window message, so it is not recorded
    // as running on the UI thread.
    EXPECT_FALSE(r[0].on_ui);
}

TEST_F(FakeHostTest, ScriptedFailuresThenSuccess) {
    fh().fail_next(Cb::SendWndMsg, 2);
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_APP_QUIT, 0, 0), -1);
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_APP_QUIT, 0, 0), -1);
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_APP_QUIT, 0, 0), 0);
    fh().ui_flush();
    // All three calls are recorded, but only the third, after the two scripted failures are used
    // up, delivers a message.
    EXPECT_EQ(fh().delivered().size(), 1u);
    auto r = fh().records(Cb::SendWndMsg);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_TRUE(r[0].scripted_failure);
    EXPECT_FALSE(r[2].scripted_failure);

    fh().fail_always(Cb::ExecShell, -1);
    EXPECT_EQ(qentcpp_exec_shell_file("open", "/x", nullptr, nullptr), -1);
    fh().clear_failures();
    EXPECT_EQ(qentcpp_exec_shell_file("open", "/x", nullptr, nullptr), 0);
    auto sh = fh().records(Cb::ExecShell);
    ASSERT_EQ(sh.size(), 2u);
    EXPECT_EQ(sh[1].texts[0], std::optional<std::string>("open"));
    // Index 2 is the params argument; a NULL is recorded as nullopt, which keeps it apart from an
    // empty string.
    EXPECT_EQ(sh[1].texts[2], std::nullopt);
}

TEST_F(FakeHostTest, BodyArrivesIn5120BytePieces) {
    struct Case {
        std::size_t len;
        std::vector<std::string> pieces;
    };
    // Piece sizes are compared as decimal text. 12000 splits into 5120 + 5120 + 1760; exactly 5120
    // gives one piece with no empty one after it, and an empty body gives none.
    const Case cases[] = {{5120, {"5120"}}, {12000, {"5120", "5120", "1760"}}, {0, {}}};
    for (const auto& c : cases) {
        fakehost::Request req;
        req.body = std::string(c.len, 'q');
        bytebuf buf = vasklib::utils::new_boxbufptr();
        EXPECT_EQ(qentcpp_get_req_contbts(&req, buf), 0);
        EXPECT_EQ(buf_text(buf), *req.body);
        // Records pile up across the cases, so the last one belongs to this case.
        auto r = fh().records(Cb::GetReqCont).back();
        std::vector<std::string> got;
        for (auto& t : r.texts) got.push_back(*t);
        EXPECT_EQ(got, c.pieces) << c.len;
        vasklib::utils::boxptr_free(buf);
    }
    bytebuf buf = vasklib::utils::new_boxbufptr();
    // A request with no body returns 0 just as an empty body does; only a NULL request (-1) or a
    // failing stream (-2) is an error. None of the three calls adds to the buffer.
    fakehost::Request none;
    EXPECT_EQ(qentcpp_get_req_contbts(&none, buf), 0);
    EXPECT_EQ(qentcpp_get_req_contbts(nullptr, buf), -1);
    none.stream_fail = true;
    EXPECT_EQ(qentcpp_get_req_contbts(&none, buf), -2);
    EXPECT_EQ(buf_text(buf), "");
    vasklib::utils::boxptr_free(buf);
}

TEST_F(FakeHostTest, HeadersAndClipboard) {
    fakehost::Request req;
    req.headers = {{"Origin", "http://h"}, {"X-Empty", ""}};
    bytebox v = qentcpp_get_req_headbts(&req, "origin");
    ASSERT_NE(v, nullptr);
    VaskBytes view{};
    vaskc_get_bytebox(v, &view);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view.ptr), view.len), "http://h");
    // The returned box belongs to the caller. Its bytes were copied into a string before this
    // point, as the view only points at them.
    vaskc_free_bytebox(v);
    // An empty value gives NULL, the same answer as a missing header.
    EXPECT_EQ(qentcpp_get_req_headbts(&req, "X-Empty"), nullptr);
    EXPECT_EQ(qentcpp_get_req_headbts(&req, "Absent"), nullptr);
    EXPECT_EQ(qentcpp_get_req_headbts(nullptr, "Origin"), nullptr);
    EXPECT_EQ(qentcpp_get_req_headbts(&req, nullptr), nullptr);

    EXPECT_EQ(qentcpp_get_clipboard_txtbts(), nullptr);
    fh().set_clipboard("");
    EXPECT_EQ(qentcpp_get_clipboard_txtbts(), nullptr);
    fh().set_clipboard("clip");
    bytebox c = qentcpp_get_clipboard_txtbts();
    ASSERT_NE(c, nullptr);
    vaskc_free_bytebox(c);
}

TEST_F(FakeHostTest, SharedBlockOpensOnlyOnceCreatedAndGoesWithItsLastHandle) {
    void* m1 = nullptr;
    uint8_t* v1 = nullptr;
    EXPECT_EQ(qentcpp_sharemem_open(&m1, &v1), -1);
    EXPECT_EQ(m1, nullptr);
    ASSERT_EQ(qentcpp_sharemem_create(&m1, &v1), 0);
    for (std::size_t i = 0; i < fakehost::kShmSize; ++i) ASSERT_EQ(v1[i], 0);
    v1[0] = 2;
    // Writing the last byte, index 2047, shows that the view covers the whole block.
    v1[fakehost::kShmSize - 1] = 7;
    void* m2 = nullptr;
    uint8_t* v2 = nullptr;
    ASSERT_EQ(qentcpp_sharemem_open(&m2, &v2), 0);
    EXPECT_EQ(v2[0], 2);
    EXPECT_EQ(fh().shm_open_handles(), 2u);
    qentcpp_sharemem_close(m1, v1);
    EXPECT_TRUE(fh().shm_exists());
    qentcpp_sharemem_close(m2, v2);
    EXPECT_FALSE(fh().shm_exists());

    // The block is gone by now, so the hold creates it anew, and the open below succeeds without a
    // create.
    uint8_t* other = fh().shm_hold();  // another instance holds the block
    other[0] = 1;
    ASSERT_EQ(qentcpp_sharemem_open(&m1, &v1), 0);
    EXPECT_EQ(v1[0], 1);
    qentcpp_sharemem_close(m1, v1);
    fh().shm_release();
    EXPECT_FALSE(fh().shm_exists());
}

TEST_F(FakeHostTest, MainWithNullShowsTheMessageBox) {
    EXPECT_EQ(qentcpp_main(nullptr), -1);
    auto boxes = fh().message_boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].first, fakehost::kMainParamErrText);
    EXPECT_EQ(boxes[0].second, fakehost::kMainParamErrCaption);
    MainArgs args{};
    fh().set_main([](const MainArgs* a) { return a->show + 7; });
    args.show = 5;
    // 5 + 7 = 12 shows that the arguments reach the scripted main and that its result comes back
    // unchanged.
    EXPECT_EQ(qentcpp_main(&args), 12);
}

TEST_F(FakeHostTest, ResetRunsQueuedPostsSoTheirBoxesAreFreed) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    // Keeps the UI thread busy so that the three posts stay queued and the count of 3 live boxes
    // is certain.
    fh().ui_post([gate] { gate.wait(); });
    for (int i = 0; i < 3; ++i) qentcpp_sendwndmsg(nullptr, 1, QENT_WM_SEND_WEB2MSG, 100, as_lparam(text_box("{}")));
    EXPECT_EQ(FakeHost::live_byteboxes(), 3u);
    // Must come before reset, which runs the queued messages and would otherwise wait behind the
    // closed gate.
    release.set_value();
    fh().reset();
    EXPECT_EQ(FakeHost::live_byteboxes(), 0u);
}

TEST_F(FakeHostTest, InitCreatesTheMainWindowAndQuitEndsTheGuiMain) {
    fh().set_main_web(false);
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 0, QENT_WM_SHOW_FRONT, 0, 0), -1);
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_MAIN_VASKC_INIT, 0, 0), 0);
    // The web window exists only once the posted init message has been handled, so the send below
    // needs this flush.
    fh().ui_flush();
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 0, QENT_WM_SHOW_FRONT, 0, 0), 0);

    // The value -9 tells a timed-out wait from a normal quit.
    fh().set_main([](const MainArgs*) { return fakehost::host().wait_quit(10s) ? 0 : -9; });
    MainArgs args{};
    std::int32_t rc = 1;
    std::thread gui([&] { rc = qentcpp_main(&args); });
    // Nothing makes the GUI thread reach its wait first, so wait_quit has to succeed for a quit
    // that has already happened too.
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 1, QENT_WM_APP_QUIT, 0, 0), 0);
    gui.join();
    EXPECT_EQ(rc, 0);
    // Quitting closed the main web window, so a NULL target has nothing to resolve to again.
    EXPECT_EQ(qentcpp_sendwndmsg(nullptr, 0, QENT_WM_SHOW_FRONT, 0, 0), -1);
}
