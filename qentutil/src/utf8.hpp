// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
#pragma once

#include <cstddef>
#include <string_view>

namespace qentutil::utf8 {

// Decodes the sequence at s[i]; returns its length, or 0 when it is invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t* cp) noexcept;

bool is_valid(std::string_view s) noexcept;

}  // namespace qentutil::utf8
