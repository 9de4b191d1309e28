// The product version, used in the start-up log, device information,
// the User-Agent, the version check and the web UI package name.
#pragma once

#include <cstdint>

namespace vasklib {

inline constexpr const char* APP_VERSION = "0.4.15";
inline constexpr std::uint32_t APP_VERSION_MAJOR = 0;
inline constexpr std::uint32_t APP_VERSION_MINOR = 4;
inline constexpr std::uint32_t APP_VERSION_PATCH = 15;

const char* app_version() noexcept;

}  // namespace vasklib
