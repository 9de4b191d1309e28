/*
 * Checks reading web page files out of a zip archive, held either in memory or in a file on disk.
 * A request path is turned into an entry name under "dist/", and read_entry looks that name up and
 * unpacks it. Most tests build an archive from the same small set of entries, open it, and compare
 * the bytes or the exact error text. Opening and reading fail separately: a wrong password or an
 * oversized entry appears at the read, while data that is no zip archive is rejected at opening.
 */
#include "vasklib/src/mgr/webzip.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/peers.hpp"
#include "tests/support/zipfix.hpp"

#include <fstream>

namespace {

using qentutil::bytes::Bytes;
using testsupport::make_zip;
using testsupport::ZipEntry;
using testsupport::ZipMethod;
namespace wz = vasklib::mgr::webzip;

Bytes zip_bytes(const std::vector<ZipEntry>& entries, ZipMethod m = ZipMethod::Deflate,
                const std::optional<std::string>& pw = std::nullopt) {
    return Bytes(make_zip(entries, m, pw));
}

// The entries cover folders (third field true), a long file, binary data and a file outside
// "dist/". The icon contains a zero byte, so its length is given explicitly; the literal would
// otherwise end before its first byte.
std::vector<ZipEntry> page_entries() {
    return {
        {"dist/", "", true},
        {"dist/index.html", "<html>index</html>"},
        {"dist/js/", "", true},
        {"dist/js/main.js", std::string(40000, 'x') + "main"},
        {"dist/favicon.ico", std::string("\x00\x01\x02\xff", 4)},
        {"other.txt", "outside dist"},
    };
}

TEST(WebZip, EntryNameIsDistFollowedByThePath) {
    EXPECT_EQ(wz::entry_name("/index.html"), "dist/index.html");
    EXPECT_EQ(wz::entry_name("/"), "dist/");
    // The query is not cut off but becomes part of the name, which then matches no entry, as
    // "dist/index.html?v=2" shows further down.
    EXPECT_EQ(wz::entry_name("/main.js?v=2"), "dist/main.js?v=2");
}

TEST(WebZip, ReadsStoredAndDeflatedEntries) {
    for (auto method : {ZipMethod::Store, ZipMethod::Deflate}) {
        auto ar = wz::MemZipArchive::open(zip_bytes(page_entries(), method));
        ASSERT_TRUE(ar.ok()) << ar.error().msg;
        auto html = ar->read_entry("dist/index.html");
        ASSERT_TRUE(html.ok()) << html.error().msg;
        EXPECT_EQ(html->view(), "<html>index</html>");
        auto js = ar->read_entry("dist/js/main.js");
        ASSERT_TRUE(js.ok()) << js.error().msg;
        // 40000 filler bytes plus the four of "main"; checking the ending as well shows that the
        // long entry was unpacked to its end.
        EXPECT_EQ(js->size(), 40004u);
        EXPECT_TRUE(js->view().ends_with("main"));
        auto ico = ar->read_entry("dist/favicon.ico");
        ASSERT_TRUE(ico.ok());
        EXPECT_EQ(ico->view(), std::string_view("\x00\x01\x02\xff", 4));
    }
}

// Names are compared byte for byte with the stored ones. "dist/../other.txt" is not resolved, so
// it misses although other.txt exists, and case or a doubled slash matters too. A folder is found
// but has its own error.
TEST(WebZip, MissingFolderAndNonExactNamesFail) {
    auto ar = wz::MemZipArchive::open(zip_bytes(page_entries()));
    ASSERT_TRUE(ar.ok());
    struct Case {
        const char* name;
        std::string want;
    };
    const std::string missing = fmt::format(fmt::runtime(wz::kReadFileErr), wz::kEntryNotFound);
    for (const Case& c : std::vector<Case>{
             {"dist/", wz::kPathIsDir},
             {"dist/js/", wz::kPathIsDir},
             {"dist/nothere.js", missing},
             {"dist/INDEX.html", missing},
             {"dist/index.html?v=2", missing},
             {"dist/../other.txt", missing},
             {"dist//index.html", missing},
             {"", missing},
         }) {
        auto r = ar->read_entry(c.name);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().msg, c.want) << c.name;
    }
}

