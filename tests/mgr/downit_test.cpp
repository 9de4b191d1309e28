// The download worker against the cloud stand-in over plain HTTP/1.1 (the
// development switch): fresh and resumed downloads, the reply checks, the
// 416 path, stalls, early ends, bounded reconnects, stop and promotion.
#include "vasklib/src/mgr/downit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "qentutil/src/asyncs/runtime.hpp"
#include "tests/mgr/downfix.hpp"
#include "tests/support/envguard.hpp"
#include "tests/support/logcap.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/standin.hpp"
#include "vasklib/src/https/httpcli/httpcli.hpp"
#include "vasklib/src/https/httpcli/newconn.hpp"
#include "vasklib/src/utils/files.hpp"

namespace {

namespace ts = vask::testsupport;
namespace hc = vasklib::https::httpcli;
namespace dt = vasklib::mgr::downit;
using namespace std::chrono_literals;
using qentutil::io::Result;
using vasklib::mgr::downit::DownloadTask;
using vasklib::mgr::downit::DownloadTaskIt;

constexpr std::size_t kSize = 700000;

using downfix::slurp;

// The query of a logged request as its pairs, in order.
std::vector<std::string> query_keys(const nlohmann::json& entry) {
    const std::string t = entry["target"];
    std::vector<std::string> keys;
    auto q = t.substr(t.find('?') + 1);
    std::size_t at = 0;
    while (at <= q.size()) {
        auto amp = q.find('&', at);
        auto pair = q.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        keys.push_back(pair.substr(0, pair.find('=')));
        if (amp == std::string::npos) break;
        at = amp + 1;
    }
    return keys;
}
std::string query_offset(const nlohmann::json& entry) {
    const std::string t = entry["target"];
    return t.substr(t.find("offset=") + 7);
}

class Downit : public downfix::WorkerBed {
protected:
    void SetUp() override { prepare(kSize); }

