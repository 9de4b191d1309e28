// The upload worker against the cloud stand-in: whole uploads over each
// transport, instant uploads, resumes after a cut, conflicts, passes that
// make no progress, the local checks, stops, and the final check's failures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkoctxs.hpp"
#include "tests/support/envguard.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/pkisuite.hpp"
#include "tests/support/standin.hpp"
#include "vasklib/src/https.hpp"
#include "vasklib/src/https/httpcli/newconn.hpp"
#include "vasklib/src/mgr/uploadtask.hpp"
#include "vasklib/src/utils/files.hpp"

namespace {

namespace ts = vask::testsupport;
namespace ut = vasklib::mgr::uploadit;
namespace hc = vasklib::https::httpcli;
namespace jr = vasklib::entity::jsonrec;
namespace fs = std::filesystem;
namespace rt = qentutil::asyncs::runtime;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;
using vasklib::route::bean::UpcheckReqInfo;

// A missing file reads as an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// i * 131 repeats every 256 bytes and i / 4093 shifts it, so misplaced pieces show. The seed gives
// tests different contents, and with that different SHA-1 names in the store.
std::string pattern(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4093) & 0xff);
    return s;
}

std::string sha1_of(const std::string& s) {
    vasklib::utils::Sha1 h;
    h.update(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    return h.finish_hex();
}

// Polls pred every 2 ms and gives up after the limit. pred is tried at least once, and it is run
// on the calling thread.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

enum class Mode { H1Plain, H1Tls, H2Tls };

template <class Derived, class Base>
class UpFixture : public ts::PkiSuite<Derived, Base> {
protected:
    using Pki = ts::PkiSuite<Derived, Base>;
    // The certificate has to carry cloud.test, since base_ uses that host and the client checks
    // the name over TLS.
    static void SetUpTestSuite() { Pki::make_pki("up", {"cloud.test", "127.0.0.1"}); }
    // Called from SetUp and not from a constructor, where the derived override would not be in
    // reach yet.
    virtual Mode mode() const = 0;

    void SetUp() override {
        const Mode m = mode();
        // The base class depends on template parameters, so its members are not found without the
        // Pki:: prefix.
        auto* cert_ = Pki::cert_;
        auto* pki_ = Pki::pki_;
        ts::Standin::Options o;
        if (m == Mode::H1Tls) o.tls = cert_;
        standin_ = std::make_unique<ts::Standin>(work_.path() / "root", work_.path(), o);
        base_ = standin_->base("cloud.test");
        if (m == Mode::H2Tls) {
            front_ = ts::start_nghttpx(*cert_, standin_->port(), work_.path());
            base_ = "https://cloud.test:" + std::to_string(front_.port());
        }
        hc::EstablishOptions eo;
        // The client gets the test CA as its roots, without which the handshake with the test
        // certificate would fail.
        eo.roots = *hc::TlsRoots::from_pem(pki_->ca_pem());
        eo.resolver = ts::loopback;
        cli_ = hc::Client::create(root_, rt_->executor(), hc::make_establish(std::move(eo)));
        auto cli = cli_;
        vasklib::https::install_services(vasklib::https::Services{
            [cli] { return cli; }, [] { return Result<std::string>(std::string("devtok")); }});
        env_.datapath = work_.path() / "data";
        // The waits are cut to milliseconds, as they add up: the test without progress goes
        // through 60 passes.
        auto& t = env_.tuning;
        t.slice = std::chrono::milliseconds(100);
        t.piece_slice = std::chrono::milliseconds(50);
        t.piece_timeout = std::chrono::milliseconds(5000);
        t.retry_wait = std::chrono::milliseconds(10);
        t.check_pause = std::chrono::milliseconds(5);
        t.speed_period = std::chrono::milliseconds(50);
    }
    // Both references to the client, the installed one and the fixture's, are gone before the
    // runtime that it runs on shuts down.
    void TearDown() override {
        vasklib::https::install_services({});
        pool_ctx_.stop();
        root_.cancel();
        cli_.reset();
        rt_->shutdown();
    }

    // A signed request of the stand-in for a local file with these bytes.
    UpcheckReqInfo request(const std::string& name, const std::string& bytes) {
        const fs::path file = work_.path() / name;
        std::ofstream(file, std::ios::binary) << bytes;
        auto rec = jr::deserialize<UpcheckReqInfo>(standin_->upreq(file, base_).dump());
        EXPECT_TRUE(rec) << rec.error().msg;
        return *rec;
    }
    // Makes a new item for every call, so two tasks for the same request share no status.
    ut::UploadTask task(const UpcheckReqInfo& info) {
        return ut::UploadTask(pool_ctx_, ut::UploadTaskIt::create(info), env_);
    }
    // Blocks until the run ends. Tests that must act in the middle of a run spawn it and join
    // later.
    Result<void> run(const ut::UploadTask& t) { return rt_->block_on(t.run()); }
    // Empty when the task has no value under this key.
    std::optional<std::string> data(const ut::UploadTask& t, const char* key) {
        return rt_->block_on(t.item().status.get_data(key));
    }
    // Counts what the log holds since the start or the last clear_log.
    std::size_t calls(const char* path) const { return standin_->log_for(path).size(); }
    // The query of each upload PUT so far, as "offset/content-length".
    std::vector<std::string> puts() const {
        std::vector<std::string> out;
        for (auto& e : standin_->log_for(ut::PATH_UPLOAD)) {
            const std::string target = e["target"];
            const auto at = target.find("&offset=");
            // "&offset=" has 8 characters and the offset is the last key, so the rest of the
            // target is the number. Offset 250000 with 350000 bytes to send gives "250000/350000".
            out.push_back(target.substr(at + 8) + "/" + e["headers"].value("content-length", "none"));
        }
        return out;
    }
    void fault(nlohmann::json spec) const { standin_->fault(spec); }
    // The stored file the service kept, by its SHA-1.
    std::string stored(const std::string& bytes) const { return slurp(standin_->root() / "store" / sha1_of(bytes)); }

    ts::TempDir work_;
    std::unique_ptr<ts::Standin> standin_;
    ts::Peer front_;
    std::string base_;
    std::shared_ptr<rt::Runtime> rt_ = std::make_shared<rt::Runtime>(rt::RuntimeOptions{3, 8});
    qentutil::asyncs::tkoctxs::Context root_;
    std::shared_ptr<hc::Client> cli_;
    qentutil::Context pool_ctx_ = qentutil::Context::background();
    ut::UploadEnv env_;
    // Members exist before SetUp runs, so plain HTTP is allowed by the time the client is made.
    testsupport::EnvGuard dev_{vasklib::https::ALLOW_HTTP_ENV, "1"};
};

class UploadWorker : public UpFixture<UploadWorker, ::testing::TestWithParam<Mode>> {
protected:
    Mode mode() const override { return GetParam(); }
};

// Plain HTTP/1.1 only.
class UploadWorkerH1 : public UpFixture<UploadWorkerH1, ::testing::Test> {
protected:
    Mode mode() const override { return Mode::H1Plain; }
};

// gtest puts these into the test names, where they must be unique and made of letters, digits or
// underscores. The last return is for a value outside the enum.
std::string mode_name(const ::testing::TestParamInfo<Mode>& p) {
    switch (p.param) {
        case Mode::H1Plain: return "H1Plain";
        case Mode::H1Tls: return "H1Tls";
        case Mode::H2Tls: return "H2Tls";
    }
    return "?";
}

TEST_P(UploadWorker, NewFileIsSentWholeCheckedStoredAndThenInstant) {
    const std::string bytes = pattern(700000);
    auto t = task(request("a.bin", bytes));
    auto r = run(t);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(stored(bytes), bytes);
    // A single PUT from offset 0 with the full length: no pass was repeated.
    EXPECT_EQ(puts(), std::vector<std::string>{"0/700000"});
    EXPECT_EQ(calls(ut::PATH_PRE_CHECK), 1u);
    EXPECT_EQ(calls(ut::PATH_TMP_INFO), 1u);
    EXPECT_EQ(calls(ut::PATH_CHECK), 1u);
    const auto sha = sha1_of(bytes);
    EXPECT_EQ(data(t, ut::UPLOAD_ID), std::to_string(std::stoll(sha.substr(0, 12), nullptr, 16)));
    EXPECT_EQ(data(t, ut::UPLOAD_XID), "x" + sha.substr(0, 20));
    EXPECT_TRUE(data(t, ut::SLV_NAME));
    EXPECT_EQ(t.item().status.size(), bytes.size());
    // The text shown while waiting for the check must be gone after a success.
    EXPECT_FALSE(t.item().status.result());

    // The same bytes again: the pre-check finds them, nothing else is asked.
    standin_->clear_log();
    // Another name and path with the same bytes: the match is by content.
    auto again = task(request("b.bin", bytes));
    ASSERT_TRUE(run(again));
    EXPECT_EQ(standin_->log().size(), 1u);
    EXPECT_EQ(data(again, ut::UPLOAD_ID), data(t, ut::UPLOAD_ID));
    // No bytes were sent, so the progress stays at 0 although the upload succeeded.
    EXPECT_EQ(again.item().status.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, UploadWorker, ::testing::Values(Mode::H1Plain, Mode::H1Tls, Mode::H2Tls),
                         mode_name);

TEST_F(UploadWorkerH1, LocalChecksFailBeforeAnyRequest) {
    // The file and the request start out valid; each case spoils a copy, so the changes do not add
    // up.
    auto info = request("c.bin", pattern(1000));
    struct Case {
        const char* what;
        std::function<void(UpcheckReqInfo&)> change;
        std::string_view msg;
    };
    // The second case claims 1001 bytes for a file of 1000.
    const std::vector<Case> cases = {
        {"missing", [](UpcheckReqInfo& i) { i.path += ".gone"; }, ut::texts::FILE_GONE},
        {"size", [](UpcheckReqInfo& i) { i.size += 1; }, ut::texts::FILE_CHANGED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto i = info;
        c.change(i);
        auto r = run(task(i));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Other);
        EXPECT_EQ(r.error().msg, c.msg);
    }
    // Not even the pre-check was asked.
    EXPECT_TRUE(standin_->log().empty());
}

TEST_F(UploadWorkerH1, OddPreChecksDoNotStopTheUpload) {
    // Code 0 with data is "not stored" whatever the data; a code without a message is logged.
    for (const char* body : {R"({"code":0,"data":{"id":1,"xid":"x"}})", R"({"code":7})"}) {
        SCOPED_TRACE(body);
        // body[8] is the digit of the code, '0' or '7', and serves as the seed. The second round
        // therefore sends bytes that the first has not already stored.
        const std::string bytes = pattern(5000, body[8]);
        fault({{"kind", "status"}, {"path", ut::PATH_PRE_CHECK}, {"status", 200}, {"body", body}});
        auto t = task(request("d.bin", bytes));
        auto r = run(t);
        ASSERT_TRUE(r) << r.error().msg;
        EXPECT_EQ(stored(bytes), bytes);
        // The planted answer carries id 1; the id kept must be that of the final check.
        EXPECT_NE(data(t, ut::UPLOAD_ID), "1");
    }
}

TEST_F(UploadWorkerH1, CutUploadResumesFromWhatTheServiceHolds) {
    const std::string bytes = pattern(600000, 3);
    // The connection closes after 250000 of 600000 bytes.
    fault({{"kind", "close"}, {"path", ut::PATH_UPLOAD}, {"after", 250000}});
    auto t = task(request("e.bin", bytes));
    auto r = run(t);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(stored(bytes), bytes);
    const auto p = puts();
    // Ends the test when the count is wrong, since both entries are indexed next.
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0], "0/600000");
    // The second pass asked for the slot's size, got 250000 and sent the remaining 350000.
    EXPECT_EQ(p[1], "250000/350000");
    // One question for each pass, as the first also needs it to get its slot.
    EXPECT_EQ(calls(ut::PATH_TMP_INFO), 2u);
}

