/*
 * Carries calls from the core across the C boundary into the window layer, web requests,
 * clipboard, shell and shared memory. Each call that can throw turns exceptions into an error
 * value, because its caller is C linkage code. Windows arrive as id tokens and a null window
 * stands for a main window. Message sending resolves that through the atomic ids, while
 * local-service calls use the window objects and so insist on the UI thread.
 */
#include "host/callbacks.hpp"

#include <strings.h>

#include <string>
#include <utility>
#include <vector>

#include "host/app.hpp"
#include "host/shell.hpp"
#include "host/wnd.hpp"
#include "qentutil/src/plat/namedshm.hpp"
#include "vaskc.h"

namespace plat = host::plat;
namespace namedshm = qentutil::plat::namedshm;

namespace host::callbacks {

Tuning& tuning() {
    static Tuning t;
    return t;
}

bool carries_box(std::uint32_t msg) noexcept {
    return msg == QENT_WM_SEND_WEB2MSG || msg == QENT_WM_CHILD_WEB2MSG || msg == QENT_WM_WINDOW_PUT;
}

// The box travels as a plain number in lParam, so for an undelivered message this is where it gets
// freed. Adding a message number that carries a box means extending carries_box, or its box is not
// freed here.
void drop_posted(const plat::Msg& msg) {
    if (!carries_box(msg.message) || msg.lparam == 0) return;
    vaskc_free_bytebox(reinterpret_cast<bytebox>(static_cast<std::uintptr_t>(msg.lparam)));
}

namespace {

LocalServ* localserv_of(plat::HWND hwnd) {
    if (hwnd == 0) return nullptr;
    auto* wnd = static_cast<cliCore::CWindowWnd*>(plat::get_user_data(hwnd));
    // The user data is read back as CWindowWnd and the dynamic_cast then crosses over to
    // LocalServ. A window that does not implement that interface gives null, which the caller
    // reports as -1.
    return wnd != nullptr ? dynamic_cast<LocalServ*>(wnd) : nullptr;
}

std::int32_t map_open(void** mapping_out, std::uint8_t** view_out, bool create) {
    if (mapping_out == nullptr || view_out == nullptr) return -1;
    namedshm::Mapping* m =
        create ? namedshm::create(tuning().shm_name, kShareMemSize) : namedshm::open(tuning().shm_name, kShareMemSize);
    // The outputs are written only after this test, so a failed call leaves the caller's variables
    // as they were.
    if (m == nullptr) return -1;
    *mapping_out = m;
    *view_out = namedshm::view(m);
    return 0;
}

}  // namespace

}  // namespace host::callbacks

using namespace host::callbacks;

extern "C" {

int32_t qentcpp_sendwndmsg(void* window, uint8_t post, uint32_t msg, uint64_t wparam, uint64_t lparam) noexcept {
    try {
        const plat::HWND target = window == nullptr ? QentApplication::main_hwnd(msg) : window_of(window);
        if (target == 0) return -1;
        // Both parameters keep all 64 bits: lParam carries pointers here.
        const auto lp = static_cast<plat::LPARAM>(lparam);
        // Exactly 1 posts the message; any other value sends it. The result tells only whether
        // that worked, not what the window answered.
        if (post == 1) return plat::post_message(target, msg, wparam, lp) ? 0 : -1;
        return plat::send_message(target, msg, wparam, lp) ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

int32_t qentcpp_call_localserv(void* window, uint32_t code, int64_t wparam, const void* param) noexcept {
    try {
        // Window objects are touched on the UI thread only.
        if (!plat::is_ui_thread()) return -1;
        plat::HWND hwnd = window_of(window);
        // A null token made hwnd 0 above; the main web window replaces it here. Reading its
        // pointer is allowed because the thread was checked first.
        if (window == nullptr) {
            QentApplication* app = QentApplication::instance();
            if (app == nullptr || app->main_web() == nullptr) return -1;
            hwnd = app->main_web()->GetHWND();
        }
        LocalServ* target = localserv_of(hwnd);
        if (target == nullptr) return -1;
        return target->HandleLocalServ(code, wparam, param);
    } catch (...) {
        return -1;
    }
}

// Returns -1 for a null request, -2 when the content cannot be opened or an exception occurs, and
// 0 otherwise, including for a request without a body.
int32_t qentcpp_get_req_contbts(void* request, bytebuf buf) noexcept {
    try {
        if (request == nullptr) return -1;
        auto* req = static_cast<plat::WebRequest*>(request);
        switch (req->open_content()) {
            case plat::WebRequest::Content::Failed: return -2;
            case plat::WebRequest::Content::None: return 0;
            case plat::WebRequest::Content::Stream: break;
        }
        // Moves the body in pieces of at most kBodyPiece bytes, each in a box of its own. A body
        // of 12000 bytes read in full pieces is appended as 5120, 5120 and 1760 bytes, and the
        // next read ends the loop. The -1 start value also ends it when the box gives no memory to
        // fill.
        for (;;) {
            bytebox box = vaskc_make_bytebox(kBodyPiece);
            VaskBytes v{};
            long n = -1;
            // The box is ours until it is freed: fill it, then append it.
            if (vaskc_get_bytebox(box, &v) == VASKC_OK) n = req->read_content(const_cast<std::uint8_t*>(v.ptr), v.len);
            if (n > 0) vaskc_push_bytebuf(buf, box, static_cast<std::uint32_t>(n));
            vaskc_free_bytebox(box);
            if (n <= 0) break;
        }
        return 0;
    } catch (...) {
        return -2;
    }
}

bytebox qentcpp_get_req_headbts(void* request, const char* name) noexcept {
    try {
        if (request == nullptr || name == nullptr) return nullptr;
        std::vector<std::pair<std::string, std::string>> headers;
        if (!static_cast<plat::WebRequest*>(request)->headers(headers)) return nullptr;
        for (const auto& [k, v] : headers) {
            // Header names compare without regard to case, and the first match wins when a name
            // occurs twice.
            if (strcasecmp(k.c_str(), name) == 0) {
                return vaskc_make_byteboxs(reinterpret_cast<const std::uint8_t*>(v.data()),
                                           static_cast<std::uint32_t>(v.size()));
            }
        }
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

bytebox qentcpp_get_clipboard_txtbts(void) noexcept {
    try {
        std::optional<std::string> text = plat::clipboard_text();
        // No text and empty text look the same to the caller: both give null.
        if (!text || text->empty()) return nullptr;
        return vaskc_make_byteboxs(reinterpret_cast<const std::uint8_t*>(text->data()),
                                   static_cast<std::uint32_t>(text->size()));
    } catch (...) {
        return nullptr;
    }
}

int32_t qentcpp_exec_shell_file(const char* verb, const char* file, const char* params, const char* dir) noexcept {
    try {
        return host::shell::exec_shell_file(host::shell::default_env(), verb, file, params, dir);
    } catch (...) {
        return -1;
    }
}

int32_t qentcpp_sharemem_open(void** mapping_out, uint8_t** view_out) noexcept {
    try {
        return map_open(mapping_out, view_out, false);
    } catch (...) {
        return -1;
    }
}

int32_t qentcpp_sharemem_create(void** mapping_out, uint8_t** view_out) noexcept {
    try {
        return map_open(mapping_out, view_out, true);
    } catch (...) {
        return -1;
    }
}

void qentcpp_sharemem_close(void* mapping, uint8_t*) noexcept {
    // The mapping handle alone is enough to close; the view pointer is ignored.
    if (mapping != nullptr) namedshm::close(static_cast<namedshm::Mapping*>(mapping));
}

}  // extern "C"