    DownloadTaskIt item(const std::string& name = "f.bin") { return item_at(cloud_.base(), name); }
    DownloadTask worker(const DownloadTaskIt& it) { return DownloadTask(pool_ctx_, it, env_); }
    Result<void> run(const DownloadTaskIt& it) { return rt_.block_on(worker(it).run()); }
    static std::string err(const Result<void>& r) { return r ? std::string("ok") : r.error().msg; }
    std::vector<nlohmann::json> gets() const { return cloud_.log_for(std::string(dt::DOWNLOAD_PATH)); }
    std::string sha1_of(const std::string& s) {
        vasklib::utils::Sha1 h;
        h.update(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        return h.finish_hex();
    }
    static std::string upper(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }

    // Records every distinct result text while a run goes on.
    struct Watch {
        explicit Watch(vasklib::mgr::up_down::UpDownItStatus s) : st(std::move(s)), th([this] { loop(); }) {}
        ~Watch() {
            stop = true;
            th.join();
        }
        void loop() {
            std::optional<std::string> last;
            while (!stop) {
                auto r = st.result();
                if (r && r != last) {
                    std::lock_guard lk(m);
                    seen.push_back(*r);
                }
                last = r;
                std::this_thread::sleep_for(1ms);
            }
        }
        std::vector<std::string> texts() {
            std::lock_guard lk(m);
            return seen;
        }
        vasklib::mgr::up_down::UpDownItStatus st;
        std::atomic<bool> stop{false};
        std::mutex m;
        std::vector<std::string> seen;
        std::thread th;
    };

};

TEST_F(Downit, FreshThenResumedDownloadsAndTheirRequests) {
    auto it = item();
    auto w = worker(it);
    ASSERT_EQ(err(rt_.block_on(w.run())), "ok");
    EXPECT_TRUE(slurp(w.target_path()) == content_);
    EXPECT_FALSE(ts::fs::exists(w.part_path()));
    EXPECT_EQ(it.status.size(), kSize);
    EXPECT_FALSE(it.status.result().has_value());
    auto log = gets();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(query_keys(log[0]), (std::vector<std::string>{"tid", "tms", "sign", "offset"}));
    EXPECT_EQ(query_offset(log[0]), "0");
    EXPECT_FALSE(log[0]["headers"].contains("range"));

    // A partial file of 1000 bytes: the request asks from there, still without Range.
    cloud_.clear_log();
    auto it2 = item("g.bin");
    auto w2 = worker(it2);
    { std::ofstream(w2.part_path(), std::ios::binary) << content_.substr(0, 1000); }
    ASSERT_EQ(err(rt_.block_on(w2.run())), "ok");
    EXPECT_TRUE(slurp(w2.target_path()) == content_);
    log = gets();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(query_offset(log[0]), "1000");
    EXPECT_FALSE(log[0]["headers"].contains("range"));

    // A partial file longer than the ticket's size is dropped and fetched whole.
    auto it3 = item("h.bin");
    auto w3 = worker(it3);
    { std::ofstream(w3.part_path(), std::ios::binary) << std::string(kSize + 5, 'x'); }
    ASSERT_EQ(err(rt_.block_on(w3.run())), "ok");
    EXPECT_TRUE(slurp(w3.target_path()) == content_);
}

// Writes that end inside a chunk and go on across the next ones, and lanes
// that go idle between batches, still append every byte once and in order.
TEST_F(Downit, WritesCutAcrossChunksKeepTheFileWhole) {
    env_.tuning.write_step = 100003;
    env_.tuning.write_batch = 300000;
    env_.tuning.write_window = 600000;
    env_.tuning.write_delay = std::chrono::milliseconds(1);
    auto it = item();
    auto w = worker(it);
    ASSERT_EQ(err(rt_.block_on(w.run())), "ok");
    EXPECT_TRUE(slurp(w.target_path()) == content_);
    EXPECT_EQ(it.status.size(), kSize);
}

// Lanes that go idle after every batch, while the next batch is being handed
// to them, still take it: no run waits for a lane that is gone.
TEST_F(Downit, LanesIdleAfterEveryBatchLoseNone) {
    env_.tuning.write_batch = 1;
    env_.tuning.write_window = 1;  // each chunk waits until both lanes took it
    env_.tuning.write_delay = std::chrono::milliseconds(0);
    for (int i = 0; i < 60; ++i) {
        auto it = item("f" + std::to_string(i) + ".bin");
        auto w = DownloadTask(qentutil::Context::with_timeout(pool_ctx_, 20s), it, env_);
        ASSERT_EQ(err(rt_.block_on(w.run())), "ok") << i;
        EXPECT_TRUE(slurp(w.target_path()) == content_);
    }
}

// The first reply is checked in order; each fault breaks one check.
TEST_F(Downit, RejectedFirstReplies) {
    struct Case {
        std::string what;
        nlohmann::json fault;
        std::size_t partial;
        std::string text;
    };
    const std::string path(dt::DOWNLOAD_PATH);
    auto header = [&](const char* name, nlohmann::json value) {
        return nlohmann::json{{"kind", "header"}, {"name", name}, {"value", value}, {"path", path}};
    };
    const std::vector<Case> cases = {
        {"206 at 0", {{"kind", "status"}, {"status", 206}, {"path", path}}, 0,
         fmt::format(fmt::runtime(dt::texts::BAD_STATUS), 206)},
        {"no x-offset", header("x-offset", nullptr), 0, std::string(dt::texts::NO_OFFSET)},
        {"no x-file-size", header("x-file-size", nullptr), 0, std::string(dt::texts::NO_FILE_SIZE)},
        {"no cid", header("x-file-cid", nullptr), 0, std::string(dt::texts::NO_CID)},
        {"blank cid", header("x-file-cid", "  "), 0, std::string(dt::texts::EMPTY_CID)},
        {"offset", header("x-offset", "7"), 0, std::string(dt::texts::BAD_OFFSET)},
        {"range", header("content-range", "bytes 1000-5/700000"), 1000, std::string(dt::texts::BAD_RANGE)},
        {"no range", header("content-range", nullptr), 1000, std::string(dt::texts::BAD_RANGE)},
    };
    for (const auto& c : cases) {
        cloud_.clear_faults();
        cloud_.fault(c.fault);
        auto it = item("r.bin");
        auto w = worker(it);
        ts::fs::remove(w.part_path());
        if (c.partial) std::ofstream(w.part_path(), std::ios::binary) << content_.substr(0, c.partial);
        EXPECT_EQ(err(rt_.block_on(w.run())), c.text) << c.what;
        EXPECT_FALSE(ts::fs::exists(w.target_path())) << c.what;
    }
    cloud_.clear_faults();
    auto it = item();
    it.tns.flsz = kSize + 1;
    EXPECT_EQ(err(run(it)), dt::texts::SIZE_CHANGED);
}

TEST_F(Downit, WholePartialFileAfter416IsVerifiedNotFetched) {
    const std::string cid = sha1_of(content_);
    for (bool upper_cid : {false, true}) {
        cloud_.clear_faults();
        cloud_.clear_log();
        if (upper_cid) cloud_.fault({{"kind", "header"}, {"name", "x-file-cid"}, {"value", upper(cid)}, {"count", -1}});
        auto it = item(upper_cid ? "u.bin" : "l.bin");
        auto w = worker(it);
        { std::ofstream(w.part_path(), std::ios::binary) << content_; }
        ASSERT_EQ(err(rt_.block_on(w.run())), "ok") << upper_cid;
        EXPECT_TRUE(slurp(w.target_path()) == content_);
        auto log = gets();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(query_offset(log[0]), std::to_string(kSize));
        EXPECT_EQ(query_offset(log[1]), "0");
    }

    // A corrupted whole file is dropped and downloaded again.
    cloud_.clear_faults();
    cloud_.clear_log();
    auto it = item("c.bin");
    auto w = worker(it);
    std::string bad = content_;
    bad[100] ^= 1;
    { std::ofstream(w.part_path(), std::ios::binary) << bad; }
    ASSERT_EQ(err(rt_.block_on(w.run())), "ok");
    EXPECT_TRUE(slurp(w.target_path()) == content_);
    EXPECT_EQ(gets().size(), 3u);
}

TEST_F(Downit, FinalCheckIgnoresLetterCaseAndCatchesBadBytes) {
    cloud_.fault({{"kind", "header"}, {"name", "x-file-cid"}, {"value", upper(sha1_of(content_))}, {"count", -1}});
    EXPECT_EQ(err(run(item("a.bin"))), "ok");
    EXPECT_TRUE(slurp(dl_ / "a.bin") == content_);

    // Bytes flipped on the wire: the check fails and the partial file stays.
    cloud_.clear_faults();
    cloud_.fault({{"kind", "corrupt"}, {"at", 5000}, {"path", std::string(dt::DOWNLOAD_PATH)}});
    auto it = item("b.bin");
    auto w = worker(it);
    EXPECT_EQ(err(rt_.block_on(w.run())), dt::texts::SHA1_ERR);
    EXPECT_TRUE(ts::fs::exists(w.part_path()));
    EXPECT_FALSE(ts::fs::exists(w.target_path()));

    // A corrupted partial file under a resume is caught too.
    cloud_.clear_faults();
    auto it2 = item("p.bin");
    auto w2 = worker(it2);
    std::string bad = content_.substr(0, 2000);
    bad[10] ^= 1;
    { std::ofstream(w2.part_path(), std::ios::binary) << bad; }
    EXPECT_EQ(err(rt_.block_on(w2.run())), dt::texts::SHA1_ERR);
}

TEST_F(Downit, StallAndEarlyEndReconnectFromWhereTheyStopped) {
    const std::string path(dt::DOWNLOAD_PATH);
    // A stall after 400000 bytes; the reconnect is slowed so its text can be seen.
    cloud_.fault(nlohmann::json::array({{{"kind", "stall"}, {"after", 400000}, {"seconds", 3}, {"path", path}},
                                        {{"kind", "delay"}, {"seconds", 0.3}, {"skip", 1}, {"path", path}}}));
    auto it = item("s.bin");
    std::vector<std::string> seen;
    {
        Watch watch(it.status);
        ASSERT_EQ(err(run(it)), "ok");
        seen = watch.texts();
    }
    EXPECT_TRUE(slurp(dl_ / "s.bin") == content_);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], dt::texts::NET_BROKEN);
    EXPECT_EQ(seen[1], fmt::format(fmt::runtime(dt::texts::RETRYING), 1));
    EXPECT_EQ(seen.back(), dt::texts::VERIFYING);
    // It goes on from the bytes it had (the client hands bytes on in frames).
    auto log = gets();
    ASSERT_EQ(log.size(), 2u);
    const auto resumed = std::stoull(query_offset(log[1]));
    EXPECT_GT(resumed, 0u);
    EXPECT_LE(resumed, 400000u);

