/*
 * Validates, repairs and trims UTF-8 text. decode() builds the code point and checks its value
 * afterwards, which serves is_valid() and trim_space(). first_fault() checks byte ranges instead,
 * because lossy() has to know how many bytes of a bad sequence to replace.
 */
#include "qentutil/src/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace qentutil::utf8 {

// `i` must be below s.size(). `*cp` is written only on success.
std::size_t decode(std::string_view s, std::size_t i, char32_t* cp) noexcept {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t c = b(i);
    std::size_t len;
    char32_t v;
    char32_t min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        // `min` is the smallest value that needs this many bytes: C0 80 decodes to 0, below 0x80,
        // and is refused as overlong.
        len = 2, v = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, v = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Tested before the loop so that the reads below stay inside the text.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return len;
}

bool is_valid(std::string_view s) noexcept {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = decode(s, i, &cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<Fault> first_fault(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // Below A0 the form would be overlong; after ED, a second byte above 9F would give a
            // surrogate.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            // Below 90 the form would be overlong; after F4, anything above 8F would pass
            // U+10FFFF.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Reached by stray continuation bytes, by C0 and C1, and by F5 and above.
            return Fault{i, 1, fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i)};
        }
        std::size_t k = 1;
        for (; k < len; ++k) {
            if (i + k >= n) return Fault{i, 0, fmt::format("incomplete utf-8 byte sequence from index {}", i)};
            const unsigned char b = p[i + k];
            const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (b < l || b > h) {
                // The offending byte is not counted, so it is examined again: for E2 41 the length
                // is 1 and lossy() keeps the 'A'.
                return Fault{i, k, fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i)};
            }
        }
        i += len;
    }
    return std::nullopt;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        // `s` shrinks each round, so the fault's index is relative to what is left.
        auto f = first_fault(s);
        if (!f) {
            out.append(s);
            break;
        }
        out.append(s.substr(0, f->valid_up_to));
        out.append("\xEF\xBF\xBD");
        // The bad sequence's own bytes go; an incomplete one ends the text.
        const std::size_t skip = f->error_len == 0 ? s.size() - f->valid_up_to : f->error_len;
        s.remove_prefix(f->valid_up_to + skip);
    }
    return out;
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_space(std::string_view s) noexcept {
    std::size_t first = s.size();
    std::size_t last = 0;  // one past the last character that is not white space
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t n = decode(s, i, &cp);
        const bool space = n > 0 && is_white_space(cp);
        // An invalid byte is stepped over alone and kept as text.
        if (n == 0) n = 1;
        if (!space) {
            if (first == s.size()) first = i;
            // Moves on with each such character, so inner spaces survive: " a b " ends with first
            // 1 and last 4.
            last = i + n;
        }
        i += n;
    }
    if (first == s.size()) return {};
    return s.substr(first, last - first);
}

}  // namespace qentutil::utf8
