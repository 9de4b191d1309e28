/*
 * Checks which web page pack a store serves as packs on disk appear, fail, get removed or get
 * replaced by a download. A store is built over a temporary folder and must run init_webui_files
 * before it can serve; that step opens the built-in pack and then tries the one on disk. Reads go
 * to the disk pack first and fall back to the built-in one. A pack task needs a claim, downloads
 * to webui.downing, tests the result and only then swaps it in and calls the reload hook.
 * do_upwebui reports failure through the log, so those tests capture log lines and compare the
 * served hash before and after.
 */
#include "vasklib/src/mgr/webstore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "qentutil/src/asyncs/runtime.hpp"
#include "tests/support/logcap.hpp"
#include "tests/support/peers.hpp"
#include "tests/support/zipfix.hpp"
#include "vasklib/src/mgr/webpass.hpp"
#include "vasklib/src/utils/files.hpp"

namespace {

namespace ws = vasklib::mgr::webstore;
namespace wz = vasklib::mgr::webzip;
namespace fs = std::filesystem;
namespace rt = qentutil::asyncs::runtime;
using qentutil::io::Result;
using testsupport::make_zip;
using testsupport::ZipEntry;
using testsupport::ZipMethod;

// The store under test and its packs must share this password; a pack sealed with another one
// fails the test read.
const std::string kPw = vasklib::mgr::webpass::webui_pack_password();

std::vector<std::uint8_t> pack(std::vector<ZipEntry> entries) {
    return make_zip(entries, ZipMethod::Deflate, kPw);
}

// Hashes the archive bytes as a whole, which is the identity the store reports for a pack and
// compares with an announced one.
std::string sha1_of(const std::vector<std::uint8_t>& v) {
    vasklib::utils::Sha1 s;
    s.update(v.data(), v.size());
    return s.finish_hex();
}

// Creates the parent folder first, since an output stream does not create folders. An existing
// file is truncated, so nothing of an earlier, longer pack remains.
void write_file(const fs::path& p, const std::vector<std::uint8_t>& v) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
}

// Gives each test its own folder, context, runtime and counters. The counters belong to the
// fixture and not to a store, so they add up over all the stores and tasks of one test.
class WebStoreTest : public ::testing::Test {
protected:
    // The two packs differ in the text of their shared files, so a read shows which pack answered.
    // only-builtin.css is left out of the disk pack to exercise the fallback for a single file.
    WebStoreTest()
        : builtin_(pack({{"dist/", "", true},
                         {"dist/index.html", "builtin index"},
                         {"dist/js/app.js", "builtin app"},
                         {"dist/only-builtin.css", "builtin css"}})),
          disk_(pack({{"dist/index.html", "disk index"}, {"dist/js/app.js", "disk app"}})) {}

    // Each call gives a new store over the same folder, which acts like a restart with the files
    // left by the previous one. The reload hook captures the fixture, so a store must not outlive
    // it.
    ws::WebStore make_store() {
        ws::WebStoreEnv env;
        env.datapath = dir_.path();
        env.ctx = ctx_;
        env.builtin = builtin_;
        env.password = kPw;
        env.post_reload = [this]() -> boost::asio::awaitable<Result<void>> {
            reloads_.fetch_add(1);
            co_return Result<void>{};
        };
        env.tuning.rm_pause = std::chrono::milliseconds(1);
        return ws::WebStore(std::move(env));
    }

    fs::path mgr() const { return dir_.path() / "mgr"; }

    // Folds both outcomes into one string, so a test can compare content or error text with a
    // single check.
    std::string read(ws::WebStore& s, const std::string& path) {
        auto r = rt_.block_on(s.read_webui_zip_files(path));
        return r ? r->to_string() : "error:" + r.error().msg;
    }

    // A download function that writes the given bytes and counts its calls.
    ws::PackDownload writer(std::vector<std::uint8_t> bytes) {
        // The coroutine reaches its captures through the lambda object, so the download function
        // must live until the coroutine ends. It writes the whole file each time and does not
        // resume from what is already there.
        return [this, bytes](qentutil::Context, fs::path to) -> boost::asio::awaitable<Result<void>> {
            downloads_.fetch_add(1);
            last_target_ = to;
            write_file(to, bytes);
            co_return Result<void>{};
        };
    }

