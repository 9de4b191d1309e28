// Helpers of the application object: the data folder, the installation
// identifier and the device token.
#pragma once

#include <string>
#include <string_view>

#include "qentutil/src/io.hpp"
#include "vasklib/src/entity.hpp"

namespace vasklib::app::utils {

namespace texts {
inline constexpr std::string_view MAP_JSON_ERR = "map json err";
}

inline constexpr const char* DATA_DIR_NAME = "vorlixData";

// The folder the data folder lives in: APPDATA when set and not empty, else
// XDG_DATA_HOME, else ~/.local/share.
std::string data_root();
// "<data_root>/vorlixData".
std::string data_path();
// Creates the data folder (mode 0700) and missing parents when it cannot be
// looked at; an existing folder is used unchanged.
bool ensure_data_folder(const std::string& path);

// A new 20-character globally unique identifier: 4 bytes of time, 8 random
// bytes, in base32hex (0-9, a-v).
std::string new_xid();

// Standard Base64 (RFC 4648, "+" "/" and "=" padding).
std::string base64(std::string_view bytes);

// A new device token built from the installation record (fresh random text).
qentutil::io::Result<std::string> dev_tokens(const entity::AppInfo& info);

}  // namespace vasklib::app::utils
