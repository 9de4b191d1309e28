// Packs the page's sources into the web UI package: every file of the source
// folder becomes the entry "dist/<relative path>", deflated and AES-128
// encrypted with the package password of the build (AES-128 keeps the key
// derivation of each served file near 0.8 ms). Entries are sorted and carry
// one fixed time, so the same sources give the same package.
//
//   webui_pack <source folder> <package file>
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "vasklib/src/mgr/webpass.hpp"

namespace fs = std::filesystem;

namespace {

constexpr long kFixedTime = 1700000000;

bool check(archive* a, int rc, const char* what) {
    // libarchive codes fall as they get worse: OK is 0, WARN -20, FAILED -25 and FATAL -30.
    // Warnings therefore pass silently and the last two stop the run.
    if (rc >= ARCHIVE_WARN) return true;
    const char* m = archive_error_string(a);
    std::cerr << "webui_pack: " << what << ": " << (m != nullptr ? m : "?") << "\n";
    return false;
}

bool add_entry(archive* a, const std::string& name, bool dir, const std::string& content) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, name.c_str());
    archive_entry_set_filetype(en, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(en, dir ? 0755 : 0644);
    archive_entry_set_size(en, dir ? 0 : static_cast<la_int64_t>(content.size()));
    archive_entry_set_mtime(en, kFixedTime, 0);
    bool ok = check(a, archive_write_header(a, en), "header");
    if (ok && !dir && !content.empty()) {
        // The call returns the number of bytes taken or a negative code, so a short write counts
        // as a failure too.
        ok = archive_write_data(a, content.data(), content.size()) == static_cast<la_ssize_t>(content.size());
        // Called only to print the archive's message; ok is already false.
        if (!ok) check(a, ARCHIVE_FATAL, "data");
    }
    archive_entry_free(en);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: webui_pack <source folder> <package file>\n";
        return 2;
    }
    const fs::path src = argv[1];
    const fs::path out = argv[2];
    std::error_code ec;
    if (!fs::is_directory(src, ec)) {
        std::cerr << "webui_pack: not a folder: " << src << "\n";
        return 1;
    }
    struct Item {
        std::string rel;
        bool dir;
    };
    std::vector<Item> items;
    // With the error_code forms a failed step ends the loop instead of throwing, and ec is tested
    // after it. Entries that are neither folders nor regular files are left out.
    for (auto it = fs::recursive_directory_iterator(src, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto rel = fs::relative(it->path(), src).generic_string();
        if (it->is_directory()) {
            // The trailing slash marks a folder and sorts it ahead of its contents: "js/" comes
            // before "js/main.js".
            items.push_back({rel + "/", true});
        } else if (it->is_regular_file()) {
            items.push_back({rel, false});
        }
    }
    if (ec) {
        std::cerr << "webui_pack: " << ec.message() << "\n";
        return 1;
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.rel < b.rel; });

    // The package is built beside its target and renamed at the end, so a failed run leaves an
    // existing package as it was.
    const fs::path tmp = out.string() + ".part";
    const std::string password = vasklib::mgr::webpass::webui_pack_password();
    archive* a = archive_write_new();
    // The chain stops at the first failure. The format must be chosen before its options, and all
    // settings must be made before the file is opened.
    bool ok = check(a, archive_write_set_format_zip(a), "format") &&
              check(a, archive_write_set_format_option(a, "zip", "compression", "deflate"), "compression") &&
              check(a, archive_write_set_format_option(a, "zip", "encryption", "aes128"), "encryption") &&
              check(a, archive_write_set_passphrase(a, password.c_str()), "passphrase") &&
              check(a, archive_write_open_filename(a, tmp.c_str()), "open");
    ok = ok && add_entry(a, "dist/", true, "");
    for (const auto& item : items) {
        if (!ok) break;
        std::string content;
        if (!item.dir) {
            std::ifstream in(src / item.rel, std::ios::binary);
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // A file that could not be opened has failbit set without eofbit and is caught here;
            // an empty file passes and becomes an empty entry.
            if (!in.good() && !in.eof()) {
                std::cerr << "webui_pack: cannot read " << item.rel << "\n";
                ok = false;
                break;
            }
        }
        ok = add_entry(a, "dist/" + item.rel, item.dir, content);
    }
    // Closing writes the zip's central directory, so its result decides whether the package is
    // complete. The free call below would also close, but its result is not looked at.
    ok = ok && check(a, archive_write_close(a), "close");
    archive_write_free(a);
    if (!ok) {
        fs::remove(tmp, ec);
        return 1;
    }
    fs::rename(tmp, out, ec);
    if (ec) {
        std::cerr << "webui_pack: " << ec.message() << "\n";
        return 1;
    }
    return 0;
}
