/*
 * Checks two path filters against tables of accepted and refused text, one for a single name and
 * one for a relative path of such names, where a backslash separates parts just as a slash does.
 */
#include "vasklib/src/utils/paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vasklib::utils::is_safe_component;
using vasklib::utils::is_safe_relative;

TEST(SafePaths, Components) {
    for (std::string_view ok : {"a", "20240101-080000-t1.downs", "名字.txt", "...", ".hidden", "a b"}) {
        EXPECT_TRUE(is_safe_component(ok)) << ok;
    }
    // The explicit length 3 keeps the NUL inside the view.
    for (std::string_view bad : std::vector<std::string_view>{"", ".", "..", "a/b", "/etc", "..\\x", "c:\\x", std::string_view("a\0b", 3)}) {
        EXPECT_FALSE(is_safe_component(bad)) << bad;
    }
}

TEST(SafePaths, RelativePaths) {
    for (std::string_view ok : {"dist/index.html", "a\\b\\c.exe", "x"}) EXPECT_TRUE(is_safe_relative(ok)) << ok;
    for (std::string_view bad : {"", "/abs", "a/../../b", "a//b", "a/", "..", "a\\..\\b", "./a"}) {
        EXPECT_FALSE(is_safe_relative(bad)) << bad;
    }
}

}  // namespace
