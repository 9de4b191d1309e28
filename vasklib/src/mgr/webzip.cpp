#include "vasklib/src/mgr/webzip.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fmt/format.h>

#include <memory>
#include <vector>

namespace vasklib::mgr::webzip {

using qentutil::bytes::Bytes;
using qentutil::io::IoError;
using qentutil::io::Result;

namespace {

struct ArchiveCloser {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string reader_msg(archive* a) {
    const char* m = archive_error_string(a);
    return m != nullptr ? std::string(m) : std::string("unknown archive error");
}

// A reader over the bytes; the seekable ZIP format reads the central
// directory, so names and sizes come from it rather than from local headers.
Result<ArchivePtr> open_reader(const Bytes& data, const std::optional<std::string>& password) {
    ArchivePtr a(archive_read_new());
    if (!a) return IoError(qentutil::io::ErrorKind::OutOfMemory, "archive_read_new");
    archive_read_support_format_zip_seekable(a.get());
    if (password && archive_read_add_passphrase(a.get(), password->c_str()) != ARCHIVE_OK) {
        return IoError::other(reader_msg(a.get()));
    }
    if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
        return IoError::other(reader_msg(a.get()));
    }
    return a;
}

}  // namespace

std::string entry_name(std::string_view path) {
    std::string name;
    name.reserve(kDistPrefix.size() + path.size());
    name.append(kDistPrefix);
    name.append(path);
    return name;
}

Result<MemZipArchive> MemZipArchive::open(Bytes data, std::optional<std::string> password) {
    auto r = open_reader(data, password);
    if (!r) return std::move(r).error();
    archive* a = r->get();
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return IoError::other(reader_msg(a));
    }
    return MemZipArchive(std::move(data), std::move(password));
}

Result<Bytes> MemZipArchive::read_entry(std::string_view name) const {
    auto r = open_reader(data_, password_);
    if (!r) return IoError::other(fmt::format(fmt::runtime(kReadFileErr), r.error().msg));
    archive* a = r->get();
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) {
            return IoError::other(fmt::format(fmt::runtime(kReadFileErr), kEntryNotFound));
        }
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            return IoError::other(fmt::format(fmt::runtime(kReadFileErr), reader_msg(a)));
        }
        const char* en = archive_entry_pathname(entry);
        if (en != nullptr && name == en) break;
    }
    if (archive_entry_filetype(entry) == AE_IFDIR) return IoError::other(kPathIsDir);
    if (archive_entry_size_is_set(entry) != 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > kEntrySizeLimit) {
        return IoError::other(kFileSizeOutLimit);
    }
    const bool encrypted = archive_entry_is_data_encrypted(entry) != 0;
    // A size the directory misstates still cannot make the read exceed the
    // limit: it stops one byte past it.
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[16384];
    for (;;) {
        la_ssize_t n = archive_read_data(a, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            const char* fmt_text = encrypted ? kReadFilePassErr : kReadFileErr;
            return IoError::other(fmt::format(fmt::runtime(fmt_text), reader_msg(a)));
        }
        if (out.size() + static_cast<std::size_t>(n) > kEntrySizeLimit) {
            return IoError::other(kFileSizeOutLimit);
        }
        out.insert(out.end(), chunk, chunk + n);
    }
    return Bytes(std::move(out));
}

boost::asio::awaitable<Result<Bytes>> ZipWebuiFiles::read_webui_zip_files(std::string path) {
    if (!archive_) co_return IoError::other(kNotReadFiles);
    co_return archive_->read_entry(entry_name(path));
}

}  // namespace vasklib::mgr::webzip
