// ZIP archives made at test time with libarchive's writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ZipEntry {
    std::string name;     // entry name inside the archive
    std::string content;  // ignored for folders
    bool dir = false;
    std::string link;     // not empty: a symbolic link to this target
};

enum class ZipMethod { Store, Deflate };

// The archive's bytes. With a password every file entry is AES-256 encrypted.
std::vector<std::uint8_t> make_zip(const std::vector<ZipEntry>& entries, ZipMethod method = ZipMethod::Deflate,
                                   const std::optional<std::string>& password = std::nullopt);

}  // namespace testsupport