TEST_F(UploadWorkerH1, ConflictReSyncsToTheServiceOffset) {
    const std::string bytes = pattern(90000, 4);
    // The planted conflict claims offset 1000 while the slot really holds nothing, so the two
    // sources can be told apart.
    fault({{"kind", "status"},
           {"path", ut::PATH_UPLOAD},
           {"status", 409},
           {"body", R"({"code":3,"data":{"current_offset":1000}})"}});
    auto t = task(request("f.bin", bytes));
    auto r = run(t);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(stored(bytes), bytes);
    // The next pass asks again and starts where the service really stands.
    EXPECT_EQ(puts(), (std::vector<std::string>{"0/90000", "0/90000"}));
    EXPECT_EQ(calls(ut::PATH_TMP_INFO), 2u);
}

TEST_F(UploadWorkerH1, PassesThatTakeNoBytesEndTheRun) {
    const std::string bytes = pattern(3000, 5);
    // 2xx answers that hold no more than before: not progress.
    fault({{"kind", "status"},
           {"path", ut::PATH_UPLOAD},
           {"status", 200},
           {"count", -1},
           {"body", R"({"code":0,"data":{"slv_name":"","offset":0,"received":0,"size":3000}})"}});
    // With a count of -1 the fault answers all the PUTs, so offset 0 is reported pass after pass
    // although each one sent the 3000 bytes.
    auto t = task(request("g.bin", bytes));
    auto r = run(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, ut::texts::TOO_MANY_TRIES);
    // Fixes the limit: after 60 passes without progress the run gives up.
    EXPECT_EQ(puts().size(), 60u);
}

