// The upload worker's tasks side by side (reader, uploader, sampler, the
// run, a stop from another thread) over a real connection, for the thread
// sanitizer: a cut pass that resumes, and a stop in the middle of a pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "tests/support/envguard.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/standin.hpp"
#include "vasklib/src/https.hpp"
#include "vasklib/src/https/httpcli/newconn.hpp"
#include "vasklib/src/mgr/uploadtask.hpp"

namespace {

namespace ts = vask::testsupport;
namespace ut = vasklib::mgr::uploadit;
namespace hc = vasklib::https::httpcli;
namespace rt = qentutil::asyncs::runtime;
namespace fs = std::filesystem;
using qentutil::io::Result;

// Runs two uploads on one runtime: the first loses its connection and must finish by a second
// pass, the second is stopped from the test thread while bytes are moving.
TEST(UploadTsan, CutPassResumesAndAStopEndsAPass) {
    testsupport::EnvGuard dev(vasklib::https::ALLOW_HTTP_ENV, "1");
    ts::TempDir work;
    ts::Standin standin(work.path() / "root", work.path());
    rt::Runtime r(rt::RuntimeOptions{4, 8});
    qentutil::asyncs::tkoctxs::Context root;
    {
        // In a block of its own, so that afterwards the installed service holds the client and no
        // local does.
        hc::EstablishOptions o;
        o.resolver = ts::loopback;
        auto cli = hc::Client::create(root, r.executor(), hc::make_establish(std::move(o)));
        vasklib::https::install_services(vasklib::https::Services{
            [cli] { return cli; }, [] { return Result<std::string>(std::string("devtok")); }});
    }
    ut::UploadEnv env;
    env.datapath = work.path() / "data";
    // Short periods wake the tasks often, which gives the sanitizer more interleavings to look at.
    env.tuning.slice = std::chrono::milliseconds(50);
    env.tuning.piece_slice = std::chrono::milliseconds(20);
    env.tuning.retry_wait = std::chrono::milliseconds(5);
    env.tuning.speed_period = std::chrono::milliseconds(5);
    auto request = [&](const std::string& name, std::size_t n) {
        std::string bytes(n, '\0');
        // The name's length is part of the pattern. With the different sizes this keeps the second
        // file from matching the stored first one and ending as an instant upload.
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 13 + name.size() + i / 977);
        const fs::path file = work.path() / name;
        std::ofstream(file, std::ios::binary) << bytes;
        return *vasklib::entity::jsonrec::deserialize<vasklib::route::bean::UpcheckReqInfo>(
            standin.upreq(file, standin.base()).dump());
    };
    auto pool_ctx = qentutil::Context::background();

    // The file has 1048576 bytes and the connection closes after 400000, so the first pass cannot
    // finish.
    standin.fault({{"kind", "close"}, {"path", ut::PATH_UPLOAD}, {"after", 400000}});
    ut::UploadTask cut(pool_ctx, ut::UploadTaskIt::create(request("cut.bin", 1 << 20)), env);
    auto done = r.block_on(cut.run());
    EXPECT_TRUE(done) << done.error().msg;
    // Two PUTs: the cut one and the one that carried the rest.
    EXPECT_EQ(standin.log_for(ut::PATH_UPLOAD).size(), 2u);

    // The throttle keeps the 4 MiB upload going long enough for the stop to land inside the pass.
    standin.fault({{"kind", "throttle"}, {"path", ut::PATH_UPLOAD}, {"rate", 300000}});
    ut::UploadTask slow(pool_ctx, ut::UploadTaskIt::create(request("slow.bin", 4 << 20)), env);
    // Spawned, not blocked on, so that this thread can read the status and call stop while runtime
    // threads work.
    auto h = r.spawn(slow.run());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A size above 0 means bytes have been taken, so the pass is under way. The deadline keeps a
    // stuck upload from hanging the test.
    while (slow.item().status.size() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    slow.stop();
    auto stopped = h.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().msg, qentutil::kCtxEnd);

    // The services drop their client before the contexts are stopped, and the runtime goes last
    // because the others may still need it to wind down.
    vasklib::https::install_services({});
    root.cancel();
    pool_ctx.stop();
    r.shutdown();
}

}  // namespace
