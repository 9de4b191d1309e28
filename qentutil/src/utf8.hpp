// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qentutil::utf8 {

// Decodes the sequence at s[i]; returns its length, or 0 when it is invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t* cp) noexcept;

bool is_valid(std::string_view s) noexcept;

// Where valid UTF-8 stops, with the decoder's message.
struct Fault {
    std::size_t valid_up_to = 0;
    std::size_t error_len = 0;  // bytes of the bad sequence; 0 when the text ends inside it
    std::string msg;
};
std::optional<Fault> first_fault(std::string_view s);

// The text with every invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// The text without White_Space at either end; a byte that starts no valid
// sequence counts as a character that is not white space.
std::string_view trim_space(std::string_view s) noexcept;

}  // namespace qentutil::utf8
