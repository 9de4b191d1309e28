// Checks on texts from the page, task files or the service before they become
// part of a local path.
#pragma once

#include <string_view>

namespace vasklib::utils {

// One file or folder name: not empty, not "." or "..", no "/" or "\", no NUL.
bool is_safe_component(std::string_view name) noexcept;

// A relative path that stays inside its folder: "/"- or "\"-separated safe
// components (an empty name from a doubled separator is refused too).
bool is_safe_relative(std::string_view path) noexcept;

}  // namespace vasklib::utils
