#include "qentutil/src/conf.hpp"

#include <cstdint>

#include "qentutil/src/utf8.hpp"

namespace qentutil::conf {
namespace {

using utf8::decode;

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
        std::size_t n = decode(s, i, &cp);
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
        if (!utf8::is_valid(key) || !utf8::is_valid(value)) continue;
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
