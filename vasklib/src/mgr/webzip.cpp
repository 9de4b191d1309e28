#include "vasklib/src/mgr/webzip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "qentutil/src/utils.hpp"

namespace vasklib::mgr::webzip {

using qentutil::bytes::Bytes;
using qentutil::io::IoError;
using qentutil::io::Result;

namespace detail {

// Where the archive's bytes come from. A file stays open until close(); reads
// hold the lock shared so that the descriptor cannot go away under them.
struct Source {
    std::span<const std::uint8_t> mem;
    Bytes keep;  // owner of mem when the bytes are not compiled in
    mutable std::shared_mutex mu;
    int fd = -1;
    std::int64_t file_size = 0;
    bool is_file = false;

    ~Source() {
        if (fd >= 0) ::close(fd);
    }
};

struct Entry {
    std::string name;
    std::size_t ordinal = 0;  // position in the archive's own order
    std::uint64_t size = 0;
    bool size_set = false;
    bool dir = false;
    bool encrypted = false;
};

struct Index {
    std::vector<Entry> entries;
    std::unordered_map<std::string, std::size_t> by_name;  // the first entry of a name
};

}  // namespace detail

namespace {

struct ArchiveCloser {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

std::string reader_msg(archive* a) {
    const char* m = archive_error_string(a);
    return m != nullptr ? std::string(m) : std::string("unknown archive error");
}

// One reader's position in a shared descriptor; reads use pread so readers
// never disturb each other.
struct FileCursor {
    int fd;
    std::int64_t size;
    std::int64_t pos = 0;
    std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(16384);
};

la_ssize_t file_read(archive* a, void* p, const void** out) {
    auto* c = static_cast<FileCursor*>(p);
    for (;;) {
        ssize_t n = ::pread(c->fd, c->buf.data(), c->buf.size(), c->pos);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            archive_set_error(a, errno, "pread: %s", std::strerror(errno));
            return -1;
        }
        c->pos += n;
        *out = c->buf.data();
        return n;
    }
}

la_int64_t file_seek(archive*, void* p, la_int64_t off, int whence) {
    auto* c = static_cast<FileCursor*>(p);
    std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? c->pos : c->size;
    std::int64_t to = base + off;
    if (to < 0) return ARCHIVE_FATAL;
    c->pos = to;
    return to;
}

la_int64_t file_skip(archive*, void* p, la_int64_t want) {
    auto* c = static_cast<FileCursor*>(p);
    std::int64_t n = std::clamp<std::int64_t>(want, 0, std::max<std::int64_t>(0, c->size - c->pos));
    c->pos += n;
    return n;
}

// A reader over the source; the seekable ZIP format reads the central
// directory, so names and sizes come from it rather than from local headers.
// The cursor must outlive the reader.
Result<ArchivePtr> open_reader(const detail::Source& src, const std::optional<std::string>& password,
                               FileCursor* cursor) {
    ArchivePtr a(archive_read_new());
    if (!a) return IoError(qentutil::io::ErrorKind::OutOfMemory, "archive_read_new");
    archive_read_support_format_zip_seekable(a.get());
    if (password && archive_read_add_passphrase(a.get(), password->c_str()) != ARCHIVE_OK) {
        return IoError::other(reader_msg(a.get()));
    }
    int rc;
    if (src.is_file) {
        archive_read_set_read_callback(a.get(), file_read);
        archive_read_set_seek_callback(a.get(), file_seek);
        archive_read_set_skip_callback(a.get(), file_skip);
        archive_read_set_callback_data(a.get(), cursor);
        rc = archive_read_open1(a.get());
    } else {
        rc = archive_read_open_memory(a.get(), src.mem.data(), src.mem.size());
    }
    if (rc != ARCHIVE_OK) return IoError::other(reader_msg(a.get()));
    return a;
}

Result<std::shared_ptr<const detail::Index>> read_index(const detail::Source& src,
                                                        const std::optional<std::string>& password) {
    FileCursor cursor{src.fd, src.file_size};
    auto r = open_reader(src, password, &cursor);
    if (!r) return std::move(r).error();
    archive* a = r->get();
    auto index = std::make_shared<detail::Index>();
    archive_entry* entry = nullptr;
    for (std::size_t ordinal = 0;; ++ordinal) {
        int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return IoError::other(reader_msg(a));
        detail::Entry e;
        const char* name = archive_entry_pathname(entry);
        e.name = name != nullptr ? name : "";
        e.ordinal = ordinal;
        e.size_set = archive_entry_size_is_set(entry) != 0;
        e.size = e.size_set ? static_cast<std::uint64_t>(archive_entry_size(entry)) : 0;
        e.dir = archive_entry_filetype(entry) == AE_IFDIR;
        e.encrypted = archive_entry_is_data_encrypted(entry) != 0;
        index->by_name.try_emplace(e.name, index->entries.size());
        index->entries.push_back(std::move(e));
    }
    return std::shared_ptr<const detail::Index>(std::move(index));
}

constexpr std::size_t kReadPiece = 65536;

// The entry's data as a reader for read_all; a failure of the archive reader
// keeps its message for the caller.
struct DataReader {
    archive* a;
    bool encrypted;
    Result<std::size_t> read(std::span<std::uint8_t> buf) {
        // Bounded pieces, so that the context is asked often during a large entry.
        la_ssize_t n = archive_read_data(a, buf.data(), std::min<std::size_t>(buf.size(), kReadPiece));
        if (n < 0) {
            const char* text = encrypted ? kReadFilePassErr : kReadFileErr;
            return IoError::other(fmt::format(fmt::runtime(text), reader_msg(a)));
        }
        return static_cast<std::size_t>(n);
    }
};

}  // namespace

std::string entry_name(std::string_view path) {
    std::string name;
    name.reserve(kDistPrefix.size() + path.size());
    name.append(kDistPrefix);
    name.append(path);
    return name;
}

ZipArchive::ZipArchive(std::shared_ptr<detail::Source> src, std::shared_ptr<const detail::Index> index,
                       std::optional<std::string> password)
    : src_(std::move(src)), index_(std::move(index)), password_(std::move(password)) {}

Result<ZipArchive> ZipArchive::open_static(std::span<const std::uint8_t> data, std::optional<std::string> password) {
    auto src = std::make_shared<detail::Source>();
    src->mem = data;
    auto index = read_index(*src, password);
    if (!index) return std::move(index).error();
    return ZipArchive(std::move(src), std::move(index).value(), std::move(password));
}

Result<ZipArchive> ZipArchive::open_bytes(Bytes data, std::optional<std::string> password) {
    auto src = std::make_shared<detail::Source>();
    src->mem = data.span();
    src->keep = std::move(data);
    auto index = read_index(*src, password);
    if (!index) return std::move(index).error();
    return ZipArchive(std::move(src), std::move(index).value(), std::move(password));
}

Result<ZipArchive> ZipArchive::open_file(const std::filesystem::path& path, std::optional<std::string> password) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return qentutil::io::from_errno(errno);
    return open_fd(fd, std::move(password));
}

