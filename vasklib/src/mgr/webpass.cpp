/*
 * Builds the password by appending both version numbers in decimal, without a separator, to a
 * build-time constant.
 */
#include "vasklib/src/mgr/webpass.hpp"

#include "buildcfg.hpp"
#include "vasklib/src/version.hpp"

namespace vasklib::mgr::webpass {

std::string webui_pack_password() {
    std::string pw(buildcfg::WEBUI_PACK_PASSWORD);
    pw += std::to_string(APP_VERSION_MAJOR);
    pw += std::to_string(APP_VERSION_MINOR);
    return pw;
}

}  // namespace vasklib::mgr::webpass
