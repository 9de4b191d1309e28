// A process killed in the middle of an upload: the next start loads the
// task, a re-run resumes from what the service holds, and the stored file is
// the local file byte for byte.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "tests/support/envguard.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/standin.hpp"
#include "vasklib/src/https.hpp"
#include "vasklib/src/https/httpcli/newconn.hpp"
#include "vasklib/src/mgr/uploads.hpp"
#include "vasklib/src/utils/files.hpp"

namespace {

namespace ts = vask::testsupport;
namespace ut = vasklib::mgr::uploadit;
namespace up = vasklib::mgr::uploads;
namespace hc = vasklib::https::httpcli;
namespace rt = qentutil::asyncs::runtime;
namespace fs = std::filesystem;
using qentutil::io::Result;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A client of the process, on its runtime.
struct Client {
    explicit Client(std::shared_ptr<rt::Runtime> r) : rt(std::move(r)) {
        hc::EstablishOptions o;
        o.resolver = ts::loopback;
        cli = hc::Client::create(root, rt->executor(), hc::make_establish(std::move(o)));
        auto c = cli;
        vasklib::https::install_services(
            vasklib::https::Services{[c] { return c; }, [] { return Result<std::string>(std::string("devtok")); }});
    }
    ~Client() {
        vasklib::https::install_services({});
        root.cancel();
    }
    std::shared_ptr<rt::Runtime> rt;
    qentutil::asyncs::tkoctxs::Context root;
    std::shared_ptr<hc::Client> cli;
};

up::Uploader make_pool(const qentutil::Context& ctx, std::shared_ptr<rt::Runtime> r, const fs::path& data) {
    up::UploaderEnv env;
    env.pool.runtime = std::move(r);
    env.pool.datapath = data.string();
    env.pool.limit = [] { return 0; };
    env.pool.tuning.run_period = std::chrono::milliseconds(20);
    env.pool.tuning.save_period = std::chrono::milliseconds(20);
    ut::UploadEnv workers;
    workers.datapath = data;
    workers.tuning.slice = std::chrono::milliseconds(100);
    workers.tuning.retry_wait = std::chrono::milliseconds(10);
    return up::Uploader(ctx, up::complete_env(std::move(env), workers));
}

// The process that is killed: adds the task and runs the pool's steps.
[[noreturn]] void uploader_process(const fs::path& data, const vasklib::route::bean::UpcheckReqInfo& info) {
    auto r = std::make_shared<rt::Runtime>(rt::RuntimeOptions{2, 8});
    Client client(r);
    auto ctx = qentutil::Context::background();
    auto pool = make_pool(ctx, r, data);
    (void)r->block_on(pool.push(ut::UploadTaskIt::create(info)));
    for (;;) {
        r->block_on(pool.run());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::uint64_t held_bytes(const fs::path& uploads) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(uploads, ec))
        if (e.path().extension() == ".part") return fs::file_size(e.path(), ec);
    return 0;
}

TEST(UploadKill, KilledMidUploadResumesAfterRestartAndStoresTheSameBytes) {
    testsupport::EnvGuard dev(vasklib::https::ALLOW_HTTP_ENV, "1");
    ts::TempDir work;
    ts::Standin standin(work.path() / "root", work.path());
    std::string bytes(3 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 511);
    const fs::path file = work.path() / "big.bin";
    std::ofstream(file, std::ios::binary) << bytes;
    auto info = *vasklib::entity::jsonrec::deserialize<vasklib::route::bean::UpcheckReqInfo>(
        standin.upreq(file, standin.base()).dump());
    // Only the first upload is slow enough to be killed in.
    standin.fault({{"kind", "throttle"}, {"path", ut::PATH_UPLOAD}, {"rate", 500000}});
    const fs::path data = work.path() / "data";

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) uploader_process(data, info);
    const fs::path uploads = standin.root() / "uploads";
    const fs::path infos = data / "uploadinfos";
    // Killed once bytes arrived and the slot is in the task file.
    const bool mid = eventually([&] {
        if (held_bytes(uploads) < 300000) return false;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(infos, ec))
            if (slurp(e.path()).find("\"slv_name\":\"s") != std::string::npos) return true;
        return false;
    });
    ::kill(pid, SIGKILL);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(mid) << "no upload under way";
    const std::uint64_t held = held_bytes(uploads);
    ASSERT_LT(held, bytes.size());

    // The next start of the program.
    auto r = std::make_shared<rt::Runtime>(rt::RuntimeOptions{2, 8});
    {
        Client client(r);
        auto ctx = qentutil::Context::background();
        auto pool = make_pool(ctx, r, data);
        ASSERT_TRUE(r->block_on(pool.start()).ok());
        auto rows = r->block_on(pool.task_infos(""));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, vasklib::mgr::pool::kStopped);
        standin.clear_log();
        ASSERT_TRUE(r->block_on(pool.push_rerun(info.tid)).ok());
        EXPECT_TRUE(eventually([&] {
            r->block_on(pool.run());
            return r->block_on(pool.task_infos(""))[0].status == vasklib::mgr::pool::kFinished;
        })) << r->block_on(pool.task_infos(""))[0].result.value_or("");
        ctx.stop();
        EXPECT_TRUE(eventually([&] { return r->block_on(pool.active_count()) == 0; }));
    }
    // The pool's detached tasks hold the runtime until they end.
    EXPECT_TRUE(eventually([&] { return r.use_count() == 1; }));
    r->shutdown();

    vasklib::utils::Sha1 sha;
    sha.update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(slurp(standin.root() / "store" / sha.finish_hex()), bytes);
    // Resumed: the first upload after the restart starts at least where the
    // service stood when the process died (it may still have been taking
    // bytes the connection held).
    const auto puts = standin.log_for(ut::PATH_UPLOAD);
    ASSERT_GE(puts.size(), 1u);
    const std::string target = puts[0]["target"];
    EXPECT_GE(std::stoull(target.substr(target.find("&offset=") + 8)), held);
}

}  // namespace
