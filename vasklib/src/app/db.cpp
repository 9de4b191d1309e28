/*
 * Wraps LevelDB so that callers see Result values instead of LevelDB statuses. Each operation
 * first takes the shared handle through kvdb(), which turns a closed store into an error, and then
 * makes one LevelDB call. The readers all go through get_raw and differ only in how they report an
 * absent key, bad text or a failure.
 */
#include "vasklib/src/app/db.hpp"

#include <filesystem>

#include <leveldb/db.h>
#include <leveldb/options.h>
#include <spdlog/spdlog.h>

#include "vasklib/src/logs.hpp"
#include "qentutil/src/utf8.hpp"

namespace vasklib::app::db {

using qentutil::io::IoError;
using qentutil::io::Result;

namespace {

IoError status_err(const leveldb::Status& st) { return IoError::other(st.ToString()); }

}  // namespace

Result<KvDB> KvDB::open(const std::string& datapath) {
    leveldb::Options opts;
    opts.create_if_missing = true;
    opts.compression = leveldb::kSnappyCompression;
    const std::string path = (std::filesystem::path(datapath) / "kvdata").string();
    leveldb::DB* raw = nullptr;
    leveldb::Status st = leveldb::DB::Open(opts, path, &raw);
    // On failure raw is still null, so there is nothing to free; on success the shared_ptr takes
    // ownership at once. LevelDB locks its folder, so opening the same path again fails while this
    // one is open.
    if (!st.ok()) return status_err(st);
    return KvDB(std::shared_ptr<leveldb::DB>(raw));
}

void KvDB::close() {
    // Dropping the last handle closes the store; LevelDB reports nothing on close.
    db_.reset();
}

Result<std::shared_ptr<leveldb::DB>> KvDB::kvdb() const {
    if (!db_) {
        logs::target(LOG_TARGET)->error(texts::GET_KVDB_CLOSED_LOG);
        return IoError::other(std::string(texts::KVDB_IS_CLOSE));
    }
    // Returns a copy of the pointer, which keeps the database alive for the whole operation.
    return db_;
}

Result<void> KvDB::put(std::string_view key, std::string_view value) {
    auto db = kvdb();
    if (!db) return std::move(db).error();
    leveldb::WriteOptions wo;
    wo.sync = true;
    leveldb::Status st = (*db)->Put(wo, leveldb::Slice(key.data(), key.size()),
                                    leveldb::Slice(value.data(), value.size()));
    if (!st.ok()) return status_err(st);
    return {};
}

Result<std::optional<std::string>> KvDB::get_raw(std::string_view key) const {
    auto db = kvdb();
    if (!db) return std::move(db).error();
    std::string out;
    leveldb::Status st = (*db)->Get(leveldb::ReadOptions(), leveldb::Slice(key.data(), key.size()), &out);
    // Absence is a success holding an empty optional, which lets callers tell it from a read
    // error.
    if (st.IsNotFound()) return std::optional<std::string>{};
    if (!st.ok()) return status_err(st);
    return std::optional<std::string>(std::move(out));
}

std::optional<std::string> KvDB::gets(std::string_view key) const {
    auto r = get_raw(key);
    // Read errors and a closed store look the same as an absent key here; use getstr or gets_bodys
    // where the difference matters.
    if (!r) return std::nullopt;
    return std::move(r).value();
}

Result<std::string> KvDB::getstr(std::string_view key) const {
    auto r = get_raw(key);
    if (!r) return std::move(r).error();
    if (!r->has_value()) return IoError::other(std::string(texts::GET_ERR));
    if (!qentutil::utf8::is_valid(**r)) return IoError::other(std::string(texts::UTF8_ERR));
    return std::move(**r);
}

Result<std::string> KvDB::gets_bodys(std::string_view key) const {
    auto r = get_raw(key);
    if (!r) return std::move(r).error();
    if (!r->has_value()) return IoError::other(std::string(texts::BODYS_NIL));
    return std::move(**r);
}

Result<void> KvDB::dels(std::string_view key) {
    auto db = kvdb();
    if (!db) return std::move(db).error();
    leveldb::WriteOptions wo;
    wo.sync = true;
    // LevelDB reports success for a key that does not exist, so deleting twice is fine.
    leveldb::Status st = (*db)->Delete(wo, leveldb::Slice(key.data(), key.size()));
    if (!st.ok()) return status_err(st);
    return {};
}

}  // namespace vasklib::app::db