    vask::testsupport::TempDir dir_;
    // make_store hands this context to the store, so stopping it here ends the store's reads.
    qentutil::Context ctx_ = qentutil::Context::background();
    rt::Runtime rt_{rt::RuntimeOptions{.worker_threads = 2}};
    std::vector<std::uint8_t> builtin_;
    std::vector<std::uint8_t> disk_;
    // Atomic because the hooks may run on the runtime's worker threads while the test thread reads
    // the totals.
    std::atomic<int> reloads_{0};
    std::atomic<int> downloads_{0};
    fs::path last_target_;
};

// With no pack on disk the failed disk step is logged but does not fail the start: both hashes
// then name the built-in pack.
TEST_F(WebStoreTest, FirstStartServesTheBuiltinPack) {
    testsupport::LogTap tap(ws::LOG_TARGET);
    auto s = make_store();
    rt_.block_on(s.init_webui_files());
    EXPECT_TRUE(tap.contains("error init_webui_files_disk err:"));
    EXPECT_EQ(s.used_uisha1(), sha1_of(builtin_));
    EXPECT_EQ(s.mem_uisha1(), sha1_of(builtin_));
    EXPECT_EQ(read(s, "/index.html"), "builtin index");
    EXPECT_EQ(read(s, "/"), std::string("error:") + wz::kPathIsDir);  // the router then serves the index
    EXPECT_TRUE(read(s, "/nothere.js").starts_with("error:read file err:"));
}

// Clean-up covers plain files whose names start with "webui-", except the current webui-0_4.pak.
// That spares webui.downing, which has a dot after "webui" and may hold a partial download, as
// well as unrelated files and folders.
TEST_F(WebStoreTest, StartUpServesTheDiskPackAndRemovesOnlyOtherVersions) {
    write_file(mgr() / "webui-0_4.pak", disk_);
    write_file(mgr() / "webui-0_3.pak", disk_);
    write_file(mgr() / "webui-x", {1});
    write_file(mgr() / "webui.downing", {1, 2});
    write_file(mgr() / "other.bin", {3});
    fs::create_directories(mgr() / "webui-dir");
    auto s = make_store();
    rt_.block_on(s.init_webui_files());

    EXPECT_EQ(s.used_uisha1(), sha1_of(disk_));
    // The hash of the built-in pack stays available while the disk pack is served, because that
    // pack remains the fallback.
    EXPECT_EQ(s.mem_uisha1(), sha1_of(builtin_));
    EXPECT_EQ(read(s, "/index.html"), "disk index");
    EXPECT_EQ(read(s, "/only-builtin.css"), "builtin css");  // missing from the disk pack
    EXPECT_TRUE(fs::exists(mgr() / "webui-0_4.pak"));
    EXPECT_TRUE(fs::exists(mgr() / "webui.downing"));
    EXPECT_TRUE(fs::exists(mgr() / "other.bin"));
    EXPECT_TRUE(fs::exists(mgr() / "webui-dir"));
    EXPECT_FALSE(fs::exists(mgr() / "webui-0_3.pak"));
    EXPECT_FALSE(fs::exists(mgr() / "webui-x"));
}