    // A body cut short is an error of the connection, not an end.
    cloud_.clear_log();
    cloud_.fault({{"kind", "close"}, {"after", 100000}, {"path", path}});
    auto it2 = item("e.bin");
    {
        Watch watch(it2.status);
        ASSERT_EQ(err(run(it2)), "ok");
        auto texts = watch.texts();
        ASSERT_FALSE(texts.empty());
        EXPECT_EQ(texts[0], dt::texts::NET_BROKEN);
    }
    EXPECT_TRUE(slurp(dl_ / "e.bin") == content_);
    log = gets();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(query_offset(log[1]), "100000");
}

TEST_F(Downit, ReconnectsAreBounded) {
    const std::string path(dt::DOWNLOAD_PATH);
    // A server that answers and closes at once never makes progress.
    cloud_.fault({{"kind", "close"}, {"after", 0}, {"count", -1}, {"path", path}});
    auto it = item("y.bin");
    EXPECT_EQ(err(run(it)), dt::texts::TOO_MANY_TRIES);
    EXPECT_EQ(gets().size(), 1u + env_.tuning.max_attempts);

    // The CID changing between two connections ends the run at once.
    cloud_.clear_faults();
    cloud_.fault(nlohmann::json::array({{{"kind", "close"}, {"after", 1000}, {"path", path}},
                                        {{"kind", "header"}, {"name", "x-file-cid"}, {"value", std::string(40, 'a')},
                                         {"skip", 1}, {"path", path}}}));
    EXPECT_EQ(err(run(item("z.bin"))), dt::texts::CID_CHANGED);
}