TEST_F(UploadWorkerH1, EmptyFileGetsASlotAndIsChecked) {
    auto t = task(request("empty.bin", ""));
    auto r = run(t);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(calls(ut::PATH_TMP_INFO), 1u);
    // There is nothing to send, so the run goes from the slot straight to the final check.
    EXPECT_TRUE(puts().empty());
    // Checked by existence, because stored() would read an empty file and a missing one alike.
    EXPECT_TRUE(fs::exists(standin_->root() / "store" / sha1_of("")));
    EXPECT_TRUE(data(t, ut::UPLOAD_ID));
}

TEST_F(UploadWorkerH1, FileShortenedDuringAPassEndsTheRun) {
    // Large and throttled, so that much of the file is still unread when it is cut short.
    const std::string bytes = pattern(24 << 20, 6);
    fault({{"kind", "throttle"}, {"path", ut::PATH_UPLOAD}, {"rate", 1 << 20}});
    auto info = request("h.bin", bytes);
    auto t = task(info);
    auto h = rt_->spawn(t.run());
    // Bytes on their way mean the local size check has passed; shortening the file earlier would
    // end the run with FILE_CHANGED.
    ASSERT_TRUE(eventually([&] { return t.item().status.size() > 0; }));
    fs::resize_file(info.path, 1000);
    auto r = h.join();
    ASSERT_FALSE(r);
    // A file that ends early is final: the run returns this error and does not try another pass.
    EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);
    EXPECT_EQ(r.error().msg, ut::texts::EARLY_END);
}

