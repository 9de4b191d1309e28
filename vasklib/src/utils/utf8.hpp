// Strict UTF-8 check (no overlong forms, no surrogates, nothing past U+10FFFF).
#pragma once

#include <string_view>

namespace vasklib::utils {

bool is_utf8(std::string_view s) noexcept;

}  // namespace vasklib::utils
