/*
 * The boundary between the core and the desktop host.
 *
 * The core exports the vaskc_* functions; the host defines the qentcpp_*
 * callbacks that the core calls back. Every handle is an opaque pointer into a
 * reference-counted block of the core: a handle returned by a make export (or
 * handed over by the core) carries one reference, which its receiver gives up
 * exactly once with the matching free export.
 *
 * Compiles as C11 and as C++.
 */
#ifndef VASKC_H
#define VASKC_H

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
#define VASKC_NOEXCEPT noexcept
extern "C" {
#else
#define VASKC_NOEXCEPT
#endif

#if defined(_WIN32)
#define VASKC_API __declspec(dllexport)
#elif defined(__GNUC__)
#define VASKC_API __attribute__((visibility("default")))
#else
#define VASKC_API
#endif

/* 64-bit members sit on 8-byte boundaries on every target, as in the
 * records' reference layout of a 32-bit process. */
#ifdef __cplusplus
#define VASKC_ALIGN8 alignas(8)
#else
#define VASKC_ALIGN8 _Alignas(8)
#endif

/* ---- handles ----------------------------------------------------------- */

typedef struct vaskc_bytebox_s* bytebox;   /* immutable run of bytes */
typedef struct vaskc_bytebuf_s* bytebuf;   /* growable chunk buffer */
typedef struct vaskc_hashmaps_s* hashmaps; /* text key -> bytes map */
typedef struct vaskc_timer_s* vasktimer;   /* rate gate / expiry test */

/* ---- result codes of the u8 exports ------------------------------------ */

#define VASKC_OK 0
#define VASKC_ERR_JSON 245
/* The call could not complete (memory exhausted, an internal fault); no
 * handle or output was handed over. */
#define VASKC_ERR_FAIL 252
#define VASKC_ERR_EMPTY 253
#define VASKC_ERR_UTF8 254
#define VASKC_ERR_NULL 255

/* ---- window messages (WM_USER = 1024 plus an offset) -------------------- */

#define QENT_WM_ONINIT 1025
#define QENT_WM_FRAME_CLOSE 1035
#define QENT_WM_WEB2_RESHOW 1036
#define WMQENT_WEB_VUE_LOAD_TMOUT 1037
#define QENT_WM_CHILD_WEB2MSG 1038
#define QENT_WM_MAIN_VASKC_INIT 1045
#define QENT_WM_COMMFUN 1046
#define QENT_WM_WINDOW_PUT 1127
#define QENT_WM_SEND_WEB2MSG 1128
#define QENT_WM_CALL_LOCALSERV 1129
#define QENT_WM_SELECT_FOLDER 1130
#define QENT_WM_SELECT_FILES 1131
#define QENT_WM_WEB2_RELOAD 1132
#define QENT_WM_SHOW_FRONT 1133
#define QENT_WM_APP_QUIT 1134

/* wparam of QENT_WM_COMMFUN */
#define QENT_COMMFUN_CLOSE 11

/* ---- local-service codes ------------------------------------------------ */

#define QENT_LSV_OPEN_WND 11
#define QENT_LSV_CLOSE_WND 12
#define QENT_LSV_SEND_PARENT 13

/* ---- page codes (wparam of QENT_WM_SEND_WEB2MSG) ----------------------- */

#define QENT_WEB2MSG_WND_STATE 1
#define QENT_WEB2MSG_TASK_ADDED 100
#define QENT_WEB2MSG_DOWN_RUNNING 101
#define QENT_WEB2MSG_FILE_INFO 102
#define QENT_WEB2MSG_UP_RUNNING 103
#define QENT_WEB2MSG_CHILD_JSON 104
#define QENT_WEB2MSG_APP_ARGS 105

/* ---- records ------------------------------------------------------------ */

/* Built by the host's process entry; the core passes the pointer on to
 * qentcpp_main unchanged and never reads the fields. */
typedef struct MainArgs {
    void* instance;
    void* prev;
    const char* cmdline;
    int32_t show;
} MainArgs;

/* Borrowed view of bytes owned by the core. */
typedef struct VaskBytes {
    const uint8_t* ptr;
    uint32_t len;
} VaskBytes;

/* Answer of vaskc_route_catch; zero-filled by the host before the call.
 * Every non-NULL box carries one reference for the host to free. */
typedef struct RouteCatchOut {
    int32_t status;
    bytebox reason;
    bytebox headers;
    bytebox body;
} RouteCatchOut;

/* param of QENT_LSV_OPEN_WND. */
typedef struct OpenWndParam {
    uint8_t ismodal;
    uint8_t ischild;
    int32_t width;
    int32_t height;
    uint8_t nosize;
    const uint8_t* uri; /* UTF-8, not NUL-terminated */
    uint32_t uri_len;
} OpenWndParam;

/* lparam of QENT_WM_CALL_LOCALSERV. */
typedef struct LocalServCall {
    uint32_t code;
    VASKC_ALIGN8 int64_t wparam;
    const void* param;
    int32_t result;
} LocalServCall;

/* lparam of QENT_WM_WINDOW_PUT. */
typedef struct WindowPutParam {
    uint32_t width;
    uint32_t height;
    uint8_t nosize;
} WindowPutParam;

/* Every export checks the pointers it is given and catches every failure of
 * its own: a NULL required pointer or a failure gives the export's failure
 * value (255 or 252 for the u8 exports, NULL for the make exports, -1 for
 * vaskc_route_catch and vaskc_run_sig); nothing unwinds into the host. */

/* ---- exports: process spine -------------------------------------------- */

VASKC_API int32_t vaskc_run_sig(const MainArgs* args) VASKC_NOEXCEPT;
VASKC_API void vaskc_run_maininit(void) VASKC_NOEXCEPT;

/* ---- exports: local request router ------------------------------------- */

/* 1 answered (out filled), 0 declined, -1 method, url or out NULL, method or
 * url not UTF-8, or a failure (out untouched). */
VASKC_API int8_t vaskc_route_catch(void* window, void* request, const char* method,
                                   const char* url, RouteCatchOut* out) VASKC_NOEXCEPT;

/* ---- exports: byte boxes and buffers ----------------------------------- */

VASKC_API bytebox vaskc_make_bytebox(uint32_t len) VASKC_NOEXCEPT;
VASKC_API bytebox vaskc_make_byteboxs(const uint8_t* ptr, uint32_t len) VASKC_NOEXCEPT;
VASKC_API uint8_t vaskc_get_bytebox(bytebox box, VaskBytes* out) VASKC_NOEXCEPT;
VASKC_API uint8_t vaskc_free_bytebox(bytebox box) VASKC_NOEXCEPT;
VASKC_API bytebuf vaskc_make_bytebuf(void) VASKC_NOEXCEPT;
VASKC_API uint8_t vaskc_free_bytebuf(bytebuf buf) VASKC_NOEXCEPT;
VASKC_API uint8_t vaskc_push_bytebuf(bytebuf buf, bytebox box, uint32_t n) VASKC_NOEXCEPT;
VASKC_API uint8_t vaskc_pushs_bytebuf(bytebuf buf, const uint8_t* ptr, uint32_t len) VASKC_NOEXCEPT;

/* ---- exports: string-to-bytes maps ------------------------------------- */

VASKC_API hashmaps vaskc_make_hashmaps(void) VASKC_NOEXCEPT;
VASKC_API uint8_t vaskc_free_hashmaps(hashmaps map) VASKC_NOEXCEPT;
VASKC_API uint8_t vaskc_hashmaps_set(hashmaps map, const char* key, const uint8_t* ptr,
                                     uint32_t len) VASKC_NOEXCEPT;
VASKC_API uint8_t vaskc_hashmaps_get(hashmaps map, const char* key, VaskBytes* out) VASKC_NOEXCEPT;
VASKC_API uint8_t vaskc_hashmaps_jsons(hashmaps map, bytebox* out) VASKC_NOEXCEPT;

/* ---- exports: timers ---------------------------------------------------- */

VASKC_API vasktimer vaskc_make_timer(uint64_t ms) VASKC_NOEXCEPT;
VASKC_API uint8_t vaskc_free_timer(vasktimer timer) VASKC_NOEXCEPT;
VASKC_API uint8_t vaskc_timer_reinit(vasktimer timer) VASKC_NOEXCEPT;
VASKC_API uint8_t vaskc_timer_reset(vasktimer timer) VASKC_NOEXCEPT;
VASKC_API uint8_t vaskc_timer_tick(vasktimer timer) VASKC_NOEXCEPT;
VASKC_API uint8_t vaskc_timer_tmout(vasktimer timer) VASKC_NOEXCEPT;

VASKC_API void vask_test(void) VASKC_NOEXCEPT;

/* ---- exports: application services ------------------------------------- */

VASKC_API uint8_t vaskc_app_strs(uint32_t kind, VaskBytes* out) VASKC_NOEXCEPT;
VASKC_API bool vaskc_app_debug(void) VASKC_NOEXCEPT;
VASKC_API void vaskc_log(uint32_t level, const uint8_t* ptr, uint32_t len) VASKC_NOEXCEPT;
VASKC_API uint8_t vaskc_file_info_json(const char* path, bytebox* out) VASKC_NOEXCEPT;
VASKC_API uint8_t vaskc_img_bytes(uint32_t kind, VaskBytes* out) VASKC_NOEXCEPT;
VASKC_API void vaskc_thread_start(void (*fn)(void*), void* arg) VASKC_NOEXCEPT;
VASKC_API void vaskc_thread_sleep_ms(uint64_t ms) VASKC_NOEXCEPT;
VASKC_API void vaskc_exec_webview2_setup(void) VASKC_NOEXCEPT;
VASKC_API void vaskc_webmain_onvueload(void) VASKC_NOEXCEPT;

/* ---- callbacks the host defines ---------------------------------------- */
/* Defined by the host (noexcept when it is C++: nothing unwinds into the core). */

/* The host's GUI main; NULL after a failed application initialisation. */
int32_t qentcpp_main(const MainArgs* args) VASKC_NOEXCEPT;

/* Single-instance mailbox: the named 2,048-byte shared block. 0 with both
 * outputs set, -1 with them untouched. */
int32_t qentcpp_sharemem_open(void** mapping_out, uint8_t** view_out) VASKC_NOEXCEPT;
int32_t qentcpp_sharemem_create(void** mapping_out, uint8_t** view_out) VASKC_NOEXCEPT;
void qentcpp_sharemem_close(void* mapping, uint8_t* view) VASKC_NOEXCEPT;

/* window NULL: the start-up frame for QENT_WM_MAIN_VASKC_INIT, the main web
 * window otherwise. post 1 posts, anything else sends. -1 when there is no
 * target or the post could not be queued; 0 otherwise. */
int32_t qentcpp_sendwndmsg(void* window, uint8_t post, uint32_t msg, uint64_t wparam,
                           uint64_t lparam) VASKC_NOEXCEPT;

/* Runs the window's local service on the calling thread (the UI thread). */
int32_t qentcpp_call_localserv(void* window, uint32_t code, int64_t wparam, const void* param) VASKC_NOEXCEPT;

/* Appends the request body to buf: -1 NULL request, -2 unreadable, 0 otherwise. */
int32_t qentcpp_get_req_contbts(void* request, bytebuf buf) VASKC_NOEXCEPT;

/* A new box with the header's UTF-8 value, or NULL; the core frees it. */
bytebox qentcpp_get_req_headbts(void* request, const char* name) VASKC_NOEXCEPT;

/* A new box with the clipboard text, or NULL; the core frees it. */
bytebox qentcpp_get_clipboard_txtbts(void) VASKC_NOEXCEPT;

/* NUL-terminated UTF-8, NULL for an absent one; -1 failure, 0 started. */
int32_t qentcpp_exec_shell_file(const char* verb, const char* file, const char* params,
                                const char* dir) VASKC_NOEXCEPT;

#ifdef __cplusplus
}
#endif

/* ---- the reference layout of a 32-bit process --------------------------- */

#if UINTPTR_MAX == 0xFFFFFFFFu
#ifdef __cplusplus
#define VASKC_STATIC_ASSERT static_assert
#else
#define VASKC_STATIC_ASSERT _Static_assert
#endif
VASKC_STATIC_ASSERT(sizeof(MainArgs) == 16, "MainArgs is 16 bytes");
VASKC_STATIC_ASSERT(sizeof(VaskBytes) == 8, "VaskBytes is 8 bytes");
VASKC_STATIC_ASSERT(sizeof(RouteCatchOut) == 16, "RouteCatchOut is 16 bytes");
VASKC_STATIC_ASSERT(sizeof(OpenWndParam) == 24, "OpenWndParam is 24 bytes");
VASKC_STATIC_ASSERT(sizeof(LocalServCall) == 24, "LocalServCall is 24 bytes");
VASKC_STATIC_ASSERT(sizeof(WindowPutParam) == 12, "WindowPutParam is 12 bytes");
#endif

#endif /* VASKC_H */