TEST_F(WebStoreTest, DiskPacksThatFailTheTestReadAreNeverServed) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    };
    // Each pack is bad for a reason of its own: the index is missing, cannot be decrypted, is a
    // folder entry, or the bytes are no archive. All are written under the current name, so each
    // replaces the one before.
    for (const Case& c : std::vector<Case>{
             {"no index", pack({{"dist/app.js", "x"}})},
             {"wrong password", make_zip({{"dist/index.html", "x"}}, ZipMethod::Deflate, std::string("other"))},
             {"index is a folder", pack({{"dist/index.html/", "", true}})},
             {"not a zip", {'n', 'o', 'p', 'e'}},
         }) {
        testsupport::LogTap tap(ws::LOG_TARGET);
        write_file(mgr() / "webui-0_4.pak", c.bytes);
        auto s = make_store();
        rt_.block_on(s.init_webui_files());
        EXPECT_EQ(s.used_uisha1(), sha1_of(builtin_)) << c.what;
        EXPECT_FALSE(s.disk_pack_open()) << c.what;
        EXPECT_EQ(read(s, "/index.html"), "builtin index") << c.what;
        EXPECT_TRUE(tap.contains("error init_webui_files_disk err:")) << c.what;
        // Announced again as it is: the pack task ends at once and still serves nothing new.
        ASSERT_TRUE(rt_.block_on(s.download_webui_zip(sha1_of(c.bytes), writer(c.bytes))).ok()) << c.what;
        // The announced hash matches the file on disk even though that file is not served, so the
        // download function is not called.
        EXPECT_EQ(downloads_.load(), 0) << c.what;
        EXPECT_EQ(s.used_uisha1(), sha1_of(builtin_)) << c.what;
    }
}

// Removal acts on the pack being served: the file goes, the hash falls back to the built-in one,
// and the reload hook runs once.
TEST_F(WebStoreTest, RemovingTheDiskPackFallsBackAndReloadsOnlyWhenAsked) {
    write_file(mgr() / "webui-0_4.pak", disk_);
    auto s = make_store();
    rt_.block_on(s.init_webui_files());
    ASSERT_TRUE(s.disk_pack_open());

    auto r = rt_.block_on(s.rm_zipfl_disk(true));
    ASSERT_TRUE(r.ok()) << r.error().msg;
    EXPECT_EQ(reloads_.load(), 1);
    EXPECT_FALSE(fs::exists(mgr() / "webui-0_4.pak"));
    EXPECT_EQ(s.used_uisha1(), s.mem_uisha1());
    EXPECT_EQ(read(s, "/index.html"), "builtin index");

    // The built-in pack is already served: nothing happens, no reload.
    write_file(mgr() / "webui-0_4.pak", disk_);
    // The file was put back without the store loading it. The decision rests on what is served and
    // not on what lies in the folder, so the file stays.
    ASSERT_TRUE(rt_.block_on(s.rm_zipfl_disk(true)).ok());
    EXPECT_EQ(reloads_.load(), 1);
    EXPECT_TRUE(fs::exists(mgr() / "webui-0_4.pak"));
}

TEST_F(WebStoreTest, ADownloadedPackIsSwappedInAndThePageReloaded) {
    auto s = make_store();
    rt_.block_on(s.init_webui_files());
    auto claim = s.try_claim_pack_download();
    ASSERT_TRUE(claim.has_value());
    EXPECT_FALSE(s.try_claim_pack_download().has_value());  // one pack download at a time
    // The claim moves into the task, which holds it until it ends; that is why a new claim
    // succeeds on the next line.
    rt_.block_on(s.do_upwebui(std::move(*claim), sha1_of(disk_), writer(disk_)));
    EXPECT_TRUE(s.try_claim_pack_download().has_value());  // released at the end

    EXPECT_EQ(downloads_.load(), 1);
    // The download goes to the temporary name, and the pack takes its final name only after
    // passing the checks.
    EXPECT_EQ(last_target_, mgr() / "webui.downing");
    EXPECT_FALSE(fs::exists(mgr() / "webui.downing"));
    EXPECT_TRUE(fs::exists(mgr() / "webui-0_4.pak"));
    EXPECT_EQ(s.used_uisha1(), sha1_of(disk_));
    EXPECT_EQ(read(s, "/js/app.js"), "disk app");
    EXPECT_EQ(reloads_.load(), 1);

    // The same pack announced again, in upper case: the file is already there.
    std::string upper = sha1_of(disk_);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Hashes are compared without regard to case. A case-sensitive match would download the pack
    // again and raise both counters to 2.
    ASSERT_TRUE(rt_.block_on(s.download_webui_zip(upper, writer(disk_))).ok());
    EXPECT_EQ(downloads_.load(), 1);
    EXPECT_EQ(reloads_.load(), 1);
}