TEST_F(Downit, StopEndsTheRunWithinOneSliceAndKeepsThePartialFile) {
    cloud_.fault({{"kind", "stall"}, {"after", 300000}, {"seconds", 4}, {"path", std::string(dt::DOWNLOAD_PATH)}});
    env_.tuning.chunk_idle = 20s;
    auto it = item("t.bin");
    auto w = worker(it);
    auto h = rt_.spawn(w.run());
    // What came before the network paused reaches the file while it pauses
    // (the stall lasts 4 s), not only once more bytes come.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (it.status.size() < 300000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(it.status.size(), 300000u);
    const auto t0 = std::chrono::steady_clock::now();
    w.stop();
    auto r = h.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, qentutil::io::ErrorKind::Interrupted);
    it.status.errstat(r.error().msg);
    EXPECT_EQ(it.status.status(), 6);
    EXPECT_EQ(it.status.result(), vasklib::mgr::up_down::texts::STOPPED);
    EXPECT_EQ(ts::fs::file_size(w.part_path()), it.status.size());
}

TEST_F(Downit, PromotionReplacesAFileAndNeverAFolder) {
    { std::ofstream(dl_ / "f.bin") << "old"; }
    EXPECT_EQ(err(run(item())), "ok");
    EXPECT_TRUE(slurp(dl_ / "f.bin") == content_);

    ts::fs::create_directories(dl_ / "d.bin" / "keep");
    auto it = item("d.bin");
    auto w = worker(it);
    EXPECT_EQ(err(rt_.block_on(w.run())), fmt::format(fmt::runtime(dt::texts::TARGET_BUSY), "d.bin"));
    EXPECT_TRUE(ts::fs::is_directory(dl_ / "d.bin" / "keep"));
    EXPECT_TRUE(slurp(w.part_path()) == content_);

    // A folder that cannot take the partial file.
    auto bad = item("n.bin");
    bad.loc.downpath = (dl_ / "missing").string();
    EXPECT_EQ(err(run(bad)), dt::texts::CANNOT_CREATE);
}

TEST_F(Downit, SavefunWritesTheTaskFile) {
    auto it = item();
    auto w = worker(it);
    rt_.block_on(w.savefun());  // no folder yet: nothing, no error
    ts::fs::create_directories(env_.datapath / "downinfos");
    rt_.block_on(w.savefun());
    auto f = env_.datapath / "downinfos" / vasklib::mgr::taskfiles::file_name(it.fltms, it.tid());
    EXPECT_EQ(nlohmann::json::parse(slurp(f))["status"], 1);
}

}  // namespace