TEST(WebZip, PasswordProtectedEntries) {
    const std::string pw = "T9XK4QLM7RVA2WZE8NPD5HCJ3UYB6GFS04";
    Bytes data = zip_bytes(page_entries(), ZipMethod::Deflate, pw);
    auto good = wz::MemZipArchive::open(data, pw);
    ASSERT_TRUE(good.ok()) << good.error().msg;
    auto html = good->read_entry("dist/index.html");
    ASSERT_TRUE(html.ok()) << html.error().msg;
    EXPECT_EQ(html->view(), "<html>index</html>");

    auto bad = wz::MemZipArchive::open(data, std::string("wrong"));
    // Opening succeeds with a wrong password because a zip file's directory is not encrypted; the
    // password is put to use when an entry is read.
    ASSERT_TRUE(bad.ok());
    auto r = bad->read_entry("dist/index.html");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().msg.starts_with("read file pass err:")) << r.error().msg;
}

TEST(WebZip, OversizedEntryIsRefused) {
    // One byte over the limit. The repeated letter deflates to a small fraction of that, so the
    // limit must apply to the unpacked size, not to the size in the archive.
    auto ar = wz::MemZipArchive::open(
        zip_bytes({{"dist/big.bin", std::string(wz::kEntrySizeLimit + 1, 'a')}}));
    ASSERT_TRUE(ar.ok());
    auto r = ar->read_entry("dist/big.bin");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, wz::kFileSizeOutLimit);
}

TEST(WebZip, NotAZipArchive) {
    auto r = wz::MemZipArchive::open(Bytes::copy_from(std::string_view("this is not a zip archive")));
    EXPECT_FALSE(r.ok());
    // Empty input has to come back as an error as well.
    auto e = wz::MemZipArchive::open(Bytes());
    EXPECT_FALSE(e.ok());
}

}  // namespace

namespace {

TEST(WebZip, FileArchiveReadsLikeMemoryAndClosesItsFile) {
    vask::testsupport::TempDir dir;
    const auto path = dir.path() / "pack.zip";
    {
        // The temporary stream is destroyed at the end of its statement, which flushes and closes
        // the file before open_file reads it.
        auto bytes = make_zip(page_entries(), ZipMethod::Deflate, std::string("pw"));
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    auto ar = wz::ZipArchive::open_file(path, std::string("pw"));
    ASSERT_TRUE(ar.ok()) << ar.error().msg;
    // The count includes the folder entries: six in all, two of them folders.
    EXPECT_EQ(ar->entry_count(), page_entries().size());
    // The copy shares the open archive, so it can read now and is closed along with the original
    // below.
    auto copy = *ar;
    auto js = copy.read_entry("dist/js/main.js");
    ASSERT_TRUE(js.ok()) << js.error().msg;
    EXPECT_TRUE(js->view().ends_with("main"));
    EXPECT_EQ(ar->read_entry("dist/js/").error().msg, wz::kPathIsDir);

    ar->close();  // every copy sees it closed
    auto r = copy.read_entry("dist/index.html");
    ASSERT_FALSE(r.ok());
    // A closed archive uses the same "read file" wrapper as a missing entry, with a different
    // inner text.
    EXPECT_EQ(r.error().msg, fmt::format(fmt::runtime(wz::kReadFileErr), wz::kArchiveClosed));

    auto missing = wz::ZipArchive::open_file(dir.path() / "absent.zip");
    ASSERT_FALSE(missing.ok());
    // A missing file keeps its NotFound kind, so callers can tell it from a damaged archive.
    EXPECT_EQ(missing.error().kind, qentutil::io::ErrorKind::NotFound);
}

TEST(WebZip, AnEndedContextStopsTheRead) {
    auto ar = wz::MemZipArchive::open(zip_bytes(page_entries()));
    ASSERT_TRUE(ar.ok());
    auto ctx = qentutil::Context::background();
    ctx.stop();
    // The entry exists and would be readable, so the error can come from the stopped context
    // alone. Its text is not wrapped like the other read errors.
    auto r = ar->read_entry(ctx, "dist/js/main.js");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, "ctx end!");
}

}  // namespace