TEST_F(WebStoreTest, AFailedDownloadChangesNothingServed) {
    write_file(mgr() / "webui-0_4.pak", disk_);
    auto s = make_store();
    rt_.block_on(s.init_webui_files());
    const auto served = s.used_uisha1();

    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::string announced;
        std::string err;
    };
    auto noindex = pack({{"dist/app.js", "x"}});
    auto other = pack({{"dist/index.html", "other"}});
    // The first pack has the right hash but no index; the second has a good index but a hash that
    // cannot match. Both cases use one store, so the second also shows that a failed task leaves
    // it usable.
    for (const Case& c : std::vector<Case>{
             {"no index", noindex, sha1_of(noindex), std::string(ws::texts::TEST_READ_ERR)},
             {"sha1 differs", other, std::string(40, 'a'), std::string(ws::texts::SHA1S_ERR)},
         }) {
        testsupport::LogTap tap(ws::LOG_TARGET);
        auto claim = s.try_claim_pack_download();
        // On the second pass this holds only if the failed first task gave its claim back.
        ASSERT_TRUE(claim.has_value());
        rt_.block_on(s.do_upwebui(std::move(*claim), c.announced, writer(c.bytes)));
        EXPECT_TRUE(tap.has(fmt::format("error download_webui_zip err:{}", c.err))) << c.what;
        EXPECT_EQ(s.used_uisha1(), served) << c.what;
        EXPECT_EQ(read(s, "/index.html"), "disk index") << c.what;
        EXPECT_TRUE(fs::exists(mgr() / "webui.downing")) << c.what;  // resumed by the next download
    }
    EXPECT_EQ(reloads_.load(), 0);

    // A download error is the task's error; nothing else is touched.
    auto claim = s.try_claim_pack_download();
    testsupport::LogTap tap(ws::LOG_TARGET);
    // This download fails without writing anything, and its error message must reach the log
    // unchanged.
    rt_.block_on(s.do_upwebui(std::move(*claim), std::string(40, 'b'),
                              [](qentutil::Context, fs::path) -> boost::asio::awaitable<Result<void>> {
                                  co_return qentutil::io::IoError::other("upgrade file size mismatch");
                              }));
    EXPECT_TRUE(tap.has("error download_webui_zip err:upgrade file size mismatch"));
    EXPECT_EQ(read(s, "/index.html"), "disk index");
}

TEST_F(WebStoreTest, ReadsEndWithTheManagersContext) {
    auto s = make_store();
    rt_.block_on(s.init_webui_files());
    // The store received its own copy of the context, yet this stop reaches it: copies share one
    // stop state. Reads then fail although the packs are still open.
    ctx_.stop();
    EXPECT_EQ(read(s, "/index.html"), "error:ctx end!");
}

// Uses the pack and password built into the program instead of the fixture's small ones, so it
// fails if the two stop matching.
TEST(WebStoreBuiltin, TheBuiltinPackOpensWithTheBuildPassword) {
    vask::testsupport::TempDir dir;
    rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
    auto env = ws::app_env(dir.path(), qentutil::Context::background());
    ASSERT_GT(env.builtin.size(), 0u);
    ws::WebStore s(std::move(env));
    runtime.block_on(s.init_webui_files());
    ASSERT_TRUE(s.mem_uisha1().has_value());
    // Paths are given as a browser asks for them; the store maps "/index.html" to the entry
    // "dist/index.html".
    for (const char* path : {"/index.html", "/js/main.js", "/css/app.css"}) {
        auto r = runtime.block_on(s.read_webui_zip_files(path));
        ASSERT_TRUE(r.ok()) << path << ": " << r.error().msg;
        EXPECT_GT(r->size(), 0u) << path;
    }
    // The entries are encrypted: without the password they do not open.
    auto bare = wz::ZipArchive::open_static(ws::builtin_pack());
    // Opening succeeds without a password because only the entry contents are encrypted, not the
    // archive's directory. The failure shows up when an entry is read.
    ASSERT_TRUE(bare.ok());
    auto r = bare->read_entry("dist/index.html");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().msg.starts_with("read file pass err:")) << r.error().msg;
}

}  // namespace
