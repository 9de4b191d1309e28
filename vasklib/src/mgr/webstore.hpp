// The web UI package store: the built-in package (compiled in) and the
// downloaded one (mgr/webui-0_4.pak in the data folder), both kept open. It
// answers the router's file reads (the downloaded package first, then the
// built-in one), opens and tests the packages at start-up, removes the
// downloaded package, and downloads and swaps in an announced one, after
// which the page is asked to reload.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qentutil/src/bytes.hpp"
#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"
#include "vasklib/src/mgr/webzip.hpp"
#include "vasklib/src/route/webuifiles.hpp"

namespace vasklib::mgr::webstore {

inline constexpr const char* LOG_TARGET = "vasklib::mgr::upgrader";

namespace texts {
inline constexpr std::string_view START = "Upgrader->start !!!!";
inline constexpr std::string_view MEM_ERR = "init_webui_files_mem err:{}";
inline constexpr std::string_view DISK_ERR = "init_webui_files_disk err:{}";
inline constexpr std::string_view OPEN_ZIP_ERR = "open zip file err:{}";
inline constexpr std::string_view TEST_READ_LOG = "test read 'index.html' err:{},flpth={}";
inline constexpr std::string_view TEST_READ_ERR = "test read 'index.html' err";
inline constexpr std::string_view JOIN_ERR = "spawn_blocking join err:{}";
inline constexpr std::string_view SHA1S_ERR = "webui open sha1s err";
inline constexpr std::string_view DOWNLOAD_ERR = "download_webui_zip err:{}";
inline constexpr std::string_view CLAIM_TAKEN = "do_upwebui: a pack download is already running, sha1={}";
inline constexpr std::string_view PACK_FILE_FMT = "webui-{}_{}.pak";
inline constexpr std::string_view DOWNING_FILE = "webui.downing";
inline constexpr std::string_view PACK_PREFIX = "webui-";
inline constexpr std::string_view MGR_FOLDER = "mgr";
inline constexpr std::string_view TEST_ENTRY = "dist/index.html";
}  // namespace texts

struct WebStoreTuning {
    std::chrono::milliseconds read_timeout{5000};  // bound of one entry read
    std::chrono::milliseconds rm_pause{100};       // pause between closing and deleting the pack file
};

// Downloads an announced pack to the given path: resumes what is there and
// leaves a whole file whose SHA-1 is the announced one, or fails.
using PackDownload =
    std::function<boost::asio::awaitable<qentutil::io::Result<void>>(qentutil::Context, std::filesystem::path)>;

// Posts the page reload to the main web window (bounded by its own retries).
using PostReload = std::function<boost::asio::awaitable<qentutil::io::Result<void>>()>;

struct WebStoreEnv {
    std::filesystem::path datapath;         // the data folder; packs live in its folder mgr
    qentutil::Context ctx = qentutil::Context::background();  // the Manager's context: ends every wait here
    std::span<const std::uint8_t> builtin;  // the compiled-in pack (never copied); empty: none
    std::string password;                   // opens the entries of both packs
    PostReload post_reload;
    WebStoreTuning tuning;
};

// The application's store environment: the compiled-in pack, the build's
// password, and the reload message through the main-window sender.
WebStoreEnv app_env(std::filesystem::path datapath, qentutil::Context ctx);

// The compiled-in pack.
std::span<const std::uint8_t> builtin_pack() noexcept;

// "webui-0_4.pak": the pack file name of this version.
std::string pack_file_name();

class WebStore;

// The exclusive right to download a pack; released when the last copy goes.
class PackClaim {
public:
    PackClaim(PackClaim&&) noexcept = default;
    PackClaim& operator=(PackClaim&&) noexcept = default;
    ~PackClaim();

private:
    friend class WebStore;
    struct Flag;
    explicit PackClaim(std::shared_ptr<Flag> f) : flag_(std::move(f)) {}
    std::shared_ptr<Flag> flag_;
};

// A cheap handle; copies share one store. Every operation runs on the
// runtime; blocking file work goes to its blocking pool.
class WebStore final : public route::WebuiFiles {
public:
    explicit WebStore(WebStoreEnv env);

    // Start-up: the built-in pack, then the downloaded pack, then stale pack
    // files removed. Never fails; failures are logged.
    boost::asio::awaitable<void> init_webui_files() const;
    boost::asio::awaitable<qentutil::io::Result<void>> init_webui_files_mem() const;
    // Opens the pack file and serves it.
    boost::asio::awaitable<qentutil::io::Result<void>> init_webui_files_disk() const;

    struct Opened {
        webzip::ZipArchive archive;
        std::string sha1;
    };
    // Opens a pack file, hashes it and test-reads its index document.
    boost::asio::awaitable<qentutil::io::Result<Opened>> open_webui_files_disk(std::filesystem::path path) const;

    // One file of the page: "dist" followed by the path, from the downloaded
    // pack, else (and after any failure there) from the built-in pack.
    boost::asio::awaitable<qentutil::io::Result<qentutil::bytes::Bytes>> read_webui_zip_files(
        std::string path) override;

    // Stops serving the downloaded pack and deletes its file; with notify the
    // page is asked to reload. Nothing happens when no downloaded pack is open.
    boost::asio::awaitable<qentutil::io::Result<void>> rm_zipfl_disk(bool notify) const;

    // The pack download's claim, or nothing while another download holds it.
    std::optional<PackClaim> try_claim_pack_download() const;
    // The pack task: downloads the announced pack, swaps it in and asks for a
    // reload; failures are logged.
    boost::asio::awaitable<void> do_upwebui(PackClaim claim, std::string sha1s, PackDownload download) const;
    boost::asio::awaitable<qentutil::io::Result<void>> download_webui_zip(std::string sha1s,
                                                                         PackDownload download) const;

    // SHA-1 of the pack being served; absent when none could be opened.
    std::optional<std::string> used_uisha1() const;
    // SHA-1 of the built-in pack; absent when it could not be opened.
    std::optional<std::string> mem_uisha1() const;
    bool disk_pack_open() const;

    std::filesystem::path pack_file() const;
    std::filesystem::path downing_file() const;

private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

}  // namespace vasklib::mgr::webstore
