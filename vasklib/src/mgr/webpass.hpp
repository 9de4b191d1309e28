// The password of the web UI package's entries. The core opens the packages
// with it and the pack builder writes them with it, so both call this one
// function; it depends on nothing but the build settings.
#pragma once

#include <string>

namespace vasklib::mgr::webpass {

// The stored constant of the build followed by the major and minor version.
std::string webui_pack_password();

}  // namespace vasklib::mgr::webpass