TEST_F(UploadWorkerH1, StopDuringAPassEndsTheRunSoon) {
    const std::string bytes = pattern(8 << 20, 7);
    fault({{"kind", "throttle"}, {"path", ut::PATH_UPLOAD}, {"rate", 200000}});
    auto t = task(request("i.bin", bytes));
    auto h = rt_->spawn(t.run());
    // Waits for a speed above 0 too, or the zero checked after the stop would prove nothing.
    ASSERT_TRUE(eventually([&] { return t.item().status.size() > 0 && t.item().status.speedln() > 0; }));
    t.stop();
    // The status changes in stop() itself, before the run has ended.
    EXPECT_EQ(t.item().status.status(), 6);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = h.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // A stopped task shows no speed.
    EXPECT_EQ(t.item().status.speedln(), 0u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Interrupted);
    EXPECT_EQ(r.error().msg, qentutil::kCtxEnd);
}

// Once the final check has been asked, a stop no longer decides the outcome: the run waits for the
// answer, here a success.
TEST_F(UploadWorkerH1, StopDuringTheFinalCheckEndsByTheCheck) {
    const std::string bytes = pattern(40000, 8);
    fault({{"kind", "delay"}, {"path", ut::PATH_CHECK}, {"seconds", 1}});
    auto t = task(request("j.bin", bytes));
    auto h = rt_->spawn(t.run());
    // The call is logged before its delayed answer, which leaves about a second in which to stop
    // the task.
    ASSERT_TRUE(eventually([&] { return calls(ut::PATH_CHECK) == 1; }));
    EXPECT_EQ(t.item().status.result(), ut::texts::WAIT_CHECK);
    t.stop();
    auto r = h.join();
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(stored(bytes), bytes);
}

TEST_F(UploadWorkerH1, FinalCheckFailuresGiveTheFixedText) {
    // Code 101 included: it stays kind Other, so the pool does not re-run it.
    for (const char* body : {R"({"code":101,"msg":"bad"})", R"({"code":5})"}) {
        SCOPED_TRACE(body);
        fault({{"kind", "status"}, {"path", ut::PATH_CHECK}, {"status", 200}, {"body", body}});
        // The seed is the digit at body[8], '1' or '5', so the two rounds upload different
        // contents.
        auto r = run(task(request("k.bin", pattern(2000, body[8]))));
        ASSERT_FALSE(r);
        // do_up_check itself gives InvalidData for code 101; the worker replaces both the kind and
        // the message with its own.
        EXPECT_EQ(r.error().kind, ErrorKind::Other);
        EXPECT_EQ(r.error().msg, ut::texts::CHECK_FAILED);
    }
}

}  // namespace
