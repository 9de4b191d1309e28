/* The boundary header as a C11 program sees it. */
#include <stddef.h>
#include <stdio.h>

#include "vaskc.h"

/* Number of failed checks so far. Nothing stops at the first failure, so one run lists them all
   before main turns the count into the exit status. */
static int failures = 0;

/* The do/while (0) wrapper makes the macro one statement, so it takes a semicolon and works in an
   unbraced if. #cond prints the condition as written. */
#define CHECK(cond)                                               \
    do {                                                          \
        if (!(cond)) {                                            \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                           \
        }                                                         \
    } while (0)

int main(void) {
    /* result codes */
    CHECK(VASKC_OK == 0);
    CHECK(VASKC_ERR_NULL == 255);
    CHECK(VASKC_ERR_UTF8 == 254);
    CHECK(VASKC_ERR_EMPTY == 253);
    CHECK(VASKC_ERR_JSON == 245);

    /* message, local-service and page codes */
    CHECK(QENT_WM_MAIN_VASKC_INIT == 1024 + 21);
    CHECK(QENT_WM_SEND_WEB2MSG == 1128);
    CHECK(QENT_WM_CALL_LOCALSERV == 1129);
    CHECK(QENT_WM_SHOW_FRONT == 1133);
    CHECK(QENT_WM_APP_QUIT == 1134);
    CHECK(QENT_WM_WINDOW_PUT == 1127);
    CHECK(QENT_WM_COMMFUN == 1046 && QENT_COMMFUN_CLOSE == 11);
    CHECK(QENT_LSV_OPEN_WND == 11 && QENT_LSV_CLOSE_WND == 12 && QENT_LSV_SEND_PARENT == 13);
    CHECK(QENT_WEB2MSG_TASK_ADDED == 100 && QENT_WEB2MSG_DOWN_RUNNING == 101);
    CHECK(QENT_WEB2MSG_UP_RUNNING == 103 && QENT_WEB2MSG_APP_ARGS == 105);

    /* natural layouts: field order as in the reference records */
    CHECK(offsetof(MainArgs, instance) == 0);
    CHECK(offsetof(MainArgs, prev) < offsetof(MainArgs, cmdline));
    CHECK(offsetof(MainArgs, cmdline) < offsetof(MainArgs, show));
    /* With len exactly one pointer in, there is no gap after ptr: offset 8 on a 64-bit target. */
    CHECK(offsetof(VaskBytes, ptr) == 0 && offsetof(VaskBytes, len) == sizeof(void*));
    CHECK(offsetof(RouteCatchOut, status) == 0);
    CHECK(offsetof(RouteCatchOut, reason) == sizeof(void*));
    /* Between reason and body lie exactly two pointer-sized slots. With 8-byte pointers reason
       sits at 8 and body at 24. */
    CHECK(offsetof(RouteCatchOut, body) == 3 * sizeof(void*));
    CHECK(offsetof(OpenWndParam, ismodal) == 0 && offsetof(OpenWndParam, ischild) == 1);
    /* The two leading flags take bytes 0 and 1, so bytes 2 and 3 are padding that aligns width to
       4. */
    CHECK(offsetof(OpenWndParam, width) == 4 && offsetof(OpenWndParam, height) == 8);
    CHECK(offsetof(OpenWndParam, nosize) == 12 && offsetof(OpenWndParam, uri) == 16);
    CHECK(offsetof(LocalServCall, code) == 0 && offsetof(LocalServCall, wparam) == 8);
    CHECK(offsetof(LocalServCall, param) == 16);
    CHECK(offsetof(LocalServCall, result) == 16 + sizeof(void*));
    CHECK(offsetof(WindowPutParam, height) == 4 && offsetof(WindowPutParam, nosize) == 8);
    CHECK(sizeof(WindowPutParam) == 12);
    /* Total sizes depend on the pointer width, hence the guard. They also catch a field appended
       at the end, which the offset checks above would miss. */
    if (sizeof(void*) == 8) {
        CHECK(sizeof(MainArgs) == 32);
        CHECK(sizeof(VaskBytes) == 16);
        CHECK(sizeof(RouteCatchOut) == 32);
        CHECK(sizeof(OpenWndParam) == 32);
        CHECK(sizeof(LocalServCall) == 32);
    }

    /* the prototypes have the expected types; sizeof does not evaluate, so
     * nothing needs to be linked */
    {
        bytebox (*mk)(uint32_t) = 0;
        uint8_t (*fr)(bytebox) = 0;
        int8_t (*rc)(void*, void*, const char*, const char*, RouteCatchOut*) = 0;
        int32_t (*sm)(void*, uint8_t, uint32_t, uint64_t, uint64_t) = 0;
        uint8_t (*js)(hashmaps, bytebox*) = 0;
        /* The comparison holds whatever the types are. The real test is the assignment inside
           sizeof: the compiler must type-check it, so a changed prototype shows up as a compile
           diagnostic and not as a counted failure. */
        CHECK(sizeof(mk = vaskc_make_bytebox) == sizeof(mk));
        CHECK(sizeof(fr = vaskc_free_bytebox) == sizeof(fr));
        CHECK(sizeof(rc = vaskc_route_catch) == sizeof(rc));
        CHECK(sizeof(sm = qentcpp_sendwndmsg) == sizeof(sm));
        CHECK(sizeof(js = vaskc_hashmaps_jsons) == sizeof(js));
    }

    if (failures == 0) printf("vaskc.h checks passed\n");
    return failures == 0 ? 0 : 1;
}
