/*
 * Turns configuration text into a map of pairs and back. parses does not clear the map, so several
 * texts can be laid over one another.
 */
#include "qentutil/src/conf.hpp"

#include <cstdint>

#include "qentutil/src/utf8.hpp"

namespace qentutil::conf {
namespace {

using utf8::trim_space;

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
        // Text after the last newline counts as a line too; pos then lands on the end and the loop
        // stops.
        pos = nl == std::string_view::npos ? bytes.size() : nl + 1;

        // Splits at the last '=', so "a=b=c" gives the key "a=b" and the value "c"; a stored value
        // never holds '='.
        std::size_t eq = line.rfind('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        if (!utf8::is_valid(key) || !utf8::is_valid(value)) continue;
        key = trim_space(key);
        // A pair without a key names nothing; skipped on every line alike.
        if (key.empty()) continue;
        map_.insert_or_assign(std::string(key), std::string(trim_space(value)));
    }
}

std::string KVConfig::to_string() const {
    std::string out;
    // The map is unordered, so the order of the lines is not fixed.
    for (const auto& [k, v] : map_) {
        out += k;
        out += '=';
        out += v;
        out += '\n';
    }
    return out;
}

}  // namespace qentutil::conf