Result<ZipArchive> ZipArchive::open_fd(int fd, std::optional<std::string> password) {
    auto src = std::make_shared<detail::Source>();
    src->is_file = true;
    src->fd = fd;
    struct stat st {};
    if (::fstat(src->fd, &st) != 0) return qentutil::io::from_errno(errno);
    src->file_size = st.st_size;
    auto index = read_index(*src, password);
    if (!index) return std::move(index).error();
    return ZipArchive(std::move(src), std::move(index).value(), std::move(password));
}

void ZipArchive::close() const {
    std::unique_lock lk(src_->mu);
    if (src_->fd >= 0) ::close(src_->fd);
    src_->fd = -1;
    src_->mem = {};
    src_->keep = Bytes();
}

std::size_t ZipArchive::entry_count() const { return index_->entries.size(); }

Result<Bytes> ZipArchive::read_entry(std::string_view name) const {
    return read_entry(qentutil::Context::background(), name);
}

Result<Bytes> ZipArchive::read_entry(const qentutil::Context& ctx, std::string_view name) const {
    auto it = index_->by_name.find(std::string(name));
    if (it == index_->by_name.end()) {
        return IoError::other(fmt::format(fmt::runtime(kReadFileErr), kEntryNotFound));
    }
    const detail::Entry& want = index_->entries[it->second];
    if (want.dir) return IoError::other(kPathIsDir);
    if (want.size > kEntrySizeLimit) return IoError::other(kFileSizeOutLimit);

    std::shared_lock lk(src_->mu);
    if ((src_->is_file && src_->fd < 0) || (!src_->is_file && src_->mem.data() == nullptr)) {
        return IoError::other(fmt::format(fmt::runtime(kReadFileErr), kArchiveClosed));
    }
    FileCursor cursor{src_->fd, src_->file_size};
    auto r = open_reader(*src_, password_, &cursor);
    if (!r) return IoError::other(fmt::format(fmt::runtime(kReadFileErr), r.error().msg));
    archive* a = r->get();
    archive_entry* entry = nullptr;
    for (std::size_t i = 0; i <= want.ordinal; ++i) {
        int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) return IoError::other(fmt::format(fmt::runtime(kReadFileErr), kEntryNotFound));
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
            return IoError::other(fmt::format(fmt::runtime(kReadFileErr), reader_msg(a)));
        }
    }
    const char* en = archive_entry_pathname(entry);
    if (en == nullptr || want.name != en) {
        return IoError::other(fmt::format(fmt::runtime(kReadFileErr), kEntryNotFound));
    }

    DataReader reader{a, want.encrypted};
    if (want.size_set) {
        auto data = qentutil::utils::read_all(ctx, reader, static_cast<std::size_t>(want.size));
        if (!data) return std::move(data).error();
        // One more read ends the entry, which is where an encrypted entry's
        // authentication code is checked; an entry longer than its size is refused.
        std::uint8_t extra[64];
        auto tail = reader.read(std::span<std::uint8_t>(extra));
        if (!tail) return std::move(tail).error();
        if (*tail != 0) return IoError::other(fmt::format(fmt::runtime(kReadFileErr), "entry longer than its size"));
        return Bytes(std::move(data).value());
    }
    // Without a size in the directory the read stops one chunk past the limit.
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[16384];
    for (;;) {
        if (auto e = ctx.done_err(); !e) return std::move(e).error();
        auto n = reader.read(std::span<std::uint8_t>(chunk));
        if (!n) return std::move(n).error();
        if (*n == 0) break;
        if (out.size() + *n > kEntrySizeLimit) return IoError::other(kFileSizeOutLimit);
        out.insert(out.end(), chunk, chunk + *n);
    }
    return Bytes(std::move(out));
}

Result<MemZipArchive> MemZipArchive::open(Bytes data, std::optional<std::string> password) {
    auto a = ZipArchive::open_bytes(std::move(data), std::move(password));
    if (!a) return std::move(a).error();
    return MemZipArchive(std::move(a).value());
}

boost::asio::awaitable<Result<Bytes>> ZipWebuiFiles::read_webui_zip_files(std::string path) {
    if (!archive_) co_return IoError::other(kNotReadFiles);
    co_return archive_->read_entry(entry_name(path));
}

}  // namespace vasklib::mgr::webzip
