#include "qentutil/src/conf.hpp"

#include <cstdint>

namespace qentutil::conf {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t utf8_seq(std::string_view s, std::size_t i, char32_t* cp) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    std::uint8_t c = b(i);
    std::size_t len;
    char32_t v;
    char32_t min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, v = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, v = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        v = (v << 6) | (b(i + k) & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return len;
}

bool valid_utf8(std::string_view s) {
    char32_t cp;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_seq(s, i, &cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Unicode White_Space.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Trims white space from both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
    char32_t cp;
    std::size_t first = s.size();
    std::size_t last = 0;  // one past the last non-space character
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_seq(s, i, &cp);
        if (!is_space(cp)) {
            if (first == s.size()) first = i;
            last = i + n;
        }
        i += n;
    }
    if (first == s.size()) return {};
    return s.substr(first, last - first);
}

}  // namespace

KVConfig KVConfig::from_bytes(std::string_view bytes) {
    KVConfig c;
    c.parses(bytes);
    return c;
}

void KVConfig::parses(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t nl = bytes.find('\n', pos);
        std::string_view line =
            bytes.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? bytes.size() : nl + 1;

        std::size_t eq = line.rfind('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        if (!valid_utf8(key) || !valid_utf8(value)) continue;
        key = trim(key);
        // A pair without a key names nothing; skipped on every line alike.
        if (key.empty()) continue;
        map_.insert_or_assign(std::string(key), std::string(trim(value)));
    }
}

std::string KVConfig::to_string() const {
    std::string out;
    for (const auto& [k, v] : map_) {
        out += k;
        out += '=';
        out += v;
        out += '\n';
    }
    return out;
}

}  // namespace qentutil::conf
