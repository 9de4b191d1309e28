/*
 * Unpacks a zip package into a freshly emptied folder, blocking its thread throughout. Each entry
 * name passes unzip_entry_path before it is joined to the folder; refused names, links and special
 * files are logged and skipped, while read and write errors end the run. A failed or cancelled run
 * leaves its partial output behind, and the next call clears it.
 */
#include "vasklib/src/mgr/upgrader/unzip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "qentutil/src/asyncs/fs.hpp"
#include "vasklib/src/logs.hpp"
#include "vasklib/src/mgr/upgrader/pkgdown.hpp"
#include "vasklib/src/utils/paths.hpp"

namespace vasklib::mgr::upgrader {

namespace fsys = std::filesystem;
namespace T = unzip_texts;
using qentutil::io::ErrorKind;
using qentutil::io::IoError;
using qentutil::io::Result;

namespace {

IoError ctx_end() { return IoError(ErrorKind::Interrupted, std::string(qentutil::kCtxEnd)); }
// Used when the context ends inside the write loop; ctx_end covers the check before each read.
IoError ctx_end_bang() { return IoError(ErrorKind::Interrupted, std::string(T::CTX_END_BANG)); }

constexpr std::size_t kReadBlock = 65536;

struct ArchiveFree {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};

// A descriptor closed with its owner.
class OutFile {
public:
    // Takes ownership of the result of open as it is; a negative value is kept for the caller to
    // test and is not closed.
    explicit OutFile(int fd) : fd_(fd) {}
    ~OutFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

// Turns an entry name into a relative path, or none to have it skipped. Directory names lose their
// closing slash, so "a/b/" gives "a/b", while "/" becomes empty and is refused.
std::optional<fsys::path> unzip_entry_path(std::string_view name) {
    if (name.find('\\') != std::string_view::npos) return std::nullopt;
    while (name.ends_with('/')) name.remove_suffix(1);
    if (name.empty() || name.starts_with('/')) return std::nullopt;
    if (!utils::is_safe_relative(name)) return std::nullopt;
    return fsys::path(std::string(name));
}

Result<void> download_app_unzip(const qentutil::Context& ctx, const fsys::path& zip, const fsys::path& dir,
                                const UnzipTuning& tuning) {
    auto log = logs::target(LOG_TARGET);
    std::error_code ec;
    // Removes the remains of an earlier unpack, so files that are not in this package do not
    // survive beside its own.
    fsys::remove_all(dir, ec);
    std::this_thread::sleep_for(tuning.settle);
    fsys::create_directories(dir, ec);

    const int zfd = ::open(zip.c_str(), O_RDONLY | O_CLOEXEC);
    if (zfd < 0) return qentutil::io::from_errno(errno);
    OutFile zin(zfd);
    // Declared after zin, so it is destroyed first and the reader is freed while its descriptor is
    // still open.
    std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
    if (!a) return IoError(ErrorKind::OutOfMemory, "archive_read_new");
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_fd(a.get(), zin.fd(), kReadBlock) != ARCHIVE_OK) {
        return IoError::other(std::string(T::ZIP_FILE_ERR));
    }
    // Runs across all entries, so the limit applies to the package as a whole.
    std::uint64_t total = 0;
    std::vector<std::uint8_t> buf(tuning.buffer);
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(a.get(), &entry);
        // The only successful way out: every header was read and each accepted entry written.
        if (rc == ARCHIVE_EOF) return {};
        // A warning still yields a usable entry, so only worse results stop the run.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return IoError::other(std::string(T::ZIP_INDEX_ERR));
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw != nullptr ? raw : "";
        const auto type = archive_entry_filetype(entry);
        auto rel = unzip_entry_path(name);
        const bool link = archive_entry_symlink(entry) != nullptr || archive_entry_hardlink(entry) != nullptr;
        if (!rel || link || (type != AE_IFREG && type != AE_IFDIR)) {
            log->warn(fmt::runtime(T::LOG_SKIPPED), name);
            continue;
        }
        const fsys::path out = dir / *rel;
        if (type == AE_IFDIR) {
            std::error_code dec;
            fsys::create_directories(out, dec);
            // Gives the owner full access, so later entries can be created inside.
            fsys::permissions(out, fsys::perms::owner_all, dec);
            continue;
        }
        // O_NOFOLLOW: nothing in the folder may redirect a write elsewhere.
        OutFile f(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (f.fd() < 0) return qentutil::io::from_errno(errno);
        for (;;) {
            if (ctx.done()) return ctx_end();
            const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
            if (n < 0) {
                const char* m = archive_error_string(a.get());
                return IoError::other(m != nullptr ? m : std::string(T::ZIP_INDEX_ERR));
            }
            if (n == 0) break;
            const auto got = static_cast<std::size_t>(n);
            total += got;
            // Counts bytes actually unpacked, not declared sizes, and is tested before writing:
            // with a limit of 100 and 90 written, a block of 20 is refused whole.
            if (total > tuning.max_total) return IoError(ErrorKind::InvalidData, std::string(T::TOO_LARGE));
            std::size_t done = 0;
            while (done < got) {
                if (ctx.done()) return ctx_end_bang();
                auto w = qentutil::asyncs::fs::write_fd(f.fd(), buf.data() + done, got - done);
                if (!w) return std::move(w).error();
                // A write may take only part of the block, hence the loop; accepting 0 bytes would
                // make it spin forever.
                if (*w == 0) return IoError(ErrorKind::WriteZero, std::string(T::WRITE_ERR));
                done += *w;
            }
        }
    }
}

}  // namespace vasklib::mgr::upgrader
