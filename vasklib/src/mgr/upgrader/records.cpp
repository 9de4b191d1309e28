/*
 * Validates a package descriptor and derives its paths under the data folder. The path functions
 * do no checking themselves, so check_file_info must have accepted the descriptor first: joining
 * an absolute path would replace the data folder altogether.
 */
#include "vasklib/src/mgr/upgrader/records.hpp"

#include <algorithm>
#include <cctype>

#include "vasklib/src/utils/paths.hpp"

namespace vasklib::mgr::upgrader {

using qentutil::io::ErrorKind;
using qentutil::io::IoError;

namespace {
bool is_sha1_hex(std::string_view s) {
    // The unsigned char parameter matters: isxdigit is undefined for negative values.
    return s.size() == 40 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}
}  // namespace

qentutil::io::Result<void> check_file_info(const AppVersionCheckFileInfo& info) {
    if (!is_sha1_hex(info.sha1s)) return IoError(ErrorKind::InvalidData, std::string(records_texts::BAD_SHA1S));
    // Checked in the form package_path uses: ".tar.gz" is tested as "targz".
    const std::string ext = extion_nodots(info.extion);
    if (!ext.empty() && !utils::is_safe_component(ext)) {
        return IoError(ErrorKind::InvalidData, std::string(records_texts::BAD_EXTION));
    }
    // Absent or empty is accepted, because launch_path then takes the default program.
    if (info.zipexes && !info.zipexes->empty() && !utils::is_safe_relative(*info.zipexes)) {
        return IoError(ErrorKind::InvalidData, std::string(records_texts::BAD_ZIPEXES));
    }
    return {};
}

std::string extion_nodots(std::string_view extion) {
    std::string out;
    out.reserve(extion.size());
    for (char c : extion)
        if (c != '.') out.push_back(c);
    return out;
}

// Case matters: ".zip" matches, ".ZIP" does not.
bool is_zipped(const AppVersionCheckFileInfo& info) { return info.extion.find("zip") != std::string::npos; }

std::filesystem::path package_path(const std::filesystem::path& datapath, const AppVersionCheckFileInfo& info) {
    // The dot is added even for an empty extion, which keeps the file's name distinct from the
    // unpack folder's.
    return datapath / records_texts::TEMPS_DIR / (info.sha1s + "." + extion_nodots(info.extion));
}

std::filesystem::path unpack_dir(const std::filesystem::path& datapath, const AppVersionCheckFileInfo& info) {
    return datapath / records_texts::TEMPS_DIR / info.sha1s;
}

std::filesystem::path launch_path(const std::filesystem::path& datapath, const AppVersionCheckFileInfo& info) {
    if (!is_zipped(info)) return package_path(datapath, info);
    std::filesystem::path inside(info.zipexes && !info.zipexes->empty() ? *info.zipexes
                                                                          : std::string(records_texts::DEFAULT_ZIPEXE));
    return unpack_dir(datapath, info) / inside;
}

}  // namespace vasklib::mgr::upgrader
