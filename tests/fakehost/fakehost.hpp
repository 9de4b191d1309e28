// A stand-in desktop host for core tests: it defines every qentcpp_* callback,
// runs an emulated UI thread with post and send semantics, records every call,
// can be scripted to fail, and frees every byte box handed to it.
//
// One host per process (the callbacks are plain C functions); tests reach it
// through fakehost::host(). Call reset() between tests (the fixture in
// fixture.hpp does it and checks that no byte box is left alive).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vaskc.h"

namespace fakehost {

// The callbacks, as named in records and scripts.
enum class Cb {
    Main,
    ShmOpen,
    ShmCreate,
    ShmClose,
    SendWndMsg,
    CallLocalServ,
    GetReqCont,
    GetReqHead,
    Clipboard,
    ExecShell,
};
const char* cb_name(Cb cb) noexcept;

// Texts of the message box shown by qentcpp_main for a NULL argument.
inline constexpr const char* kMainParamErrText = "qentcpp_main param err!!!";
inline constexpr const char* kMainParamErrCaption = "qentcpp_main";

// Size of the mailbox block and the pieces the body reader uses.
inline constexpr std::size_t kShmSize = 2048;
inline constexpr std::uint32_t kBodyPiece = 5120;

using Clock = std::chrono::steady_clock;

// One callback invocation, recorded when it returns.
struct Record {
    Cb cb{};
    std::thread::id thread;
    bool on_ui = false;  // called on the emulated UI thread
    Clock::time_point at;
    void* window = nullptr;
    std::uint8_t post = 0;
    std::uint32_t msg = 0;  // window message, or local-service code
    std::uint64_t wparam = 0;
    std::uint64_t lparam = 0;
    const void* param = nullptr;
    std::vector<std::optional<std::string>> texts;  // header name; shell verb, file, params, dir
    std::int32_t result = 0;
    bool scripted_failure = false;
};

// A window message that a fake window handled on the UI thread.
struct Delivered {
    void* window = nullptr;  // the target, never NULL (NULL was resolved)
    std::uint32_t msg = 0;
    std::uint64_t wparam = 0;
    std::uint64_t lparam = 0;
    bool posted = false;
    Clock::time_point at;
    // QENT_WM_SEND_WEB2MSG / QENT_WM_CHILD_WEB2MSG: the box's text, cut at its
    // first NUL; nullopt for a NULL box or empty text (the page sees null).
    std::optional<std::string> box_text;
};

// A QENT_LSV_OPEN_WND request as the window received it.
struct OpenedWindow {
    void* parent = nullptr;
    OpenWndParam param{};
    std::string uri;
};

// Stands in for the browser's resource request (pass its address as the
// request pointer).
struct Request {
    std::map<std::string, std::string> headers;  // looked up without case
    std::optional<std::string> body;             // nullopt: no content stream
    bool headers_fail = false;                   // the header collection cannot be had
    bool stream_fail = false;                    // the content stream cannot be had
};

// Replaces the default local service of the fake windows.
using LocalServFn = std::function<std::int32_t(void* window, std::uint32_t code, std::int64_t wparam,
                                               const void* param)>;
// Sees a message before the default handling; return true to skip the default.
// Default handling: QENT_WM_SEND_WEB2MSG and QENT_WM_CHILD_WEB2MSG read and free
// their box; QENT_WM_CALL_LOCALSERV stores the window's local-service result in
// the record; QENT_WM_MAIN_VASKC_INIT at the frame creates the main web window;
// QENT_WM_APP_QUIT and QENT_WM_COMMFUN/QENT_COMMFUN_CLOSE close the window.
using MessageHook = std::function<bool(const Delivered&)>;

// True while this thread runs one of the host's callbacks.
bool in_callback() noexcept;

class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // Runs every message still queued, then clears records, scripts, windows
    // other than the main ones and the shared block; both main windows exist.
    void reset();

    // ---- windows ----
    void* main_frame() noexcept;  // target of QENT_WM_MAIN_VASKC_INIT
    void* main_web() noexcept;    // target of every other message
    void set_main_frame(bool exists);
    void set_main_web(bool exists);
    void* make_window(bool has_parent);  // a secondary web window
    void close_window(void* window);

    // ---- the emulated UI thread ----
    bool on_ui_thread() const noexcept;
    std::thread::id ui_thread_id() const noexcept;
    void ui_post(std::function<void()> fn);  // queue a task
    void ui_run(std::function<void()> fn);   // run a task there and wait (inline on the UI thread)
    void ui_flush();                         // wait until everything queued so far has run

    // ---- scripting ----
    // The next count calls of cb fail with rc (NULL for the box callbacks);
    // a failing post or send delivers nothing and takes no box.
    void fail_next(Cb cb, int count, std::int32_t rc = -1);
    void fail_always(Cb cb, std::int32_t rc = -1);
    void clear_failures();
    void set_localserv(LocalServFn fn);
    void set_message_hook(MessageHook hook);
    void set_main(std::function<std::int32_t(const MainArgs*)> fn);
    void set_clipboard(std::optional<std::string> text);  // nullopt: no text on it
    void set_shell_result(std::int32_t rc);

    // ---- observation ----
    std::vector<Record> records() const;
    std::vector<Record> records(Cb cb) const;
    std::size_t count(Cb cb) const;
    std::vector<Delivered> delivered() const;
    std::vector<Delivered> delivered(std::uint32_t msg) const;
    // Waits until at least n messages have been handled.
    bool wait_delivered(std::size_t n, std::chrono::milliseconds timeout) const;
    std::vector<OpenedWindow> opened_windows() const;
    std::vector<void*> closed_by_localserv() const;   // QENT_LSV_CLOSE_WND targets
    std::vector<std::optional<std::string>> parent_jsons() const;  // QENT_LSV_SEND_PARENT payloads
    std::vector<std::pair<std::string, std::string>> message_boxes() const;  // text, caption
    std::size_t boxes_freed() const;  // byte boxes this host has released

    // The main web window has closed (QENT_WM_APP_QUIT, QENT_COMMFUN_CLOSE or
    // quit()): what ends a real GUI main. A scripted main can wait for it.
    void quit();
    bool wait_quit(std::chrono::milliseconds timeout) const;

    // ---- the shared block (single-instance mailbox) ----
    // From now on the block is the real per-user named block of this name,
    // shared across processes; the in-process block is no longer used.
    void use_system_shm(std::string name);
    bool shm_exists() const;
    std::size_t shm_open_handles() const;
    // Opens (creating when missing) a handle held by "another process"; returns its view.
    std::uint8_t* shm_hold();
    void shm_release();

    // Byte boxes alive in the core right now.
    static std::size_t live_byteboxes() noexcept;
    static std::size_t live_bytebufs() noexcept;

    // ---- callback bodies (called by the qentcpp_* functions) ----
    std::int32_t cb_main(const MainArgs* args);
    std::int32_t cb_shm_open(void** mapping, std::uint8_t** view, bool create);
    void cb_shm_close(void* mapping, std::uint8_t* view);
    std::int32_t cb_sendwndmsg(void* window, std::uint8_t post, std::uint32_t msg, std::uint64_t wparam,
                               std::uint64_t lparam);
    std::int32_t cb_call_localserv(void* window, std::uint32_t code, std::int64_t wparam, const void* param);
    std::int32_t cb_get_req_contbts(void* request, bytebuf buf);
    bytebox cb_get_req_headbts(void* request, const char* name);
    bytebox cb_get_clipboard();
    std::int32_t cb_exec_shell(const char* verb, const char* file, const char* params, const char* dir);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

FakeHost& host();

}  // namespace fakehost
