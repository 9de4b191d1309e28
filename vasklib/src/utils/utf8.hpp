// Strict UTF-8 check, shared with the utility library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "qentutil/src/utf8.hpp"

namespace vasklib::utils {

inline bool is_utf8(std::string_view s) noexcept { return qentutil::utf8::is_valid(s); }

// At most max bytes of the text, cut before a UTF-8 continuation byte never
// inside a character.
inline std::string cut_utf8(std::string_view s, std::size_t max) {
    if (s.size() <= max) return std::string(s);
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return std::string(s.substr(0, n));
}

}  // namespace vasklib::utils
