/*
 * Returns the version text and ties its numeric parts to the build configuration.
 */
#include "vasklib/src/version.hpp"

#include "buildcfg.hpp"

namespace vasklib {

// Compares only the three numbers; the APP_VERSION text must be kept in step by hand.
static_assert(buildcfg::APP_VERSION_MAJOR == APP_VERSION_MAJOR &&
                  buildcfg::APP_VERSION_MINOR == APP_VERSION_MINOR &&
                  buildcfg::APP_VERSION_PATCH == APP_VERSION_PATCH,
              "project version and APP_VERSION differ");

const char* app_version() noexcept { return APP_VERSION; }

}  // namespace vasklib
