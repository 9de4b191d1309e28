/*
 * Exercises the key-value store wrapper against real on-disk stores, each in a temporary folder of
 * its own. The tests open the store through open_ok, write with the raw, string or record calls,
 * and read back through a different call where the two must disagree. Because the store locks its
 * folder, a test that reopens one first lets the earlier handle go out of scope or lets the
 * process holding it end. The temporary folder is declared before the store, so the store is
 * destroyed first and the folder removed after it.
 */
#include "vasklib/src/app/db.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using vasklib::app::db::KvDB;
namespace texts = vasklib::app::db::texts;
namespace keys = vasklib::app::db::keys;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the template has to be a mutable
        // string.
        std::string tmpl = (fs::temp_directory_path() / "kvdb-test-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // With an error_code, file system errors during removal are stored instead of thrown out
        // of the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Uses EXPECT because gtest's ASSERT macros contain a plain return, which does not compile in a
// function that returns a value.
KvDB open_ok(const fs::path& p) {
    auto r = KvDB::open(p.string());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().msg);
    return std::move(r).value();
}

}  // namespace

TEST(KvDB, FreshStoreReadsAndRoundTrips) {
    TempDir d;
    KvDB db = open_ok(d.path);
    EXPECT_TRUE(fs::is_directory(d.path / "kvdata"));

    // The three readers report an absent key differently: BODYS_NIL, GET_ERR and an empty
    // optional.
    auto missing_json = db.gets_bodys(keys::APP_INFOS);
    ASSERT_FALSE(missing_json.ok());
    EXPECT_EQ(missing_json.error().msg, texts::BODYS_NIL);
    auto missing_str = db.getstr(keys::DEFAULT_DOWNPATH);
    ASSERT_FALSE(missing_str.ok());
    EXPECT_EQ(missing_str.error().msg, texts::GET_ERR);
    EXPECT_FALSE(db.gets(keys::DEFAULT_DOWNPATH).has_value());

    const std::string folder = "/home/u/下载 \"x\"";
    ASSERT_TRUE(db.putstr(keys::DEFAULT_DOWNPATH, folder).ok());
    EXPECT_EQ(db.getstr(keys::DEFAULT_DOWNPATH).value(), folder);

    // The explicit length 4 keeps the embedded zero byte: a, 0, b, 0xff. The byte 0xff cannot
    // occur in UTF-8, so gets returns the bytes unchanged while getstr refuses them.
    const std::string bytes("a\0b\xff", 4);
    ASSERT_TRUE(db.puts(keys::CLOUD_TOKEN, bytes).ok());
    EXPECT_EQ(db.gets(keys::CLOUD_TOKEN).value(), bytes);
    auto bad = db.getstr(keys::CLOUD_TOKEN);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().msg, texts::UTF8_ERR);

    ASSERT_TRUE(db.dels(keys::CLOUD_TOKEN).ok());
    EXPECT_FALSE(db.gets(keys::CLOUD_TOKEN).has_value());
    // Deleting an absent key succeeds.
    EXPECT_TRUE(db.dels(keys::CLOUD_TOKEN).ok());
}

TEST(KvDB, ClosedStoreReturnsErrorsAndNeverAborts) {
    TempDir d;
    KvDB db = open_ok(d.path);
    // Must be taken before close, since the last check relies on this copy still holding the open
    // instance.
    KvDB copy = db;
    db.close();
    db.close();  // a second close does nothing
    EXPECT_FALSE(db.is_open());

    auto h = db.kvdb();
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().kind, qentutil::io::ErrorKind::Other);
    EXPECT_EQ(h.error().msg, texts::KVDB_IS_CLOSE);
    for (auto r : {db.put("k", "v"), db.dels("k")}) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().msg, texts::KVDB_IS_CLOSE);
    }
    auto g = db.getstr("k");
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().msg, texts::KVDB_IS_CLOSE);
    EXPECT_FALSE(db.gets("k").has_value());

    // A copy taken before the close still holds the instance.
    EXPECT_TRUE(copy.put("k", "v").ok());
}

