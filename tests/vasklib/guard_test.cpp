// Every export against the host's worst: NULL pointers, a handler that
// throws, and an allocation failure at each allocation the export makes.
// Each gives the export's failure value, hands nothing over and leaks nothing.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "buildcfg.hpp"
#include "tests/fakehost/fixture.hpp"
#include "tests/support/appdata.hpp"
#include "tests/support/allocfail.hpp"
#include "vasklib/src/app.hpp"
#include "vasklib/src/route.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The singleton reads APPDATA when it is built.
const fs::path& appdata() {
    // The static is set up by the first call, once per process, and each later call gives the same
    // path. That first call has to come before the first app::instance(), which is why
    // SetUpTestSuite asserts on appdata() before it publishes any route.
    static const fs::path p = testsupport::process_appdata("guard-test");
    return p;
}

// The path after the host, joined to the method, is the key of the table published in
// SetUpTestSuite: a GET of this URL looks up "GET-/ok".
const std::string kUrl = "http://" + std::string(buildcfg::LOCAL_UI_HOST) + "/ok";
const std::string kThrowUrl = "http://" + std::string(buildcfg::LOCAL_UI_HOST) + "/throw";
const uint8_t* u8(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

qentutil::io::Result<void> h_ok(vasklib::route::Web2Context c) {
    c.res_string(200, "fine");
    return {};
}
// Throws instead of returning an error Result, so the exception has to be stopped inside the
// export.
qentutil::io::Result<void> h_throw(vasklib::route::Web2Context) { throw std::runtime_error("handler blew up"); }

class Guard : public fakehost::HostTest {
protected:
    // The table is published once for the suite and its tests share it; no test here publishes
    // another.
    static void SetUpTestSuite() {
        ASSERT_FALSE(appdata().empty());
        vasklib::app::instance().route_publish({{"GET-/ok", h_ok}, {"GET-/throw", h_throw}});
    }
    static void TearDownTestSuite() {
        // The application is a singleton, so the handlers are taken out of it by publishing an
        // empty table. The folder is then removed with an error code, so a failed removal does not
        // throw out of the teardown.
        vasklib::app::instance().route_publish({});
        std::error_code ec;
        fs::remove_all(appdata(), ec);
    }
    // Makes the call on the emulated UI thread, with no request object. The closure writes rc by
    // reference and rc is returned right after, so ui_run must have finished the closure by then.
    // Any pointer argument may be null, since the null cases below pass through here.
    std::int8_t route(const char* method, const char* url, RouteCatchOut* out) {
        std::int8_t rc = 0;
        fh().ui_run([&] { rc = vaskc_route_catch(fh().main_web(), nullptr, method, url, out); });
        return rc;
    }
    // Also called on a record whose fields are all null, after a failed call in the route_catch
    // row, so it relies on vaskc_free_bytebox accepting a null box.
    static void free_out(RouteCatchOut& o) {
        vaskc_free_bytebox(o.reason);
        vaskc_free_bytebox(o.headers);
        vaskc_free_bytebox(o.body);
    }
};

TEST_F(Guard, NullPointersGiveTheFailureValue) {
    // The box and the map are real and filled, so the null out pointer is the one thing wrong in
    // the cases that use them.
    bytebox box = vaskc_make_byteboxs(u8("ab"), 2);
    hashmaps map = vaskc_make_hashmaps();
    ASSERT_EQ(vaskc_hashmaps_set(map, "k", u8("v"), 1), VASKC_OK);
    bytebox untouched_box = nullptr;
    RouteCatchOut out{};
    const std::string url = kUrl;
    struct Case {
        const char* name;
        int got;
        int want;
    };
    // The exports run while this array is being initialised, in the order written, and the loop
    // below only compares results already gathered. The checks on untouched_box and out must
    // therefore stay after the array.
    const Case cases[] = {
        {"get_bytebox out", vaskc_get_bytebox(box, nullptr), VASKC_ERR_NULL},
        {"hashmaps_get out", vaskc_hashmaps_get(map, "k", nullptr), VASKC_ERR_NULL},
        {"hashmaps_jsons out", vaskc_hashmaps_jsons(map, nullptr), VASKC_ERR_NULL},
        {"app_strs out", vaskc_app_strs(1, nullptr), VASKC_ERR_NULL},
        {"img_bytes out", vaskc_img_bytes(1, nullptr), VASKC_ERR_NULL},
        {"file_info_json path", vaskc_file_info_json(nullptr, &untouched_box), VASKC_ERR_NULL},
        {"file_info_json out", vaskc_file_info_json("/", nullptr), VASKC_ERR_NULL},
        {"route_catch method", route(nullptr, url.c_str(), &out), -1},
        {"route_catch url", route("GET", nullptr, &out), -1},
        {"route_catch out", route("GET", url.c_str(), nullptr), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    EXPECT_EQ(untouched_box, nullptr);
    // The cases with a null method and a null url were both given this record; it must still be
    // zeroed after them.
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.body, nullptr);
    // Exports without a result do nothing.
    vaskc_log(0, nullptr, 5);
    vaskc_thread_start(nullptr, nullptr);
    vaskc_free_hashmaps(map);
    vaskc_free_bytebox(box);
}

TEST_F(Guard, ThrowingHandlerGivesMinusOneAndNoAnswer) {
    RouteCatchOut out{};
    EXPECT_EQ(route("GET", kThrowUrl.c_str(), &out), -1);
    // The record was zeroed before the call, so these four checks show that a failed call left no
    // status and handed over no box that the caller would have to free.
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.reason, nullptr);
    EXPECT_EQ(out.headers, nullptr);
    EXPECT_EQ(out.body, nullptr);
    // The router is unharmed.
    EXPECT_EQ(route("GET", kUrl.c_str(), &out), 1);
    // The same record serves for both calls without a free in between, because the first one left
    // its three boxes null.
    EXPECT_EQ(out.status, 200);
    free_out(out);
}

// One export with good inputs. `call` runs the export proper with the
// allocation failure armed; the rest of the row, unarmed, checks and frees.
struct Row {
    const char* name;
    // For exports that return a handle the rows translate the outcome themselves: 1 for a handle,
    // 0 for null.
    int success;
    // Equal to success for exports that return nothing. Their row gives 0 either way, so the loop
    // does not ask to see a failure value from them.
    int failure;
    // call(f) runs f armed and tells whether the armed allocation failed.
    std::function<int(const std::function<bool(const std::function<void()>&)>& call)> run;
};

// The exports that build a JSON value (hashmaps_jsons, file_info_json,
// webmain_onvueload) are left out: the JSON library's destructor allocates,
// so a failure there ends the process whatever the export does.
TEST_F(Guard, AllocationFailureAtEveryStepGivesTheFailureValue) {
    // Built before any failure is armed.
    (void)vasklib::app::instance().datapath();
    const fs::path file = appdata() / "info.txt";
    std::ofstream(file) << "abc";
    const std::string file_s = file.string();

    // Each row does its preparation and its frees outside call, so that the counted allocations
    // are those of the export alone and cleaning up cannot hit the armed failure.
    const Row rows[] = {
        {"make_bytebox", 1, 0, [](auto& call) {
             bytebox b = nullptr;
             call([&] { b = vaskc_make_bytebox(16); });
             // The comma expression frees the handle and then yields 1, so a success leaves no
             // live box behind for the check after the run.
             return b == nullptr ? 0 : (vaskc_free_bytebox(b), 1);
         }},
        {"make_byteboxs", 1, 0, [](auto& call) {
             bytebox b = nullptr;
             call([&] { b = vaskc_make_byteboxs(u8("abc"), 3); });
             return b == nullptr ? 0 : (vaskc_free_bytebox(b), 1);
         }},
        {"make_bytebuf", 1, 0, [](auto& call) {
             bytebuf b = nullptr;
             call([&] { b = vaskc_make_bytebuf(); });
             return b == nullptr ? 0 : (vaskc_free_bytebuf(b), 1);
         }},
        {"push_bytebuf", VASKC_OK, VASKC_ERR_FAIL, [](auto& call) {
             bytebuf buf = vaskc_make_bytebuf();
             bytebox box = vaskc_make_byteboxs(u8("abc"), 3);
             int rc = 0;
             call([&] { rc = vaskc_push_bytebuf(buf, box, 2); });
             // Both handles are freed whether or not the push worked; a failed push must leave
             // them with the caller, or the live counts after the run would not be zero.
             vaskc_free_bytebox(box);
             vaskc_free_bytebuf(buf);
             return rc;
         }},
        {"pushs_bytebuf", VASKC_OK, VASKC_ERR_FAIL, [](auto& call) {
             bytebuf buf = vaskc_make_bytebuf();
             int rc = 0;
             call([&] { rc = vaskc_pushs_bytebuf(buf, u8("abc"), 3); });
             vaskc_free_bytebuf(buf);
             return rc;
         }},
        {"make_hashmaps", 1, 0, [](auto& call) {
             hashmaps m = nullptr;
             call([&] { m = vaskc_make_hashmaps(); });
             return m == nullptr ? 0 : (vaskc_free_hashmaps(m), 1);
         }},
        {"hashmaps_set", VASKC_OK, VASKC_ERR_FAIL, [](auto& call) {
             hashmaps m = vaskc_make_hashmaps();
             int rc = 0;
             call([&] { rc = vaskc_hashmaps_set(m, "a long enough key to need the heap", u8("v"), 1); });
             vaskc_free_hashmaps(m);
             return rc;
         }},
        {"hashmaps_get", VASKC_OK, VASKC_ERR_FAIL, [](auto& call) {
             hashmaps m = vaskc_make_hashmaps();
             // The loop demands that this row reaches its failure value at least once, so the
             // lookup has to allocate. A short key could fit inside the string object itself, and
             // then there would be no allocation to fail.
             const char* key = "a long enough key to need the heap";
             vaskc_hashmaps_set(m, key, u8("v"), 1);
             VaskBytes v{};
             int rc = 0;
             call([&] { rc = vaskc_hashmaps_get(m, key, &v); });
             vaskc_free_hashmaps(m);
             return rc;
         }},
        {"make_timer", 1, 0, [](auto& call) {
             vasktimer t = nullptr;
             call([&] { t = vaskc_make_timer(1000); });
             return t == nullptr ? 0 : (vaskc_free_timer(t), 1);
         }},
        {"app_strs", VASKC_OK, VASKC_ERR_FAIL, [](auto& call) {
             // The data path was built before anything was armed, and repeated calls give the same
             // pointer, so this export can succeed at step 1 without an allocation. That is why
             // the last check of the loop exempts it by name.
             VaskBytes v{};
             int rc = 0;
             call([&] { rc = vaskc_app_strs(1, &v); });
             return rc;
         }},
        {"route_catch", 1, -1, [&](auto& call) {
             RouteCatchOut out{};
             int rc = 0;
             // Arming happens inside the UI closure, so whatever ui_run allocates to hand the
             // closure over is not counted, and arm, export and disarm run on one thread.
             fh().ui_run([&] { call([&] { rc = vaskc_route_catch(fh().main_web(), nullptr, "GET", kUrl.c_str(), &out); }); });
             // A failed call must leave the record empty. -100 is neither the success nor the
             // failure value of any row, so returning it makes the outer check report the step.
             if (rc != 1 && (out.reason || out.headers || out.body || out.status != 0)) return -100;
             free_out(out);
             return rc;
         }},
        {"log", 0, 0, [](auto& call) {
             // 36 is the length of the literal without its terminator.
             call([] { vaskc_log(0, u8("a host line long enough to be copied"), 36); });
             return 0;
         }},
        {"exec_webview2_setup", 0, 0, [](auto& call) {
             call([] { vaskc_exec_webview2_setup(); });
             return 0;
         }},
        {"thread_start", 0, 0, [](auto& call) {
             struct Flag {
                 std::mutex mu;
                 std::condition_variable cv;
                 bool ran = false;
             } flag;
             const bool failed = call([&] {
                 vaskc_thread_start(
                     [](void* p) {
                         auto* f = static_cast<Flag*>(p);
                         std::lock_guard lk(f->mu);
                         f->ran = true;
                         // Notifying with the mutex still held keeps the waiting side from
                         // returning, and so from destroying the condition variable on its stack,
                         // while notify_all is running.
                         f->cv.notify_all();
                     },
                     &flag);
             });
             // A thread that could not be made never runs; one that was made runs.
             std::unique_lock lk(flag.mu);
             // The predicate is tested before any sleep, so a thread that set the flag before the
             // lock was taken here is not missed.
             if (!failed && !flag.cv.wait_for(lk, 10s, [&] { return flag.ran; })) return -100;
             return 0;
         }},
    };

    for (const Row& row : rows) {
        bool failed_once = false;
        bool completed = false;
        // Step k makes the k-th allocation fail. An export with three allocations fires at k = 1,
        // 2 and 3; at k = 4 the armed failure is never reached, the call must succeed and the row
        // is done. The limit of 400 ends the loop for an export that never gets through.
        for (long k = 1; k <= 400 && !completed; ++k) {
            bool fired = false;
            auto call = [&](const std::function<void()>& f) {
                allocfail::arm(k);
                f();
                // disarm tells whether the armed allocation was reached. The outer loop needs the
                // answer to know when to stop, and the thread_start row needs it to decide whether
                // to wait.
                fired = allocfail::disarm();
                return fired;
            };
            const int rc = row.run(call);
            // Either value is accepted while the failure fires, because an export may get over a
            // failed allocation and still succeed. Anything else, such as -100, is an error.
            EXPECT_TRUE(rc == row.success || rc == row.failure) << row.name << " step " << k << " gave " << rc;
            if (!fired) {
                EXPECT_EQ(rc, row.success) << row.name;
                completed = true;
            } else if (rc == row.failure && row.failure != row.success) {
                failed_once = true;
            }
            // Checked after each step and not once per row, so a leak is reported with the
            // allocation that caused it.
            EXPECT_EQ(fakehost::FakeHost::live_byteboxes(), 0u) << row.name << " step " << k;
            EXPECT_EQ(fakehost::FakeHost::live_bytebufs(), 0u) << row.name << " step " << k;
        }
        EXPECT_TRUE(completed) << row.name << " never got through";
        // An export that allocates reached its failure value at least once.
        if (row.failure != row.success && std::string(row.name) != "app_strs")
            EXPECT_TRUE(failed_once) << row.name << " never reached its failure value";
    }
}

}  // namespace
