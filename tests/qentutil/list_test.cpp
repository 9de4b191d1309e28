/*
 * Checks that a list with a maximum length drops its oldest entries on push and pops from the
 * front.
 */
#include "qentutil/src/list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using qentutil::list::ListDequeMax;

namespace {
std::vector<std::string> items(const ListDequeMax<std::string>& l) {
    return std::vector<std::string>(l.begin(), l.end());
}
}  // namespace

TEST(ListDequeMax, KeepsNewestEntries) {
    ListDequeMax<std::string> l(3);
    for (const char* s : {"a", "b", "c", "d"}) l.push(s);
    EXPECT_EQ(items(l), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_EQ(l.pop_front(), "b");
    EXPECT_EQ(l.size(), 2u);

    // With a maximum of zero the pushed entry is not kept, so pop_front returns nullopt.
    ListDequeMax<std::string> zero(0);
    zero.push("a");
    EXPECT_TRUE(zero.empty());
    EXPECT_EQ(zero.pop_front(), std::nullopt);
}
