/*
 * Serves web UI files from two zip packs, one built into the program and one on disk, trying the
 * disk pack first and falling back to the built-in one. File, hash and zip work runs on the
 * blocking pool through on_pool. Each pack sits behind an async mutex that is held for the whole
 * of a read, so a pack is not closed or replaced under a reader. A new pack is downloaded to a
 * side file, verified there, renamed into place and opened, after which post_reload is called. The
 * digest of the pack in use is kept beside them under a plain mutex.
 */
#include "vasklib/src/mgr/webstore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "qentutil/src/asyncs/locks.hpp"
#include "qentutil/src/asyncs/runtime.hpp"
#include "qentutil/src/asyncs/tkos.hpp"
#include "qentutil/src/utf8.hpp"
#include "vaskc.h"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/mgr/webpass.hpp"
#include "vasklib/src/utilc.hpp"
#include "vasklib/src/utils/files.hpp"
#include "vasklib/src/version.hpp"

namespace vask_embedded {
// The array is declared without a bound, so sizeof cannot give its size and the length comes as a
// symbol of its own.
extern const unsigned char webui_builtin[];
extern const std::size_t webui_builtin_len;
}  // namespace vask_embedded

namespace vasklib::mgr::webstore {

namespace asio = boost::asio;
namespace fsys = std::filesystem;
namespace rt = qentutil::asyncs::runtime;
using qentutil::Context;
using qentutil::bytes::Bytes;
using qentutil::io::IoError;
using qentutil::io::Result;
using webzip::ZipArchive;

namespace {

auto log() { return logs::target(LOG_TARGET); }

// Runs f on the blocking pool; a failure of the job itself becomes an error.
template <class T, class F>
asio::awaitable<Result<T>> on_pool(F f) {
    try {
        // The await has to stand inside the try block, because an exception from the job surfaces
        // here.
        co_return co_await rt::spawn_blocking(std::move(f));
    } catch (const std::exception& e) {
        co_return IoError::other(fmt::format(fmt::runtime(texts::JOIN_ERR), e.what()));
    }
}

// A file that does not exist is an error as well, and rm_zipfl_disk passes it on.
Result<void> remove_file(const fsys::path& p) {
    if (::unlink(p.c_str()) != 0) return qentutil::io::from_errno(errno);
    return {};
}

// Deletes the stale packs of other versions; everything else stays.
void clean_old_packs(const fsys::path& folder, const std::string& keep) {
    std::error_code ec;
    fsys::directory_iterator it(folder, ec);
    // A folder that cannot be listed, for instance because it was not created yet, leaves nothing
    // to clean.
    if (ec) return;
    for (; it != fsys::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        std::error_code kec;
        if (it->is_directory(kec) && !kec) continue;
        const std::string name = it->path().filename().string();
        if (!qentutil::utf8::is_valid(name)) continue;
        if (!name.starts_with(texts::PACK_PREFIX) || name == keep) continue;
        // A failed removal is ignored; the file is tried again at the next cleaning.
        std::error_code rec;
        fsys::remove(it->path(), rec);
    }
}

}  // namespace

// Shared by the store and the claim it hands out, so a claim can clear it safely even after the
// store is gone.
struct PackClaim::Flag {
    std::atomic<bool> taken{false};
};

PackClaim::~PackClaim() {
    // A claim without a flag has nothing to give back.
    if (flag_) flag_->taken.store(false);
}

struct WebStore::Inner {
    explicit Inner(WebStoreEnv e) : env(std::move(e)) {}

    WebStoreEnv env;
    qentutil::asyncs::locks::Mutex<std::optional<ZipArchive>> mem_webui;
    qentutil::asyncs::locks::Mutex<std::optional<ZipArchive>> disk_webui;
    // Says whether disk_webui holds a pack. It is written under that lock but read without it, so
    // disk_pack_open() can answer without waiting for a running read.
    std::atomic<bool> disk_open{false};
    mutable std::mutex sha_mu;  // never held across a wait
    // Digest of the pack being served: the disk pack's while one is open, otherwise the built-in
    // one's. sha_mu guards both digests.
    std::optional<std::string> used_uisha1;
    std::optional<std::string> mem_uisha1;
    std::shared_ptr<PackClaim::Flag> claim = std::make_shared<PackClaim::Flag>();

