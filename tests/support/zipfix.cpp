/*
 * Builds a ZIP archive in memory by pointing libarchive's writer at a byte vector. make_zip() sets
 * the format and its options, opens the archive, then writes a header and any content for each
 * entry in list order. write_cb() collects the output, and check() turns libarchive failures into
 * exceptions. The bytes are complete only after the archive is closed, since the central directory
 * is written last.
 */
#include "tests/support/zipfix.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdexcept>

namespace testsupport {

namespace {

la_ssize_t write_cb(archive*, void* user, const void* buf, size_t n) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(user);
    const auto* p = static_cast<const std::uint8_t*>(buf);
    out->insert(out->end(), p, p + n);
    // Returning n tells libarchive that the whole block was taken.
    return static_cast<la_ssize_t>(n);
}

void check(archive* a, int rc, const char* what) {
    // libarchive's codes fall with severity, so ARCHIVE_OK and ARCHIVE_WARN pass while
    // ARCHIVE_FAILED and ARCHIVE_FATAL throw.
    if (rc < ARCHIVE_WARN) {
        const char* m = archive_error_string(a);
        throw std::runtime_error(std::string(what) + ": " + (m != nullptr ? m : "?"));
    }
}

}  // namespace

std::vector<std::uint8_t> make_zip(const std::vector<ZipEntry>& entries, ZipMethod method,
                                   const std::optional<std::string>& password) {
    std::vector<std::uint8_t> out;
    archive* a = archive_write_new();
    check(a, archive_write_set_format_zip(a), "format");
    // A last block size of 1 turns off padding, so the vector ends where the archive does.
    check(a, archive_write_set_bytes_in_last_block(a, 1), "last block");
    check(a, archive_write_set_format_option(a, "zip", "compression",
                                             method == ZipMethod::Store ? "store" : "deflate"),
          "compression");
    if (password) {
        // Encryption and passphrase have to be set before the first header, because they shape how
        // each entry is written.
        check(a, archive_write_set_format_option(a, "zip", "encryption", "aes256"), "encryption");
        check(a, archive_write_set_passphrase(a, password->c_str()), "passphrase");
    }
    check(a, archive_write_open(a, &out, nullptr, write_cb, nullptr), "open");
    for (const auto& e : entries) {
        archive_entry* en = archive_entry_new();
        archive_entry_set_pathname(en, e.name.c_str());
        archive_entry_set_filetype(en, e.dir ? AE_IFDIR : !e.link.empty() ? AE_IFLNK : AE_IFREG);
        if (!e.link.empty()) archive_entry_set_symlink(en, e.link.c_str());
        archive_entry_set_perm(en, e.dir ? 0755 : 0644);
        // Folders and links carry no data here, so their size is 0 even when content is filled in.
        archive_entry_set_size(en, e.dir || !e.link.empty() ? 0 : static_cast<la_int64_t>(e.content.size()));
        // A fixed time keeps the entry dates independent of the clock.
        archive_entry_set_mtime(en, 1700000000, 0);
        check(a, archive_write_header(a, en), "header");
        if (!e.dir && e.link.empty() && !e.content.empty()) {
            la_ssize_t n = archive_write_data(a, e.content.data(), e.content.size());
            // archive_write_data returns a byte count or a negative code; any negative result is
            // reported as fatal.
            if (n < 0) check(a, ARCHIVE_FATAL, "data");
        }
        archive_entry_free(en);
    }
    check(a, archive_write_close(a), "close");
    archive_write_free(a);
    return out;
}

}  // namespace testsupport
