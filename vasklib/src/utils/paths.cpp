/*
 * Splits a path at both kinds of slash and tests each name by itself.
 */
#include "vasklib/src/utils/paths.hpp"

namespace vasklib::utils {

bool is_safe_component(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return true;
}

bool is_safe_relative(std::string_view path) noexcept {
    if (path.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find_first_of("/\\", start);
        std::string_view name = path.substr(start, end == std::string_view::npos ? end : end - start);
        // A leading, trailing or doubled separator yields an empty name and fails here: "a/"
        // leaves "" after the slash. "a/../b" fails at its second name.
        if (!is_safe_component(name)) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

}  // namespace vasklib::utils