    fsys::path folder() const { return env.datapath / std::string(texts::MGR_FOLDER); }

    void set_used(std::optional<std::string> v) {
        std::lock_guard lk(sha_mu);
        used_uisha1 = std::move(v);
    }

    // One entry of an archive, read on the blocking pool under a child of the
    // store's context bounded by the read limit.
    asio::awaitable<Result<Bytes>> read_entry(const ZipArchive& archive, std::string name) const {
        auto ctx = Context::with_timeout(env.ctx, env.tuning.read_timeout);
        // The job owns copies of the archive object, the context and the name, so it does not
        // refer to the caller's frame.
        auto job = [archive, ctx, name = std::move(name)]() { return archive.read_entry(ctx, name); };
        co_return co_await on_pool<Bytes>(std::move(job));
    }
};

std::span<const std::uint8_t> builtin_pack() noexcept {
    return {vask_embedded::webui_builtin, vask_embedded::webui_builtin_len};
}

// With the version in the name, another version of the program looks for a file of its own, and
// clean_old_packs removes those left behind.
std::string pack_file_name() {
    return fmt::format(fmt::runtime(texts::PACK_FILE_FMT), APP_VERSION_MAJOR, APP_VERSION_MINOR);
}

// Fills in what the application provides; fields not set here keep their defaults.
WebStoreEnv app_env(fsys::path datapath, Context ctx) {
    WebStoreEnv env;
    env.datapath = std::move(datapath);
    env.ctx = std::move(ctx);
    env.builtin = builtin_pack();
    env.password = webpass::webui_pack_password();
    env.post_reload = []() { return utilc::wnd_sendmsg_main_async(1, QENT_WM_WEB2_RELOAD, 0, 0); };
    return env;
}

WebStore::WebStore(WebStoreEnv env) : inner_(std::make_shared<Inner>(std::move(env))) {}

fsys::path WebStore::pack_file() const { return inner_->folder() / pack_file_name(); }
fsys::path WebStore::downing_file() const { return inner_->folder() / std::string(texts::DOWNING_FILE); }

std::optional<std::string> WebStore::used_uisha1() const {
    std::lock_guard lk(inner_->sha_mu);
    return inner_->used_uisha1;
}

std::optional<std::string> WebStore::mem_uisha1() const {
    std::lock_guard lk(inner_->sha_mu);
    return inner_->mem_uisha1;
}

bool WebStore::disk_pack_open() const { return inner_->disk_open.load(); }

asio::awaitable<void> WebStore::init_webui_files() const {
    log()->debug(texts::START);
    // A failure is logged and the start goes on, since either pack alone can serve files. The
    // built-in pack has to come first, because loading it sets used_uisha1, which the disk pack
    // then overrides.
    if (auto r = co_await init_webui_files_mem(); !r) log()->error(fmt::runtime(texts::MEM_ERR), r.error().msg);
    if (auto r = co_await init_webui_files_disk(); !r) log()->error(fmt::runtime(texts::DISK_ERR), r.error().msg);
    auto folder = inner_->folder();
    auto keep = pack_file_name();
    // Cleaning spares this version's pack file even if it could not be opened just now.
    auto job = [folder, keep]() {
        clean_old_packs(folder, keep);
        return std::monostate{};
    };
    (void)co_await on_pool<std::monostate>(std::move(job));
}

// Hashes and opens the pack in one job and installs it only when both succeed, so a failure leaves
// the store as it was.
asio::awaitable<Result<void>> WebStore::init_webui_files_mem() const {
    struct Loaded {
        ZipArchive archive;
        std::string sha1;
    };
    const auto data = inner_->env.builtin;
    const auto ctx = inner_->env.ctx;
    const auto password = inner_->env.password;
    auto job = [data, ctx, password]() -> Result<Loaded> {
        utils::SliceReader reader(data);
        auto sha = utils::get_reader_sha1(ctx, reader);
        if (!sha) return std::move(sha).error();
        auto archive = ZipArchive::open_static(data, password);
        if (!archive) return IoError::other(fmt::format(fmt::runtime(texts::OPEN_ZIP_ERR), archive.error().msg));
        return Loaded{std::move(archive).value(), std::move(sha).value()};
    };
    auto loaded = co_await on_pool<Loaded>(std::move(job));
    if (!loaded) co_return std::move(loaded).error();
    {
        auto g = co_await inner_->mem_webui.lock();
        *g = std::move(loaded->archive);
    }
    std::lock_guard lk(inner_->sha_mu);
    inner_->used_uisha1 = loaded->sha1;
    inner_->mem_uisha1 = loaded->sha1;
    co_return Result<void>{};
}

// Hashes, opens and test-reads a pack without touching the store. On success the caller owns the
// archive and has to install or close it.
asio::awaitable<Result<WebStore::Opened>> WebStore::open_webui_files_disk(fsys::path path) const {
    const auto ctx = inner_->env.ctx;
    const auto password = inner_->env.password;
    const auto limit = inner_->env.tuning.read_timeout;
    auto job = [path, ctx, password, limit]() -> Result<Opened> {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return qentutil::io::from_errno(errno);
        utils::FdReader reader(fd);
        auto sha = utils::get_reader_sha1(ctx, reader);
        if (!sha) {
            ::close(fd);
            return std::move(sha).error();
        }
        auto archive = ZipArchive::open_fd(fd, password);
        if (!archive) return IoError::other(fmt::format(fmt::runtime(texts::OPEN_ZIP_ERR), archive.error().msg));
        // Opening alone does not show that entries can be read with this password. Reading one
        // here rejects an unusable pack before it takes the place of a working one.
        auto test = archive->read_entry(Context::with_timeout(ctx, limit), texts::TEST_ENTRY);
        if (!test) {
            log()->error(fmt::runtime(texts::TEST_READ_LOG), test.error().msg, path.string());
            archive->close();
            return IoError::other(std::string(texts::TEST_READ_ERR));
        }
        return Opened{std::move(archive).value(), std::move(sha).value()};
    };
    co_return co_await on_pool<Opened>(std::move(job));
}

// The new pack is fully checked before the lock is taken, so readers do not wait for the hashing
// and a failure keeps the pack already open.
asio::awaitable<Result<void>> WebStore::init_webui_files_disk() const {
    auto opened = co_await open_webui_files_disk(pack_file());
    if (!opened) co_return std::move(opened).error();
    {
        auto g = co_await inner_->disk_webui.lock();
        // Holding the lock means no read is using the old pack when it is closed.
        if (*g) (*g)->close();
        *g = std::move(opened->archive);
        inner_->disk_open.store(true);
    }
    inner_->set_used(std::move(opened->sha1));
    co_return Result<void>{};
}

// Any failure on the disk pack, a missing entry included, leads to the built-in pack, and the
// first error is dropped. The disk lock is released before the other is taken, so the two are not
// held together.
asio::awaitable<Result<Bytes>> WebStore::read_webui_zip_files(std::string path) {
    const std::string name = webzip::entry_name(path);
    {
        auto g = co_await inner_->disk_webui.lock();
        if (*g) {
            auto r = co_await inner_->read_entry(**g, name);
            if (r) co_return r;
        }
    }
    auto g = co_await inner_->mem_webui.lock();
    if (!*g) co_return IoError::other(webzip::kNotReadFiles);
    co_return co_await inner_->read_entry(**g, name);
}

// Stops serving the disk pack before deleting its file. If no disk pack is open it returns ok at
// once and leaves a file that may exist alone.
asio::awaitable<Result<void>> WebStore::rm_zipfl_disk(bool notify) const {
    {
        auto g = co_await inner_->disk_webui.lock();
        if (!*g) co_return Result<void>{};
        (*g)->close();
        g->reset();
        inner_->disk_open.store(false);
    }
    // Reads now come from the built-in pack, so the reported digest has to follow.
    inner_->set_used(mem_uisha1());
    // The lock is already released, so reads go on during the pause.
    co_await qentutil::asyncs::tkos::sleep(inner_->env.tuning.rm_pause);
    auto file = pack_file();
    auto job = [file]() -> Result<std::monostate> {
        auto r = remove_file(file);
        if (!r) return std::move(r).error();
        return std::monostate{};
    };
    auto rm = co_await on_pool<std::monostate>(std::move(job));
    if (!rm) co_return std::move(rm).error();
    if (notify) co_return co_await inner_->env.post_reload();
    co_return Result<void>{};
}

std::optional<PackClaim> WebStore::try_claim_pack_download() const {
    bool expected = false;
    // The exchange lets exactly one caller turn false into true; others get nullopt until that
    // claim is destroyed.
    if (!inner_->claim->taken.compare_exchange_strong(expected, true)) return std::nullopt;
    return PackClaim(inner_->claim);
}

asio::awaitable<void> WebStore::do_upwebui(PackClaim claim, std::string sha1s, PackDownload download) const {
    // Held until the coroutine body ends, so no second download can be claimed while this one
    // writes the side file.
    auto held = std::move(claim);
    auto r = co_await download_webui_zip(std::move(sha1s), std::move(download));
    if (!r) log()->error(fmt::runtime(texts::DOWNLOAD_ERR), r.error().msg);
}

// Up to the digest check the pack in use is untouched, so a failed download or a bad file changes
// nothing for readers. After the old pack is removed, a failure leaves the built-in pack serving.
asio::awaitable<Result<void>> WebStore::download_webui_zip(std::string sha1s, PackDownload download) const {
    const auto ctx = inner_->env.ctx;
    const auto pack = pack_file();
    const auto downing = downing_file();

    // The announced pack is already the pack file: nothing changes, even when
    // that file is not the one being served.
    auto present = co_await utils::get_file_sha1_async(ctx, pack);
    // An unreadable or missing pack file gives no digest, and the download goes ahead.
    if (present && utils::sha1_equal(*present, sha1s)) co_return Result<void>{};

    const auto folder = inner_->folder();
    auto job = [folder]() {
        std::error_code ec;
        fsys::create_directories(folder, ec);
        return std::monostate{};
    };
    (void)co_await on_pool<std::monostate>(std::move(job));
    if (auto r = co_await download(ctx, downing); !r) co_return r;

    auto opened = co_await open_webui_files_disk(downing);
    if (!opened) co_return std::move(opened).error();
    // Only the digest is needed from this opening; the file is opened again under its final name.
    opened->archive.close();
    if (!utils::sha1_equal(opened->sha1, sha1s)) co_return IoError::other(std::string(texts::SHA1S_ERR));

    (void)co_await rm_zipfl_disk(false);
    // From here until the new pack is installed the built-in pack is served.
    auto move_job = [downing, pack]() -> Result<std::monostate> {
        std::error_code ec;
        // Both names lie in the same folder, so this is a plain rename that also replaces a pack
        // file still present there.
        fsys::rename(downing, pack, ec);
        if (ec) return IoError(qentutil::io::kind_from_errno(ec.value()), ec.message());
        return std::monostate{};
    };
    auto moved = co_await on_pool<std::monostate>(std::move(move_job));
    if (!moved) co_return std::move(moved).error();
    if (auto r = co_await init_webui_files_disk(); !r) co_return r;
    // Called only once the new pack is installed, so a reload finds it; its result becomes the
    // result of the download.
    co_return co_await inner_->env.post_reload();
}

}  // namespace vasklib::mgr::webstore