TEST(KvDB, OpenFailureCarriesStoreStatus) {
    TempDir d;
    KvDB first = open_ok(d.path);
    // The first handle is still in scope here, so its lock is still held.
    auto second = KvDB::open(d.path.string());  // the store's own lock refuses it
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind, qentutil::io::ErrorKind::Other);
    EXPECT_NE(second.error().msg.find("lock"), std::string::npos) << second.error().msg;
}

TEST(KvDB, WriteBeforeAbruptExitIsFoundAtNextOpen) {
    TempDir d;
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child reports through exit codes, since a gtest failure recorded in the forked copy
        // would not reach the parent: 2 means the open failed, 3 the write.
        auto r = KvDB::open(d.path.string());
        if (!r.ok()) ::_exit(2);
        if (!r->puts(keys::DEFAULT_DOWNPATH, "/data/dl").ok()) ::_exit(3);
        ::_exit(0);  // no close, no destructors
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // WEXITSTATUS is only meaningful once WIFEXITED is true.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    KvDB db = open_ok(d.path);
    EXPECT_EQ(db.getstr(keys::DEFAULT_DOWNPATH).value(), "/data/dl");
}

TEST(KvDB, TableBlocksAreCompressed) {
    TempDir d;
    {
        KvDB db = open_ok(d.path);
        const std::string big(1 << 20, 'a');
        ASSERT_TRUE(db.put("big", big).ok());
        // Compacting with null bounds covers the whole key range and moves the value from the
        // write log into table files, which are what the test measures.
        auto h = db.kvdb();
        ASSERT_TRUE(h.ok());
        (*h)->CompactRange(nullptr, nullptr);
    }
    std::uintmax_t tables = 0;
    for (const auto& e : fs::directory_iterator(d.path / "kvdata")) {
        // LevelDB's table files end in .ldb; its log and manifest are left out of the sum.
        if (e.path().extension() == ".ldb") tables += e.file_size();
    }
    EXPECT_GT(tables, 0u);
    // The limit is 262144 bytes, a quarter of the 1048576 byte value, so blocks stored
    // uncompressed would exceed it.
    EXPECT_LT(tables, 256u * 1024u);
    KvDB db = open_ok(d.path);
    EXPECT_EQ(db.gets("big")->size(), std::size_t(1) << 20);
}

TEST(KvDB, RecordsThroughTheRecordLayer) {
    TempDir d;
    KvDB db = open_ok(d.path);
    auto absent = db.gets_json<vasklib::entity::AppInfo>(keys::APP_INFOS);
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().msg, texts::BODYS_NIL);

    // The quote inside the id shows that the record writer escapes strings.
    vasklib::entity::AppInfo info{"i\"d", "r", "t", "s"};
    ASSERT_TRUE(db.puts_json(keys::APP_INFOS, info).ok());
    EXPECT_EQ(db.gets(keys::APP_INFOS).value(), R"({"id":"i\"d","random":"r","times":"t","sign":"s"})");
    auto back = db.gets_json<vasklib::entity::AppInfo>(keys::APP_INFOS);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, info);

    // put stores the text without checking that it is JSON, so the fault shows only on reading,
    // with an error other than the one for an absent key.
    ASSERT_TRUE(db.put(keys::APP_SETTINGS, "not json").ok());
    auto bad = db.gets_json<vasklib::entity::AppSettings>(keys::APP_SETTINGS);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().msg, texts::BODYS_NIL);
    EXPECT_FALSE(bad.error().msg.empty());
    ASSERT_TRUE(db.put(keys::APP_SETTINGS, R"({"upnlen":1})").ok());
    auto missing = db.gets_json<vasklib::entity::AppSettings>(keys::APP_SETTINGS);
    ASSERT_FALSE(missing.ok());
    // rfind with position 0 is a prefix test, so whatever follows the field name in the message is
    // left open.
    EXPECT_EQ(missing.error().msg.rfind("missing field `downlen`", 0), 0u) << missing.error().msg;
}
