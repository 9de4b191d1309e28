// The application singleton reads APPDATA once, when it is built: a test
// program that uses it points APPDATA at a folder of its own, removed when the
// program ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

// A fresh folder under the temporary directory, named after prefix; APPDATA is
// that folder, or sub inside it (not made: the application makes it).
inline std::filesystem::path process_appdata(const std::string& prefix, const std::filesystem::path& sub = {}) {
    struct Removed {
        std::filesystem::path dir;
        ~Removed() {
            std::error_code ec;
            if (!dir.empty()) std::filesystem::remove_all(dir, ec);
        }
    };
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    static Removed removed;
    removed.dir = tmpl;
    ::setenv("APPDATA", (removed.dir / sub).c_str(), 1);
    return removed.dir;
}

}  // namespace testsupport
