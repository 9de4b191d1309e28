// Plain "key=value" configuration text, one pair per line.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace qentutil::conf {

class KVConfig {
public:
    using Map = std::unordered_map<std::string, std::string>;

    KVConfig() = default;
    static KVConfig from_bytes(std::string_view bytes);

    // Adds the pairs of the text; a later key replaces an earlier one.
    // Lines without '=', with invalid UTF-8 or with an empty key are skipped.
    void parses(std::string_view bytes);

    const Map& iter() const noexcept { return map_; }
    std::string to_string() const;

private:
    Map map_;
};

}  // namespace qentutil::conf
