// The core's small persistent store: LevelDB in "<data folder>/kvdata".
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qentutil/src/io.hpp"
#include "vasklib/src/entity.hpp"

namespace leveldb {
class DB;
}

namespace vasklib::app::db {

namespace texts {
inline constexpr std::string_view GET_KVDB_CLOSED_LOG = "get kvdb err: there is close";
inline constexpr std::string_view KVDB_IS_CLOSE = "kvdb is close";
inline constexpr std::string_view GET_ERR = "kvdb get err";
inline constexpr std::string_view UTF8_ERR = "fmt utf-8 err";
inline constexpr std::string_view BODYS_NIL = "bodys nil";
}  // namespace texts

// Keys of the application's records.
namespace keys {
inline constexpr std::string_view APP_INFOS = "app-infos";
inline constexpr std::string_view APP_SETTINGS = "app-settings";
inline constexpr std::string_view CLOUD_TOKEN = "cloud-token";
inline constexpr std::string_view DEFAULT_DOWNPATH = "default-downpath";
}  // namespace keys

inline constexpr const char* LOG_TARGET = "vasklib::app::db";

// Holds the open store or nothing (after close). Copies share the instance.
// No lock of its own: every use goes through the Application's store mutex.
class KvDB {
public:
    // Opens (creating when missing) "<datapath>/kvdata", blocks compressed with Snappy.
    static qentutil::io::Result<KvDB> open(const std::string& datapath);

    // Closes the store; a closed KvDB stays closed, a second close does nothing.
    void close();
    bool is_open() const noexcept { return db_ != nullptr; }

    // The shared handle; a closed store is an error, never an abort.
    qentutil::io::Result<std::shared_ptr<leveldb::DB>> kvdb() const;

    // Every write and delete is synced to the write-ahead log before it returns.
    qentutil::io::Result<void> put(std::string_view key, std::string_view value);
    qentutil::io::Result<void> puts(std::string_view key, std::string_view value) { return put(key, value); }
    qentutil::io::Result<void> putstr(std::string_view key, std::string_view value) { return put(key, value); }
    // Absent when the key is absent (or the store is closed).
    std::optional<std::string> gets(std::string_view key) const;
    // Absent key -> "kvdb get err"; not UTF-8 -> "fmt utf-8 err".
    qentutil::io::Result<std::string> getstr(std::string_view key) const;
    // Raw bytes for the JSON record reader: absent key -> "bodys nil".
    qentutil::io::Result<std::string> gets_bodys(std::string_view key) const;
    qentutil::io::Result<void> dels(std::string_view key);

    // A stored record: absent key -> "bodys nil", else the record reader's verdict.
    template <class R>
    qentutil::io::Result<R> gets_json(std::string_view key) const {
        auto bodys = gets_bodys(key);
        if (!bodys) return std::move(bodys).error();
        return entity::deserialize<R>(*bodys);
    }
    // The record's compact JSON, then put.
    template <class R>
    qentutil::io::Result<void> puts_json(std::string_view key, const R& record) {
        return put(key, entity::serialize(record));
    }

private:
    explicit KvDB(std::shared_ptr<leveldb::DB> db) : db_(std::move(db)) {}
    qentutil::io::Result<std::optional<std::string>> get_raw(std::string_view key) const;

    std::shared_ptr<leveldb::DB> db_;
};

// Guard of the Application's store mutex: while it lives the holder has the
// store to itself. Only handed out with an open store.
class KvDBMutexGuard {
public:
    KvDBMutexGuard(std::unique_lock<std::mutex> lock, KvDB& db) : lock_(std::move(lock)), db_(&db) {}
    KvDB& operator*() const noexcept { return *db_; }
    KvDB* operator->() const noexcept { return db_; }

private:
    std::unique_lock<std::mutex> lock_;
    KvDB* db_;
};

// How a module reaches the store without the Application: a call that gives
// the store locked, or the reason it cannot be had.
using StoreAccess = std::function<qentutil::io::Result<KvDBMutexGuard>()>;

}  // namespace vasklib::app::db
