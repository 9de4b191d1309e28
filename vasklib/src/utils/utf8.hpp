// Strict UTF-8 check, shared with the utility library.
#pragma once

#include <string_view>

#include "qentutil/src/utf8.hpp"

namespace vasklib::utils {

inline bool is_utf8(std::string_view s) noexcept { return qentutil::utf8::is_valid(s); }

}  // namespace vasklib::utils
