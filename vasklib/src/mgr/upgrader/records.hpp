// The records of the version check and of the updater download, the check of
// a package descriptor before its texts become file names, and the files a
// package lives in under the data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qentutil/src/io.hpp"
#include "vasklib/src/entity/jsonrec.hpp"
#include "vasklib/src/version.hpp"

namespace vasklib::mgr::upgrader {

namespace records_texts {
inline constexpr std::string_view BAD_SHA1S = "package descriptor sha1s is not 40 hex digits";
inline constexpr std::string_view BAD_EXTION = "package descriptor extion is not one safe name";
inline constexpr std::string_view BAD_ZIPEXES = "package descriptor zipexes is not a safe relative path";
inline constexpr std::string_view DEFAULT_ZIPEXE = "main.exe";
inline constexpr std::string_view TEMPS_DIR = "temps";
}  // namespace records_texts

// A package on offer; its sha1s is its identity.
struct AppVersionCheckFileInfo {
    std::string extion;
    std::string sha1s;
    std::uint64_t size = 0;
    std::string download_url;
    std::optional<std::string> zipexes;

    bool operator==(const AppVersionCheckFileInfo&) const = default;

    static constexpr auto json_record() {
        namespace jr = entity::jsonrec;
        return jr::record("AppVersionCheckFileInfo", jr::field<&AppVersionCheckFileInfo::extion>("extion"),
                          jr::field<&AppVersionCheckFileInfo::sha1s>("sha1s"),
                          jr::field<&AppVersionCheckFileInfo::size>("size"),
                          jr::field<&AppVersionCheckFileInfo::download_url>("download_url"),
                          jr::field<&AppVersionCheckFileInfo::zipexes>("zipexes"));
    }
};

struct AppVersionCheckReqInfo {
    std::int32_t types = 1;
    std::uint32_t major = APP_VERSION_MAJOR;
    std::uint32_t minor = APP_VERSION_MINOR;
    std::uint32_t patch = APP_VERSION_PATCH;
    std::optional<std::string> uisha1;

    static constexpr auto json_record() {
        namespace jr = entity::jsonrec;
        return jr::record("AppVersionCheckReqInfo", jr::field<&AppVersionCheckReqInfo::types>("types"),
                          jr::field<&AppVersionCheckReqInfo::major>("major"),
                          jr::field<&AppVersionCheckReqInfo::minor>("minor"),
                          jr::field<&AppVersionCheckReqInfo::patch>("patch"),
                          jr::field<&AppVersionCheckReqInfo::uisha1>("uisha1"));
    }
};

struct AppVersionCheckResInfo {
    bool app_mustup = false;
    std::optional<AppVersionCheckFileInfo> app_file;
    std::optional<AppVersionCheckFileInfo> ui_file;

    static constexpr auto json_record() {
        namespace jr = entity::jsonrec;
        return jr::record("AppVersionCheckResInfo", jr::field<&AppVersionCheckResInfo::app_mustup>("app_mustup"),
                          jr::field<&AppVersionCheckResInfo::app_file>("app_file"),
                          jr::field<&AppVersionCheckResInfo::ui_file>("ui_file"));
    }
};

// Progress of the updater download.
struct DowningInfo {
    bool run = false;
    std::int64_t len = 0;
    std::int64_t size = 0;

    bool operator==(const DowningInfo&) const = default;

    static constexpr auto json_record() {
        namespace jr = entity::jsonrec;
        return jr::record("DowningInfo", jr::field<&DowningInfo::run>("run"), jr::field<&DowningInfo::len>("len"),
                          jr::field<&DowningInfo::size>("size"));
    }
};

// The service's texts become file names: sha1s must be 40 hex digits, extion
// one safe name (or empty once its dots are gone), zipexes a relative path
// that stays inside the unpack folder. InvalidData with the reason otherwise.
qentutil::io::Result<void> check_file_info(const AppVersionCheckFileInfo& info);

// extion without its dots.
std::string extion_nodots(std::string_view extion);
// A package is unpacked when its extion names "zip".
bool is_zipped(const AppVersionCheckFileInfo& info);

// "{data}/temps/{sha1s}.{extion without dots}".
std::filesystem::path package_path(const std::filesystem::path& datapath, const AppVersionCheckFileInfo& info);
// "{data}/temps/{sha1s}".
std::filesystem::path unpack_dir(const std::filesystem::path& datapath, const AppVersionCheckFileInfo& info);
// The program to launch: inside the unpack folder for a zipped package
// (zipexes, else "main.exe"), else the package file itself.
std::filesystem::path launch_path(const std::filesystem::path& datapath, const AppVersionCheckFileInfo& info);

}  // namespace vasklib::mgr::upgrader
