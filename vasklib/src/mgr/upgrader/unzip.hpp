// Unpacking a downloaded updater package into its own folder. Blocking: runs
// on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "qentutil/src/context.hpp"
#include "qentutil/src/io.hpp"

namespace vasklib::mgr::upgrader {

namespace unzip_texts {
inline constexpr std::string_view ZIP_FILE_ERR = "zip file err";
inline constexpr std::string_view ZIP_INDEX_ERR = "zip file index err";
inline constexpr std::string_view WRITE_ERR = "write err!";
inline constexpr std::string_view CTX_END_BANG = "ctx end!";
inline constexpr std::string_view TOO_LARGE = "unpacked size out limit";
inline constexpr std::string_view LOG_SKIPPED = "download_app_unzip: skipped entry {:?}";
}  // namespace unzip_texts

struct UnzipTuning {
    std::chrono::milliseconds settle{100};           // after the old folder is removed
    std::size_t buffer = 10240;                      // copy buffer
    std::uint64_t max_total = 4ull * 1024 * 1024 * 1024;  // all entries together, uncompressed
};

// Removes and re-creates dir, then writes every folder and file entry of the
// ZIP file into it, readable by the owner only. Links and names that could
// lead outside dir (absolute, "..", backslashes, empty parts) are skipped.
qentutil::io::Result<void> download_app_unzip(const qentutil::Context& ctx, const std::filesystem::path& zip,
                                              const std::filesystem::path& dir, const UnzipTuning& tuning = {});

// The entry name as a relative path inside the unpack folder, or none when it
// must be skipped. A folder's trailing "/" is dropped.
std::optional<std::filesystem::path> unzip_entry_path(std::string_view name);

}  // namespace vasklib::mgr::upgrader
