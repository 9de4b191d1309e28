// The announced pack's download against the cloud stand-in: the package
// download that the updater shares, a cut connection, and the resume from
// the partial webui.downing on the next pack task.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "tests/support/envguard.hpp"
#include "tests/support/logcap.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/standin.hpp"
#include "tests/support/zipfix.hpp"
#include "vasklib/src/https.hpp"
#include "vasklib/src/https/httpcli/newconn.hpp"
#include "vasklib/src/mgr/upgrader/pkgdown.hpp"
#include "vasklib/src/mgr/webpass.hpp"
#include "vasklib/src/mgr/webstore.hpp"
#include "vasklib/src/utils/files.hpp"

namespace {

namespace ts = vask::testsupport;
namespace ws = vasklib::mgr::webstore;
namespace up = vasklib::mgr::upgrader;
namespace hc = vasklib::https::httpcli;
namespace fs = std::filesystem;
using qentutil::io::Result;

// Runs the same pack task twice against one store. The first run is cut off and must leave only a
// partial file behind. The second must ask for just the missing tail, pass the hash check over the
// joined bytes, and swap the pack in.
TEST(WebStoreDownload, AnInterruptedPackDownloadResumesAndIsSwappedIn) {
    testsupport::EnvGuard dev(vasklib::https::ALLOW_HTTP_ENV, "1");
    ts::TempDir work;
    ts::TempDir data;
    ts::Standin standin(work.path() / "root", work.path());
    qentutil::asyncs::runtime::Runtime rt(qentutil::asyncs::runtime::RuntimeOptions{2, 8});
    qentutil::asyncs::tkoctxs::Context root;
    hc::EstablishOptions o;
    o.resolver = ts::loopback;
    auto cli = hc::Client::create(root, rt.executor(), hc::make_establish(std::move(o)));
    vasklib::https::install_services(
        vasklib::https::Services{[cli] { return cli; }, [] { return Result<std::string>(std::string("t")); }});

    // A pack that does not compress, so the cut falls inside its bytes.
    std::string noise(300000, '\0');
    std::uint32_t x = 12345;
    // The unsigned 32-bit arithmetic wraps, so the sequence is the same on each run. The top byte
    // of each state is kept: the first state is 3554416254, which gives byte 211.
    for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    const auto pack = testsupport::make_zip({{"dist/index.html", "new index"}, {"dist/blob.bin", noise}},
                                            testsupport::ZipMethod::Store, vasklib::mgr::webpass::webui_pack_password());
    fs::create_directories(standin.packages());
    std::ofstream(standin.packages() / "ui.pak", std::ios::binary)
        .write(reinterpret_cast<const char*>(pack.data()), static_cast<std::streamsize>(pack.size()));
    // The hash and size are taken over the whole archive as served, so a resumed file matches only
    // if its two parts join without a gap or an overlap.
    vasklib::utils::Sha1 sha;
    sha.update(pack.data(), pack.size());
    up::AppVersionCheckFileInfo info;
    info.extion = "pak";
    info.sha1s = sha.finish_hex();
    info.size = pack.size();
    info.download_url = standin.base() + "/pkg/ui.pak";

    // Declared before the store because the reload callback holds a reference to it.
    std::atomic<int> reloads{0};
    ws::WebStoreEnv env = ws::app_env(data.path(), qentutil::Context::background());
    env.post_reload = [&reloads]() -> boost::asio::awaitable<Result<void>> {
        reloads.fetch_add(1);
        co_return Result<void>{};
    };
    env.tuning.rm_pause = std::chrono::milliseconds(1);
    ws::WebStore store(std::move(env));
    rt.block_on(store.init_webui_files());
    const auto builtin = store.used_uisha1();
    // The store picks the target path and passes it in. The file info is captured by value, so
    // both runs download the same announced pack.
    ws::PackDownload download = [info](qentutil::Context ctx, fs::path to) {
        return up::download_dev_file(std::move(ctx), info, std::move(to), nullptr);
    };

    // A count of 1 spends the fault on the first request, so the resume runs uncut.
    standin.fault({{"kind", "close"}, {"after", 100000}, {"path", "/pkg/"}, {"count", 1}});
    {
        testsupport::LogTap tap(ws::LOG_TARGET);
        // Dereferencing the temporary optional moves the claim into the task. The second run can
        // claim again only because the first released its claim when it failed.
        rt.block_on(store.do_upwebui(*store.try_claim_pack_download(), info.sha1s, download));
        EXPECT_TRUE(tap.contains("error download_webui_zip err:")) << ::testing::PrintToString(tap.lines());
    }
    // Read now because this size is the expected start of the resume, and the file is gone after
    // the swap.
    const auto partial = fs::file_size(store.downing_file());
    EXPECT_GT(partial, 0u);
    EXPECT_LT(partial, pack.size());
    EXPECT_EQ(store.used_uisha1(), builtin);
    EXPECT_EQ(reloads.load(), 0);

    // Drops the record of the cut request, so the single entry expected below is the resume.
    standin.clear_log();
    rt.block_on(store.do_upwebui(*store.try_claim_pack_download(), info.sha1s, download));
    auto log = standin.log_for("/pkg/");
    ASSERT_EQ(log.size(), 1u);
    // The range is open-ended and starts at the first byte not yet on disk: with 100000 bytes kept
    // it would read "bytes=100000-".
    EXPECT_EQ(log[0]["headers"].value("range", ""), fmt::format("bytes={}-", partial));
    EXPECT_EQ(store.used_uisha1(), info.sha1s);
    EXPECT_FALSE(fs::exists(store.downing_file()));
    EXPECT_EQ(reloads.load(), 1);
    auto index = rt.block_on(store.read_webui_zip_files("/index.html"));
    ASSERT_TRUE(index.ok()) << index.error().msg;
    EXPECT_EQ(index->view(), "new index");

    // The installed client was created under root and runs on rt's executor, so it is replaced
    // before either of them ends.
    vasklib::https::install_services(vasklib::https::Services{});
    root.cancel();
}

}  // namespace
