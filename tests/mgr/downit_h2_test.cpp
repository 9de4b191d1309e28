// The download worker over HTTP/2 (nghttpx in front of the stand-in): bodies
// come in 16 KiB frames, the appends and the digest gather them into batches,
// and a stall is caught by the watch of the reply while a frame is awaited.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "qentutil/src/asyncs/runtime.hpp"
#include "tests/mgr/downfix.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/pkisuite.hpp"
#include "tests/support/standin.hpp"
#include "vasklib/src/https/httpcli/httpcli.hpp"
#include "vasklib/src/https/httpcli/newconn.hpp"
#include "vasklib/src/mgr/downit.hpp"

namespace {

namespace ts = vask::testsupport;
namespace hc = vasklib::https::httpcli;
namespace dt = vasklib::mgr::downit;
using namespace std::chrono_literals;
using qentutil::io::Result;

constexpr std::size_t kSize = 3 * 1024 * 1024 + 777;

using downfix::slurp;

class DownitH2 : public ts::PkiSuite<DownitH2, downfix::WorkerBed> {
protected:
    static void SetUpTestSuite() { make_pki("down", {"cloud.test", "127.0.0.1"}); }

    void SetUp() override {
        front_ = ts::start_nghttpx(*cert_, cloud_.port(), work_.path());
        base_ = "https://cloud.test:" + std::to_string(front_.port());
        prepare(kSize, *hc::TlsRoots::from_pem(pki_->ca_pem()));
    }

    dt::DownloadTaskIt item(const std::string& name) { return item_at(base_, name); }
    std::string run(const dt::DownloadTask& w) {
        auto r = rt_.block_on(w.run());
        return r ? std::string("ok") : r.error().msg;
    }

    ts::Peer front_;
    std::string base_;
};

TEST_F(DownitH2, FreshStalledAndResumedDownloadsComeOutWhole) {
    const std::string path(dt::DOWNLOAD_PATH);
    // A stall in the middle: the watch gives the frame up and the run goes on
    // from the bytes on disk.
    cloud_.fault({{"kind", "stall"}, {"after", 1500000}, {"seconds", 3}, {"path", path}});
    auto it = item("a.bin");
    dt::DownloadTask w(pool_ctx_, it, env_);
    ASSERT_EQ(run(w), "ok");
    EXPECT_TRUE(slurp(dl_ / "a.bin") == content_);
    EXPECT_EQ(it.status.size(), kSize);
    auto log = cloud_.log_for(path);
    ASSERT_EQ(log.size(), 2u);
    const std::string resumed = log[1]["target"];
    EXPECT_EQ(resumed.find("offset=0"), std::string::npos) << resumed;

    // A partial file is taken up where it ends, and read back for the digest.
    cloud_.clear_faults();
    auto it2 = item("b.bin");
    dt::DownloadTask w2(pool_ctx_, it2, env_);
    { std::ofstream(w2.part_path(), std::ios::binary) << content_.substr(0, 1000001); }
    ASSERT_EQ(run(w2), "ok");
    EXPECT_TRUE(slurp(dl_ / "b.bin") == content_);

    // The same with one byte of the partial file flipped.
    auto it3 = item("c.bin");
    dt::DownloadTask w3(pool_ctx_, it3, env_);
    std::string bad = content_.substr(0, 1000001);
    bad[999999] ^= 1;
    { std::ofstream(w3.part_path(), std::ios::binary) << bad; }
    EXPECT_EQ(run(w3), dt::texts::SHA1_ERR);
    EXPECT_FALSE(ts::fs::exists(dl_ / "c.bin"));
    EXPECT_EQ(ts::fs::file_size(w3.part_path()), kSize);
}

}  // namespace
