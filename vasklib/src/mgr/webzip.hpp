// The web UI package read as a ZIP archive held in memory. A request path is
// only ever looked up as an entry name inside the archive; nothing here maps
// it onto the file system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "qentutil/src/bytes.hpp"
#include "qentutil/src/io.hpp"
#include "vasklib/src/route/webuifiles.hpp"

namespace vasklib::mgr::webzip {

// Error texts of the package reads.
inline constexpr const char* kNotReadFiles = "not read files";
inline constexpr const char* kReadFileErr = "read file err:{}";
inline constexpr const char* kReadFilePassErr = "read file pass err:{}";
inline constexpr const char* kPathIsDir = "path is dir";
inline constexpr const char* kFileSizeOutLimit = "file size out limit";
inline constexpr const char* kEntryNotFound = "entry not found";

// Entries larger than this (uncompressed) are refused.
inline constexpr std::size_t kEntrySizeLimit = 10485760;

// Every file of the page sits under this folder of the package.
inline constexpr std::string_view kDistPrefix = "dist";

// An opened archive over shared bytes; copies share the bytes. Entries are
// read on demand, each read decoding only the entry asked for.
class MemZipArchive {
public:
    // Checks that the bytes are a ZIP archive whose directory can be listed;
    // an archive reader failure gives Other with the reader's message.
    static qentutil::io::Result<MemZipArchive> open(qentutil::bytes::Bytes data,
                                                    std::optional<std::string> password = std::nullopt);

    // The bytes of the entry with exactly this name.
    qentutil::io::Result<qentutil::bytes::Bytes> read_entry(std::string_view name) const;

    const qentutil::bytes::Bytes& data() const noexcept { return data_; }

private:
    MemZipArchive(qentutil::bytes::Bytes data, std::optional<std::string> password)
        : data_(std::move(data)), password_(std::move(password)) {}

    qentutil::bytes::Bytes data_;
    std::optional<std::string> password_;
};

// The entry name of a request path: "dist" followed by the path.
std::string entry_name(std::string_view path);

// The page's files from one archive in memory; without an archive every
// read fails with "not read files".
class ZipWebuiFiles final : public route::WebuiFiles {
public:
    ZipWebuiFiles() = default;
    explicit ZipWebuiFiles(MemZipArchive archive) : archive_(std::move(archive)) {}

    boost::asio::awaitable<qentutil::io::Result<qentutil::bytes::Bytes>> read_webui_zip_files(
        std::string path) override;

private:
    std::optional<MemZipArchive> archive_;
};

}  // namespace vasklib::mgr::webzip
