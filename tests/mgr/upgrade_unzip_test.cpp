// Unpacking an updater package from a real ZIP file.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/peers.hpp"
#include "tests/support/zipfix.hpp"
#include "vasklib/src/mgr/upgrader/unzip.hpp"

namespace {

namespace up = vasklib::mgr::upgrader;
namespace fs = std::filesystem;
using testsupport::ZipEntry;

// Unpacks ZIP files built by the tests and checks what ends up on disk or which error comes back.
// make() writes the archive into the fixture's temporary folder, and download_app_unzip unpacks it
// into temps/sha below that same folder. Because the target lies two levels down, an entry that
// climbs out by one level still lands where the test can find it.
void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Unzip : public ::testing::Test {
protected:
    // The file name is fixed, so a second call in one test overwrites the first archive.
    fs::path make(const std::vector<ZipEntry>& entries) {
        fs::path zip = tmp_.path() / "pkg.zip";
        write_file(zip, testsupport::make_zip(entries));
        return zip;
    }
    up::UnzipTuning fast() {
        up::UnzipTuning t;
        t.settle = std::chrono::milliseconds(1);
        return t;
    }
    vask::testsupport::TempDir tmp_;
    // Built from tmp_, which must therefore stay declared above it. The folder is only named here,
    // not created.
    fs::path dir_ = tmp_.path() / "temps" / "sha";
    qentutil::Context ctx_ = qentutil::Context::background();
};

TEST_F(Unzip, WritesFoldersAndFilesOwnerOnlyAndReplacesAnOldFolder) {
    fs::create_directories(dir_);
    // Left over from an earlier unpacking; it must vanish, since the old folder is replaced and
    // not merged into.
    write_file(dir_ / "stale.txt", {'x'});
    auto zip = make({{"bin/", "", true}, {"bin/main.exe", std::string(30000, 'm')}, {"readme.txt", "hi"}});
    auto r = up::download_app_unzip(ctx_, zip, dir_, fast());
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_FALSE(fs::exists(dir_ / "stale.txt"));
    EXPECT_EQ(read_text(dir_ / "bin/main.exe"), std::string(30000, 'm'));
    EXPECT_EQ(read_text(dir_ / "readme.txt"), "hi");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "readme.txt").c_str(), &st), 0);
    // The mask strips the file type bits; 0600 leaves reading and writing to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Unzip, EntriesThatLeadOutsideOrAreLinksAreSkipped) {
    auto zip = make({{"../escape.txt", "out"},
                     {"a/", "", true},
                     {"a/../../escape2.txt", "out"},
                     {"/abs.txt", "abs"},
                     {"a\\..\\..\\win.txt", "win"},
                     {"a/link", "", false, "/etc/passwd"},
                     {"a/ok.txt", "in"}});
    auto r = up::download_app_unzip(ctx_, zip, dir_, fast());
    // Bad entries do not fail the archive: they are passed over and a/ok.txt is still written.
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(read_text(dir_ / "a/ok.txt"), "in");
    // symlink_status looks at the link itself; a plain exists() would follow it and report on its
    // target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "a/link")));
    std::vector<fs::path> written;
    // Walks the whole temporary folder and not just dir_: "../escape.txt" would land in temps,
    // beside the target.
    for (auto& e : fs::recursive_directory_iterator(tmp_.path())) {
        if (!e.is_directory()) written.push_back(fs::relative(e.path(), tmp_.path()));
    }
    // Directory iteration has no fixed order, so the list is sorted before comparing.
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (std::vector<fs::path>{"pkg.zip", "temps/sha/a/ok.txt"}));

    for (const char* bad : {"..", "a/../b", "/x", "a\\b", "", "a//b"}) {
        EXPECT_FALSE(up::unzip_entry_path(bad)) << bad;
    }
    // A trailing slash, as folder entries have, is accepted and dropped, while the empty part in
    // "a//b" is refused.
    EXPECT_EQ(up::unzip_entry_path("a/b/"), fs::path("a/b"));
}

TEST_F(Unzip, FailuresNotAZipTooLargeAndStopped) {
    fs::path notzip = tmp_.path() / "x.zip";
    write_file(notzip, {'n', 'o', 't', ' ', 'z', 'i', 'p'});
    auto r1 = up::download_app_unzip(ctx_, notzip, dir_, fast());
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().msg, up::unzip_texts::ZIP_FILE_ERR);

    auto missing = up::download_app_unzip(ctx_, tmp_.path() / "none.zip", dir_, fast());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, qentutil::io::ErrorKind::NotFound);

    auto zip = make({{"a.bin", std::string(5000, 'a')}, {"b.bin", std::string(5000, 'b')}});
    auto t = fast();
    // Each file of 5000 bytes fits alone; together they make 10000, so the limit applies to the
    // sum.
    t.max_total = 8000;
    auto r2 = up::download_app_unzip(ctx_, zip, dir_, t);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().msg, up::unzip_texts::TOO_LARGE);

    // A context of its own, stopped before the call, so the same valid archive now ends as
    // Interrupted.
    auto stopped = qentutil::Context::background();
    stopped.stop();
    auto r3 = up::download_app_unzip(stopped, zip, dir_, fast());
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error().kind, qentutil::io::ErrorKind::Interrupted);
}

}  // namespace
