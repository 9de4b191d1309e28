// The core's calls into the desktop host: window messages with their retry
// rule, local-service calls, request header and body reads, clipboard text.
//
// The plain functions block the calling thread (retries sleep on it, a sent
// message waits for the host's UI thread) and must not run on a runtime
// worker. Runtime tasks use the *_async forms: their retries wait on timers
// and a send runs on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/bytes/bytes.hpp"
#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"
#include "vaskc.h"

namespace vasklib::utilc {

using qentutil::Context;
using qentutil::io::Result;

inline constexpr const char* kLogTarget = "vasklib::utilc";

// The exact texts of this module.
namespace errtext {
inline constexpr const char* kSendmsgTimeOut = "sendmsg time out";
inline constexpr const char* kLogSendwndmsgErr = "wnd_sendmsg->qentcpp_sendwndmsg fs={},msg={} err:rt={}";
inline constexpr const char* kLogCallLocalservErr = "wnd_sendmsg->qentcpp_call_localserv msg={} err:rt={}";
inline constexpr const char* kLogThreadCallLocalservErr = "utilc::wnd_thread_call_localserv msg={} err:rts={}";
inline constexpr const char* kThreadCallLocalservErr = "wnd thread call localserv err:{}";
inline constexpr const char* kClipboardNull = "qentcpp_get_clipboard_txtbts rt is null";
inline constexpr const char* kClipboardUtf8 = "clipboard value utf8 err";
inline constexpr const char* kReqContRt = "qentcpp_get_req_contbts rt={}";
inline constexpr const char* kReqHeadNull = "qentcpp_get_req_headbts rt is null";
inline constexpr const char* kHeadUtf8 = "head value utf8 err";
inline constexpr const char* kHeadNameNul = "nul byte found in provided data";
}  // namespace errtext

// Preset of LocalServCall.result; a window that does not handle the call leaves it.
inline constexpr std::int32_t kLocalServUnset = -123;

struct Tuning {
    std::chrono::milliseconds retry_step{100};    // pause between two attempts
    std::chrono::milliseconds main_timeout{3000};  // bound of wnd_sendmsg_main's retries
};
// Process-wide; tests shrink it before they start calling.
Tuning& tuning();

// The parent of wnd_sendmsg_main's contexts: the application's context once
// the application has set it (stopping it ends every pending retry), until
// then a context of this module that never ends.
void set_app_ctx(Context ctx);
Context app_ctx();

// ---- blocking forms (not on a runtime worker) ----

// post 1 posts, 0 sends. Retries every step while the host reports a negative
// result; fails "sendmsg time out" once the context is done.
Result<void> wnd_sendmsg(const Context& ctx, void* window, std::int8_t post, std::uint32_t msg,
                         std::uint64_t wparam, std::uint64_t lparam);
// wnd_sendmsg to the main windows under a child of app_ctx() bounded by main_timeout.
Result<void> wnd_sendmsg_main(std::int8_t post, std::uint32_t msg, std::uint64_t wparam, std::uint64_t lparam);
// On the UI thread only: the host runs the local service on the calling thread.
Result<void> wnd_call_localserv(const Context& ctx, void* window, std::uint32_t code, std::int64_t wparam,
                                const void* param);
// From any other thread: sends QENT_WM_CALL_LOCALSERV so that the call runs on the UI thread.
Result<void> wnd_thread_call_localserv(const Context& ctx, void* window, std::uint32_t code, std::int64_t wparam,
                                       const void* param);

// Posts QENT_WM_SEND_WEB2MSG with a page code and a byte box of JSON to the
// main web window. The box passes to the host only when the post succeeds;
// on failure it is freed here and the error returned.
Result<void> post_web2msg(std::uint64_t page_code, bytebox box);

Result<std::string> get_clipboard_str();
Result<qentutil::bytes::bytes::ByteBoxBuf> get_web2req_cont_buf(void* request);
Result<std::string> get_web2req_head_str(void* request, std::string_view name);

// ---- forms for runtime tasks ----

boost::asio::awaitable<Result<void>> wnd_sendmsg_async(Context ctx, void* window, std::int8_t post,
                                                       std::uint32_t msg, std::uint64_t wparam,
                                                       std::uint64_t lparam);
boost::asio::awaitable<Result<void>> wnd_sendmsg_main_async(std::int8_t post, std::uint32_t msg,
                                                            std::uint64_t wparam, std::uint64_t lparam);
boost::asio::awaitable<Result<void>> wnd_thread_call_localserv_async(Context ctx, void* window,
                                                                     std::uint32_t code, std::int64_t wparam,
                                                                     const void* param);
boost::asio::awaitable<Result<void>> post_web2msg_async(std::uint64_t page_code, bytebox box);

}  // namespace vasklib::utilc
