// The web UI package read as a ZIP archive, from memory (the built-in package)
// or from a file (a downloaded one). The entry list is read once when the
// archive opens; a read then decodes only the entry asked for. A request path
// is only ever looked up as an entry name inside the archive; nothing here
// maps it onto the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qentutil/src/bytes.hpp"
#include "qentutil/src/context.hpp"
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
inline constexpr const char* kArchiveClosed = "archive closed";

// Entries larger than this (uncompressed) are refused.
inline constexpr std::size_t kEntrySizeLimit = 10485760;

// Every file of the page sits under this folder of the package.
inline constexpr std::string_view kDistPrefix = "dist";

namespace detail {
struct Source;
struct Index;
}  // namespace detail

// An opened archive; copies share the source and the entry list. Reads may
// run on several threads at once, each with a reader of its own.
class ZipArchive {
public:
    // Bytes that outlive the archive (compiled in); they are never copied.
    static qentutil::io::Result<ZipArchive> open_static(std::span<const std::uint8_t> data,
                                                        std::optional<std::string> password = std::nullopt);
    // Bytes the archive keeps alive.
    static qentutil::io::Result<ZipArchive> open_bytes(qentutil::bytes::Bytes data,
                                                       std::optional<std::string> password = std::nullopt);
    // A file, kept open until close(); blocking. An open failure is the
    // system's error; a reader failure gives Other with the reader's message.
    static qentutil::io::Result<ZipArchive> open_file(const std::filesystem::path& path,
                                                      std::optional<std::string> password = std::nullopt);
    // The same over a descriptor the archive takes over (closed on failure too).
    static qentutil::io::Result<ZipArchive> open_fd(int fd, std::optional<std::string> password = std::nullopt);

    // The bytes of the entry with exactly this name; the context is asked
    // before every read of the entry's data ("ctx end!").
    qentutil::io::Result<qentutil::bytes::Bytes> read_entry(const qentutil::Context& ctx, std::string_view name) const;
    qentutil::io::Result<qentutil::bytes::Bytes> read_entry(std::string_view name) const;

    // Releases the file handle (every copy sees it closed); reads then fail.
    void close() const;
    std::size_t entry_count() const;

protected:
    ZipArchive(std::shared_ptr<detail::Source> src, std::shared_ptr<const detail::Index> index,
               std::optional<std::string> password);

private:
    std::shared_ptr<detail::Source> src_;
    std::shared_ptr<const detail::Index> index_;
    std::optional<std::string> password_;
};

// An archive over bytes it keeps alive.
class MemZipArchive : public ZipArchive {
public:
    static qentutil::io::Result<MemZipArchive> open(qentutil::bytes::Bytes data,
                                                    std::optional<std::string> password = std::nullopt);

private:
    explicit MemZipArchive(ZipArchive a) : ZipArchive(std::move(a)) {}
};

// The entry name of a request path: "dist" followed by the path.
std::string entry_name(std::string_view path);

// The page's files from one archive in memory; without an archive every
// read fails with "not read files".
class ZipWebuiFiles final : public route::WebuiFiles {
public:
    ZipWebuiFiles() = default;
    explicit ZipWebuiFiles(ZipArchive archive) : archive_(std::move(archive)) {}

    boost::asio::awaitable<qentutil::io::Result<qentutil::bytes::Bytes>> read_webui_zip_files(
        std::string path) override;

private:
    std::optional<ZipArchive> archive_;
};

}  // namespace vasklib::mgr::webzip
