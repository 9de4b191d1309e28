#include "vasklib/src/app/db.hpp"

#include <filesystem>

#include <leveldb/db.h>
#include <leveldb/options.h>
#include <spdlog/spdlog.h>

#include "vasklib/src/logs.hpp"

namespace vasklib::app::db {

using qentutil::io::IoError;
using qentutil::io::Result;

namespace {

IoError status_err(const leveldb::Status& st) { return IoError::other(st.ToString()); }

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    while (i < n) {
        unsigned char c = p[i];
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace

Result<KvDB> KvDB::open(const std::string& datapath) {
    leveldb::Options opts;
    opts.create_if_missing = true;
    opts.compression = leveldb::kSnappyCompression;
    const std::string path = (std::filesystem::path(datapath) / "kvdata").string();
    leveldb::DB* raw = nullptr;
    leveldb::Status st = leveldb::DB::Open(opts, path, &raw);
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
    if (st.IsNotFound()) return std::optional<std::string>{};
    if (!st.ok()) return status_err(st);
    return std::optional<std::string>(std::move(out));
}

std::optional<std::string> KvDB::gets(std::string_view key) const {
    auto r = get_raw(key);
    if (!r) return std::nullopt;
    return std::move(r).value();
}

Result<std::string> KvDB::getstr(std::string_view key) const {
    auto r = get_raw(key);
    if (!r) return std::move(r).error();
    if (!r->has_value()) return IoError::other(std::string(texts::GET_ERR));
    if (!valid_utf8(**r)) return IoError::other(std::string(texts::UTF8_ERR));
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
    leveldb::Status st = (*db)->Delete(wo, leveldb::Slice(key.data(), key.size()));
    if (!st.ok()) return status_err(st);
    return {};
}

}  // namespace vasklib::app::db
